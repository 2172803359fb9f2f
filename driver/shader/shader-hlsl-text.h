// Appending generated HLSL to one growing string: statements built from text
// pieces and unsigned decimals, with no temporary string per piece, so that
// writing a shader stays linear in its length.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace orq::ddi {

/// Writes pieces of HLSL to the end of a caller-owned string.
class HlslText {
 public:
  explicit HlslText(std::string& text) : text_(text) {}

  /// Appends the pieces and a line feed: one statement line.
  template <typename... Pieces>
  void line(const Pieces&... pieces) {
    (put(pieces), ...);
    text_ += '\n';
  }

  /// Appends the pieces without ending the line.
  template <typename... Pieces>
  void append(const Pieces&... pieces) {
    (put(pieces), ...);
  }

 private:
  void put(std::string_view piece) { text_ += piece; }
  void put(char c) { text_ += c; }
  template <std::unsigned_integral Number>
  requires(!std::same_as<Number, bool>) void put(Number number) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    text_.append(digits, end);
  }

  std::string& text_;
};

/// A float as "%f" prints it in the C locale, six decimals: printf would
/// follow the application's locale, whose decimal comma turns a factor into
/// a comma expression of HLSL.
inline std::string hlslFixed(float value) {
  char digits[64];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 6).ptr;
  return std::string(digits, end);
}

}  // namespace orq::ddi
