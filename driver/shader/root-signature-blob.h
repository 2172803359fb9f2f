// The root-signature blob: the one self-contained, little-endian form of a
// root signature that the host receives and that the driver's shader code
// reads back for descriptor ranges and static samplers. A 16-byte header,
// 32-byte parameters, 24-byte descriptor ranges, 52-byte static samplers
// and, for a 1.2 signature with sampler flags, one u32 of flags per sampler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wsl/winadapter.h"
// (the platform's COM basics come first)
#include "d3d12.h"

namespace orq {

struct RootSignatureBlobHeader {
  std::uint32_t parameterCount;
  std::uint32_t rangeCount;  // all tables together
  std::uint32_t samplerCount;
  std::uint32_t flags;
};
static_assert(sizeof(RootSignatureBlobHeader) == 16);

struct RootParameterRecord {
  std::uint32_t type;  // kParameter*
  std::uint32_t visibility;
  std::uint32_t firstRange;  // tables: index of the first range record
  std::uint32_t rangeCount;  // tables
  std::uint32_t shaderRegister;
  std::uint32_t registerSpace;
  std::uint32_t valueCount;       // constants
  std::uint32_t descriptorFlags;  // root descriptors
};
static_assert(sizeof(RootParameterRecord) == 32);

struct RootRangeRecord {
  std::uint32_t rangeType;  // kRange*
  std::uint32_t descriptorCount;
  std::uint32_t baseShaderRegister;
  std::uint32_t registerSpace;
  std::uint32_t flags;
  std::uint32_t offset;  // from the table start; 0xFFFFFFFF appends
};
static_assert(sizeof(RootRangeRecord) == 24);

struct RootSamplerRecord {
  std::uint32_t filter;
  std::uint32_t addressU;
  std::uint32_t addressV;
  std::uint32_t addressW;
  float mipLodBias;
  std::uint32_t maxAnisotropy;
  std::uint32_t comparison;
  std::uint32_t borderColor;
  float minLod;
  float maxLod;
  std::uint32_t shaderRegister;
  std::uint32_t registerSpace;
  std::uint32_t visibility;
};
static_assert(sizeof(RootSamplerRecord) == 52);

/// What the records' type fields hold: D3D12's root parameter and
/// descriptor range types.
inline constexpr std::uint32_t kParameterTable = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
inline constexpr std::uint32_t kParameterConstants = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
inline constexpr std::uint32_t kParameterCbv = D3D12_ROOT_PARAMETER_TYPE_CBV;
inline constexpr std::uint32_t kParameterSrv = D3D12_ROOT_PARAMETER_TYPE_SRV;
inline constexpr std::uint32_t kParameterUav = D3D12_ROOT_PARAMETER_TYPE_UAV;
inline constexpr std::uint32_t kRangeSrv = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
inline constexpr std::uint32_t kRangeUav = D3D12_DESCRIPTOR_RANGE_TYPE_UAV;
inline constexpr std::uint32_t kRangeCbv = D3D12_DESCRIPTOR_RANGE_TYPE_CBV;
inline constexpr std::uint32_t kRangeSampler = D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER;

inline constexpr std::uint64_t kMaxRootSignatureBlob = 0x400000;
inline constexpr std::uint32_t kRootSignatureLocalFlag = D3D12_ROOT_SIGNATURE_FLAG_LOCAL_ROOT_SIGNATURE;
inline constexpr std::uint32_t kRangeAppend = D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND;

/// Bytes of a blob with these counts, without the sampler flags; computed
/// in 64 bits so that no count can wrap it.
constexpr std::uint64_t rootSignatureBlobSize(std::uint64_t parameters, std::uint64_t ranges,
                                              std::uint64_t samplers) {
  return sizeof(RootSignatureBlobHeader) + sizeof(RootParameterRecord) * parameters +
         sizeof(RootRangeRecord) * ranges + sizeof(RootSamplerRecord) * samplers;
}

/// A blob read back: its records copied out (the blob need not be aligned).
/// Valid when its length is the size its counts give, with or without the
/// sampler flags.
struct RootSignatureBlobView {
  RootSignatureBlobHeader header{};
  std::vector<RootParameterRecord> parameters;
  std::vector<RootRangeRecord> ranges;
  std::vector<RootSamplerRecord> samplers;
  std::vector<std::uint32_t> samplerFlags;  // empty when the blob has none

  /// False for a blob whose length does not match its counts.
  bool read(std::span<const std::uint8_t> blob);
};

/// The per-descriptor metadata a local root signature's shaders read:
/// its distinct SRV and sampler tables, and for each root parameter the
/// slot of its table (132 + table index), or 0xFFFFFFFF.
struct LocalDescriptorMetadataLayout {
  struct Entry {
    std::uint32_t rangeType;  // 0 SRV, 3 sampler
    std::uint32_t registerSpace;
    std::uint32_t baseRegister;
    std::uint32_t count;  // 0xFFFFFFFF unbounded
    std::uint32_t offset;
    auto operator<=>(const Entry&) const = default;
  };
  std::vector<std::vector<Entry>> tables;
  std::vector<std::uint32_t> slots;
};

inline constexpr std::uint32_t kLocalTableSlotBase = 132;
inline constexpr std::uint32_t kNoLocalTable = 0xFFFFFFFF;

/// Reads the layout of a local root signature's blob; `layout` is replaced
/// only on success. False for a global root signature, a malformed blob, a
/// range past an unbounded one, or two tables with the same entries.
bool localDescriptorMetadataLayout(const void* blob, std::size_t size, LocalDescriptorMetadataLayout& layout);

}  // namespace orq
