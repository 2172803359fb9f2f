// dx.op call lines: the code part of a line, parsing, rendering and the
// extractvalue that reads one element of a call's aggregate result.
#include <algorithm>
#include <cstring>

#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using namespace detail;

// Splits lines of DXIL assembly into string views instead of copies, and writes call lines back. A
// line goes through rawCode, which cuts the comment, and then rawCallInCode, which divides a call
// into result, type, callee, operands and suffix. A pass can then render the call with operands of
// its own through rawRender, or find the reads of its result with rawExtract. The parsed records
// point into the text they came from, so that text has to stay alive and unchanged while they are
// in use.
bool readDefinition(std::string_view code, ValueDefinition& definition) {
  const size_t start = code.find_first_not_of(' ');
  if (start == std::string_view::npos || code[start] != '%' || start + 1 == code.size()) return false;
  size_t end = start + 1;
  if (code[end] == '"') {
    end = quotedEnd(code, end);
  } else {
    while (end < code.size() && isNameChar(code[end])) ++end;
  }
  // A lone "%" has no name, and a quoted name that never closes ends at the end of the text, where
  // no " = " can follow.
  if (end == start + 1 || code.substr(end, 3) != " = ") return false;
  const std::string_view rest = code.substr(end + 3);
  // Without operands there is no blank: the clamp then makes the whole rest the instruction and
  // leaves the operands empty.
  const size_t blank = std::min(rest.find(' '), rest.size());
  definition.result = code.substr(start, end - start);
  definition.instruction = rest.substr(0, blank);
  definition.operands = trim(rest.substr(blank));
  definition.text = trim(rest);
  return !definition.instruction.empty();
}

std::string_view definedInstruction(std::string_view line) {
  ValueDefinition definition;
  return readDefinition(line, definition) ? definition.instruction : std::string_view();
}

std::string_view rawCode(std::string_view line) {
  // Most lines have no quote before their comment: find both with memchr and
  // walk quotes only when one comes first. A quoted text ends at the next
  // quote, as the assembler reads it (the printer writes a quote inside a
  // name or string as \22, never as \").
  size_t end = line.find(';');
  if (end == std::string_view::npos) return trim(line);
  size_t quote = line.substr(0, end).find('"');
  // In !{!"a;b"} ; note the first semicolon lies behind an opening quote, so the search resumes
  // after the closing quote and finds the one before "note". No further quote precedes that one,
  // and the loop ends.
  while (quote != std::string_view::npos) {
    size_t close = line.find('"', quote + 1);
    if (close == std::string_view::npos) return trim(line);  // unclosed: no comment
    end = line.find(';', close + 1);
    if (end == std::string_view::npos) return trim(line);
    quote = line.substr(0, end).find('"', close + 1);
  }
  return trim(line.substr(0, end));
}

bool rawCall(std::string_view line, RawCall& call, bool allowQuoted) {
  return rawCallInCode(rawCode(line), call, allowQuoted);
}

bool rawCallInCode(std::string_view code, RawCall& call, bool allowQuoted) {
  if (code.empty()) return false;
  size_t callee = code.find("@dx.op.");
  if (callee == std::string_view::npos && allowQuoted) callee = code.find("@\"dx.op.");
  if (callee == std::string_view::npos) return false;

  // A record may be reused from line to line: a call without " = " never assigns the result below,
  // so an old one would survive.
  call.result = {};
  call.type = {};
  call.callee = {};
  call.suffix = {};
  std::string_view prefix = code.substr(0, callee);
  if (prefix.empty()) return false;
  prefix.remove_prefix(skipBlanks(prefix, 0));
  std::string_view rest;
  size_t equals = prefix.find(" = ");
  if (equals != std::string_view::npos) {
    std::string_view result = trim(prefix.substr(0, equals));
    if (result.empty() || result[0] != '%') return false;
    call.result = result;
    rest = trim(prefix.substr(equals + 3));
  } else {
    rest = trim(prefix);
  }

  // The trim also took the blank after "call" when no return type follows, so such a line is too
  // short here and is refused.
  if (rest.size() < 5) return false;
  if (startsWith(rest, "tail ")) {
    rest.remove_prefix(skipBlanks(rest, 5));
    if (rest.size() < 5) return false;
  }
  if (!startsWith(rest, "call ")) return false;
  call.type = trim(rest.substr(5));

  // The operand list runs from the first parenthesis after the callee to the last one on the line,
  // so parentheses inside an operand stay part of it.
  size_t open = code.find('(', callee);
  size_t close = code.rfind(')');
  if (close == std::string_view::npos || open == std::string_view::npos || open >= close) return false;
  call.callee = trim(code.substr(callee, open - callee));
  call.suffix = code.substr(close + 1);
  return splitElements(code.substr(open + 1, close - open - 1), call.args);
}

