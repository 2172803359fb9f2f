// Handlers whose areas are not built yet. ddi-placeholders.def lists them;
// each answers E_NOTIMPL the way its slot allows, which follows from its
// signature alone.
#include <algorithm>
#include <iterator>
#include <type_traits>

#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"

namespace orq::ddi {
namespace {

// Entries with a result answer E_NOTIMPL and report nothing; the other
// device entries report E_NOTIMPL through the set-error callback and answer
// zero; command-list entries latch E_NOTIMPL; queue entries without a result
// do nothing.
template <class Result, class First>
Result notBuilt([[maybe_unused]] First first) {
  if constexpr (std::is_same_v<Result, HRESULT>) {
    return E_NOTIMPL;
  } else {
    if constexpr (std::is_same_v<First, Device*>) unavailableDevice(first);
    if constexpr (std::is_same_v<First, CommandList*>) unavailableList(first);
    return Result();
  }
}

}  // namespace

#define ORQ_PLACEHOLDER(Result, handler, First, ...)       \
  Result handler(First first __VA_OPT__(, ) __VA_ARGS__) { \
    return notBuilt<Result>(first);                        \
  }
#include "driver/ddi/ddi-placeholders.def"

bool isPlaceholder(const void* entryAddress) {
  static const void* const placeholders[] = {
#define ORQ_PLACEHOLDER(Result, name, ...) reinterpret_cast<const void*>(entry<&name>),
#include "driver/ddi/ddi-placeholders.def"
  };
  return std::find(std::begin(placeholders), std::end(placeholders), entryAddress) != std::end(placeholders);
}

}  // namespace orq::ddi
