// What a filled DDI table holds, for tools and tests: each entry is the
// installed entry of a handler (ddi-entry.h), a per-slot unavailable stub,
// or a forwarder from the runtime's API handles to a handler's entry.
#pragma once

#include <cstdint>

namespace orq::ddi {

enum class EntryKind : std::uint8_t {
  kEmpty,
  kHandler,
  kUnavailable,
  kBypass
};

struct EntryInfo {
  EntryKind kind = EntryKind::kEmpty;
  const void* handler = nullptr;  // the installed entry; for a forwarder, the one it reaches
  int stub = -1;                  // index of an unavailable stub
};

EntryInfo describeEntry(const void* entry);

// True when calling the entry reports E_NOTIMPL (an unavailable stub).
bool entryReportsNotImplemented(const void* entry);

// The unavailable stub of a number of ddi-stubs.def and its slot name; null
// for a number without a row there.
const void* unavailableStub(unsigned index);
const char* unavailableSlotName(unsigned index);

// The forwarder that the command-list table installs from build 114 in place
// of a handler's entry, null when the handler has none.
const void* bypassOf(const void* handlerEntry);

}  // namespace orq::ddi
