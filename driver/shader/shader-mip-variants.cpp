// Root-signature blobs read into the inputs of the mip-metadata and
// compute-LOD passes. The blobs come from the driver's own root signatures
// but are checked like outside input: every count is checked against the
// blob's length in 64 bits before a record is read.
#include "driver/shader/shader-mip-variants.h"

#include "driver/shader/root-signature-blob.h"
#include "driver/shader/shader-queries.h"
#include "protocol/descriptor-metadata.h"

#include <algorithm>
#include <bit>
#include <optional>

namespace orq::ddi {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bits of the host's requirement word.
enum Requirement : std::uint32_t {
  kViewRanges = 0x1,
  kSamplerRanges = 0x2,
  kSamplerRequirement = 0x4,
  kWideSamplerRecords = 0x8,
  kRootViews = 0x10,
  kMultisample = 0x100,
  kSamplerSecondRequirement = 0x200,
  kBorderSamplers = 0x400,
  kReduction = 0x800,
  kUnclampedViews = 0x1000,
  kTypedBuffers = 0x2000,
  // The union of kWideSamplerRecords, kRootViews, kBorderSamplers and kReduction (0x8 + 0x10 +
  // 0x400 + 0x800). These are the same four bits that let readMipMetadataInputs fill
  // feedbackSamplers, so the two places must change together.
  kStaticSamplerList = 0xC18,
};

// Flags of the root signature.
constexpr std::uint32_t kViewHeapIndexed = D3D12_ROOT_SIGNATURE_FLAG_CBV_SRV_UAV_HEAP_DIRECTLY_INDEXED;
constexpr std::uint32_t kSamplerHeapIndexed = D3D12_ROOT_SIGNATURE_FLAG_SAMPLER_HEAP_DIRECTLY_INDEXED;

constexpr std::uint32_t kUnbounded = 0xFFFFFFFF;
/// Register space -5 of the two heap ranges.
constexpr std::uint32_t kHeapSpace = 0xFFFFFFFB;
// Stand for the directly indexed heaps, which no root parameter describes. A global root signature
// is limited to 64 DWORDs, so its own parameter indices stay below 64.
constexpr std::uint32_t kViewHeapParameter = 64, kSamplerHeapParameter = 65;

/// The offset of each range of a table from the table's start: its own, or
/// right after the previous range; none once an offset leaves 32 bits or a
/// range has no descriptors, which ends the table.
class TableWalk {
 public:
  // Must be called once per range in table order, because an appended range starts where the
  // previous one ended. Ranges of 3 and 2 descriptors followed by an appended one yield offsets 0,
  // 3 and 5.
  std::optional<std::uint32_t> next(const RootRangeRecord& range) {
    const std::uint64_t offset = range.offset == kRangeAppend ? running_ : range.offset;
    if (offset > 0xFFFFFFFFu || range.descriptorCount == 0) return std::nullopt;
    // After an unbounded range the running end is the largest 64-bit value, so a following
    // appended range fails the 32-bit test, while one with an explicit offset is still accepted.
    running_ = range.descriptorCount == kUnbounded ? ~std::uint64_t(0) : offset + range.descriptorCount;
    return std::uint32_t(offset);
  }

