// Root-signature blobs read into the inputs of the mip-metadata and
// compute-LOD passes. The blobs come from the driver's own root signatures
// but are checked like outside input: every count is checked against the
// blob's length in 64 bits before a record is read.
#include "driver/shader/shader-mip-variants.h"

#include "driver/shader/shader-queries.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>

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
  kStaticSamplerList = 0xC18,
};

// Flags of the root signature.
constexpr std::uint32_t kLocalRootSignature = 0x80;
constexpr std::uint32_t kViewHeapIndexed = 0x400;
constexpr std::uint32_t kSamplerHeapIndexed = 0x800;

// Kinds of parameters and ranges.
constexpr std::uint32_t kTable = 0, kRootSrv = 3, kRootUav = 4;
constexpr std::uint32_t kRangeSrv = 0, kRangeUav = 1, kRangeSampler = 3;

constexpr std::uint32_t kAppend = 0xFFFFFFFF;
constexpr std::uint32_t kUnbounded = 0xFFFFFFFF;
/// Register space -5 of the two heap ranges.
constexpr std::uint32_t kHeapSpace = 0xFFFFFFFB;
constexpr std::uint32_t kViewHeapParameter = 64, kSamplerHeapParameter = 65;
constexpr std::uint32_t kMaxLocalParameters = 64;

/// The records of a root-signature blob, read in place.
class RootSignatureBlob {
 public:
  struct Parameter {
    std::uint32_t type, visibility, firstRange, rangeCount, shaderRegister, registerSpace;
  };
  struct Range {
    std::uint32_t type, count, baseRegister, registerSpace, flags, offset;
  };
  struct Sampler {
    std::uint32_t filter, addressU, addressV, addressW, mipLodBias, maxAnisotropy, comparison, borderColor,
        minLod, maxLod, shaderRegister, registerSpace, visibility, flags;
  };

  /// False unless the length is what the counts give, with or without one
  /// flags word per static sampler.
  bool read(std::span<std::uint8_t const> blob) {
    if (blob.size() < 16) return false;
    parameters_ = readU32(blob.data(), 0);
    ranges_ = readU32(blob.data(), 4);
    samplers_ = readU32(blob.data(), 8);
    flags_ = readU32(blob.data(), 12);
    std::uint64_t const size = 16 + 32 * parameters_ + 24 * ranges_ + 52 * samplers_;
    if (blob.size() != size && blob.size() != size + 4 * samplers_) return false;
    samplerFlags_ = blob.size() != size;
    blob_ = blob;
    return true;
  }

  std::uint64_t parameterCount() const { return parameters_; }
  std::uint64_t rangeCount() const { return ranges_; }
  std::uint64_t samplerCount() const { return samplers_; }
  std::uint32_t flags() const { return flags_; }

  Parameter parameter(std::uint64_t i) const {
    auto const w = words<6>(16 + 32 * i);
    return {w[0], w[1], w[2], w[3], w[4], w[5]};
  }
  Range range(std::uint64_t i) const {
    auto const w = words<6>(rangesAt() + 24 * i);
    return {w[0], w[1], w[2], w[3], w[4], w[5]};
  }
  Sampler sampler(std::uint64_t i) const {
    auto const w = words<13>(rangesAt() + 24 * ranges_ + 52 * i);
    std::uint32_t const flags =
        samplerFlags_ ? readU32(blob_.data(), rangesAt() + 24 * ranges_ + 52 * samplers_ + 4 * i) : 0;
    return {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12], flags};
  }
  bool hasSamplerFlags() const { return samplerFlags_; }

 private:
  std::uint64_t rangesAt() const { return 16 + 32 * parameters_; }
  template <std::size_t N>
  std::array<std::uint32_t, N> words(std::uint64_t at) const {
    std::array<std::uint32_t, N> w{};
    for (std::size_t k = 0; k < N; ++k) w[k] = readU32(blob_.data(), at + 4 * k);
    return w;
  }

  std::span<std::uint8_t const> blob_;
  std::uint64_t parameters_ = 0, ranges_ = 0, samplers_ = 0;
  std::uint32_t flags_ = 0;
  bool samplerFlags_ = false;
};

