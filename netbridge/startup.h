// What the network worker reads before it starts: its two numeric arguments
// and the network description on the control socket.
#pragma once

#include "xpc/xpc.h"

#include <cstddef>
#include <cstdint>

namespace orq {

constexpr std::uint32_t kMaxDescription = 65536;

/// Parses a whole unsigned decimal number in [minimum, 4294967295]: digits only, no sign, no
/// white space, not empty. False when text is anything else.
bool parseOwnerId(const char* text, std::uint32_t minimum, std::uint32_t* value);

/// The network description from its property-list bytes: a non-empty dictionary whose every
/// key is a string and every value data; an XPC dictionary of the same entries, or null.
xpc_object_t parseNetwork(const std::uint8_t* bytes, size_t length);

/// Receives the 4-byte big-endian length and the description from fd and parses it; null on any failure.
xpc_object_t readNetwork(int fd = 0);

}  // namespace orq