 private:
  std::uint64_t running_ = 0;
};

// A stage outside the table gives 0, which leaves such a shader only the parameters and samplers
// visible to all stages.
std::uint32_t stageVisibilityOf(ShaderStage stage) {
  const auto index = std::uint32_t(stage);
  return index < kShaderStageCount ? stageVisibility[index] : 0;
}

/// A static sampler whose LOD arithmetic the shader can do with the host's
/// own sampling: normalised coordinates, point or linear filtering only.
constexpr std::uint32_t kNonNormalizedCoordinates = 0x2;
constexpr std::uint32_t kIntegerBorder = 0x1;

// A blob without sampler flags reads as 0 for each sampler: normalized coordinates and no integer
// border. Otherwise k must be below the blob's sampler count.
std::uint32_t samplerFlags(const RootSignatureBlobView& blob, std::uint32_t k) {
  return blob.samplerFlags.empty() ? 0 : blob.samplerFlags[k];
}

// Fields not set here stay zero, so callers only switch on what applies; -1 in unclampedSpace
// means that no unclamped space is assigned.
MipDescriptorRange rangeRecord(std::uint32_t parameter, std::uint32_t space, std::uint32_t base,
                               std::uint32_t count, std::uint32_t offset, std::uint32_t stride) {
  MipDescriptorRange r{};
  r.parameter = parameter;
  r.space = space;
  r.baseRegister = base;
  r.count = count;
  r.offset = offset;
  r.stride = stride;
  r.unclampedSpace = -1;
  return r;
}

}  // namespace

