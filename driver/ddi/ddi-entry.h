// What every DDI entry shares: the function a table installs for a handler
// runs it under the one guard, so that nothing a handler throws reaches the
// runtime; and a handler that is not there answers E_NOTIMPL the way its slot
// allows.
#pragma once

#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "common/entry-guard.h"
#include "driver/ddi/ddi-fences.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-recording.h"
#include "driver/ddi/ddi-resources.h"

namespace orq::ddi {

// ---- The failure form of a slot, by its signature ------------------------------

// What a slot answers when its handler threw: its result type's zero, unless
// the type has a failure answer of its own. The same holds for the answer
// record of a slot without a result and without an error path (below).
template <class T>
struct FailureAnswer {
  static constexpr bool kOwn = false;
  static T value() { return T(); }
};
// Zero would claim the data matches the device.
template <>
struct FailureAnswer<D3D12_DRIVER_MATCHING_IDENTIFIER_STATUS> {
  static constexpr bool kOwn = true;
  static D3D12_DRIVER_MATCHING_IDENTIFIER_STATUS value() {
    return D3D12_DRIVER_MATCHING_IDENTIFIER_UNRECOGNIZED;
  }
};
// The allocation queries answer the allocation no resource can have.
template <>
struct FailureAnswer<ResourceAllocationInfo> {
  static constexpr bool kOwn = true;
  static ResourceAllocationInfo value() { return defaultAllocationInfo(); }
};
// The prebuild query answers no sizes.
template <>
struct FailureAnswer<D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO> {
  static constexpr bool kOwn = true;
  static D3D12_RAYTRACING_ACCELERATION_STRUCTURE_PREBUILD_INFO value() { return {}; }
};

// The error path of a slot without a result, chosen by the objects it names
// first: a device reports to the runtime's set-error callback, a command list
// latches the failure (reported once through the list's error callback), a
// queue reports to its device, a present (a list and a queue) to the device of
// the queue or else of the list. A slot that names none of them (the device's
// destruction) has nowhere to report.
inline constexpr const char* kEntryGuardName = "entry guard";

inline void reportFailure(HRESULT result, Device* device, auto...) {
  if (device) device->setError(result);
}
inline void reportFailure(HRESULT result, CommandList* list, auto...) {
  if (list) list->error(result, kEntryGuardName, 0);
}
inline void reportFailure(HRESULT result, CommandQueue* queue, auto...) {
  if (queue && queue->state) reportFailure(result, queue->state->device);
}
inline void reportFailure(HRESULT result, CommandList* list, CommandQueue* queue, auto...) {
  reportFailure(result, queue && queue->state ? queue->state->device : list ? list->device : nullptr);
}
inline void reportFailure(HRESULT, auto...) {}

// A slot without a result whose last parameter is a record with a failure
// answer reports through the record alone.
template <class... Args>
constexpr bool answersThroughRecord() {
  if constexpr (sizeof...(Args) == 0) {
    return false;
  } else {
    using Last = std::tuple_element_t<sizeof...(Args) - 1, std::tuple<Args...>>;
    return std::is_pointer_v<Last> && FailureAnswer<std::remove_pointer_t<Last>>::kOwn;
  }
}

template <class Record>
void writeFailureAnswer(Record* record) {
  if (!record) return;
  const Record answer = FailureAnswer<Record>::value();
  std::memcpy(static_cast<void*>(record), &answer, sizeof answer);
}

// ---- The installed entry ---------------------------------------------------------

// How a slot with a result fails beyond its type's failure answer: a state
// object's queries, where no identifier or stack size is also the answer for
// an export it does not have, report the failure to the error path besides;
// and a stack size answers 0xFFFFFFFF, as the host's refusal does, since 0 is
// a stack size.
template <auto Handler>
struct HandlerFailure {
  static constexpr bool kReports = false;
  static constexpr bool kOwnAnswer = false;
};
template <>
struct HandlerFailure<&getShaderIdentifier> {
  static constexpr bool kReports = true;
  static constexpr bool kOwnAnswer = false;
};
template <>
struct HandlerFailure<&getProgramIdentifier> {
  static constexpr bool kReports = true;
  static constexpr bool kOwnAnswer = false;
};
template <>
struct HandlerFailure<&getShaderStackSize> {
  static constexpr bool kReports = true;
  static constexpr bool kOwnAnswer = true;
  static UINT64 answer() { return kNoShaderStackSize; }
};

template <auto Handler, class Result>
Result failureAnswer() {
  if constexpr (HandlerFailure<Handler>::kOwnAnswer) {
    return HandlerFailure<Handler>::answer();
  } else {
    return FailureAnswer<Result>::value();
  }
}

// The function a table installs for Handler: the handler under the guard of
// common/entry-guard.h (std::bad_alloc as E_OUTOFMEMORY, std::length_error as
// E_INVALIDARG, anything else as E_FAIL), whose HRESULT becomes the slot's
// result, goes to the slot's error path or leaves the slot's failure answer
// (and goes to the error path too where HandlerFailure says so).
template <auto Handler>
struct Entry;
template <class Result, class... Args, Result (*Handler)(Args...)>
struct Entry<Handler> {
  static Result call(Args... args) noexcept {
    if constexpr (std::is_same_v<Result, HRESULT>) {
      return guardedEntry([&] { return Handler(args...); });
    } else if constexpr (std::is_void_v<Result>) {
      const HRESULT result = guardedEntry([&] {
        Handler(args...);
        return S_OK;
      });
      if (SUCCEEDED(result)) return;
      if constexpr (answersThroughRecord<Args...>()) {
        writeFailureAnswer(std::get<sizeof...(Args) - 1>(std::forward_as_tuple(args...)));
      } else {
        reportFailure(result, args...);
      }
    } else {
      Result answer = failureAnswer<Handler, Result>();
      const HRESULT result = guardedEntry([&] {
        answer = Handler(args...);
        return S_OK;
      });
      if constexpr (HandlerFailure<Handler>::kReports) {
        if (FAILED(result)) reportFailure(result, args...);
      }
      return answer;
    }
  }
};

// The installed entry of a handler, as the runtime calls it.
template <auto Handler>
inline constexpr auto entry = &Entry<Handler>::call;

// ---- Missing handlers -------------------------------------------------------------

// The reports of a missing handler, by what the slot can carry.
inline SIZE_T unavailableSize(Device* device) {
  if (device) device->setError(E_NOTIMPL);
  return 0;
}
inline void unavailableDevice(Device* device) {
  if (device) device->setError(E_NOTIMPL);
}
inline void unavailableList(CommandList* list) {
  if (list) list->error(E_NOTIMPL, "reportUnavailable", 44);
}

}  // namespace orq::ddi
