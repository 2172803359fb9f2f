// The host's two capability words as both ends of the wire read them: the
// bits a transport requires, the bits that grant one host operation or
// option each, and the nested groups that open the newer DDI builds. The
// host grants the words when a host device is created; every mask here is
// tested with holds().
#pragma once

#include <cstdint>

namespace orq {

constexpr std::uint64_t capabilityBit(unsigned n) {
  return std::uint64_t(1) << n;
}

// Every bit of mask is set in word.
constexpr bool holds(std::uint64_t word, std::uint64_t mask) {
  return (word & mask) == mask;
}

// What a transport refuses to open without.
inline constexpr std::uint64_t kRequiredCapabilitiesA = 0xC00060100298C3FFull;
inline constexpr std::uint64_t kRequiredCapabilitiesB = 0x91;

// Capability word A.
inline constexpr std::uint64_t kCapASamplerKinds = capabilityBit(10);       // samplers of a non-zero kind
inline constexpr std::uint64_t kCapAViewInstancing = capabilityBit(11);     // and patch variants with handles
inline constexpr std::uint64_t kCapAPipelineExtension = capabilityBit(12);  // the 3936-byte pipeline request
inline constexpr std::uint64_t kCapADispatchRaysIndirect = capabilityBit(13);  // dispatch-rays arguments
inline constexpr std::uint64_t kCapAViewMetadata = capabilityBit(16);          // 16-byte records beside views
inline constexpr std::uint64_t kCapASamplerRecords = capabilityBit(17);    // 24-byte records beside samplers
inline constexpr std::uint64_t kCapASamplerAlternate = capabilityBit(18);  // alternate sampler words
inline constexpr std::uint64_t kCapASamplerFeedback = capabilityBit(21);   // formats 189 and 190
inline constexpr std::uint64_t kCapAAtomic64 = capabilityBit(22);          // the 64-bit-atomic shader variant
inline constexpr std::uint64_t kCapAMetaCommand = capabilityBit(24);       // the GDeflate meta command
inline constexpr std::uint64_t kCapAMultisampleViews = capabilityBit(26);  // writable multisample textures
inline constexpr std::uint64_t kCapALineGeometry =
    capabilityBit(27);                                               // pipelines with the line geometry pass
inline constexpr std::uint64_t kCapAHostLimits = capabilityBit(28);  // the host limit pair is offered
inline constexpr std::uint64_t kCapASamplerCombined = capabilityBit(29);      // combined sampler words
inline constexpr std::uint64_t kCapASamplerOpaqueBlack = capabilityBit(30);   // opaque-black samplers counted
inline constexpr std::uint64_t kCapASamplerCombinedWide = capabilityBit(31);  // combined words, mode 3
inline constexpr std::uint64_t kCapAUnclampedViews = capabilityBit(32);       // unclamped-view records
inline constexpr std::uint64_t kCapAHostOption = capabilityBit(33);           // the host option is offered
inline constexpr std::uint64_t kCapADedicatedMappedBuffers = capabilityBit(40);
// Graphics-pipeline emulations the host can carry, each named for the
// description flag it allows.
inline constexpr std::uint64_t kCapASixteenSampleCoverage = capabilityBit(41);
inline constexpr std::uint64_t kCapAExtendedLineCoverage = capabilityBit(42);
inline constexpr std::uint64_t kCapAWireframeCoverage = capabilityBit(43);
inline constexpr std::uint64_t kCapASampleBroadcast = capabilityBit(44);
inline constexpr std::uint64_t kCapAGeometryAliasedLines = capabilityBit(47);
inline constexpr std::uint64_t kCapAWideNativeViews = capabilityBit(48);  // 64-byte native view records
inline constexpr std::uint64_t kCapAGeometryForcedCoverage = capabilityBit(49);
inline constexpr std::uint64_t kCapAConservativeRaster = capabilityBit(50);  // emulated conservative raster
// Pixel-shader variants the caller builds: query variants, and the coverage
// list of a forced-coverage pixel variant.
inline constexpr std::uint64_t kCapACallerPixelVariants = capabilityBit(51);
inline constexpr std::uint64_t kCapAProjectedOutputlessRaster = capabilityBit(52);
inline constexpr std::uint64_t kCapAConservativeSampleBroadcast = capabilityBit(53);
inline constexpr std::uint64_t kCapACoverageOption = capabilityBit(54);
inline constexpr std::uint64_t kCapACoverageStreamOutput = capabilityBit(55);
inline constexpr std::uint64_t kCapACoverageStreamOutputBit = capabilityBit(56);
inline constexpr std::uint64_t kCapASidecarVertexShader = capabilityBit(57);
inline constexpr std::uint64_t kCapARasterReplay = capabilityBit(58);
inline constexpr std::uint64_t kCapARasterReplayStride = capabilityBit(59);
inline constexpr std::uint64_t kCapAAlphaSurfaces = capabilityBit(60);  // shared surfaces of format A8
// Sparse records of shader-visible view heaps in a buffer of their own.
inline constexpr std::uint64_t kCapASeparateSparseRecords = capabilityBit(61);
inline constexpr std::uint64_t kCapAVideo = capabilityBit(63);  // every video codec operation

// Nested groups of word A that open DDI builds 102, 103, 108 and 111 (each
// group holds the one before it); build 100 needs only the base bit. The
// fullest group is also what heaps with a 4096-byte page option need.
inline constexpr std::uint64_t kCapabilityLevelBase = 0x400;
inline constexpr std::uint64_t kCapabilityLevelA = 0x3B8000000ull;
inline constexpr std::uint64_t kCapabilityLevelB = 0x7B8000000ull;
inline constexpr std::uint64_t kCapabilityLevelC = 0xFB8000000ull;
inline constexpr std::uint64_t kCapabilityLevelD = 0x4FB8000000ull;
// Indirect arguments that increment a root constant per command (with a
// non-zero host option).
inline constexpr std::uint64_t kCapAIncrementingConstants = 0x2FB8000000ull;

// Capability word B.
inline constexpr std::uint64_t kCapBRasterReplay = capabilityBit(3);  // pipelines with a replay count
inline constexpr std::uint64_t kCapBQueryVariantOption = capabilityBit(5);
// Importing runtime-mapped buffers: never kept, so never offered.
inline constexpr std::uint64_t kCapBRuntimeMappedImport = capabilityBit(8);
inline constexpr std::uint64_t kCapBTessellationStage =
    capabilityBit(9);  // pipelines with tessellation stages
inline constexpr std::uint64_t kCapBRootSignatureFeature = capabilityBit(10);
inline constexpr std::uint64_t kCapBHeapSurfaces = capabilityBit(11);
// Split barriers keep their halves, and buffers copy atomically.
inline constexpr std::uint64_t kCapBSplitBarriers = capabilityBit(12);
inline constexpr std::uint64_t kCapBPlacementFlag = capabilityBit(13);  // of allocation queries
inline constexpr std::uint64_t kCapBVideoSurfaces = capabilityBit(14);  // shared surfaces of formats 103, 104

}  // namespace orq
