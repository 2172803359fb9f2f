// iconv in one call: convert or measure a whole text.
#include "common/convert-unicode.h"

#include <iconv.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace orq {

std::uint32_t convertUnicode(const char* from, const char* to, const void* src, size_t srcBytes, void* dst,
                             size_t dstBytes, size_t unitSize) {
  if (!from || !to || (!src && srcBytes)) return 0;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return 0;

  // Without a destination the text is converted into scratch room that holds
  // any output of these encodings, and only its length is kept.
  void* scratch = nullptr;
  if (!dst) {
    if (srcBytes > (std::numeric_limits<size_t>::max() - 4) / 4) {
      iconv_close(cd);
      return 0;
    }
    dstBytes = srcBytes * 4 + 4;
    scratch = std::calloc(dstBytes, 1);
    if (!scratch) {
      iconv_close(cd);
      return 0;
    }
    dst = scratch;
  }

  char* in = const_cast<char*>(static_cast<const char*>(src));
  size_t inLeft = srcBytes;
  char* out = static_cast<char*>(dst);
  size_t outLeft = dstBytes;
  const size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
  iconv_close(cd);
  std::free(scratch);

  if (rc == static_cast<size_t>(-1) || inLeft != 0 || unitSize == 0) return 0;
  const size_t units = (dstBytes - outLeft) / unitSize;
  return units > static_cast<size_t>(std::numeric_limits<std::int32_t>::max())
             ? 0
             : static_cast<std::uint32_t>(units);
}

}  // namespace orq
