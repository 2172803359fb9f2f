// Export and program names: the application's wide names as the UTF-8 the
// description, the host queries and the driver's maps use.
#include <cwchar>

#include "common/convert-unicode.h"
#include "driver/ddi/ddi-state-object.h"

namespace orq::ddi {
namespace {
// The UTF-8 bytes of a name with its terminator.
constexpr std::uint32_t kMaxNameWithTerminator = kMaxNameBytes + 1;
}  // namespace

bool exportName(const wchar_t* name, std::string& out) {
  out.clear();
  if (!name || name[0] == 0) return true;
  const std::uint64_t wideBytes = (std::uint64_t(std::wcslen(name)) + 1) * sizeof(wchar_t);
  const std::uint32_t count = convertUnicode("WCHAR_T", "UTF-8", name, wideBytes, nullptr, 0, 1);
  if (count < 1 || count > kMaxNameWithTerminator) return false;
  out.resize(count);
  if (convertUnicode("WCHAR_T", "UTF-8", name, wideBytes, out.data(), count, 1) != count) {
    out.clear();
    return false;
  }
  out.pop_back();
  return true;
}

}  // namespace orq::ddi
