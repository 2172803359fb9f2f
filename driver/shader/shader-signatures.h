// The parts of a container that variant requests read without the shader
// compiler: signature elements ("ISG1", "OSG1", "PSG1"), the feature flags
// of "SFI0" and the runtime-information words of "PSV0". Every size comes
// from the container and is checked against the part that holds it.
#pragma once

#include "driver/shader/shader-container.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orq::ddi {

/// D3D system-value names the driver's requests test for.
enum SystemValue : std::uint32_t {
  kSystemValueClipDistance = 2,
  kSystemValueCullDistance = 3,
  kSystemValueRenderTargetArrayIndex = 4,
  kSystemValueViewportArrayIndex = 5,
  kSystemValueRenderTarget = 64,
  kSystemValueDepth = 65,
  kSystemValueCoverage = 66,
  kSystemValueDepthGreaterEqual = 67,
  kSystemValueDepthLessEqual = 68,
  kSystemValueStencilRef = 69,
};

/// One 32-byte element of a signature part.
struct SignatureElement {
  std::uint32_t stream;
  std::uint32_t nameOffset;  // from the start of the part
  std::uint32_t semanticIndex;
  std::uint32_t systemValue;
  std::uint32_t componentType;  // 1 u32, 2 i32, 3 f32
  std::uint32_t registerIndex;
  std::uint8_t mask;
  std::uint32_t minPrecision;
};

/// How reading a signature part went.
enum class SignatureRead {
  ok,
  absent,    // no such part, or a container the part lookup refuses
  tooSmall,  // a part of 7 bytes or less
  badTable,  // the element offset is below 8 or past the part, or the elements do not fit
};

/// The element table of a signature part.
class SignatureTable {
 public:
  SignatureRead read(std::span<std::uint8_t const> container, std::uint32_t fourcc);

  std::uint32_t size() const { return count_; }
  SignatureElement element(std::uint32_t index) const;
  /// The element's semantic name; none when its offset or terminator lies
  /// outside the part.
  std::optional<std::string_view> semanticName(SignatureElement const& element) const;

 private:
  std::span<std::uint8_t const> part_;
  std::uint32_t first_ = 0;
  std::uint32_t count_ = 0;
};

/// Whether the first part `fourcc` has an element with that system value;
/// false for a malformed container, a missing part or an empty table.
bool signatureSystemValue(std::vector<std::uint8_t> const& container, std::uint32_t fourcc,
                          std::uint32_t systemValue);

/// Whether the first part `fourcc` has an element whose semantic name equals
/// `name` with ASCII letter case ignored.
bool signatureSemanticName(std::vector<std::uint8_t> const& container, std::uint32_t fourcc,
                           std::string_view name);

/// The feature flags of the first "SFI0" part when it holds at least 8 bytes.
std::optional<std::uint64_t> shaderFeatureFlags(std::span<std::uint8_t const> container);

/// D3D shader-requirement bits of "SFI0".
inline constexpr std::uint64_t kFeatureWaveOps = 0x4000;
inline constexpr std::uint64_t kFeatureInt64Ops = 0x8000;
inline constexpr std::uint64_t kFeatureBarycentrics = 0x20000;

/// Word `index` of the first "PSV0" part's runtime information, when the part
/// holds at least 4 + minimumInfo bytes and its runtime-information size is
/// at least minimumInfo and at most the part size - 4.
std::optional<std::uint32_t> psvRuntimeWord(std::span<std::uint8_t const> container, std::uint32_t index,
                                            std::uint32_t minimumInfo);

}  // namespace orq::ddi
