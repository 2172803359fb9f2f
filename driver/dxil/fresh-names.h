// Names a pass gives what it adds to a module: values, blocks and functions
// under a prefix that occurs nowhere in the module, written with quotes and
// escapes where LLVM's syntax needs them, and metadata strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orq::ddi {

/// `base` lengthened with "x" until the module text holds it nowhere, not
/// even inside a quoted name or string spelled with escapes:
/// uniquePrefix(text, "orq.idiv.") is "orq.idiv." or "orq.idiv.x", ...
/// Every name that starts with the result is then new to the module.
std::string uniquePrefix(std::string_view moduleText, std::string_view base);

/// How many copies of `letter` lengthen `base` to a name `text` holds
/// nowhere: 0 when base does not occur, else one more than the longest run
/// of `letter` after an occurrence. With ignoreCase, ASCII letters match in
/// either case. One scan of the text, however long the runs.
std::size_t lettersToAbsent(std::string_view text, std::string_view base, char letter,
                            bool ignoreCase = false);

/// True when LLVM reads the name after "%" or "@" without quotes: letters,
/// digits, "$", "-", "." and "_", not starting with a digit.
bool isPlainName(std::string_view name);
/// "%" + name, or "%\"name\"" with escapes when the name is not plain.
std::string localName(std::string_view name);
/// "@" + name, or "@\"name\"" with escapes when the name is not plain.
std::string globalName(std::string_view name);
/// The line that opens a block: "name:", or the quoted name and ":".
std::string labelLine(std::string_view name);
/// The metadata string !"text", with escapes.
std::string metadataString(std::string_view text);
/// Decodes the text between the quotes of a quoted name or metadata string:
/// a backslash and two hexadecimal digits stand for that byte. False for a
/// backslash without two digits after it, and for the byte 0 (no name or
/// string the system reads holds one).
bool unescapeQuoted(std::string_view quoted, std::string& text);

/// The names one pass run gives: each starts with the pass's prefix made
/// unique in the module, so no name it hands out can meet one the module
/// already has. Numbers from next() keep the names of different rewritten
/// instructions apart.
class FreshNames {
 public:
  /// base: the pass's prefix before it is made unique, such as "orq.idiv.".
  FreshNames(std::string_view moduleText, std::string_view base);

  /// The unique prefix, without "%".
  const std::string& prefix() const { return prefix_; }
  /// The value (or block reference) "%" + prefix + name.
  std::string value(std::string_view name) const { return localName(prefix_ + std::string(name)); }
  /// The label line of the block prefix + name.
  std::string label(std::string_view name) const { return labelLine(prefix_ + std::string(name)); }
  /// The function or global "@" + prefix + name.
  std::string global(std::string_view name) const { return globalName(prefix_ + std::string(name)); }
  /// 0, 1, 2, ...: one number per rewritten instruction.
  std::uint64_t next() { return counter_++; }

 private:
  std::string prefix_;
  std::uint64_t counter_ = 0;
};

}  // namespace orq::ddi
