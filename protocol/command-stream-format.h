// The command-stream format both ends of the wire share: the record header,
// the opcodes of the typed encoders, the command records their users fill,
// and the one walker that reads packed records back and checks their framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orq {

// A record header: opcode in bits 56-63, total record size (header included,
// a multiple of 8) in bits 0-55.
constexpr std::uint64_t commandHeader(std::uint8_t opcode, std::uint64_t size) {
  return (std::uint64_t(opcode) << 56) | (size & 0x00FFFFFFFFFFFFFFull);
}
constexpr std::uint8_t commandOpcode(std::uint64_t header) {
  return std::uint8_t(header >> 56);
}
constexpr std::uint64_t commandSize(std::uint64_t header) {
  return header & 0x00FFFFFFFFFFFFFFull;
}

// Opcodes of the typed encoders.
enum CommandOpcode : std::uint8_t {
  kOpClearState = 0x43,
  kOpCopyBufferRegion = 0x46,
  kOpCopyResource = 0x47,
  kOpDispatch = 0x4B,
  kOpDrawIndexedInstanced = 0x4C,
  kOpDrawInstanced = 0x4D,
  kOpIASetPrimitiveTopology = 0x52,
  kOpOMSetStencilRef = 0x56,
  kOpResourceBarrier = 0x59,
  kOpSetComputeRoot32BitConstant = 0x5C,
  kOpSetComputeRootConstantBufferView = 0x5E,
  kOpSetComputeRootDescriptorTable = 0x5F,
  kOpSetComputeRootShaderResourceView = 0x60,
  kOpSetComputeRootSignature = 0x61,
  kOpSetComputeRootUnorderedAccessView = 0x62,
  kOpSetDescriptorHeaps = 0x63,
  kOpSetGraphicsRoot32BitConstant = 0x64,
  kOpSetGraphicsRootConstantBufferView = 0x66,
  kOpSetGraphicsRootDescriptorTable = 0x67,
  kOpSetGraphicsRootShaderResourceView = 0x68,
  kOpSetGraphicsRootSignature = 0x69,
  kOpSetGraphicsRootUnorderedAccessView = 0x6A,
  kOpSetPipelineState = 0x6C,
  kOpOMSetDepthBounds = 0x71,
  kOpResolveRegion = 0x72,
  kOpSetViewInstanceMask = 0x74,
  kOpDispatchRays = 0x7A,
  kOpSetPipelineState1 = 0x7F,
  kOpDispatchMesh = 0x82,
  kOpClearRootArguments = 0xC8,
  kOpOMSetStencilRefs = 0xC9,
  kOpRSSetDepthBias = 0xCA,
  kOpIASetIndexStripCut = 0xCB,
  kOpGDeflate = 0xCC,
  kOpCopyBufferRegionAlt = 0xD3,
};

// Command records that their users fill and the stream copies whole; the
// first word is the header slot, written by the encoder.
struct BarrierCommand {
  std::uint64_t header;
  std::uint64_t resource;  // host id, 0 for all resources
  std::uint32_t kind;      // 0 transition, 1 UAV, 2 split type-3, 3 enhanced
  std::uint32_t flags;
  std::uint32_t before;
  std::uint32_t after;
  std::uint32_t syncBefore;
  std::uint32_t syncAfter;
  std::uint32_t subresource;
  std::uint32_t splitFlags;
};
static_assert(sizeof(BarrierCommand) == 48);
static_assert(offsetof(BarrierCommand, subresource) == 40);

// The fixed part of a SetDescriptorHeaps record; count u64 heap handles
// follow it.
struct SetDescriptorHeapsCommand {
  std::uint64_t header;
  std::uint32_t count;
  std::uint32_t pad;
};
static_assert(sizeof(SetDescriptorHeapsCommand) == 16);
constexpr std::uint64_t setDescriptorHeapsSize(std::uint32_t count) {
  return sizeof(SetDescriptorHeapsCommand) + 8ull * count;
}

struct GDeflateCommand {
  std::uint64_t header;
  std::uint64_t pipeline;
  std::uint64_t inputBuffer;
  std::uint64_t inputBufferSize;
  std::uint64_t outputBuffer;
  std::uint64_t outputBufferSize;
  std::uint64_t controlBuffer;
  std::uint64_t controlBufferSize;
  std::uint64_t streamCount;
};
static_assert(sizeof(GDeflateCommand) == 72);

