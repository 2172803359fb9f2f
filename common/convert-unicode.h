// Text conversion between UTF-8, UTF-16 and the platform's 4-byte wchar_t,
// shared by libdxcore and the driver.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orq {

/// Converts `srcBytes` bytes of `src` from the iconv encoding `from` to `to`
/// ("UTF-8", "UTF-16LE", "WCHAR_T", ...). With a destination, writes at most
/// `dstBytes`; with a null destination, only measures. Returns the output
/// length in units of `unitSize` bytes, or 0 when the encodings are unknown,
/// the input is invalid or incomplete, the output does not fit, or the count
/// does not fit in 31 bits.
std::uint32_t convertUnicode(const char* from, const char* to, const void* src, size_t srcBytes, void* dst,
                             size_t dstBytes, size_t unitSize);

}  // namespace orq
