// The metadata records the driver keeps beside descriptor slots and the
// rewritten shaders read, and the residency maps the shaders read beside
// them: which word of a record holds what, and what each flag bit means. The driver writes these records
// (some words as the host's sampler creation answered them) and the shader passes emit loads of them, so both
// sides name every word and bit here, once.
#pragma once

#include <bit>
#include <cstdint>

#include "wsl/winadapter.h"

#include "d3d12.h"

namespace orq::descriptor_metadata {

/// The two sizes of a view's record: the words of bytes 0-15 only, or those
/// and the words of bytes 16-39 as well.
inline constexpr std::uint32_t kShortRecordBytes = 16;
inline constexpr std::uint32_t kFullRecordBytes = 40;
/// The shaders load a record four words at a time, from these offsets.
inline constexpr std::uint32_t kWordBytes = 4;
inline constexpr std::uint32_t kWordsPerLoad = 4;

/// Words of an ordinary view's record, bytes 0-15.
enum ViewWord : std::uint32_t {
  kViewMinLodClamp = 0,  // a float
  kViewVisibleMips = 1,
  kViewComponentMapping = 2,
  kViewFormat = 3,
};

/// Words of a sampler-feedback map's record, bytes 0-15.
enum FeedbackMapWord : std::uint32_t {
  kMapMips = 1,
  kMapRegion = 2,  // width | height << kMapRegionHeightShift
  kMapFormat = 3,
};
inline constexpr std::uint32_t kMapRegionHeightShift = 16;

/// Words of a multisample UAV's record, bytes 0-15.
enum MultisampleWord : std::uint32_t {
  kMultisampleWidth = 0,
  kMultisampleLayout = 1,  // shifts | kMultisampleMarker
  kMultisampleHeight = 2,
  kMultisampleSlices = 3,
};
inline constexpr std::uint32_t kMultisampleMarker = 0x80000000u;

/// Words of a typed buffer view's record, bytes 0-15.
enum TypedBufferWord : std::uint32_t {
  kTypedBufferElements = 1,
  kTypedBufferLayout = 3,
};

/// Words of a full record past its first sixteen bytes, numbered from the
/// record's start: the load at byte 16 reads words 4 to 7, the one at byte
/// 32 words 8 and 9.
enum FullRecordWord : std::uint32_t {
  kBufferOffsetLow = 4,
  kBufferOffsetHigh = 5,
  kBufferStride = 6,
  kMostDetailedMip = 7,
  kFirstArraySlice = 8,
  kSparse = 9,  // bit 0 backed by tiles, bit 1 tiles pending
};

/// The byte offset of `word` in its record or map.
constexpr std::uint32_t byteOffsetOf(std::uint32_t word) {
  return word * kWordBytes;
}
/// The byte offset of the four-word load that holds `word`.
constexpr std::uint32_t loadOffsetOf(std::uint32_t word) {
  return word / kWordsPerLoad * kWordsPerLoad * kWordBytes;
}
/// The component of that load that is `word`.
constexpr std::uint32_t componentOf(std::uint32_t word) {
  return word % kWordsPerLoad;
}

/// A sampler's record: word 0 its flags, then its border colour, its packed
/// state and its LOD limits. Only the full record carries the state.
inline constexpr std::uint32_t kSamplerBorderColourOffset = 8;
inline constexpr std::uint32_t kSamplerStateOffset = 24;
inline constexpr std::uint32_t kSamplerRecordSize = kFullRecordBytes;

/// A sampler's packed state, the first word of its record's state and the
/// packed state of a static sampler: bits 0-8 the D3D12 filter, 9-11
/// address U, 12-14 address V, 15-19 maximum anisotropy, bit 20 unnormalized
/// coordinates. Words 1 to 3 of the state follow it: the LOD bias, the
/// minimum and the maximum LOD, as floats.
enum SamplerStateWord : std::uint32_t {
  kSamplerStatePacked = 0,
  kSamplerStateLodBias = 1,
  kSamplerStateMinLod = 2,
  kSamplerStateMaxLod = 3,
};
/// The filter's reduction field; the mask covers it and the three filter
/// types below it.
inline constexpr std::uint32_t kFilterReduction = D3D12_FILTER_REDUCTION_TYPE_MASK
                                                  << D3D12_FILTER_REDUCTION_TYPE_SHIFT;
inline constexpr std::uint32_t kFilterMask =
    kFilterReduction | ((1u << D3D12_FILTER_REDUCTION_TYPE_SHIFT) - 1);
inline constexpr std::uint32_t kFilterLinearMip = D3D12_FILTER_TYPE_LINEAR << D3D12_MIP_FILTER_SHIFT;
inline constexpr std::uint32_t kFilterLinearMagnification = D3D12_FILTER_TYPE_LINEAR
                                                            << D3D12_MAG_FILTER_SHIFT;
inline constexpr std::uint32_t kFilterLinearMinification = D3D12_FILTER_TYPE_LINEAR << D3D12_MIN_FILTER_SHIFT;
inline constexpr std::uint32_t kFilterAnisotropic = D3D12_ANISOTROPIC_FILTERING_BIT;
/// Of a minimum or maximum reduction, the bit that makes it a maximum.
inline constexpr std::uint32_t kFilterMaximumReduction =
    (D3D12_FILTER_REDUCTION_TYPE_MAXIMUM ^ D3D12_FILTER_REDUCTION_TYPE_MINIMUM)
    << D3D12_FILTER_REDUCTION_TYPE_SHIFT;
inline constexpr std::uint32_t kAddressUShift = std::bit_width(kFilterMask);
inline constexpr std::uint32_t kAddressMask = 0x7;
inline constexpr std::uint32_t kAddressVShift = kAddressUShift + std::bit_width(kAddressMask);
inline constexpr std::uint32_t kAnisotropyShift = kAddressVShift + std::bit_width(kAddressMask);
inline constexpr std::uint32_t kAnisotropyMask = 0x1F;
inline constexpr std::uint32_t kUnnormalizedCoordinates =
    1u << (kAnisotropyShift + std::bit_width(kAnisotropyMask));
static_assert(D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE <= kAddressMask);
static_assert(D3D12_MAX_MAXANISOTROPY <= kAnisotropyMask);

/// What a sampler's packed state holds, as its description gives it.
struct SamplerState {
  std::uint32_t filter = 0;
  std::uint32_t addressU = 0;
  std::uint32_t addressV = 0;
  std::uint32_t maxAnisotropy = 0;
  bool unnormalizedCoordinates = false;
};
/// The packed state of a sampler; each field keeps only the bits it has in
/// the word.
constexpr std::uint32_t packSamplerState(const SamplerState& s) {
  return (s.filter & kFilterMask) | (s.addressU & kAddressMask) << kAddressUShift |
         (s.addressV & kAddressMask) << kAddressVShift |
         (s.maxAnisotropy & kAnisotropyMask) << kAnisotropyShift |
         (s.unnormalizedCoordinates ? kUnnormalizedCoordinates : 0u);
}

/// A comparison filter (the filter's reduction is a comparison).
constexpr bool isComparisonFilter(std::uint32_t filter) {
  return (filter >> D3D12_FILTER_REDUCTION_TYPE_SHIFT & D3D12_FILTER_REDUCTION_TYPE_MASK) ==
         D3D12_FILTER_REDUCTION_TYPE_COMPARISON;
}
/// A minimum or maximum reduction over anisotropic minification and
/// magnification with point mip filtering: the filters whose reduction the
/// shader does itself.
constexpr bool isAnisotropicMinMaxFilter(std::uint32_t filter) {
  const std::uint32_t reduction =
      filter >> D3D12_FILTER_REDUCTION_TYPE_SHIFT & D3D12_FILTER_REDUCTION_TYPE_MASK;
  return (reduction == D3D12_FILTER_REDUCTION_TYPE_MINIMUM ||
          reduction == D3D12_FILTER_REDUCTION_TYPE_MAXIMUM) &&
         (filter & ~kFilterReduction) ==
             (kFilterAnisotropic | kFilterLinearMinification | kFilterLinearMagnification);
}

/// Bits of word 0 of a sampler's record. Bit 0 is the driver's own; the
/// others are the host's answer to the sampler's creation, kept as it gave
/// them.
enum SamplerFlag : std::uint32_t {
  kSamplerDirect = 0x1,          // the state adds nothing to the LOD the shader gives
  kSamplerBorderEmulated = 0x2,  // the shader supplies the border colour
  kSamplerHostBorderOne = 0x4,   // the host's own border value is 1.0 (else 0.0)
  kSamplerIntegerBorder = 0x8,   // the border colour is an integer colour
  // The border colour is opaque black, which the host's border cannot give
  // for every component. The border set-up holds the call and samples again
  // on the border path; the min/max reduction reads the components mapped
  // to alpha through the second companion sampler.
  kSamplerOpaqueBlack = 0x10,
  kSamplerMinMaxReduction = 0x20,   // the host averages: the shader reduces
  kSamplerComparisonBorder = 0x40,  // the comparison against the border needs correcting
};
/// Bits 8 to 11 of word 0: the comparison function.
inline constexpr std::uint32_t kSamplerComparisonShift = 8;
inline constexpr std::uint32_t kSamplerComparisonMask = 0xF;

/// Bits of a static sampler's flag word, which the driver fills for the
/// samplers of a root signature that need emulation. Their values are not
/// those of SamplerFlag: a static sampler's border emulation brings a second
/// companion sampler, through which the min/max reduction reads alpha.
enum StaticSamplerFlag : std::uint32_t {
  kStaticBorderEmulation = 0x10,
  kStaticReductionEmulation = 0x20,
};

/// Word 0 of the driver constant buffer of border flags: which emulations
/// the bound samplers ask for. Word 1 is the offset of a heap-indexed
/// texture's unclamped view.
enum BorderFlagBit : std::uint32_t {
  kDescriptorBorders = 0x1,  // descriptor samplers' borders are emulated
  kStaticBorders = 0x2,      // static samplers' borders are emulated
  kHeapReduction = 0x4,      // heap samplers' min/max reduction is emulated
};
inline constexpr std::uint32_t kBorderFlagsWord = 0;
inline constexpr std::uint32_t kHeapTextureOffsetWord = 1;

/// The residency map of a tiled resource, as the shaders read it: a header
/// of words, one entry per standard mip and then one byte per tile, 0 when
/// the tile is not mapped. Mips at or above the standard mip count lie in
/// the packed tail, which has one entry.
enum ResidencyMapWord : std::uint32_t {
  kResidencyTileWidth = 0,  // texels
  kResidencyTileHeight = 1,
  kResidencyStandardMips = 3,
  kResidencyTilesPerSlice = 6,
  kResidencyTileCount = 7,  // the tile bytes' length
};
/// The residency maps of one root parameter's descriptor table, one
/// register per slot: the maps of parameter p start at register p times this.
inline constexpr std::uint32_t kResidencyRegistersPerTable = 1000000;
/// The mip entries follow the header: one for each mip a texture can have.
inline constexpr std::uint32_t kResidencyMipEntriesOffset = 48;
inline constexpr std::uint32_t kResidencyMipEntryBytes = 16;
inline constexpr std::uint32_t kResidencyMipEntryCount = D3D12_REQ_MIP_LEVELS;
/// Words of a mip's entry.
enum ResidencyMipEntryWord : std::uint32_t {
  kResidencyFirstTile = 0,  // within a slice
  kResidencyTilesPerRow = 1,
};
/// The byte offset of `word` of mip `mip`'s entry.
constexpr std::uint32_t residencyMipEntryOffset(std::uint32_t mip, std::uint32_t word) {
  return kResidencyMipEntriesOffset + mip * kResidencyMipEntryBytes + byteOffsetOf(word);
}
inline constexpr std::uint32_t kResidencyTileBytesOffset =
    kResidencyMipEntriesOffset + kResidencyMipEntryCount * kResidencyMipEntryBytes;
/// A buffer's tile is its byte address shifted right by this.
inline constexpr std::uint32_t kResidencyBufferTileShift =
    std::bit_width(std::uint32_t{D3D12_TILED_RESOURCE_TILE_SIZE_IN_BYTES}) - 1;
static_assert(std::uint32_t{1} << kResidencyBufferTileShift == D3D12_TILED_RESOURCE_TILE_SIZE_IN_BYTES);

}  // namespace orq::descriptor_metadata
