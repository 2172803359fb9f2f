// The recording of one command list: self-sized records in 4 MiB chunks that
// the host replays as they are, plus the one walker that reads them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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

// The recording of one command list. One thread at a time; no lock.
// Encoders throw std::bad_alloc when memory runs out and std::length_error
// for an impossible size; callers turn both into their own error codes.
class CommandStream {
 public:
  static constexpr std::uint64_t kChunkGranule = 0x400000;

  struct Chunk {
    std::uint8_t* data;
    std::uint64_t used;
    std::uint64_t capacity;
  };

  CommandStream() = default;
  CommandStream(const CommandStream&) = delete;
  CommandStream& operator=(const CommandStream&) = delete;
  CommandStream(CommandStream&& other) noexcept : chunks_(std::move(other.chunks_)) { other.chunks_.clear(); }
  CommandStream& operator=(CommandStream&& other) noexcept;
  ~CommandStream();

  // Space for one record of n bytes at the end of the recording,
  // uninitialised. A record never straddles two chunks.
  std::uint8_t* reserveBytes(std::uint64_t n) {
    if (!chunks_.empty()) {
      Chunk& last = chunks_.back();
      if (last.capacity - last.used >= n) {
        std::uint8_t* p = last.data + last.used;
        last.used += n;
        return p;
      }
    }
    return reserveInNewChunk(n);
  }

  // Empties the recording; a first chunk of exactly 4 MiB is kept for reuse.
  void reset();
  // Appends another recording's bytes chunk by chunk (bundle execution).
  void append(const CommandStream& other);

  const std::vector<Chunk>& chunks() const { return chunks_; }
  // Sum of the used bytes of every chunk.
  std::uint64_t usedBytes() const;
  bool empty() const { return usedBytes() == 0; }