/// The offset of each range of a table from the table's start: its own, or
/// right after the previous range; none once an offset leaves 32 bits or a
/// range has no descriptors, which ends the table.
class TableWalk {
 public:
  std::optional<std::uint32_t> next(RootSignatureBlob::Range const& range) {
    std::uint64_t const offset = range.offset == kAppend ? running_ : range.offset;
    if (offset > 0xFFFFFFFFu || range.count == 0) return std::nullopt;
    running_ = range.count == kUnbounded ? ~std::uint64_t(0) : offset + range.count;
    return std::uint32_t(offset);
  }

 private:
  std::uint64_t running_ = 0;
};

/// For each parameter of a local root signature, the index of its table in
/// the local descriptor metadata layout, or -1: tables of SRV and sampler
/// ranges, each entry {type, space, base, count, offset}, entries sorted,
/// tables sorted by their entries.
std::optional<std::vector<std::int32_t>> localTableIndices(RootSignatureBlob const& blob) {
  if (blob.parameterCount() > kMaxLocalParameters || blob.flags() != kLocalRootSignature) return std::nullopt;
  using Entry = std::array<std::uint32_t, 5>;
  std::vector<std::pair<std::vector<Entry>, std::uint32_t>> tables;
  for (std::uint32_t i = 0; i < blob.parameterCount(); ++i) {
    auto const p = blob.parameter(i);
    if (p.type != kTable) continue;
    if (p.rangeCount == 0 || std::uint64_t(p.firstRange) + p.rangeCount > blob.rangeCount())
      return std::nullopt;
    TableWalk walk;
    std::vector<Entry> entries;
    for (std::uint32_t k = 0; k < p.rangeCount; ++k) {
      auto const r = blob.range(p.firstRange + k);
      auto const offset = walk.next(r);
      if (!offset || r.type > kRangeSampler) return std::nullopt;
      if (r.type == kRangeSrv || r.type == kRangeSampler)
        entries.push_back({r.type, r.registerSpace, r.baseRegister, r.count, *offset});
    }
    if (entries.empty()) continue;
    std::sort(entries.begin(), entries.end());
    tables.emplace_back(std::move(entries), i);
  }
  std::sort(tables.begin(), tables.end());
  std::vector<std::int32_t> indices(blob.parameterCount(), -1);
  for (std::size_t k = 0; k < tables.size(); ++k) {
    if (k > 0 && tables[k].first == tables[k - 1].first) return std::nullopt;
    indices[tables[k].second] = std::int32_t(k);
  }
  return indices;
}

std::uint32_t stageVisibilityOf(ShaderStage stage) {
  auto const index = std::uint32_t(stage);
  return index < kShaderStageCount ? stageVisibility[index] : 0;
}

