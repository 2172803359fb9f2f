// Arbitrary GDeflate streams through the reference decoder: it must end in a
// status and never write past the output the header announced (the buffer
// is exactly that size, so a stray write is an ASan error).
//
// Input: the stream itself. The output is sized by what a well-formed header
// announces, up to 16 tiles; a larger or malformed one meets an empty output.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "oracle/gdeflate-codec.h"

namespace gdeflate = orq::oracle::gdeflate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> stream(data, size);
  std::size_t bytes = 0;
  if (!gdeflate::decompressedSize(stream, bytes) || bytes > 16 * gdeflate::kTileBytes) {
    std::vector<std::uint8_t> none;
    std::size_t written = 0;
    if (gdeflate::decompress(stream, none, written) == gdeflate::Status::kOk && bytes != 0) std::abort();
    return 0;
  }
  std::vector<std::uint8_t> out(bytes);
  std::size_t written = 0;
  const gdeflate::Status status = gdeflate::decompress(stream, out, written);
  if (written > bytes || (status == gdeflate::Status::kOk && written != bytes)) std::abort();
  return 0;
}
