// Export and program names: the application's wide names as the UTF-8 the
// description, the host queries and the driver's maps use.
#include <cwchar>

#include "common/convert-unicode.h"
#include "driver/ddi/ddi-state-object.h"

namespace orq::ddi {
namespace {
// The UTF-8 bytes of a name with its terminator.
constexpr std::uint32_t kMaxNameWithTerminator = kMaxNameBytes + 1;

// Names are ASCII nearly always; their UTF-8 form is their characters, so
// they skip the converter. False for a name with any other character.
bool asciiName(const wchar_t* name, std::string& out) {
  std::size_t length = 0;
  while (name[length]) {
    if (std::uint32_t(name[length]) >= 0x80 || length >= kMaxNameBytes) return false;
    ++length;
  }
  out.resize(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = char(name[i]);
  return true;
}

}  // namespace

bool exportName(const wchar_t* name, std::string& out) {
  out.clear();
  if (!name || name[0] == 0) return true;
  if (asciiName(name, out)) return true;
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
