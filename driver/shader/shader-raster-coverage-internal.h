// What the two halves of the software-rasterization body share: one call's
// arguments with the sizes derived from them, and the covering primitive
// that follows the set-up.
#pragma once

#include "driver/shader/shader-hlsl-text.h"

#include <string>
#include <string_view>
#include <vector>

namespace orq::ddi {

enum class RasterPrimitive {
  Point,
  Line,
  Triangle
};

// A viewport index of this or more selects viewport 0.
inline constexpr unsigned kRasterViewports = 16;
inline constexpr unsigned kRasterBanks = 2;
// The clip polygon's last element tells the banks apart by this step.
inline constexpr unsigned kRasterBankStep = 8;

/// One call's arguments and the sizes derived from them.
struct RasterBody {
  std::string_view position;
  std::string_view viewport;
  std::string_view cornerStatements;
  const std::vector<std::string>& userPlanes;
  RasterPrimitive primitive;
  float lineWidth;
  bool depthClip, primitiveRead, twoBanks, conservative, frontCounterClockwise, clampToDrawable, capture;

  /// User clip distances.
  unsigned k() const { return unsigned(userPlanes.size()); }
  /// View-volume planes.
  unsigned viewPlanes() const { return depthClip ? 6 : 4; }
  /// Capacity of the clipped polygon: three vertices and one per plane it
  /// is clipped against (all six view planes counted).
  unsigned capacity() const {
    if (primitive != RasterPrimitive::Triangle) return 4;
    return conservative ? 9 : 9 + k();
  }
  /// Conservative mode turns user distances into planes instead of
  /// clipping against them.
  bool clipsUserPlanes() const { return !conservative && k() > 0; }
};

/// Appends the covering primitive over the box the set-up left in "low" and
/// "high", and its corners: position, planes, clip polygon and attributes.
void appendCoveringPrimitive(HlslText& out, const RasterBody& r);

}  // namespace orq::ddi
