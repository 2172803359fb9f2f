// The recording of one command list: self-sized records in 4 MiB chunks that
// the host replays as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocol/command-stream-format.h"

namespace orq {

// The recording of one command list. One thread at a time; no lock.
// Encoders throw std::bad_alloc when memory runs out and std::length_error
// for an impossible size; callers turn both into their own error codes.
class CommandStream {
 public:
  // Must stay a power of two, because reserveInNewChunk rounds with a bit mask. It is also the one
  // capacity that reset keeps.
  static constexpr std::uint64_t kChunkGranule = 0x400000;

  // A plain record without a destructor: the stream owns the array and releases it in freeChunks.
  // `used` never exceeds `capacity`.
  struct Chunk {
    std::uint8_t* data;
    std::uint64_t used;
    // A multiple of kChunkGranule, and more than one granule only when a single reservation needed
    // it.
    std::uint64_t capacity;
  };

  CommandStream() = default;
  // Copying is forbidden because two streams holding the same raw arrays would both delete them.
  // Use append to duplicate recorded bytes.
  CommandStream(const CommandStream&) = delete;
  CommandStream& operator=(const CommandStream&) = delete;
  // The arrays change owner without moving in memory, so record pointers handed out earlier stay
  // valid and now live as long as the new stream's chunks.
  CommandStream(CommandStream&& other) noexcept : chunks_(std::move(other.chunks_)) { other.chunks_.clear(); }
  CommandStream& operator=(CommandStream&& other) noexcept;
  ~CommandStream();

  // Space for one record of n bytes at the end of the recording,
  // uninitialised. A record never straddles two chunks.
  std::uint8_t* reserveBytes(std::uint64_t n) {
    if (!chunks_.empty()) {
      Chunk& last = chunks_.back();
      // Subtracting cannot underflow since used is at most capacity, whereas used + n could wrap
      // for a huge n. With 100 bytes left, a 100-byte record still fits and a 104-byte one goes to
      // a new chunk.
      if (last.capacity - last.used >= n) {
        std::uint8_t* p = last.data + last.used;
        last.used += n;
        return p;
      }
    }
    // Only the last chunk is ever tried, so the unused tail of an earlier one stays empty. Filling
    // it later would break the record order.
    return reserveInNewChunk(n);
  }

  // Empties the recording; a first chunk of exactly 4 MiB is kept for reuse.
  void reset();
  // Appends another recording's bytes chunk by chunk (bundle execution).
  void append(const CommandStream& other);

  // Readers must stop at each chunk's `used`; the bytes from there to `capacity` are uninitialised
  // or left over from before a reset.
  const std::vector<Chunk>& chunks() const { return chunks_; }
  // Sum of the used bytes of every chunk.
  std::uint64_t usedBytes() const;
  // Tests bytes rather than chunks, because after reset a kept chunk with nothing used may remain.
  bool empty() const { return usedBytes() == 0; }

  // Typed encoders; each writes every byte of its record and returns it.
  std::uint8_t* ClearState(std::uint64_t pipeline) { return put16(kOpClearState, pipeline); }
  std::uint8_t* Dispatch(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    // The fourth word is zero padding that makes the 24-byte record a multiple of eight.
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
    // Equal values take the single-reference opcode, so (5, 5) records exactly what
    // OMSetStencilRef(5) does, while (5, 6) uses the two-value opcode. Both records are 16 bytes.
    return front == back ? putU32x2(kOpOMSetStencilRef, front, 0)
                         : putU32x2(kOpOMSetStencilRefs, front, back);
  }
  std::uint8_t* ResourceBarrier(const BarrierCommand& barrier) {
    // The caller need not fill in the header of the structure; copyRecord writes it.
    return copyRecord(kOpResourceBarrier, &barrier, sizeof barrier);
  }
  std::uint8_t* SetComputeRoot32BitConstant(std::uint32_t index, std::uint32_t value, std::uint32_t offset) {
    return putU32x4(kOpSetComputeRoot32BitConstant, index, value, offset, 0);
  }
  std::uint8_t* SetComputeRootConstantBufferView(std::uint32_t index, std::uint64_t address) {
    // The compute and graphics root setters share their layouts and differ only in opcode, so a
    // change to putIndexed affects both families.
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
  // Has no operand; the payload is a zero so that the record keeps the 16-byte form of put16.
  std::uint8_t* ClearRootArguments() { return put16(kOpClearRootArguments, 0); }
  std::uint8_t* RSSetDepthBias(float bias, float clamp, float slopeScaled);
  std::uint8_t* IASetIndexStripCut(std::uint32_t value) { return putU32x2(kOpIASetIndexStripCut, value, 0); }
  std::uint8_t* GDeflate(const GDeflateCommand& command) {
    return copyRecord(kOpGDeflate, &command, sizeof command);
  }

 private:
  // Slow path of reserveBytes. It throws before adding a chunk, so a failed reservation leaves the
  // recording as it was.
  std::uint8_t* reserveInNewChunk(std::uint64_t n);
  void freeChunks(std::size_t from);

  // memcpy lets a word be written at any byte address without alignment or aliasing trouble, in
  // the machine's own byte order.
  static void store64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }
  static void store32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

  // Header and one 64-bit value, 16 bytes. As in the other helpers, the size passed to
  // reserveBytes and to commandHeader must agree, or a walk would lose the start of the next
  // record.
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
  // Header at 0, index at 8, zero at 12, value at 16. The zero word puts the 64-bit value at a
  // multiple of eight and leaves no byte undefined.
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
    // Must come after the memcpy, which would otherwise overwrite the header with whatever the
    // caller's structure held in its first eight bytes.
    store64(p, commandHeader(opcode, size));
    return p;
  }

  // Chunks in recording order. The vector may reallocate as it grows, but the arrays it points to
  // stay put, so returned record pointers survive later encoders until reset, assignment or
  // destruction frees or reuses the memory.
  std::vector<Chunk> chunks_;
};

// Walks every chunk of a stream in order; offsets count from the recording's
// first byte as if its chunks were laid back to back.
template <class Visitor>
CommandWalkResult walkCommands(const CommandStream& stream, Visitor&& visit) {
  // `base` is the number of used bytes in the chunks already walked.
  std::uint64_t base = 0, records = 0;
  for (const CommandStream::Chunk& chunk : stream.chunks()) {
    CommandWalkResult r = walkCommands(chunk.data, chunk.used, [&](CommandRecordView view) {
      // The view arrives by value with an offset relative to its chunk. If the first chunk used 96
      // bytes, a record at 16 in the second is reported at 112.
      view.offset += base;
      return visit(view);
    });
    // Added before the status check, so that an early stop also counts the records the inner walk
    // reported for this chunk.
    records += r.records;
    // Any status but kComplete ends the whole walk at once; later chunks are not visited, and the
    // offset is shifted to the whole recording.
    if (r.status != CommandWalkStatus::kComplete) return {r.status, base + r.offset, records};
    // Advances by used, not capacity, which is what hides the gaps between chunks.
    base += chunk.used;
  }
  return {CommandWalkStatus::kComplete, base, records};
}

}  // namespace orq