namespace {

// The operands and the result name come from the parameters; call.args and call.result are not
// read. It is a template so that lists of views and lists of strings share one body.
template <typename Args>
std::string renderCall(const RawCall& call, const Args& args, std::string_view result, bool keepSuffix) {
  // The fixed text takes 14 characters at most (indent 2, " = " 3, "call " 5, one blank, two
  // parentheses, newline), so 16 covers it and the appends below need no reallocation.
  size_t size =
      16 + result.size() + call.type.size() + call.callee.size() + (keepSuffix ? call.suffix.size() : 0);
  for (const auto& arg : args) size += arg.size() + 2;
  std::string out;
  out.reserve(size);
  out += "  ";
  if (!result.empty()) {
    out += result;
    out += " = ";
  }
  out += "call ";
  out += call.type;
  out += ' ';
  out += call.callee;
  out += '(';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += args[i];
  }
  out += ')';
  if (keepSuffix) out += call.suffix;
  out += '\n';
  return out;
}

}  // namespace

std::string rawRender(const RawCall& call, std::span<const std::string_view> args, std::string_view result,
                      bool keepSuffix) {
  return renderCall(call, args, result, keepSuffix);
}

std::string rawRender(const RawCall& call, const std::vector<std::string>& args, std::string_view result,
                      bool keepSuffix) {
  return renderCall(call, args, result, keepSuffix);
}

bool rawExtract(std::string_view line, const RawCall& call, std::string& value, std::uint32_t& index) {
  return rawExtract(line, RawCallResult{call.type, call.result}, value, index);
}

RawCallResult rawCallResult(std::string_view line, const RawCall& call) {
  if (call.result.empty()) return {};
  // The result comes first on the line and the return type after it.
  const size_t result = line.find(call.result);
  if (result == std::string_view::npos) return {};
  // The search starts behind the result because its name may contain the type's text, as in
  // "%float1 = call float @dx.op...".
  const size_t type = line.find(call.type, result + call.result.size());
  const std::string_view typeView =
      type == std::string_view::npos ? std::string_view() : line.substr(type, call.type.size());
  return {typeView, line.substr(result, call.result.size())};
}

bool rawExtract(std::string_view line, RawCallResult call, std::string& value, std::uint32_t& index) {
  const std::string_view type = call.type, result = call.result;
  // A call without a result has nothing to extract from.
  if (result.empty()) return false;
  std::string_view code = rawCode(line);
  if (code.size() <= 2) return false;
  size_t equals = code.find(" = ");
  if (equals == std::string_view::npos) return false;
  std::string_view rest = code.substr(equals + 3);
  rest.remove_prefix(skipBlanks(rest, 0));
  // The pieces must follow each other exactly. The ", " after the result is what keeps a read of
  // %42 from passing as a read of %4.
  for (std::string_view part :
       {std::string_view("extractvalue "), type, std::string_view(" "), result, std::string_view(", ")}) {
    if (!startsWith(rest, part)) return false;
    rest.remove_prefix(part.size());
  }
  rest.remove_prefix(skipBlanks(rest, 0));
  // Cutting at the next comma drops attachments: "1, !dbg !7" leaves "1", which must then be
  // digits to its end.
  std::string_view element = trim(rest.substr(0, rest.find(',')));
  size_t pos = 0;
  std::uint64_t n = 0;
  if (readDigits(element, pos, UINT32_MAX, n) != Digits::read || pos != element.size() || n > 4) return false;
  std::string_view name = trim(code.substr(0, equals));
  if (name.empty() || name[0] != '%') return false;
  value = name;
  index = static_cast<std::uint32_t>(n);
  return true;
}

// For " #2, !dbg !5" this gives ", !dbg !5", ready to be appended to another instruction.
std::string_view rawAttachments(std::string_view suffix) {
  size_t at = suffix.find(", !");
  return at == std::string_view::npos ? std::string_view() : suffix.substr(at);
}

}  // namespace orq::ddi
