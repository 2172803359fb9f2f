// Clipping a segment keeps the rectangle built from it inside the view
// volume, so that emulated lines are cut where the hardware would cut them.
#include "driver/shader/shader-line-clip.h"

#include "driver/shader/shader-hlsl-text.h"

#include <string_view>

namespace orq::ddi {
namespace {

/// A plane as its distances at the two endpoints; inside where not negative.
struct ClipPlane {
  std::string_view atA, atB;
};

// The near plane is z >= 0 itself, with no w term; the far one z <= w.
constexpr ClipPlane kSidePlanes[] = {
    {"a.w+a.x", "b.w+b.x"}, {"a.w-a.x", "b.w-b.x"}, {"a.w+a.y", "b.w+b.y"}, {"a.w-a.y", "b.w-b.y"}};
constexpr ClipPlane kDepthPlanes[] = {{"a.z", "b.z"}, {"a.w-a.z", "b.w-b.z"}};

// Each plane narrows [lo, hi] in its own block: an endpoint outside moves
// its end of the interval to the crossing, both outside drops the segment.
// A NaN distance compares false everywhere and leaves the interval alone.
template <typename... Distance>
void appendPlane(HlslText& out, const Distance&... distances) {
  out.line(
      "{float da=", distances...,
      "; if(da<0 && db<0) return; if(da<0) lo=max(lo,da/(da-db)); else if(db<0) hi=min(hi,da/(da-db)); }");
}

}  // namespace

void appendLineClip(std::string& text, bool depthClip, const std::vector<std::string>& userPlanes) {
  HlslText out(text);
  out.line("if (any(isnan(a)) || any(isnan(b)) || any(isinf(a)) || any(isinf(b))) return;");
  out.line("float lo=0, hi=1;");
  for (const auto& plane : kSidePlanes) appendPlane(out, plane.atA, ", db=", plane.atB);
  if (depthClip)
    for (const auto& plane : kDepthPlanes) appendPlane(out, plane.atA, ", db=", plane.atB);
  for (const auto& distance : userPlanes) appendPlane(out, "(", distance, ").x, db=(", distance, ").y");
  out.line("if(lo>=hi) return; float4 p=lerp(a,b,lo), q=lerp(a,b,hi);");
  // An endpoint at or behind the eye cannot be projected.
  out.line("if(p.w<=0 || q.w<=0) return;");
}

}  // namespace orq::ddi
