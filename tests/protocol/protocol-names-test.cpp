// Every protocol name against the literal value the wire gives it. The
// driver and the simulated host share these constants, so a wrong bit would
// pass every round trip between them; this table is what catches it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/ddi/ddi-format-support.h"
#include "platform/ddi/ddi-records.h"
#include "protocol/capability-words.h"
#include "protocol/command-records.h"
#include "protocol/command-stream-format.h"
#include "protocol/descriptor-metadata.h"
#include "protocol/device-records.h"
#include "protocol/rpc-records.h"

namespace {

// One row of a table: the constant's spelling for the failure message, the value the headers give
// it, and the literal written out by hand. The literal must never be derived from the constant, or
// the row would compare the constant with itself.
struct Pin {
  const char* name;
  std::uint64_t value;
  std::uint64_t wire;
};

// The # operator keeps the name as written in the table, so a failure shows the constant and not
// its value. The explicit conversion also takes scoped enumerators, which do not convert to
// integers by themselves. The wire literal sits inside braces, where a negative constant would be
// a narrowing error and not compile.
#define PIN(name, wire)              \
  Pin {                              \
#name, std::uint64_t(name), wire \
  }

// Uses EXPECT, so one run lists every wrong row instead of stopping at the first.
void expectPinned(const Pin* pins, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    EXPECT_EQ(pins[i].value, pins[i].wire) << pins[i].name << " = 0x" << std::hex << pins[i].value;
}
// Takes the row count from the array type, so a table can grow without a number to keep in step.
// The call inside passes two arguments and so reaches the overload above rather than this one.
template <std::size_t N>
void expectPinned(const Pin (&pins)[N]) {
  expectPinned(pins, N);
}

// The one is widened to 64 bits before the shift, since the tables go up to bit 63 and a 32-bit
// shift that far is undefined. The argument has to stay below 64.
constexpr std::uint64_t bit(unsigned n) {
  return std::uint64_t(1) << n;
}

TEST(ProtocolNames, ConnectionRecords) {
  // Eight bytes cover the seven characters and the terminating zero, so the terminator is part of
  // each magic.
  EXPECT_EQ(std::memcmp(kOrqControlMagic, "ORQCTL1", 8), 0);
  EXPECT_EQ(std::memcmp(kOrqFrameMagic, "ORQRPC1", 8), 0);
  EXPECT_EQ(std::memcmp(kOrqSurfaceMagic, "ORQSUR1", 8), 0);
  // The device-removed status is cast to 32 bits before the macro widens it: a negative signed
  // value would otherwise extend to 0xFFFFFFFFD00002B6 and miss its literal. The required features
  // 0x100252 include the marker bit 0x100000, so moving the marker breaks both rows.
  const Pin pins[] = {
      PIN(kOrqControlVersion, 7),
      PIN(kOrqFrameVersion, 1),
      PIN(kOrqSurfaceVersion, 1),
      PIN(kOrqControlReply, 3),
      PIN(kOrqControlAdmit, 17),
      PIN(kOrqControlCancel, 18),
      PIN(kOrqControlBind, 20),
      PIN(kOrqControlCall, 21),
      PIN(kOrqControlImportNativeHeap, 39),
      PIN(kOrqFrameRetireArena, 2),
      PIN(kOrqFrameDropClient, 8),
      PIN(kOrqFrameImportSurface, 30),
      PIN(kOrqFrameRegisterAllocation, 34),
      PIN(kOrqRegisterKind, 4),
      PIN(kOrqRegisterArena, 1),
      PIN(kOrqRegisterGpuVisibleArena, 2),
      PIN(kOrqRegisterDedicated, 3),
      PIN(kOrqMaxStartShift, 0xFFFF),
      PIN(kOrqFeatureMarker, 0x100000),
      PIN(kOrqRequiredFeatures, 0x100252),
      PIN(kOrqMaxCallBytes, 0x400000),
      PIN(kOrqFramePayloadOffset, 4096),
      PIN(std::uint32_t(kOrqStatusDeviceRemovedResult), 0xD00002B6),
      PIN(kOrqSurfaceKindShared, 3),
      PIN(kOrqSurfaceKindHeap, 5),
      PIN(kOrqSurfaceDeviceBound, 4),
      PIN(kOrqSurfaceIsolated, 8),
      PIN(kOrqSurfaceAdmitted, 0x80000000),
      PIN(orq::kHeapSurfaceUsage, 64),
      PIN(orq::kHeapPageOption, 4096),
  };
  expectPinned(pins);
}

TEST(ProtocolNames, DeviceOperations) {
  using Op = orq::DeviceOperation;
  // The operations run without a gap from 0x10000 to 0x10031, fifty values, and the first and last
  // constants are pinned beside them. A new operation takes the next number, which also moves the
  // last constant and the refused value 0x10032 checked below.
  const Pin pins[] = {
      PIN(Op::kCreateDevice, 0x10000),
      PIN(Op::kCreateQueue, 0x10001),
      PIN(Op::kCreateBuffer, 0x10002),
      PIN(Op::kBeginRecording, 0x10003),
      PIN(Op::kRecordingChunk, 0x10004),
      PIN(Op::kEndRecording, 0x10005),
      PIN(Op::kExecute, 0x10006),
      PIN(Op::kQueryCompletion, 0x10007),
      PIN(Op::kRelease, 0x10008),
      PIN(Op::kNotSent, 0x10009),
      PIN(Op::kCreateTexture, 0x1000A),
      PIN(Op::kCreateSampler, 0x1000B),
      PIN(Op::kQueryAllocation, 0x1000C),
      PIN(Op::kCreateHeap, 0x1000D),
      PIN(Op::kCreatePlacedBuffer, 0x1000E),
      PIN(Op::kCreatePlacedTexture, 0x1000F),
      PIN(Op::kQueryDeviceInfo, 0x10010),
      PIN(Op::kQueryFormatInfo, 0x10011),
      PIN(Op::kCreateRootSignature, 0x10012),
      PIN(Op::kPublishShaderObject, 0x10013),
      PIN(Op::kCreateComputePipeline, 0x10014),
      PIN(Op::kRegisterDescriptorHeap, 0x10015),
      PIN(Op::kCreateView, 0x10016),
      PIN(Op::kCreateGraphicsPipeline, 0x10017),
      PIN(Op::kSetResidency, 0x10018),
      PIN(Op::kCreateQueryHeap, 0x10019),
      PIN(Op::kOfferObject, 0x1001A),
      PIN(Op::kReclaimObject, 0x1001B),
      PIN(Op::kQueryObjectResidency, 0x1001C),
      PIN(Op::kSetObjectPriority, 0x1001D),
      PIN(Op::kTrimOffered, 0x1001E),
      PIN(Op::kCreateSparseResource, 0x1001F),
      PIN(Op::kUpdateSparseMappings, 0x10020),
      PIN(Op::kCopySparseMappings, 0x10021),
      PIN(Op::kPublishShaderQueryVariant, 0x10022),
      PIN(Op::kReleaseMappedBuffer, 0x10023),
      PIN(Op::kQueryLinearTextureLayout, 0x10024),
      PIN(Op::kCreateLinearTexture, 0x10025),
      PIN(Op::kPublishTypedViewRanges, 0x10026),
      PIN(Op::kPublishShaderAttachment, 0x10027),
      PIN(Op::kQueryRaytracingPrebuild, 0x10028),
      PIN(Op::kCreateStateObject, 0x10029),
      PIN(Op::kQueryStateObject, 0x1002A),
      PIN(Op::kSetGraphicsPatchVariant, 0x1002B),
      PIN(Op::kQueryVideoCodec, 0x1002C),
      PIN(Op::kOpenVideoCodec, 0x1002D),
      PIN(Op::kSubmitVideoCodec, 0x1002E),
      PIN(Op::kPollVideoCodec, 0x1002F),
      PIN(Op::kDrainVideoCodec, 0x10030),
      PIN(Op::kImportVideoBuffer, 0x10031),
      PIN(orq::kFirstDeviceOperation, 0x10000),
      PIN(orq::kLastDeviceOperation, 0x10031),
      PIN(orq::StateObjectQuery::kShaderIdentifier, 0),
      PIN(orq::StateObjectQuery::kShaderStackSize, 1),
      PIN(orq::StateObjectQuery::kProgramIdentifier, 2),
      PIN(orq::StateObjectQuery::kWorkGraphMemory, 3),
      PIN(orq::kDeviceInfoIdentity, bit(27)),
      PIN(orq::kHeapMetadataBuffer, 2),
      PIN(orq::kHeapSparseBuffer, 4),
      PIN(orq::kVideoCapabilityEncode, bit(14)),
      PIN(orq::kMaxStateObjectBytes, 0x10000000),
      PIN(orq::kMaxResidencyHandles, 0x80000),
      PIN(orq::kMaxExecutedRecordings, 0x80000),
      PIN(orq::kMaxInlineLists, 0x40000),
      PIN(orq::kMaxRetiredHandles, 448),
  };
  expectPinned(pins);
  // The number of kNotSent lies inside the range and is still refused, so the test for a device
  // operation cannot be a plain comparison with the two ends. The other checks take the value just
  // past the end, a frame operation numbered 34, far below the range, and the last operation,
  // which is included.
  EXPECT_FALSE(orq::isDeviceOperation(0x10009));
  EXPECT_FALSE(orq::isDeviceOperation(0x10032));
  EXPECT_FALSE(orq::isDeviceOperation(kOrqFrameRegisterAllocation));
  EXPECT_TRUE(orq::isDeviceOperation(0x10031));
}

TEST(ProtocolNames, CommandOpcodes) {
  // Opcodes are sparse, so no first and last pair bounds them and each row stands alone.
  // Neighbours can differ by one, such as the compute root signature at 0x61 and the compute root
  // unordered access view at 0x62, where a slip would select another valid command.
  const Pin pins[] = {
      PIN(orq::kOpClearState, 0x43),
      PIN(orq::kOpCopyBufferRegion, 0x46),
      PIN(orq::kOpCopyResource, 0x47),
      PIN(orq::kOpDispatch, 0x4B),
      PIN(orq::kOpDrawIndexedInstanced, 0x4C),
      PIN(orq::kOpDrawInstanced, 0x4D),
      PIN(orq::kOpIASetPrimitiveTopology, 0x52),
      PIN(orq::kOpOMSetStencilRef, 0x56),
      PIN(orq::kOpResourceBarrier, 0x59),
      PIN(orq::kOpSetComputeRoot32BitConstant, 0x5C),
      PIN(orq::kOpSetComputeRootConstantBufferView, 0x5E),
      PIN(orq::kOpSetComputeRootDescriptorTable, 0x5F),
      PIN(orq::kOpSetComputeRootShaderResourceView, 0x60),
      PIN(orq::kOpSetComputeRootSignature, 0x61),
      PIN(orq::kOpSetComputeRootUnorderedAccessView, 0x62),
      PIN(orq::kOpSetDescriptorHeaps, 0x63),
      PIN(orq::kOpSetGraphicsRoot32BitConstant, 0x64),
      PIN(orq::kOpSetGraphicsRootConstantBufferView, 0x66),
      PIN(orq::kOpSetGraphicsRootDescriptorTable, 0x67),
      PIN(orq::kOpSetGraphicsRootShaderResourceView, 0x68),
      PIN(orq::kOpSetGraphicsRootSignature, 0x69),
      PIN(orq::kOpSetGraphicsRootUnorderedAccessView, 0x6A),
      PIN(orq::kOpSetPipelineState, 0x6C),
      PIN(orq::kOpOMSetDepthBounds, 0x71),
      PIN(orq::kOpResolveRegion, 0x72),
      PIN(orq::kOpSetViewInstanceMask, 0x74),
      PIN(orq::kOpDispatchRays, 0x7A),
      PIN(orq::kOpSetPipelineState1, 0x7F),
      PIN(orq::kOpDispatchMesh, 0x82),
      PIN(orq::kOpClearRootArguments, 0xC8),
      PIN(orq::kOpOMSetStencilRefs, 0xC9),
      PIN(orq::kOpRSSetDepthBias, 0xCA),
      PIN(orq::kOpIASetIndexStripCut, 0xCB),
      PIN(orq::kOpGDeflate, 0xCC),
      PIN(orq::kOpCopyBufferRegionAlt, 0xD3),
      PIN(orq::kOpBuildRaytracingAccelerationStructure, 0x78),
      PIN(orq::kOpCopyRaytracingAccelerationStructure, 0x79),
      PIN(orq::kOpEmitRaytracingPostbuildInfo, 0x7B),
  };
  expectPinned(pins);
  // The opcode fills the top byte of the 64-bit header and the size sits at the bottom: 0xCC
  // shifted up by 56 bits, with 72 as 0x48.
  EXPECT_EQ(orq::commandHeader(0xCC, 72), 0xCC00000000000048ull);
}

TEST(ProtocolNames, CapabilityWords) {
  // Two separate words are pinned here, and a bit number means something only together with its
  // word: raster replay is bit 58 of word A but bit 3 of word B. The required mask of word A has
  // bit 63, the video bit, and leaves out bit 10, the sampler kinds. The levels are nested masks:
  // level A is bits 27, 28, 29, 31, 32 and 33, level B adds 34, level C adds 35 and level D adds
  // 38. Bit 30 is in none of these four.
  const Pin pins[] = {
      PIN(orq::kRequiredCapabilitiesA, 0xC00060100298C3FF),
      PIN(orq::kRequiredCapabilitiesB, bit(0) | bit(4) | bit(7)),
      PIN(orq::kCapASamplerKinds, bit(10)),
      PIN(orq::kCapAViewInstancing, bit(11)),
      PIN(orq::kCapAPipelineExtension, bit(12)),
      PIN(orq::kCapAViewMetadata, bit(16)),
      PIN(orq::kCapASamplerRecords, bit(17)),
      PIN(orq::kCapASamplerAlternate, bit(18)),
      PIN(orq::kCapASamplerFeedback, bit(21)),
      PIN(orq::kCapAAtomic64, bit(22)),
      PIN(orq::kCapAMetaCommand, bit(24)),
      PIN(orq::kCapAMultisampleViews, bit(26)),
      PIN(orq::kCapALineGeometry, bit(27)),
      PIN(orq::kCapAHostLimits, bit(28)),
      PIN(orq::kCapASamplerCombined, bit(29)),
      PIN(orq::kCapASamplerOpaqueBlack, bit(30)),
      PIN(orq::kCapASamplerCombinedWide, bit(31)),
      PIN(orq::kCapAUnclampedViews, bit(32)),
      PIN(orq::kCapAHostOption, bit(33)),
      PIN(orq::kCapADedicatedMappedBuffers, bit(40)),
      PIN(orq::kCapASixteenSampleCoverage, bit(41)),
      PIN(orq::kCapAExtendedLineCoverage, bit(42)),
      PIN(orq::kCapAWireframeCoverage, bit(43)),
      PIN(orq::kCapASampleBroadcast, bit(44)),
      PIN(orq::kCapAGeometryAliasedLines, bit(47)),
      PIN(orq::kCapAWideNativeViews, bit(48)),
      PIN(orq::kCapAGeometryForcedCoverage, bit(49)),
      PIN(orq::kCapACallerPixelVariants, bit(51)),
      PIN(orq::kCapAProjectedOutputlessRaster, bit(52)),
      PIN(orq::kCapAConservativeSampleBroadcast, bit(53)),
      PIN(orq::kCapACoverageOption, bit(54)),
      PIN(orq::kCapACoverageStreamOutput, bit(55)),
      PIN(orq::kCapACoverageStreamOutputBit, bit(56)),
      PIN(orq::kCapASidecarVertexShader, bit(57)),
      PIN(orq::kCapARasterReplay, bit(58)),
      PIN(orq::kCapARasterReplayStride, bit(59)),
      PIN(orq::kCapAAlphaSurfaces, bit(60)),
      PIN(orq::kCapASeparateSparseRecords, bit(61)),
      PIN(orq::kCapAVideo, bit(63)),
      PIN(orq::kCapabilityLevelBase, 0x400),
      PIN(orq::kCapabilityLevelA, 0x3B8000000),
      PIN(orq::kCapabilityLevelB, 0x7B8000000),
      PIN(orq::kCapabilityLevelC, 0xFB8000000),
      // Also the group that heaps with a 4096-byte page option need: bits
      // 27-29, 31-35 and 38.
      PIN(orq::kCapabilityLevelD,
          bit(27) | bit(28) | bit(29) | bit(31) | bit(32) | bit(33) | bit(34) | bit(35) | bit(38)),
      PIN(orq::kCapBRasterReplay, bit(3)),
      PIN(orq::kCapBQueryVariantOption, bit(5)),
      PIN(orq::kCapBRuntimeMappedImport, bit(8)),
      PIN(orq::kCapBTessellationStage, bit(9)),
      PIN(orq::kCapBRootSignatureFeature, bit(10)),
      PIN(orq::kCapBHeapSurfaces, bit(11)),
      PIN(orq::kCapBPlacementFlag, bit(13)),
      PIN(orq::kCapBVideoSurfaces, bit(14)),
  };
  expectPinned(pins);
}

TEST(ProtocolNames, DescriptionWords) {
  // The pipeline flags take every bit from 2 to 20 with no gap, so a new one cannot be squeezed
  // between them. The validity tables write the same bits as plain numbers: their 0x4980 is the
  // coverage list 0x4000, conservative coverage 0x800, sample broadcast 0x100 and extended line
  // coverage 0x80. Changing a flag here therefore means changing those rows too. The feedback
  // description is 16 bytes longer than the plain texture description, 832 against 816.
  const Pin pins[] = {
      PIN(orq::kTextureDescriptionBytes, 816),
      PIN(orq::kFeedbackTextureDescriptionBytes, 832),
      PIN(orq::kFeedbackFormatMinMip, 189),
      PIN(orq::kFeedbackFormatMipRegionUsed, 190),
      PIN(orq::kTextureDimension2D, 3),
      PIN(orq::kTextureDimension3D, 4),
      PIN(orq::kTextureLayoutSwizzle64K, 2),
      PIN(orq::kShortGraphicsPipelineBytes, 3920),
      PIN(orq::kFillModeWireframe, 2),
      PIN(orq::kPipelineDynamicDepthBias, 0x4),
      PIN(orq::kPipelineDynamicStripCut, 0x8),
      PIN(orq::kPipelineLineGeometry, 0x10),
      PIN(orq::kPipelineSixteenSampleCoverage, 0x20),
      PIN(orq::kPipelineForcedCoverageBit, 0x40),
      PIN(orq::kPipelineExtendedLineCoverage, 0x80),
      PIN(orq::kPipelineSampleBroadcast, 0x100),
      PIN(orq::kPipelineGeometryAliasedLines, 0x200),
      PIN(orq::kPipelineGeometryForcedCoverage, 0x400),
      PIN(orq::kPipelineConservativeCoverage, 0x800),
      PIN(orq::kPipelineEmptyPixelShader, 0x1000),
      PIN(orq::kPipelineHostConservative, 0x2000),
      PIN(orq::kPipelineCoverageList, 0x4000),
      PIN(orq::kPipelineCoverageOption, 0x8000),
      PIN(orq::kPipelineCoverageStreamOutput, 0x10000),
      PIN(orq::kPipelineSidecarVertexShader, 0x20000),
      PIN(orq::kPipelineRasterReplay, 0x40000),
      PIN(orq::kPipelineRasterReplayStride, 0x80000),
      PIN(orq::kPipelineBarycentrics, 0x100000),
  };
  expectPinned(pins);
}

TEST(ProtocolNames, CapsTypes) {
  using namespace orq::ddi;
  // The numbering has holes, 1008 and 1061 among them, so a type's value cannot be worked out from
  // its place in the list. The first and last constants repeat 1002 and 1095, the ends of the
  // list, and a type added above 1095 has to move the last one with it. Some constants carry their
  // number as their name, which makes the literal beside them easy to check. The format bits at
  // the end are single bits, up to the top bit for an unsupported format.
  const Pin pins[] = {
      PIN(kCapsMemoryArchitecture, 1002),
      PIN(kCapsTextureLayoutSets, 1003),
      PIN(kCapsShader, 1004),
      PIN(kCapsArchitectureInfo, 1005),
      PIN(kCapsOptions, 1006),
      PIN(kCapsPipelineLevel, 1007),
      PIN(kCapsGpuVirtualAddress, 1009),
      PIN(kCapsShaderModels, 1012),
      PIN(kCapsOptions1, 1013),
      PIN(kCapsCpuPageTableFalsePositives, 1059),
      PIN(kCapsTextureLayout, 1060),
      PIN(kCapsQueuePriority, 1062),
      PIN(kCapsComputeOnly, 1066),
      PIN(kCapsHardwareScheduling, 1067),
      PIN(kCapsMetaCommand, 1068),
      PIN(kCapsListParallelism, 1069),
      PIN(kCapsSamplerFeedback, 1070),
      PIN(kCapsBatchedMarkers, 1071),
      PIN(kCapsProtectedSessionTypeCount, 1072),
      PIN(kCapsPipelineLevel1, 1074),
      PIN(kCapsWaveMatrix, 1075),
      PIN(kCapsOptions90, 1077),
      PIN(kCapsOptions91, 1078),
      PIN(kCapsOptions93, 1079),
      PIN(kCapsOptions98, 1080),
      PIN(kCapsOptions101, 1081),
      PIN(kCapsOptions102, 1082),
      PIN(kCapsPredication106, 1084),
      PIN(kCapsPlacedResourceSupport106, 1085),
      PIN(kCapsHardwareCopy106, 1086),
      PIN(kCapsOptions109, 1087),
      PIN(kCapsOptions110, 1088),
      PIN(kCapsTightAlignment, 1089),
      PIN(kCapsUnnamed1090, 1090),
      PIN(kCapsShaderModel68Options, 1091),
      PIN(kCapsUnnamed1092, 1092),
      PIN(kCapsUnnamed1093, 1093),
      PIN(kCapsUnnamed1094, 1094),
      PIN(kCapsUnnamed1095, 1095),
      PIN(kFirstCapsType, 1002),
      PIN(kLastCapsType, 1095),
      PIN(kDxgiFormatA4B4G4R4Unorm, 191),
      PIN(kDdiFormatMultisampleRenderTarget, 0x8),
      PIN(kDdiFormatDecoderOutput, 0x20),
      PIN(kDdiFormatVideoProcessorOutput, 0x40),
      PIN(kDdiFormatVideoProcessorInput, 0x80),
      PIN(kDdiFormatVideoEncoder, 0x1000),
      PIN(kDdiFormatTiled, 0x10000),
      PIN(kDdiFormatNotSupported, 0x80000000),
  };
  expectPinned(pins);
}

TEST(ProtocolNames, SamplerStateAndResidencyMap) {
  using namespace orq::descriptor_metadata;
  // The packed word has no spare bits between fields: the filter takes bits 0 to 8, the U mode 9
  // to 11, the V mode 12 to 14, the anisotropy 15 to 19 and the coordinate flag bit 20. Widening
  // one field shifts all those above it. The four sampler words follow each other at bytes 24, 28,
  // 32 and 36. In the residency map, 15 entries of 16 bytes starting at 48 end at 288, exactly
  // where the tile bytes begin, so the entry count, the entry size and that offset change
  // together. A shift of 16 makes a buffer tile 65536 bytes.
  const Pin pins[] = {
      PIN(kFilterMask, 0x1FF),
      PIN(kFilterReduction, 0x180),
      PIN(kFilterMaximumReduction, 0x80),
      PIN(kFilterLinearMip, 0x1),
      PIN(kFilterLinearMagnification, 0x4),
      PIN(kFilterLinearMinification, 0x10),
      PIN(kFilterAnisotropic, 0x40),
      PIN(kAddressUShift, 9),
      PIN(kAddressVShift, 12),
      PIN(kAddressMask, 0x7),
      PIN(kAnisotropyShift, 15),
      PIN(kAnisotropyMask, 0x1F),
      PIN(kUnnormalizedCoordinates, bit(20)),
      PIN(kSamplerStateOffset + byteOffsetOf(kSamplerStatePacked), 24),
      PIN(kSamplerStateOffset + byteOffsetOf(kSamplerStateLodBias), 28),
      PIN(kSamplerStateOffset + byteOffsetOf(kSamplerStateMinLod), 32),
      PIN(kSamplerStateOffset + byteOffsetOf(kSamplerStateMaxLod), 36),
      PIN(byteOffsetOf(kResidencyTileWidth), 0),
      PIN(byteOffsetOf(kResidencyTileHeight), 4),
      PIN(byteOffsetOf(kResidencyStandardMips), 12),
      PIN(byteOffsetOf(kResidencyTilesPerSlice), 24),
      PIN(byteOffsetOf(kResidencyTileCount), 28),
      PIN(kResidencyMipEntriesOffset, 48),
      PIN(kResidencyMipEntryBytes, 16),
      PIN(kResidencyMipEntryCount, 15),
      PIN(byteOffsetOf(kResidencyFirstTile), 0),
      PIN(byteOffsetOf(kResidencyTilesPerRow), 4),
      PIN(kResidencyTileBytesOffset, 288),
      PIN(kResidencyBufferTileShift, 16),
  };
  expectPinned(pins);
}

// Each field lands in its own bits, and a field wider than its bits is cut
// rather than spilling into its neighbour.
TEST(ProtocolNames, SamplerStatePacking) {
  using namespace orq::descriptor_metadata;
  struct Case {
    const char* what;
    SamplerState state;
    std::uint32_t word;
  };
  // The second row adds up as 0x1D5 + 0x800 + 0x5000 + 0x80000 + 0x100000 = 0x1859D5, and the
  // third gives 0xB215. In the last row the inputs are cut to 0x1FF, 7, 7 and 0x1F, which together
  // fill the low 20 bits. Its coordinate flag is off, so an anisotropy that spilled upwards would
  // show in bit 20.
  const Case cases[] = {
      {"nothing set", {}, 0},
      {"maximum anisotropic, border and mirror once, 16, unnormalized",
       {0x1D5, 4, 5, 16, true},
       0x1D5 | 4u << 9 | 5u << 12 | 16u << 15 | 1u << 20},
      {"linear, wrap, clamp, 1", {0x15, 1, 3, 1, false}, 0x15 | 1u << 9 | 3u << 12 | 1u << 15},
      {"every field too wide", {0xFFFF, 0xF, 0xF, 0x3F, false}, 0xFFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(packSamplerState(c.state), c.word) << c.what;
}

// The filter tests read the reduction field; over every filter value (and
// bits above the filter) they agree with the filters written out.
TEST(ProtocolNames, FilterTests) {
  using namespace orq::descriptor_metadata;
  // Goes up to 0xFFF to cover three bits above the 9-bit filter.
  for (std::uint32_t filter = 0; filter < 0x1000; ++filter) {
    // Bits above the filter are ignored here: 0x294 has bit 9 set, but its reduction field is
    // still 0x80, so it counts as a comparison filter.
    EXPECT_EQ(isComparisonFilter(filter), (filter & 0x180) == 0x80) << filter;
    // An exact match on the whole value, unlike the line above: 0x354 is 0x154 with bit 9 added
    // and is refused. So is 0x155, which differs from 0x154 only in the linear mip bit.
    EXPECT_EQ(isAnisotropicMinMaxFilter(filter), filter == 0x154 || filter == 0x1D4) << filter;
  }
}

}  // namespace
