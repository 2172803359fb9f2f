// The host's video codec service: the codecs a test scripts it to serve, and
// its reading of the video command records (decode, process, encode), whose
// sizes follow their count fields and whose unnamed bytes are zero.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/command-stream-format.h"
#include "protocol/device-records.h"

namespace orq::sim {

// One codec the host serves: a query whose description has this direction,
// four-character code and format (and, for an encoder, whose configuration
// names this profile_idc, 0 for any) is answered supported with this
// capability word and value (the encoder heap's size).
struct VideoCodecAnswer {
  std::uint32_t direction = 0;
  std::uint32_t fourCC = 0;
  std::uint32_t format = 0;
  std::uint32_t profileIdc = 0;
  std::uint64_t capabilities = 0;
  std::uint64_t value = 0;
};

// The answer words of a codec query against the scripted codecs: {1, word,
// value} for a served one, {0, 0, 0} otherwise.
void answerVideoQuery(const std::vector<VideoCodecAnswer>& codecs, const std::uint8_t* request,
                      std::uint64_t length, std::uint64_t (&words)[3]);

// True for the video opcodes this reader knows.
bool isVideoRecord(std::uint8_t opcode);
// True when a video record has the size its counts give and zeros where it
// names nothing.
bool wellFormedVideoRecord(const CommandRecordView& record);
// The session handle a video record names, 0 for a process record.
std::uint64_t videoRecordSession(const CommandRecordView& record);

}  // namespace orq::sim
