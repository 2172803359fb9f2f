// The metadata records the driver keeps beside descriptor slots and the
// rewritten shaders read: which word of a record holds what, and what each
// flag bit means. The driver writes these records (some words as the host's
// sampler creation answered them) and the shader passes emit loads of them,
// so both sides name every word and bit here, once.
#pragma once

#include <cstdint>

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

/// The packed state of a sampler's record (kSamplerStateOffset) and of a
/// static sampler's: the filter, the U and V address modes and the maximum
/// anisotropy as D3D12 numbers them, and whether coordinates are
/// unnormalized.
inline constexpr std::uint32_t kStateFilterMask = 0x1FF;
inline constexpr std::uint32_t kStateAddressUShift = 9;
inline constexpr std::uint32_t kStateAddressVShift = 12;
inline constexpr std::uint32_t kStateAddressMask = 0x7;
inline constexpr std::uint32_t kStateAnisotropyShift = 15;
inline constexpr std::uint32_t kStateAnisotropyMask = 0x1F;
inline constexpr std::uint32_t kStateUnnormalizedCoordinates = 1u << 20;

constexpr std::uint32_t packedSamplerState(std::uint32_t filter, std::uint32_t addressU,
                                           std::uint32_t addressV, std::uint32_t maxAnisotropy,
                                           bool unnormalizedCoordinates) {
  return (filter & kStateFilterMask) | (addressU & kStateAddressMask) << kStateAddressUShift |
         (addressV & kStateAddressMask) << kStateAddressVShift |
         (maxAnisotropy & kStateAnisotropyMask) << kStateAnisotropyShift |
         (unnormalizedCoordinates ? kStateUnnormalizedCoordinates : 0u);
}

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

}  // namespace orq::descriptor_metadata
