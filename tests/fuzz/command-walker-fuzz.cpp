// The command-stream walker both ends share, on arbitrary bytes held in a
// buffer of exactly their size: every record it hands out lies inside the
// bytes (the visitor reads each whole, so ASan sees a stray one), records
// follow one another without gaps, and a walk is complete exactly when it
// reached the end. The first byte picks a record after which the visitor
// stops.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol/command-stream-format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t stopAfter = data[0];
  const std::size_t length = size - 1;
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[length ? length : 1]);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = data[i + 1];
  std::uint64_t expected = 0, visited = 0;
  unsigned sum = 0;
  const orq::CommandWalkResult walked =
      orq::walkCommands(bytes.get(), length, [&](const orq::CommandRecordView& record) {
        if (record.offset != expected || record.bytes != bytes.get() + record.offset || record.size < 8)
          __builtin_trap();
        for (std::uint64_t i = 0; i < record.size; ++i) sum += record.bytes[i];
        expected += record.size;
        return ++visited <= stopAfter;
      });
  if (walked.records != visited) __builtin_trap();
  if ((walked.status == orq::CommandWalkStatus::kComplete) != (walked.offset == length && expected == length))
    __builtin_trap();
  if (walked.status != orq::CommandWalkStatus::kStopped && walked.offset != expected) __builtin_trap();
  // Keeps the reads.
  asm volatile("" : : "r"(sum));
  return 0;
}
