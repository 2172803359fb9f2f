// The parts of a container that variant requests read without the shader
// compiler: signature elements ("ISG1", "OSG1", "PSG1"), the feature flags
// of "SFI0" and the runtime-information words of "PSV0". Every size comes
// from the container and is checked against the part that holds it.
#pragma once

#include "driver/shader/shader-container.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orq::ddi {

/// D3D system-value names the driver's requests test for.
enum SystemValue : std::uint32_t {
  kSystemValueNone = 0,
  kSystemValuePosition = 1,
  kSystemValueClipDistance = 2,
  kSystemValueCullDistance = 3,
  kSystemValueRenderTargetArrayIndex = 4,
  kSystemValueViewportArrayIndex = 5,
  kSystemValuePrimitiveId = 7,
  kSystemValueRenderTarget = 64,
  kSystemValueDepth = 65,
  kSystemValueCoverage = 66,
  kSystemValueDepthGreaterEqual = 67,
  kSystemValueDepthLessEqual = 68,
  kSystemValueStencilRef = 69,
};

namespace dxbc {
/// One 32-byte element of a signature part. It has a namespace of its own:
/// the module metadata's `SignatureElement` of driver/dxil is another type
/// of orq::ddi in the same driver, and two definitions under one name would
/// let the linker merge code made for one type with code made for the other.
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
}  // namespace dxbc
using dxbc::SignatureElement;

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
  /// Reads the part's table. The element array must start at
  /// `lowestElementOffset` or later: the queries insist on the 8-byte table
  /// header before it, the full reader does not.
  SignatureRead read(std::span<const std::uint8_t> container, std::uint32_t fourcc,
                     std::uint32_t lowestElementOffset = 8);

  std::uint32_t size() const { return count_; }
  SignatureElement element(std::uint32_t index) const;
  /// The element's semantic name; none when its offset or terminator lies
  /// outside the part.
  std::optional<std::string_view> semanticName(const SignatureElement& element) const;

 private:
  std::span<const std::uint8_t> part_;
  std::uint32_t first_ = 0;
  std::uint32_t count_ = 0;
};

/// Register component types of a signature element (D3D numbering).
enum SignatureComponentType : std::uint32_t {
  kComponentUint32 = 1,
  kComponentSint32 = 2,
  kComponentFloat32 = 3,
  kComponentUint16 = 4,
  kComponentSint16 = 5,
  kComponentFloat16 = 6,
};

/// Minimum precisions of a signature element (D3D numbering).
enum SignatureMinPrecision : std::uint32_t {
  kMinPrecisionDefault = 0,
  kMinPrecisionFloat16 = 1,
  kMinPrecisionFloat2_8 = 2,
  kMinPrecisionSint16 = 4,
  kMinPrecisionUint16 = 5,
};

/// One accepted element of an input, output or patch-constant signature, as
/// the generated shaders and the stage builders use it.
struct SignatureField {
  std::uint32_t stream = 0;
  std::uint32_t semanticIndex = 0;
  std::uint32_t systemValue = 0;
  /// Always a 32-bit type (1 unsigned, 2 signed, 3 float) once read.
  std::uint32_t componentType = 0;
  std::uint32_t registerIndex = 0;
  /// Component mask, bit 0 = x; never 0 once read.
  std::uint32_t mask = 0;
  std::uint32_t minPrecision = 0;
  std::string semanticName;
  /// The element was stored as a native 16-bit type, folded to its 32-bit
  /// code by the reader.
  bool nativeLowPrecision = false;
};

/// Reads the elements of the first part `fourcc` onto `out` (which it never
/// clears: callers pass an empty list) and sorts the list by register, then
/// mask. `dropPrimitiveIds` skips SV_PrimitiveID elements, `dropOtherStreams`
/// elements of streams other than 0; `foldLowPrecision` turns 16-bit elements
/// into their 32-bit codes (any other 16-bit element fails the read). True
/// when every element was acceptable and the list is non-empty, or
/// `emptyAllowed`; after false the list must not be used.
bool signature(const std::vector<std::uint8_t>& container, std::uint32_t fourcc,
               std::vector<SignatureField>& out, bool dropPrimitiveIds, bool dropOtherStreams,
               bool foldLowPrecision, bool emptyAllowed);

/// Whether two names are equal with ASCII letter case ignored.
bool sameName(std::string_view a, std::string_view b);

/// Whether the text can be written into HLSL as an identifier: 1 to 128
/// ASCII letters, digits and '_', not starting with a digit.
bool identifier(std::string_view text);

/// The HLSL scalar type of an element, or null when no HLSL type carries its
/// component type and precision.
const char* signatureFieldType(const SignatureField& field);

/// Whether `b` can stand where `a` is expected, registers aside: the same
/// elements (paired by position, or by name and index with `pairByName`)
/// with the same type, precision and component count.
bool compatibleSignature(const std::vector<SignatureField>& a, const std::vector<SignatureField>& b,
                         bool pairByName);

/// Whether two lists hold the same elements in the same registers and order
/// (stream and system value aside).
bool sameSignature(const std::vector<SignatureField>& a, const std::vector<SignatureField>& b);

/// Reorders `list` in place so that entry i has register * 16 + mask equal to
/// order[i] (the row order of the module's own signature metadata). False
/// when the lengths differ or a value has no record left to match it.
bool orderSignature(std::vector<SignatureField>& list, const std::vector<std::uint32_t>& order);

/// Whether the first part `fourcc` has an element with that system value;
/// false for a malformed container, a missing part or an empty table.
bool signatureSystemValue(const std::vector<std::uint8_t>& container, std::uint32_t fourcc,
                          std::uint32_t systemValue);

/// Whether the first part `fourcc` has an element whose semantic name equals
/// `name` with ASCII letter case ignored.
bool signatureSemanticName(const std::vector<std::uint8_t>& container, std::uint32_t fourcc,
                           std::string_view name);

/// The feature flags of the first "SFI0" part when it holds at least 8 bytes.
std::optional<std::uint64_t> shaderFeatureFlags(std::span<const std::uint8_t> container);

/// D3D shader-requirement bits of "SFI0".
inline constexpr std::uint64_t kFeatureWaveOps = 0x4000;
inline constexpr std::uint64_t kFeatureInt64Ops = 0x8000;
inline constexpr std::uint64_t kFeatureBarycentrics = 0x20000;

/// Word `index` of the first "PSV0" part's runtime information, when the part
/// holds at least 4 + minimumInfo bytes and its runtime-information size is
/// at least minimumInfo and at most the part size - 4.
std::optional<std::uint32_t> psvRuntimeWord(std::span<const std::uint8_t> container, std::uint32_t index,
                                            std::uint32_t minimumInfo);

}  // namespace orq::ddi