// Root parameters and heap flags first become ranges, a second pass then sets the fields that
// depend on the finished records, and static samplers come last. Nothing is cleared, so a second
// signature can add to the same inputs; after a false return they may hold a partial result.
bool readMipMetadataInputs(const Bytes& rootSignature, std::uint32_t w, ShaderStage stage,
                           const DescriptorMetadataFormat& host, MipMetadataInputs& inputs) {
  RootSignatureBlobView blob;
  if (!blob.read(rootSignature)) return false;
  const bool local = blob.header.flags & kRootSignatureLocalFlag;
  std::vector<std::uint32_t> unclamped;
  if ((w & kUnclampedViews) &&
      !unclampedViewBindingSpaces(rootSignature.data(), rootSignature.size(), unclamped))
    return false;
  LocalDescriptorMetadataLayout localTables;
  if (local && !localDescriptorMetadataLayout(rootSignature.data(), rootSignature.size(), localTables))
    return false;

  const std::uint32_t visibility = stageVisibilityOf(stage);
  // Marks where this call's records begin. The closing pass must not touch those of an earlier
  // signature, which may have had another requirement word or locality.
  const std::size_t first = inputs.ranges.size();
  const bool uavRanges = w & (kWideSamplerRecords | kRootViews);
  for (std::uint32_t i = 0; i < blob.header.parameterCount; ++i) {
    const RootParameterRecord& p = blob.parameters[i];
    // Visibility 0 means all stages.
    if (p.visibility != 0 && p.visibility != visibility) continue;
    if (p.type == kParameterSrv || p.type == kParameterUav) {
      if (!(w & kRootViews)) continue;
      MipDescriptorRange r = rangeRecord(i, p.registerSpace, p.shaderRegister, 1, 0, host.viewStride);
      r.unorderedAccess = p.type == kParameterUav;
      r.rootDescriptor = 1;
      inputs.ranges.push_back(r);
      continue;
    }
    // The sum is taken in 64 bits so that a large firstRange cannot wrap past the check; the
    // unchecked indexing of blob.ranges below relies on it.
    if (p.type != kParameterTable || std::uint64_t(p.firstRange) + p.rangeCount > blob.ranges.size())
      continue;
    std::uint32_t parameter = i;
    if (local) {
      // A table of a local root signature is addressed by its slot in the local layout, not by its
      // parameter index, and one without a slot yields no ranges.
      if (localTables.slots[i] == kNoLocalTable) continue;
      parameter = localTables.slots[i] - kLocalTableSlotBase;
    }
    TableWalk walk;
    for (std::uint32_t k = 0; k < p.rangeCount; ++k) {
      const std::uint32_t index = p.firstRange + k;
      const RootRangeRecord& range = blob.ranges[index];
      // Advance the walk before looking at the range type: ranges that are skipped below still
      // take up room in the table and shift the appended ones after them.
      const auto offset = walk.next(range);
      if (!offset) break;
      MipDescriptorRange r = rangeRecord(parameter, range.registerSpace, range.baseShaderRegister,
                                         range.descriptorCount, *offset, host.viewStride);
      if (range.rangeType == kRangeSrv && (w & kViewRanges)) {
        // The list has one entry per range of the whole blob, hence the blob-wide index. The cast
        // turns 0xFFFFFFEF into -17.
        if (!unclamped.empty()) r.unclampedSpace = std::int32_t(unclamped[index]);
      } else if (range.rangeType == kRangeUav && uavRanges && !local) {
        r.unorderedAccess = 1;
        r.multisample = bool(w & kMultisample);
      } else if (range.rangeType == kRangeSampler && (w & kSamplerRanges)) {
        r.sampler = 1;
        // Wide records win over the host's own sampler layout, which has either 24 or 8 bytes per
        // record.
        r.stride = (w & kWideSamplerRecords) ? 40 : host.samplerRecords24 ? 24 : 8;
        // The first requirement needs 24-byte host records as well as its bit, even when the wide
        // stride was chosen; the second requirement and the reduction depend on their bits alone.
        r.samplerRequirement = (w & kSamplerRequirement) && host.samplerRecords24;
        r.samplerSecondRequirement = bool(w & kSamplerSecondRequirement);
        r.reduction = bool(w & kReduction);
      } else {
        continue;
      }
      inputs.ranges.push_back(r);
    }
  }

  // Heaps indexed directly appear in no table, so each gets one unbounded range from register 0.
  // The sampler heap can sit inside this block because kWideSamplerRecords by itself makes
  // uavRanges true.
  if (uavRanges) {
    if (blob.header.flags & kViewHeapIndexed) {
      MipDescriptorRange r = rangeRecord(kViewHeapParameter, kHeapSpace, 0, kUnbounded, 0, host.viewStride);
      r.unorderedAccess = 1;
      r.multisample = bool(w & kMultisample);
      r.unclampedSpace = (w & kUnclampedViews) ? std::int32_t(kHeapSpace) : -1;
      inputs.ranges.push_back(r);
    }
    if ((w & kWideSamplerRecords) && (blob.header.flags & kSamplerHeapIndexed)) {
      MipDescriptorRange r = rangeRecord(kSamplerHeapParameter, kHeapSpace, 0, kUnbounded, 0, 40);
      r.sampler = 1;
      r.samplerRequirement = (w & kSamplerRequirement) && host.samplerRecords24;
      r.samplerSecondRequirement = bool(w & kSamplerSecondRequirement);
      r.reduction = bool(w & kReduction);
      inputs.ranges.push_back(r);
    }
  }

  for (std::size_t k = first; k < inputs.ranges.size(); ++k) {
    MipDescriptorRange& r = inputs.ranges[k];
    r.localRootSignature = local;
    // Samplers are ruled out explicitly because their wide records are also 40 bytes, so the
    // stride alone does not identify a view.
    r.residency = (w & kRootViews) && !r.sampler && r.stride == 40;
    // Unordered-access ranges qualify only in the heap space; those from tables are left out.
    r.typedBuffer = (w & kTypedBuffers) && !r.rootDescriptor && !r.sampler &&
                    (r.stride == 40 || r.stride == 16) && (!r.unorderedAccess || r.space == kHeapSpace);
  }

  // Static samplers are taken from global root signatures only.
  if (local) return true;
  for (std::uint32_t k = 0; k < blob.header.samplerCount; ++k) {
    const RootSamplerRecord& s = blob.samplers[k];
    const std::uint32_t flags = samplerFlags(blob, k);
    if (s.visibility != 0 && s.visibility != visibility) continue;
    // The space fills the high half and the register the low half: space 1, register 2 becomes
    // 0x100000002. computeLodSamplers builds its keys the same way.
    const std::uint64_t binding = std::uint64_t(s.registerSpace) << 32 | s.shaderRegister;
    const bool anyBorderAddress = s.addressU == D3D12_TEXTURE_ADDRESS_MODE_BORDER ||
                                  s.addressV == D3D12_TEXTURE_ADDRESS_MODE_BORDER ||
                                  s.addressW == D3D12_TEXTURE_ADDRESS_MODE_BORDER;
    const bool comparison = descriptor_metadata::isComparisonFilter(s.filter);
    // Opaque-black borders of float formats and anisotropic min/max
    // reductions are what the host samples differently.
    const bool border = (w & kBorderSamplers) && anyBorderAddress &&
                        s.borderColor == D3D12_STATIC_BORDER_COLOR_OPAQUE_BLACK &&
                        !(flags & kIntegerBorder) && !comparison;
    const bool reduction = (w & kReduction) && descriptor_metadata::isAnisotropicMinMaxFilter(s.filter);
    // With wide records or root views asked for, each static sampler visible to the stage is
    // listed, even one that needs no emulation.
    if (border || reduction || (w & (kWideSamplerRecords | kRootViews))) {
      FeedbackStaticSampler f{};
      f.binding = binding;
      f.packedState = descriptor_metadata::packSamplerState(
          {.filter = s.filter,
           .addressU = s.addressU,
           .addressV = s.addressV,
           .maxAnisotropy = s.maxAnisotropy,
           .unnormalizedCoordinates = (flags & kNonNormalizedCoordinates) != 0});
      f.mipLodBias = std::bit_cast<std::uint32_t>(s.mipLodBias);
      f.minLod = s.minLod;
      f.maxLod = s.maxLod;
      // The index follows the sampler's position in the blob, counting those skipped for
      // visibility: sampler 3 gives 6. A sampler that is listed without emulation gets -1.
      f.index = border || reduction ? std::int32_t(2 * k) : -1;
      f.flags = (reduction ? std::uint32_t{descriptor_metadata::kStaticReductionEmulation} : 0u) |
                (border ? std::uint32_t{descriptor_metadata::kStaticBorderEmulation} : 0u);
      inputs.feedbackSamplers.push_back(f);
    }
    // Independent of the list above, so a sampler can be in both. Clearing the anisotropic bits
    // (0x55) leaves 0 for point, linear and anisotropic filters, but not for comparison or min/max
    // ones. The LOD range must not clamp any level; a 16384-texel texture has levels 0 to 14.
    if (!(flags & kNonNormalizedCoordinates) && s.minLod <= 0.0f && s.maxLod >= 15.0f &&
        (s.filter & ~std::uint32_t{D3D12_FILTER_ANISOTROPIC}) == 0)
      inputs.directSamplers.push_back(binding);
  }
  return true;
}

