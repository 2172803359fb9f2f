// What a test may find still held by the host: nothing it made, but for the
// shader objects the transport keeps within its budget for the next shader
// of the same code.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orq::ddi::test {

/// The host objects in leaked beyond the transport's cache of cached shader
/// objects, with a line of its own when the cache and the host disagree.
inline std::vector<std::string> hostObjectsBeyondCache(std::vector<std::string> leaked, std::size_t cached) {
  const std::size_t kept = std::erase_if(
      leaked, [](const std::string& object) { return object.ends_with(" of operation 0x10013"); });
  if (kept != cached)
    leaked.push_back(std::to_string(kept) + " shader objects held, " + std::to_string(cached) + " cached");
  return leaked;
}

}  // namespace orq::ddi::test
