// Forwarders from the runtime's API handles to the installed entries of
// command-list handlers: from build 114 the runtime calls these entries with
// its own handles, whose second word is the driver's object.
#pragma once

#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-recording.h"

namespace orq::ddi {

// From build 114 the runtime calls these entries with its API command-list
// handle; the driver's list is the handle's second word.
template <auto Handler>
struct RuntimeBypass;
template <class... Args, void (*Handler)(CommandList*, Args...)>
struct RuntimeBypass<Handler> {
  static void forward(const RuntimeApiHandle* handle, Args... args) noexcept {
    if (!handle) return;
    entry<Handler>(static_cast<CommandList*>(handle->driverObject), args...);
  }
};

// The same for handlers whose second argument is an API handle as well
// (pipeline, root signature, state object).
template <auto Handler>
struct RuntimeBypassObject;
template <class Object, class... Args, void (*Handler)(CommandList*, Object*, Args...)>
struct RuntimeBypassObject<Handler> {
  static void forward(const RuntimeApiHandle* handle, const RuntimeApiHandle* object, Args... args) noexcept {
    if (!handle) return;
    entry<Handler>(static_cast<CommandList*>(handle->driverObject),
                   object ? static_cast<Object*>(object->driverObject) : nullptr, args...);
  }
};

}  // namespace orq::ddi
