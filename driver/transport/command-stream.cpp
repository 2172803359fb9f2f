// Chunk management and the encoders that are not one-liners.
#include "driver/transport/command-stream.h"

#include <stdexcept>

namespace orq {

// Frees this stream's own arrays before taking over the other's, so nothing leaks. The self check
// matters because freeing first would destroy the very chunks about to be moved.
CommandStream& CommandStream::operator=(CommandStream&& other) noexcept {
  if (this != &other) {
    freeChunks(0);
    chunks_ = std::move(other.chunks_);
    // Leaves the source an empty recording, so its destructor cannot delete arrays that now belong
    // here.
    other.chunks_.clear();
  }
  return *this;
}

CommandStream::~CommandStream() {
  freeChunks(0);
}

// Drops the chunks from index `from` to the end and keeps the earlier ones. `from` must not exceed
// the chunk count, since resize would then add chunks with null data.
void CommandStream::freeChunks(std::size_t from) {
  for (std::size_t i = from; i < chunks_.size(); ++i) delete[] chunks_[i].data;
  chunks_.resize(from);
}

std::uint8_t* CommandStream::reserveInNewChunk(std::uint64_t n) {
  // The largest n allowed is the largest that can be rounded up: adding 0x3FFFFF to it gives
  // exactly 2^64 - 1, and one more would wrap to a tiny capacity.
  if (n > 0xFFFFFFFFFFC00000ull) throw std::length_error("invalid command allocation extent");
  // Rounds up to whole granules: 0x400000 stays as it is, 0x400001 becomes 0x800000. A zero-byte
  // request still gets one granule.
  const std::uint64_t capacity = n == 0 ? kChunkGranule : (n + kChunkGranule - 1) & ~(kChunkGranule - 1);
  if (capacity > SIZE_MAX) throw std::bad_alloc();
  chunks_.reserve(chunks_.size() + 1);  // so the push below cannot leak the array
  auto* data = new std::uint8_t[capacity];
  chunks_.push_back(Chunk{data, n, capacity});
  return data;
}

void CommandStream::reset() {
  if (chunks_.empty()) return;
  // A larger first chunk came from an oversized record and is freed, so one huge recording does
  // not pin its memory.
  if (chunks_.front().capacity == kChunkGranule) {
    freeChunks(1);
    chunks_.front().used = 0;
  } else {
    freeChunks(0);
  }
}

void CommandStream::append(const CommandStream& other) {
  // Appending to itself could grow chunks_ while the loop iterates over it.
  if (&other == this) throw std::length_error("recursive bundle");
  for (const Chunk& chunk : other.chunks_) {
    if (chunk.used == 0) continue;
    // The used part of a chunk is reserved as one block, so its records stay contiguous and in
    // order.
    std::memcpy(reserveBytes(chunk.used), chunk.data, chunk.used);
  }
}

std::uint64_t CommandStream::usedBytes() const {
  std::uint64_t total = 0;
  for (const Chunk& chunk : chunks_) total += chunk.used;
  return total;
}

std::uint8_t* CommandStream::DrawIndexedInstanced(std::uint32_t indexCount, std::uint32_t instanceCount,
                                                  std::uint32_t startIndex, std::int32_t baseVertex,
                                                  std::uint32_t startInstance) {
  std::uint8_t* p = reserveBytes(32);
  store64(p, commandHeader(kOpDrawIndexedInstanced, 32));
  store32(p + 8, indexCount);
  store32(p + 12, instanceCount);
  store32(p + 16, startIndex);
  // The cast keeps the two's complement bits: -1 is stored as 0xFFFFFFFF.
  store32(p + 20, std::uint32_t(baseVertex));
  store32(p + 24, startInstance);
  // The header and five words fill 28 bytes. The last four are zeroed because reserved memory is
  // uninitialised.
  store32(p + 28, 0);
  return p;
}

std::uint8_t* CommandStream::CopyBufferRegion(std::uint64_t destination, std::uint64_t destinationOffset,
                                              std::uint64_t source, std::uint64_t sourceOffset,
                                              std::uint64_t byteCount, bool alternate) {
  std::uint8_t* p = reserveBytes(48);
  // The alternate form differs in its opcode alone; the payload layout is the same.
  store64(p, commandHeader(alternate ? kOpCopyBufferRegionAlt : kOpCopyBufferRegion, 48));
  store64(p + 8, destination);
  store64(p + 16, destinationOffset);
  store64(p + 24, source);
  store64(p + 32, sourceOffset);
  store64(p + 40, byteCount);
  return p;
}

std::uint8_t* CommandStream::CopyResource(std::uint64_t destination, std::uint64_t source,
                                          std::uint32_t destinationWord, std::uint32_t sourceWord) {
  std::uint8_t* p = reserveBytes(32);
  store64(p, commandHeader(kOpCopyResource, 32));
  store64(p + 8, destination);
  store64(p + 16, source);
  store32(p + 24, destinationWord);
  store32(p + 28, sourceWord);
  return p;
}

std::uint8_t* CommandStream::SetDescriptorHeaps(std::uint32_t count, const std::uint64_t* heaps) {
  const std::uint64_t size = setDescriptorHeapsSize(count);
  std::uint8_t* p = reserveBytes(size);
  const SetDescriptorHeapsCommand fixed{commandHeader(kOpSetDescriptorHeaps, size), count, 0};
  std::memcpy(p, &fixed, sizeof fixed);
  // The handles follow the fixed part directly. With a count of 0 the pointer is not touched, so
  // it may be null.
  if (count != 0) std::memcpy(p + sizeof fixed, heaps, 8ull * count);
  return p;
}

std::uint8_t* CommandStream::OMSetDepthBounds(float minimum, float maximum) {
  std::uint8_t* p = reserveBytes(16);
  store64(p, commandHeader(kOpOMSetDepthBounds, 16));
  // Copies the float's bits. Passing it to store32 would convert the value instead, turning 0.5
  // into 0.
  std::memcpy(p + 8, &minimum, 4);
  std::memcpy(p + 12, &maximum, 4);
  return p;
}

std::uint8_t* CommandStream::RSSetDepthBias(float bias, float clamp, float slopeScaled) {
  std::uint8_t* p = reserveBytes(24);
  store64(p, commandHeader(kOpRSSetDepthBias, 24));
  std::memcpy(p + 8, &bias, 4);
  std::memcpy(p + 12, &clamp, 4);
  std::memcpy(p + 16, &slopeScaled, 4);
  store32(p + 20, 0);
  return p;
}

}  // namespace orq
