// The type of a range of resources, as a resource record declares it.
#include "driver/dxil/resource-range.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"

namespace orq::ddi {

using namespace detail;

bool resourceRangeType(std::string& type, std::uint32_t count) {
  std::string_view t = trim(type);
  if (count == 0 || count == 1) return true;
  if (t.empty()) return false;
  if (t[0] == '[') return true;  // already an array
  constexpr std::string_view kPointerToUndef = "* undef";
  if (t.size() < 8 || !endsWith(t, kPointerToUndef)) return false;
  size_t split = t.size() - kPointerToUndef.size();
  // "T addrspace(N)* undef": the array wraps T and the address space stays
  // on the pointer. An address space left open before the "*" is no type.
  size_t space = t.size() >= 11 ? t.rfind(" addrspace(") : std::string_view::npos;
  if (space != std::string_view::npos) {
    std::string_view qualifier = t.substr(space, split - space);
    if (qualifier.find(')') == std::string_view::npos) return false;
    if (t[split - 1] == ')') split = space;
  }
  std::string_view base = trim(t.substr(0, split));
  if (base.empty()) return false;
  std::uint32_t n = count == UINT32_MAX ? 0 : count;
  std::string out = "[" + std::to_string(n) + " x ";
  out += base;
  out += ']';
  out += t.substr(split);
  type = std::move(out);
  return true;
}

}  // namespace orq::ddi