struct ResolveRegionCommand {
  std::uint64_t header;
  std::uint64_t destination;
  std::uint32_t destinationSubresource;
  std::uint32_t destinationX;
  std::uint32_t destinationY;
  std::uint32_t reserved0;
  std::uint64_t source;
  std::uint32_t sourceSubresource;
  std::int32_t left;
  std::int32_t top;
  std::int32_t right;
  std::int32_t bottom;
  std::uint32_t hasRectangle;
  std::uint32_t format;
  std::uint32_t mode;
};
static_assert(sizeof(ResolveRegionCommand) == 72);
static_assert(offsetof(ResolveRegionCommand, source) == 32);
static_assert(offsetof(ResolveRegionCommand, mode) == 68);

struct ShaderTableRange {
  std::uint64_t start;
  std::uint64_t size;
};
struct ShaderTableStridedRange {
  std::uint64_t start;
  std::uint64_t size;
  std::uint64_t stride;
};
struct RaytracingDispatchCommand {
  std::uint64_t header;
  ShaderTableRange rayGeneration;
  ShaderTableStridedRange miss;
  ShaderTableStridedRange hitGroup;
  ShaderTableStridedRange callable;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t depth;
  std::uint32_t reserved0;
};
static_assert(sizeof(RaytracingDispatchCommand) == 112);
static_assert(offsetof(RaytracingDispatchCommand, width) == 96);

// The size of every record of a fixed-size opcode that the typed encoders
// write; 0 for opcodes whose records other writers size (and for
// SetDescriptorHeaps, whose size follows its count).
constexpr std::uint64_t fixedCommandSize(std::uint8_t opcode) {
  switch (opcode) {
    case kOpClearState:
    case kOpIASetPrimitiveTopology:
    case kOpOMSetStencilRef:
    case kOpOMSetStencilRefs:
    case kOpSetComputeRootSignature:
    case kOpSetGraphicsRootSignature:
    case kOpSetPipelineState:
    case kOpOMSetDepthBounds:
    case kOpSetViewInstanceMask:
    case kOpSetPipelineState1:
    case kOpClearRootArguments:
    case kOpIASetIndexStripCut:
      return 16;
    case kOpDispatch:
    case kOpDrawInstanced:
    case kOpSetComputeRoot32BitConstant:
    case kOpSetComputeRootConstantBufferView:
    case kOpSetComputeRootDescriptorTable:
    case kOpSetComputeRootShaderResourceView:
    case kOpSetComputeRootUnorderedAccessView:
    case kOpSetGraphicsRoot32BitConstant:
    case kOpSetGraphicsRootConstantBufferView:
    case kOpSetGraphicsRootDescriptorTable:
    case kOpSetGraphicsRootShaderResourceView:
    case kOpSetGraphicsRootUnorderedAccessView:
    case kOpDispatchMesh:
    case kOpRSSetDepthBias:
      return 24;
    case kOpDrawIndexedInstanced:
    case kOpCopyResource:
      return 32;
    case kOpCopyBufferRegion:
    case kOpCopyBufferRegionAlt:
    case kOpResourceBarrier:
      return 48;
    case kOpGDeflate:
    case kOpResolveRegion:
      return 72;
    case kOpDispatchRays:
      return 112;
    default:
      return 0;
  }
}

// One record as the walker hands it out.
struct CommandRecordView {
  std::uint8_t opcode;
  std::uint64_t size;         // total bytes, header included
  const std::uint8_t* bytes;  // the header's first byte
  std::uint64_t offset;       // from the start of the walked bytes
};

enum class CommandWalkStatus {
  kComplete,   // every byte belongs to a well-formed record
  kStopped,    // the visitor asked to stop
  kTruncated,  // fewer than 8 bytes left for a header
  kBadSize,    // a size below 8, not a multiple of 8, or past the end
};

struct CommandWalkResult {
  CommandWalkStatus status;
  std::uint64_t offset;   // where the walk ended (the bad record's offset on failure)
  std::uint64_t records;  // well-formed records visited
};

// Walks packed records and checks their framing; the visitor returns false
// to stop. Framing is checked before a record is handed out, so a visitor
// may read size bytes at bytes without further checks.
template <class Visitor>
CommandWalkResult walkCommands(const void* data, std::uint64_t size, Visitor&& visit) {
  const auto* base = static_cast<const std::uint8_t*>(data);
  std::uint64_t offset = 0, records = 0;
  while (offset < size) {
    if (size - offset < 8) return {CommandWalkStatus::kTruncated, offset, records};
    std::uint64_t header;
    std::memcpy(&header, base + offset, 8);
    const std::uint64_t recordSize = commandSize(header);
    if (recordSize < 8 || (recordSize & 7) != 0 || recordSize > size - offset)
      return {CommandWalkStatus::kBadSize, offset, records};
    CommandRecordView view{commandOpcode(header), recordSize, base + offset, offset};
    ++records;
    if (!visit(view)) return {CommandWalkStatus::kStopped, offset, records};
    offset += recordSize;
  }
  return {CommandWalkStatus::kComplete, offset, records};
}

}  // namespace orq
