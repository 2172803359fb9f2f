// How the simulated host reads the command streams it executes: the rules
// that make a stream well formed, and the records it decodes from one.
#pragma once

#include <cstdint>
#include <vector>

#include "wsl/winadapter.h"

namespace orq::sim {

// One record of an executed stream, header included.
struct DecodedRecord {
  std::uint8_t opcode = 0;
  std::vector<std::uint8_t> bytes;
};

// S_OK for a stream whose records are all well framed, of an opcode the host
// knows, and exactly as long as their own fields say; E_INVALIDARG, as the
// host answers a malformed stream, otherwise.
HRESULT checkCommandStream(const std::uint8_t* bytes, std::uint64_t size);

// The records of a well-formed stream in order.
std::vector<DecodedRecord> decodeCommandStream(const std::uint8_t* bytes, std::uint64_t size);
inline std::vector<DecodedRecord> decodeCommandStream(const std::vector<std::uint8_t>& stream) {
  return decodeCommandStream(stream.data(), stream.size());
}

}  // namespace orq::sim
