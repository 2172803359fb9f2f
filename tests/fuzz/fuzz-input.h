// The fuzz input read as a sequence of values: each take() consumes the next
// bytes of a value, zero-filling what the input no longer has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orq::fuzz {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  template <class T>
  T take() {
    T value{};
    std::size_t n = size < sizeof value ? size : sizeof value;
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
  }
};

}  // namespace orq::fuzz
