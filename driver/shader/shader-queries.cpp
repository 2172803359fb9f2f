// Read-only queries of containers and root-signature blobs.
#include "driver/shader/shader-queries.h"

#include "driver/shader/shader-signatures.h"

#include <unordered_set>

namespace orq::ddi {

bool shaderAttachmentOutputs(void const* code, std::uint32_t size, std::uint32_t& bits) {
  bits = 0;
  if (!code) return false;
  SignatureTable outputs;
  if (outputs.read({static_cast<std::uint8_t const*>(code), size}, kFourCCOsg1) != SignatureRead::ok)
    return false;
  for (std::uint32_t i = 0; i < outputs.size(); ++i) {
    switch (outputs.element(i).systemValue) {
      case kSystemValueDepth:
      case kSystemValueDepthGreaterEqual:
      case kSystemValueDepthLessEqual:
        bits |= kWritesDepth;
        break;
      case kSystemValueStencilRef:
        bits |= kWritesStencilRef;
        break;
      default:
        break;
    }
  }
  return true;
}

std::uint32_t shaderTessellationOutputPrimitive(std::vector<std::uint8_t> const& container) {
  // Word 3 of a hull shader's runtime information.
  return psvRuntimeWord(container, 3, 16).value_or(0);
}

}  // namespace orq::ddi

namespace orq {
namespace {

constexpr std::uint64_t kBlobHeader = 16;
constexpr std::uint64_t kParameterRecord = 32;
constexpr std::uint64_t kRangeRecord = 24;
constexpr std::uint64_t kSamplerRecord = 52;
constexpr std::uint32_t kRangeTypeSrv = 0;
/// Register space -17, the first unclamped-view space.
constexpr std::uint32_t kFirstUnclampedSpace = 0xFFFFFFEF;

}  // namespace

bool unclampedViewBindingSpaces(void const* rootSignatureBlob, std::size_t size,
                                std::vector<std::uint32_t>& spaces) {
  if (!rootSignatureBlob || size < kBlobHeader) return false;
  auto const* blob = static_cast<std::uint8_t const*>(rootSignatureBlob);
  std::uint64_t const parameters = ddi::readU32(blob, 0);
  std::uint64_t const ranges = ddi::readU32(blob, 4);
  std::uint64_t const samplers = ddi::readU32(blob, 8);
  std::uint64_t const expected =
      kBlobHeader + kParameterRecord * parameters + kRangeRecord * ranges + kSamplerRecord * samplers;
  if (size != expected && size != expected + 4 * samplers) return false;

  std::uint64_t const rangesAt = kBlobHeader + kParameterRecord * parameters;
  std::unordered_set<std::uint32_t> used;
  for (std::uint64_t i = 0; i < parameters; ++i)
    used.insert(ddi::readU32(blob, kBlobHeader + kParameterRecord * i + 20));
  for (std::uint64_t i = 0; i < ranges; ++i)
    used.insert(ddi::readU32(blob, rangesAt + kRangeRecord * i + 12));

  std::vector<std::uint32_t> result(ranges, 0xFFFFFFFF);
  std::uint32_t candidate = kFirstUnclampedSpace;
  for (std::uint64_t i = 0; i < ranges; ++i) {
    if (ddi::readU32(blob, rangesAt + kRangeRecord * i) != kRangeTypeSrv) continue;
    while (used.count(candidate)) {
      if (candidate == 0) return false;
      --candidate;
    }
    result[i] = candidate;
    used.insert(candidate);
  }
  spaces = std::move(result);
  return true;
}

}  // namespace orq