float floatOf(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

/// A static sampler whose LOD arithmetic the shader can do with the host's
/// own sampling: normalised coordinates, point or linear filtering only.
constexpr std::uint32_t kNonNormalizedCoordinates = 0x2;
constexpr std::uint32_t kIntegerBorder = 0x1;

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

bool readMipMetadataInputs(Bytes const& rootSignature, std::uint32_t w, ShaderStage stage,
                           DescriptorMetadataFormat const& host, MipMetadataInputs& inputs) {
  RootSignatureBlob blob;
  if (!blob.read(rootSignature)) return false;
  bool const local = blob.flags() & kLocalRootSignature;
  std::vector<std::uint32_t> unclamped;
  if ((w & kUnclampedViews) &&
      !unclampedViewBindingSpaces(rootSignature.data(), rootSignature.size(), unclamped))
    return false;
  std::optional<std::vector<std::int32_t>> tableIndices;
  if (local && !(tableIndices = localTableIndices(blob))) return false;

  std::uint32_t const visibility = stageVisibilityOf(stage);
  std::size_t const first = inputs.ranges.size();
  bool const uavRanges = w & (kWideSamplerRecords | kRootViews);
  for (std::uint32_t i = 0; i < blob.parameterCount(); ++i) {
    auto const p = blob.parameter(i);
    if (p.visibility != 0 && p.visibility != visibility) continue;
    if (p.type == kRootSrv || p.type == kRootUav) {
      if (!(w & kRootViews)) continue;
      MipDescriptorRange r = rangeRecord(i, p.registerSpace, p.shaderRegister, 1, 0, host.viewStride);
      r.unorderedAccess = p.type == kRootUav;
      r.rootDescriptor = 1;
      inputs.ranges.push_back(r);
      continue;
    }
    if (p.type != kTable || std::uint64_t(p.firstRange) + p.rangeCount > blob.rangeCount()) continue;
    std::uint32_t parameter = i;
    if (tableIndices) {
      if ((*tableIndices)[i] < 0) continue;
      parameter = std::uint32_t((*tableIndices)[i]);
    }
    TableWalk walk;
    for (std::uint32_t k = 0; k < p.rangeCount; ++k) {
      std::uint32_t const index = p.firstRange + k;
      auto const range = blob.range(index);
      auto const offset = walk.next(range);
      if (!offset) break;
      MipDescriptorRange r = rangeRecord(parameter, range.registerSpace, range.baseRegister, range.count,
                                         *offset, host.viewStride);
      if (range.type == kRangeSrv && (w & kViewRanges)) {
        if (!unclamped.empty()) r.unclampedSpace = std::int32_t(unclamped[index]);
      } else if (range.type == kRangeUav && uavRanges && !local) {
        r.unorderedAccess = 1;
        r.multisample = bool(w & kMultisample);
      } else if (range.type == kRangeSampler && (w & kSamplerRanges)) {
        r.sampler = 1;
        r.stride = (w & kWideSamplerRecords) ? 40 : host.samplerRecords24 ? 24 : 8;
        r.samplerRequirement = (w & kSamplerRequirement) && host.samplerRecords24;
        r.samplerSecondRequirement = bool(w & kSamplerSecondRequirement);
        r.reduction = bool(w & kReduction);
      } else {
        continue;
      }
      inputs.ranges.push_back(r);
    }
  }

  if (uavRanges) {
    if (blob.flags() & kViewHeapIndexed) {
      MipDescriptorRange r = rangeRecord(kViewHeapParameter, kHeapSpace, 0, kUnbounded, 0, host.viewStride);
      r.unorderedAccess = 1;
      r.multisample = bool(w & kMultisample);
      r.unclampedSpace = (w & kUnclampedViews) ? std::int32_t(kHeapSpace) : -1;
      inputs.ranges.push_back(r);
    }
    if ((w & kWideSamplerRecords) && (blob.flags() & kSamplerHeapIndexed)) {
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
    r.residency = (w & kRootViews) && !r.sampler && r.stride == 40;
    r.typedBuffer = (w & kTypedBuffers) && !r.rootDescriptor && !r.sampler &&
                    (r.stride == 40 || r.stride == 16) && (!r.unorderedAccess || r.space == kHeapSpace);
  }

  if (local) return true;
  for (std::uint32_t k = 0; k < blob.samplerCount(); ++k) {
    auto const s = blob.sampler(k);
    if (s.visibility != 0 && s.visibility != visibility) continue;
    std::uint64_t const binding = std::uint64_t(s.registerSpace) << 32 | s.shaderRegister;
    bool const anyBorderAddress = s.addressU == 4 || s.addressV == 4 || s.addressW == 4;
    bool const comparison = (s.filter & 0x180) == 0x80;
    // Opaque-black borders of float formats and anisotropic min/max
    // reductions are what the host samples differently.
    bool const border = (w & kBorderSamplers) && anyBorderAddress && s.borderColor == 1 &&
                        !(s.flags & kIntegerBorder) && !comparison;
    bool const reduction = (w & kReduction) && (s.filter == 340 || s.filter == 468);
    if (border || reduction || (w & (kWideSamplerRecords | kRootViews))) {
      FeedbackStaticSampler f{};
      f.binding = binding;
      f.packedState = (s.filter & 0x1FF) | (s.addressU & 7) << 9 | (s.addressV & 7) << 12 |
                      (s.maxAnisotropy & 0x1F) << 15 |
                      std::uint32_t(bool(s.flags & kNonNormalizedCoordinates)) << 20;
      f.mipLodBias = s.mipLodBias;
      f.minLod = floatOf(s.minLod);
      f.maxLod = floatOf(s.maxLod);
      f.index = border || reduction ? std::int32_t(2 * k) : -1;
      f.flags = (reduction ? 0x20u : 0u) | (border ? 0x10u : 0u);
      inputs.feedbackSamplers.push_back(f);
    }
    if (!(s.flags & kNonNormalizedCoordinates) && floatOf(s.minLod) <= 0.0f && floatOf(s.maxLod) >= 15.0f &&
        (s.filter & ~0x55u) == 0)
      inputs.directSamplers.push_back(binding);
  }
  return true;
}

bool shaderMipMetadataVariant(void const* code, std::uint32_t size, ShaderStage stage,
                              Bytes const& rootSignature, std::uint32_t requirements, bool samplerRecords24,
                              std::uint32_t viewStride, std::uint32_t hostParameter, Bytes& out,
                              Bytes const* secondRootSignature, std::uint32_t secondRequirements,
                              VariantPasses const& passes, ShaderVariantCache& cache) {
  out.clear();
  if (!code || size < kContainerHeaderSize) return false;
  DescriptorMetadataFormat const host{samplerRecords24, viewStride};
  MipMetadataInputs inputs;
  if (!readMipMetadataInputs(rootSignature, requirements, stage, host, inputs)) return false;
  if (secondRootSignature &&
      !readMipMetadataInputs(*secondRootSignature, secondRequirements, stage, host, inputs))
    return false;
  if (inputs.ranges.empty()) return false;

  std::uint32_t const words = requirements | (secondRootSignature ? secondRequirements : 0);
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
  auto hasSamplerBytes = [](MipDescriptorRange const& r) {
    return r.samplerRequirement || r.samplerSecondRequirement || r.reduction;
  };
  if (variantOutcome(false, retry) != VariantOutcome::notProducible ||
      std::none_of(inputs.ranges.begin(), inputs.ranges.end(), hasSamplerBytes))
    return false;
  for (MipDescriptorRange& r : inputs.ranges)
    r.samplerRequirement = r.samplerSecondRequirement = r.reduction = 0;
  request.definitive = nullptr;
  return shaderModuleVariant(request, out, flags, passes, cache);
}

bool shaderMipMetadataVariant(void const* code, std::uint32_t size, ShaderStage stage,
                              Bytes const& rootSignature, std::uint32_t requirements, bool samplerRecords24,
                              std::uint32_t viewStride, std::uint32_t hostParameter, Bytes& out,
                              Bytes const* secondRootSignature, std::uint32_t secondRequirements) {
  return shaderMipMetadataVariant(code, size, stage, rootSignature, requirements, samplerRecords24,
                                  viewStride, hostParameter, out, secondRootSignature, secondRequirements,
                                  builtVariantPasses(), ShaderVariantCache::instance());
}

bool computeLodSamplers(Bytes const& rootSignature, std::vector<std::uint64_t>& bindings) {
  RootSignatureBlob blob;
  if (!blob.read(rootSignature)) return false;
  for (std::uint32_t k = 0; k < blob.samplerCount(); ++k) {
    auto const s = blob.sampler(k);
    if ((s.flags & kNonNormalizedCoordinates) || (s.filter & ~0x15u) != 0 || floatOf(s.mipLodBias) != 0.0f ||
        s.visibility != 0)
      continue;
    bindings.push_back(std::uint64_t(s.registerSpace) << 32 | s.shaderRegister);
  }
  return true;
}

bool shaderComputeLodVariant(void const* code, std::uint32_t size, Bytes const& rootSignature, Bytes& out) {
  out.clear();
  if (!code || size < kContainerHeaderSize || rootSignature.size() < 16) return false;
  std::uint8_t const* program = nullptr;
  std::size_t programSize = 0;
  if (!containerPart({static_cast<std::uint8_t const*>(code), size}, kFourCCDxil, program, programSize))
    return false;
  if (programSize <= 23) return false;
  std::uint32_t const version = readU32(program, 0);
  // A compute shader of shader model 6.6 or later.
  if (version >> 16 != 5 || (version & 0xFE) < 0x66) return false;
  std::vector<std::uint64_t> samplers;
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