bool shaderMipMetadataVariant(const void* code, std::uint32_t size, ShaderStage stage,
                              const Bytes& rootSignature, std::uint32_t requirements, bool samplerRecords24,
                              std::uint32_t viewStride, std::uint32_t hostParameter, Bytes& out,
                              const Bytes* secondRootSignature, std::uint32_t secondRequirements,
                              const VariantPasses& passes, ShaderVariantCache& cache) {
  out.clear();
  if (!code || size < kContainerHeaderSize) return false;
  const DescriptorMetadataFormat host{samplerRecords24, viewStride};
  MipMetadataInputs inputs;
  if (!readMipMetadataInputs(rootSignature, requirements, stage, host, inputs)) return false;
  // Appends to the same inputs, so one module serves both signatures.
  if (secondRootSignature &&
      !readMipMetadataInputs(*secondRootSignature, secondRequirements, stage, host, inputs))
    return false;
  // Static samplers alone do not justify a variant.
  if (inputs.ranges.empty()) return false;

  // Either signature may have filled the sampler list, so both words decide whether it is passed
  // on.
  const std::uint32_t words = requirements | (secondRootSignature ? secondRequirements : 0);
  bool retry = false;
  VariantRequest request{
      .code = code,
      .size = size,
      .stage = stage,
      .kind = ModuleVariant::MipMetadata,
      .parameter = hostParameter,
      .bindingKeys = &inputs.directSamplers,
      .mipRanges = &inputs.ranges,
      .feedbackSamplers = (words & kStaticSamplerList) ? &inputs.feedbackSamplers : nullptr,
      .definitive = &retry};
  std::uint32_t flags = 0;
  if (shaderModuleVariant(request, out, flags, passes, cache)) return true;

  // Not producible with the sampler requirements: once without them, when
  // some range has them at all.
  auto hasSamplerBytes = [](const MipDescriptorRange& r) {
    return r.samplerRequirement || r.samplerSecondRequirement || r.reduction;
  };
  if (variantOutcome(false, retry) != VariantOutcome::notProducible ||
      std::none_of(inputs.ranges.begin(), inputs.ranges.end(), hasSamplerBytes))
    return false;
  // The request points at these records, so clearing them in place is enough to change what the
  // second attempt sees.
  for (MipDescriptorRange& r : inputs.ranges)
    r.samplerRequirement = r.samplerSecondRequirement = r.reduction = 0;
  request.definitive = nullptr;
  return shaderModuleVariant(request, out, flags, passes, cache);
}

