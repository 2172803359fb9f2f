// Function types of define and declare lines.
#include "driver/dxil/function-types.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using namespace detail;

namespace {

// Words that may stand between "define"/"declare" and the return type:
// linkage, visibility, storage, calling conventions and return attributes.
constexpr std::string_view kLeadingWords[] = {"private",   "internal",    "available_externally",
                                              "linkonce",  "weak",        "common",
                                              "appending", "extern_weak", "linkonce_odr",
                                              "weak_odr",  "external",    "default",
                                              "hidden",    "protected",   "dllimport",
                                              "dllexport", "dso_local",   "dso_preemptable",
                                              "ccc",       "fastcc",      "coldcc",
                                              "noundef",   "zeroext",     "signext",
                                              "inreg",     "noalias",     "nonnull"};

// Compares whole words, so "weak" in the list does not also take in "weak_odr"; each spelling has
// its own entry.
bool isLeadingWord(std::string_view word) {
  return std::find(std::begin(kLeadingWords), std::end(kLeadingWords), word) != std::end(kLeadingWords);
}

// One past the bracket that closes the one at `open` ("(", "[", "{" or
// "<"), quoted texts skipped; npos when it stays open.
size_t closingBracket(std::string_view text, size_t open) {
  // One depth serves all four bracket kinds, and kinds are not matched against each other. The
  // text at `open` has to be an opening bracket: for "(i32, [2 x i8])" the depth goes 1, 2, 1, 0
  // and the result is 15.
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // The loop's ++i makes up for the minus 1, so scanning resumes just after the closing quote
      // and a bracket inside a name never counts.
      i = quotedEnd(text, i) - 1;
      continue;
    }
    if (c == '(' || c == '[' || c == '{' || c == '<') ++depth;
    if ((c == ')' || c == ']' || c == '}' || c == '>') && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

size_t closingOrEnd(std::string_view text, size_t open) {
  // npos is the largest size_t, so an unclosed bracket yields the end of the text, which callers
  // can use as a length directly.
  return std::min(closingBracket(text, open), text.size());
}

// The type a parameter (or return) text starts with: an aggregate or vector
// in brackets, or a word; then the pointer stars, address spaces and
// function parameter lists that extend it.
std::string_view leadingType(std::string_view text) {
  // Whatever follows the type, such as attributes or the parameter name, is dropped: "float*
  // nocapture %x" gives "float*".
  text = trim(text);
  if (text.empty()) return text;
  size_t end = 0;
  if (text[0] == '[' || text[0] == '{' || text[0] == '<') {
    end = closingOrEnd(text, 0);
  } else if (text.size() > 1 && text[0] == '%' && text[1] == '"') {
    // A quoted type name may hold blanks, stars or parentheses, so its end comes from the closing
    // quote and not from the word scan below.
    end = quotedEnd(text, 1);
  } else {
    while (end < text.size() && !isBlank(text[end]) && text[end] != '(' && text[end] != '*') ++end;
  }
  // Each round takes one suffix, so they may stack in any order. In "i32 (i8*)* %f" the word ends
  // at 3, the parameter list extends it to 9 and the star to 10; "%f" is no suffix and ends the
  // loop.
  for (;;) {
    size_t next = skipBlanks(text, end);
    if (next < text.size() && text[next] == '*') {
      end = next + 1;
    } else if (next < text.size() && text[next] == '(') {
      end = closingOrEnd(text, next);
    } else if (startsWith(text.substr(next), "addrspace(")) {
      end = closingOrEnd(text, next + std::strlen("addrspace"));
    } else {
      // `end` moves only when a suffix is taken, so blanks skipped before other text stay out of
      // the result. Blanks inside the type are kept as written.
      return text.substr(0, end);
    }
  }
}

}  // namespace

// Gives one comparable text for both line kinds: "define internal void @f(i32 %a)" becomes
// "void(i32)". Every early return is the empty string, which declarationState treats as
// unreadable.
std::string functionType(std::string_view code) {
  size_t start = 0;
  if (startsWith(code, "declare "))
    start = std::strlen("declare ");
  else if (startsWith(code, "define "))
    start = std::strlen("define ");
  else
    return {};
  const std::string_view name = definedName(code);
  if (name.empty()) return {};
  // Works because definedName returns a view into `code` itself; the pointer difference is the
  // name's offset.
  const size_t at = static_cast<size_t>(name.data() - code.data());
  if (at + name.size() >= code.size() || code[at + name.size()] != '(') return {};

  std::string_view result = trim(code.substr(start, at - start));
  // A word is removed only while a space follows it, so the last word always stays as the type:
  // "internal fastcc void" shrinks to "void".
  for (size_t space = result.find(' ');
       space != std::string_view::npos && isLeadingWord(result.substr(0, space)); space = result.find(' '))
    result = trim(result.substr(space + 1));
  if (result.empty()) return {};

  const size_t open = at + name.size();
  const size_t close = closingBracket(code, open);
  if (close == std::string_view::npos) return {};
  std::vector<std::string> parameters;
  // `close` is one past the ")", hence minus 2: for "(i32, float)" open is 0 and close 12, and the
  // 10 characters between the parentheses are split.
  if (!splitElements(code.substr(open + 1, close - open - 2), parameters)) return {};
  std::string type(leadingType(result));
  type.push_back('(');
  for (size_t k = 0; k < parameters.size(); ++k) {
    if (k) type.append(", ");
    // The same reduction applies to each parameter, so named and unnamed parameters compare equal.
    type.append(leadingType(parameters[k]));
  }
  type.push_back(')');
  return type;
}

DeclarationState declarationState(std::string_view module, std::string_view declaration) {
  const std::string wanted = functionType(trim(declaration));
  const std::string_view name = definedName(declaration);
  // A declaration that cannot be read counts as conflicting rather than absent, so the caller is
  // not told that the name is free to declare.
  if (wanted.empty() || name.size() < 2) return DeclarationState::conflicting;
  // The module may spell a plain name in quotes too: @"dx.op.barrier".
  const std::string plain = std::string(name) + "(";
  std::string_view bare;
  // A name already in quotes leaves both needles equal; the second search then repeats the first
  // without changing the answer.
  const std::string quoted = !detail::afterPrefix(name, "@", bare) || startsWith(bare, "\"")
                                 ? plain
                                 : "@\"" + std::string(bare) + "\"(";
  // The plain spelling is searched through the whole module before the quoted one is tried. The
  // "(" in the needle keeps "@f" from matching at "@foo(".
  for (const std::string& needle : {plain, quoted}) {
    // Each line is looked at once, from its first mention of the name.
    for (size_t at = module.find(needle); at != std::string_view::npos;) {
      // On the module's first line rfind gives npos, and adding 1 wraps it to 0, the right start.
      const size_t lineStart = module.rfind('\n', at) + 1;
      size_t lineEnd = module.find('\n', at);
      if (lineEnd == std::string_view::npos) lineEnd = module.size();
      const std::string_view code = rawCode(module.substr(lineStart, lineEnd - lineStart));
      // Calls mention the name too. Only a line that itself declares or defines this name decides;
      // the needle's trailing "(" is cut off for the comparison.
      if ((startsWith(code, "declare ") || startsWith(code, "define ")) &&
          definedName(code) == needle.substr(0, needle.size() - 1))
        return functionType(code) == wanted ? DeclarationState::same : DeclarationState::conflicting;
      // Resuming at the line's end skips further mentions on the same line.
      at = module.find(needle, lineEnd);
    }
  }
  return DeclarationState::absent;
}

}  // namespace orq::ddi