  // Typed encoders; each writes every byte of its record and returns it.
  std::uint8_t* ClearState(std::uint64_t pipeline) { return put16(kOpClearState, pipeline); }
  std::uint8_t* Dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return putU32x4(kOpDispatch, x, y, z, 0);
  }
  std::uint8_t* DispatchMesh(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return putU32x4(kOpDispatchMesh, x, y, z, 0);
  }
  std::uint8_t* DrawIndexedInstanced(std::uint32_t indexCount, std::uint32_t instanceCount,
                                     std::uint32_t startIndex, std::int32_t baseVertex,
                                     std::uint32_t startInstance);
  std::uint8_t* DrawInstanced(std::uint32_t vertexCount, std::uint32_t instanceCount,
                              std::uint32_t startVertex, std::uint32_t startInstance) {
    return putU32x4(kOpDrawInstanced, vertexCount, instanceCount, startVertex, startInstance);
  }
  std::uint8_t* CopyBufferRegion(std::uint64_t destination, std::uint64_t destinationOffset,
                                 std::uint64_t source, std::uint64_t sourceOffset, std::uint64_t byteCount,
                                 bool alternate = false);
  std::uint8_t* CopyResource(std::uint64_t destination, std::uint64_t source, std::uint32_t destinationWord,
                             std::uint32_t sourceWord);
  std::uint8_t* IASetPrimitiveTopology(std::uint32_t topology) {
    return putU32x2(kOpIASetPrimitiveTopology, topology, 0);
  }
  std::uint8_t* OMSetStencilRef(std::uint32_t reference) {
    return putU32x2(kOpOMSetStencilRef, reference, 0);
  }
  std::uint8_t* OMSetStencilRefs(std::uint32_t front, std::uint32_t back) {
    return front == back ? putU32x2(kOpOMSetStencilRef, front, 0)
                         : putU32x2(kOpOMSetStencilRefs, front, back);
  }
  std::uint8_t* ResourceBarrier(const BarrierCommand& barrier) {
    return copyRecord(kOpResourceBarrier, &barrier, sizeof barrier);
  }
  std::uint8_t* SetComputeRoot32BitConstant(std::uint32_t index, std::uint32_t value, std::uint32_t offset) {
    return putU32x4(kOpSetComputeRoot32BitConstant, index, value, offset, 0);
  }
  std::uint8_t* SetComputeRootConstantBufferView(std::uint32_t index, std::uint64_t address) {
    return putIndexed(kOpSetComputeRootConstantBufferView, index, address);
  }
  std::uint8_t* SetComputeRootDescriptorTable(std::uint32_t index, std::uint64_t handle) {
    return putIndexed(kOpSetComputeRootDescriptorTable, index, handle);
  }
  std::uint8_t* SetComputeRootShaderResourceView(std::uint32_t index, std::uint64_t address) {
    return putIndexed(kOpSetComputeRootShaderResourceView, index, address);
  }
  std::uint8_t* SetComputeRootSignature(std::uint64_t rootSignature) {
    return put16(kOpSetComputeRootSignature, rootSignature);
  }
  std::uint8_t* SetComputeRootUnorderedAccessView(std::uint32_t index, std::uint64_t address) {
    return putIndexed(kOpSetComputeRootUnorderedAccessView, index, address);
  }
  std::uint8_t* SetDescriptorHeaps(std::uint32_t count, const std::uint64_t* heaps);
  std::uint8_t* SetGraphicsRoot32BitConstant(std::uint32_t index, std::uint32_t value, std::uint32_t offset) {
    return putU32x4(kOpSetGraphicsRoot32BitConstant, index, value, offset, 0);
  }
  std::uint8_t* SetGraphicsRootConstantBufferView(std::uint32_t index, std::uint64_t address) {
    return putIndexed(kOpSetGraphicsRootConstantBufferView, index, address);
  }
  std::uint8_t* SetGraphicsRootDescriptorTable(std::uint32_t index, std::uint64_t handle) {
    return putIndexed(kOpSetGraphicsRootDescriptorTable, index, handle);
  }
  std::uint8_t* SetGraphicsRootShaderResourceView(std::uint32_t index, std::uint64_t address) {
    return putIndexed(kOpSetGraphicsRootShaderResourceView, index, address);
  }
  std::uint8_t* SetGraphicsRootSignature(std::uint64_t rootSignature) {
    return put16(kOpSetGraphicsRootSignature, rootSignature);
  }
  std::uint8_t* SetGraphicsRootUnorderedAccessView(std::uint32_t index, std::uint64_t address) {
    return putIndexed(kOpSetGraphicsRootUnorderedAccessView, index, address);
  }
  std::uint8_t* SetPipelineState(std::uint64_t pipeline) { return put16(kOpSetPipelineState, pipeline); }
  std::uint8_t* OMSetDepthBounds(float minimum, float maximum);
  std::uint8_t* SetViewInstanceMask(std::uint32_t mask) { return putU32x2(kOpSetViewInstanceMask, mask, 0); }
  std::uint8_t* DispatchRays(const RaytracingDispatchCommand& dispatch) {
    return copyRecord(kOpDispatchRays, &dispatch, sizeof dispatch);
  }
  std::uint8_t* SetPipelineState1(std::uint64_t stateObject) {
    return put16(kOpSetPipelineState1, stateObject);
  }
  std::uint8_t* ClearRootArguments() { return put16(kOpClearRootArguments, 0); }
  std::uint8_t* RSSetDepthBias(float bias, float clamp, float slopeScaled);
  std::uint8_t* IASetIndexStripCut(std::uint32_t value) { return putU32x2(kOpIASetIndexStripCut, value, 0); }
  std::uint8_t* GDeflate(const GDeflateCommand& command) {
    return copyRecord(kOpGDeflate, &command, sizeof command);
  }

 private:
  std::uint8_t* reserveInNewChunk(std::uint64_t n);
  void freeChunks(std::size_t from);

  static void store64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
  static void store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

  std::uint8_t* put16(std::uint8_t opcode, std::uint64_t value) {
    std::uint8_t* p = reserveBytes(16);
    store64(p, commandHeader(opcode, 16));
    store64(p + 8, value);
    return p;
  }
  std::uint8_t* putU32x2(std::uint8_t opcode, std::uint32_t a, std::uint32_t b) {
    std::uint8_t* p = reserveBytes(16);
    store64(p, commandHeader(opcode, 16));
    store32(p + 8, a);
    store32(p + 12, b);
    return p;
  }
  std::uint8_t* putU32x4(std::uint8_t opcode, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                         std::uint32_t d) {
    std::uint8_t* p = reserveBytes(24);
    store64(p, commandHeader(opcode, 24));
    store32(p + 8, a);
    store32(p + 12, b);
    store32(p + 16, c);
    store32(p + 20, d);
    return p;
  }
  std::uint8_t* putIndexed(std::uint8_t opcode, std::uint32_t index, std::uint64_t value) {
    std::uint8_t* p = reserveBytes(24);
    store64(p, commandHeader(opcode, 24));
    store32(p + 8, index);
    store32(p + 12, 0);
    store64(p + 16, value);
    return p;
  }
  std::uint8_t* copyRecord(std::uint8_t opcode, const void* record, std::uint64_t size) {
    std::uint8_t* p = reserveBytes(size);
    std::memcpy(p, record, size);
    store64(p, commandHeader(opcode, size));
    return p;
  }

  std::vector<Chunk> chunks_;
};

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

// Walks every chunk of a stream in order; offsets count from the recording's
// first byte as if its chunks were laid back to back.
template <class Visitor>
CommandWalkResult walkCommands(const CommandStream& stream, Visitor&& visit) {
  std::uint64_t base = 0, records = 0;
  for (const CommandStream::Chunk& chunk : stream.chunks()) {
    CommandWalkResult r = walkCommands(chunk.data, chunk.used, [&](CommandRecordView view) {
      view.offset += base;
      return visit(view);
    });
    records += r.records;
    if (r.status != CommandWalkStatus::kComplete) return {r.status, base + r.offset, records};
    base += chunk.used;
  }
  return {CommandWalkStatus::kComplete, base, records};
}

}  // namespace orq
