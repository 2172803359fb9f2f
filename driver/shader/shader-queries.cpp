// Read-only queries of containers and root-signature blobs.
#include "driver/shader/shader-queries.h"

#include "driver/shader/root-signature-blob.h"
#include "driver/shader/shader-signatures.h"

#include <unordered_set>

namespace orq::ddi {

// Callers must look at the return value: bits is 0 both when the signature could not be read and
// when it names neither output.
bool shaderAttachmentOutputs(const void* code, std::uint32_t size, std::uint32_t& bits) {
  bits = 0;
  if (!code) return false;
  SignatureTable outputs;
  if (outputs.read({static_cast<const std::uint8_t*>(code), size}, kFourCCOsg1) != SignatureRead::ok)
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

std::uint32_t shaderTessellationOutputPrimitive(const std::vector<std::uint8_t>& container) {
  // Word 3 of a hull shader's runtime information.
  return psvRuntimeWord(container, 3, 16).value_or(0);
}

}  // namespace orq::ddi

namespace orq {
namespace {

/// Register space -17, the first unclamped-view space.
constexpr std::uint32_t kFirstUnclampedSpace = 0xFFFFFFEF;

}  // namespace

// The result is built aside and moved out at the end, so `spaces` keeps its old content on
// failure.
bool unclampedViewBindingSpaces(const void* rootSignatureBlob, std::size_t size,
                                std::vector<std::uint32_t>& spaces) {
  if (!rootSignatureBlob) return false;
  RootSignatureBlobView blob;
  if (!blob.read({static_cast<const std::uint8_t*>(rootSignatureBlob), size})) return false;

  std::unordered_set<std::uint32_t> used;
  // Spaces count as used whatever the type of the parameter or range, so a chosen space is new to
  // all of them.
  for (const RootParameterRecord& parameter : blob.parameters) used.insert(parameter.registerSpace);
  for (const RootRangeRecord& range : blob.ranges) used.insert(range.registerSpace);

  std::vector<std::uint32_t> result(blob.ranges.size(), 0xFFFFFFFF);
  std::uint32_t candidate = kFirstUnclampedSpace;
  for (std::size_t i = 0; i < blob.ranges.size(); ++i) {
    if (blob.ranges[i].rangeType != kRangeSrv) continue;
    // If the blob already uses 0xFFFFFFEF, the first shader-resource range gets 0xFFFFFFEE and the
    // next 0xFFFFFFED, unless those are taken too.
    while (used.count(candidate)) {
      // Tested before the decrement, which would otherwise wrap to 0xFFFFFFFF, the marker for
      // ranges without a space.
      if (candidate == 0) return false;
      --candidate;
    }
    result[i] = candidate;
    // Makes the next shader-resource range step past this space.
    used.insert(candidate);
  }
  spaces = std::move(result);
  return true;
}

}  // namespace orq