bool shaderMipMetadataVariant(const void* code, std::uint32_t size, ShaderStage stage,
                              const Bytes& rootSignature, std::uint32_t requirements, bool samplerRecords24,
                              std::uint32_t viewStride, std::uint32_t hostParameter, Bytes& out,
                              const Bytes* secondRootSignature, std::uint32_t secondRequirements) {
  return shaderMipMetadataVariant(code, size, stage, rootSignature, requirements, samplerRecords24,
                                  viewStride, hostParameter, out, secondRootSignature, secondRequirements,
                                  builtVariantPasses(), ShaderVariantCache::instance());
}

bool computeLodSamplers(const Bytes& rootSignature, std::vector<std::uint64_t>& bindings) {
  RootSignatureBlobView blob;
  if (!blob.read(rootSignature)) return false;
  for (std::uint32_t k = 0; k < blob.header.samplerCount; ++k) {
    const RootSamplerRecord& s = blob.samplers[k];
    // The mask here is the linear filter (0x15), so an anisotropic filter (0x55) leaves 0x40 and
    // is refused, unlike in readMipMetadataInputs. Visibility must be 0, as compute has no
    // visibility value of its own.
    if ((samplerFlags(blob, k) & kNonNormalizedCoordinates) ||
        (s.filter & ~std::uint32_t{D3D12_FILTER_MIN_MAG_MIP_LINEAR}) != 0 || s.mipLodBias != 0.0f ||
        s.visibility != 0)
      continue;
    bindings.push_back(std::uint64_t(s.registerSpace) << 32 | s.shaderRegister);
  }
  return true;
}

bool shaderComputeLodVariant(const void* code, std::uint32_t size, const Bytes& rootSignature, Bytes& out) {
  out.clear();
  if (!code || size < kContainerHeaderSize || rootSignature.size() < 16) return false;
  const std::uint8_t* program = nullptr;
  std::size_t programSize = 0;
  if (!containerPart({static_cast<const std::uint8_t*>(code), size}, kFourCCDxil, program, programSize))
    return false;
  if (programSize <= 23) return false;
  // The high half is the program kind, 5 for compute, and the low byte holds major and minor
  // version. Masking drops the lowest bit: 0x67 becomes 0x66 and passes, 0x65 becomes 0x64 and
  // fails.
  const std::uint32_t version = readU32(program, 0);
  // A compute shader of shader model 6.6 or later.
  if (version >> 16 != 5 || (version & 0xFE) < 0x66) return false;
  std::vector<std::uint64_t> samplers;
  // Without a usable sampler the pass has nothing to work with, so no variant is requested.
  if (!computeLodSamplers(rootSignature, samplers) || samplers.empty()) return false;
  std::uint32_t flags = 0;
  return shaderModuleVariant({.code = code,
                              .size = size,
                              .stage = ShaderStage::Compute,
                              .kind = ModuleVariant::ComputeLod,
                              .bindingKeys = &samplers},
                             out, flags);
}

}  // namespace orq::ddi
