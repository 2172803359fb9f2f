// The small IR builder passes write new instructions with: the text of one
// instruction's right-hand side (binary, compare, select, cast, call, phi)
// and the emitters that give each new value its name and append its line to
// the body a pass is building.
//
// Operands are value texts: a value name with its "%" (as an emitter
// returns it), a global with its "@", or a literal. Types are written out by
// the caller; the builder checks nothing.
#pragma once

#include "driver/dxil/dxil-ops.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orq::ddi {

// ---------------------------------------------------------------------------
// Instruction texts. Each builds one right-hand side with one allocation.

/// The parts joined without separator.
inline std::string concat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (std::string_view part : parts) text.append(part);
  return text;
}

/// "opcode type x, y": binary("and", "i64", a, b). The opcode may carry its
/// flags ("sdiv exact", "add nuw").
inline std::string binary(std::string_view opcode, std::string_view type, std::string_view x,
                          std::string_view y) {
  return concat({opcode, " ", type, " ", x, ", ", y});
}

/// "icmp predicate type x, y".
inline std::string compare(std::string_view predicate, std::string_view type, std::string_view x,
                           std::string_view y) {
  return concat({"icmp ", predicate, " ", type, " ", x, ", ", y});
}

/// "select i1 condition, type x, type y".
inline std::string select(std::string_view condition, std::string_view type, std::string_view x,
                          std::string_view y) {
  return concat({"select i1 ", condition, ", ", type, " ", x, ", ", type, " ", y});
}

/// "opcode from value to to": cast("zext", "i1", flag, "i64").
inline std::string cast(std::string_view opcode, std::string_view from, std::string_view value,
                        std::string_view to) {
  return concat({opcode, " ", from, " ", value, " to ", to});
}

namespace detail {
template <typename Range>
std::string callText(std::string_view type, std::string_view callee, const Range& arguments) {
  std::size_t size = type.size() + callee.size() + 8;
  for (const auto& argument : arguments) size += std::string_view(argument).size() + 2;
  std::string text;
  text.reserve(size);
  text.append("call ").append(type).append(" ").append(callee).push_back('(');
  bool first = true;
  for (const auto& argument : arguments) {
    if (!first) text.append(", ");
    first = false;
    text.append(argument);
  }
  text.push_back(')');
  return text;
}
}  // namespace detail

/// "call type callee(arguments)", each argument a typed value ("i32 7",
/// "%dx.types.Handle %h"), joined by ", ".
inline std::string call(std::string_view type, std::string_view callee,
                        std::initializer_list<std::string_view> arguments) {
  return detail::callText(type, callee, arguments);
}
inline std::string call(std::string_view type, std::string_view callee,
                        const std::vector<std::string>& arguments) {
  return detail::callText(type, callee, arguments);
}

/// One incoming edge of a phi: the value and the predecessor block's
/// reference ("%entry", "%12").
struct PhiIncoming {
  std::string_view value;
  std::string_view block;
};

/// "phi type [ value, block ], ...".
inline std::string phi(std::string_view type, std::initializer_list<PhiIncoming> incoming) {
  std::size_t size = type.size() + 4;
  for (const PhiIncoming& edge : incoming) size += edge.value.size() + edge.block.size() + 8;
  std::string text;
  text.reserve(size);
  text.append("phi ").append(type);
  bool first = true;
  for (const PhiIncoming& edge : incoming) {
    text.append(first ? " [ " : ", [ ").append(edge.value).append(", ").append(edge.block).append(" ]");
    first = false;
  }
  return text;
}

/// "i" and the width in decimal: integerType(64) is "i64".
inline std::string integerType(unsigned width) {
  return "i" + std::to_string(width);
}

// ---------------------------------------------------------------------------
// Value names.

/// Copies the part to `to` and gives the byte after it. The parts of an
/// emitted line are mostly a few bytes long: two copies of fixed size that
/// may overlap write them without a call of the general copy per part.
inline char* putShortPart(char* to, std::string_view part) {
  const char* from = part.data();
  const std::size_t n = part.size();
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n > 16) {  // site prefixes ("%orq.mip.12.residency.")
    std::memcpy(to, from, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
  return to + n;
}

/// The name of an emitted value ("%p.12"), held inline: emitters hand out
/// hundreds of thousands of names per module, and a heap string for each
/// was a fifth of a pass's time. Reads as a string_view; converts to a
/// std::string where a caller keeps one. A name longer than the inline room
/// (a long prefix) is kept on the heap instead.
class ValueName {
 public:
  ValueName() = default;
  explicit ValueName(std::string_view text) { assign(text); }
  ValueName(const char* text) : ValueName(std::string_view(text)) {}
  /// prefix + number, written in place.
  ValueName(std::string_view prefix, std::string_view number) {
    if (prefix.size() + number.size() > kInline) {
      spill_.reserve(prefix.size() + number.size());
      spill_.append(prefix).append(number);
      size_ = kSpilled;
      return;
    }
    // Every emitted line makes one: the short copies spare two calls of
    // the general copy.
    putShortPart(putShortPart(inline_, prefix), number);
    size_ = static_cast<std::uint8_t>(prefix.size() + number.size());
  }
  ValueName(const ValueName& other) { assign(other.view()); }
  ValueName& operator=(const ValueName& other) {
    if (this != &other) assign(other.view());
    return *this;
  }

  std::string_view view() const {
    return size_ == kSpilled ? std::string_view(spill_) : std::string_view(inline_, size_);
  }
  operator std::string_view() const { return view(); }
  operator std::string() const { return std::string(view()); }
  std::string str() const { return std::string(view()); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  friend bool operator==(const ValueName& a, std::string_view b) { return a.view() == b; }

 private:
  static constexpr std::size_t kInline = 54;
  static constexpr std::uint8_t kSpilled = 0xFF;
  void assign(std::string_view text) {
    if (text.size() > kInline) {
      spill_.assign(text);
      size_ = kSpilled;
      return;
    }
    if (!text.empty()) std::memmove(inline_, text.data(), text.size());
    size_ = static_cast<std::uint8_t>(text.size());
    spill_.clear();
  }
  char inline_[kInline];
  std::uint8_t size_ = 0;
  std::string spill_;
};

inline std::string operator+(const std::string& a, const ValueName& b) {
  return concat({a, b.view()});
}
inline std::string operator+(const ValueName& a, std::string_view b) {
  return concat({a.view(), b});
}
inline std::string operator+(const char* a, const ValueName& b) {
  return concat({a, b.view()});
}

// ---------------------------------------------------------------------------
// Emitters. An emitter is a callable emitter(name, instruction) -> the full
// value name; it appends the line that defines the value to a body. Code
// that calls another piece of emitting code more than once gives each call
// a scope of its own, so that every name it emits stays unique.

/// Appends "  " + name parts + " = " + instruction parts + "\n" to the body
/// in one growth, and gives where the name lies in the body. Emitters write
/// the parts of an instruction straight into the body through this, so no
/// line of new code is first built as a text of its own.
inline std::size_t appendNamedLine(std::string& body, std::initializer_list<std::string_view> name,
                                   std::initializer_list<std::string_view> instruction) {
  // The separators as views: their lengths are known wherever the emitter
  // is not inlined, and millions of lines go through here.
  constexpr std::string_view kIndent = "  ", kEquals = " = ";
  std::size_t size = kIndent.size() + kEquals.size() + 1;
  for (std::string_view part : name) size += part.size();
  for (std::string_view part : instruction) size += part.size();
  const std::size_t at = body.size() + kIndent.size();
  // Grown once, then the parts copied into place: the parts never lie in
  // the body itself.
  body.resize(body.size() + size);
  char* to = body.data() + at - kIndent.size();
  const auto put = [&to](std::string_view part) { to = putShortPart(to, part); };
  put(kIndent);
  for (std::string_view part : name) put(part);
  put(kEquals);
  for (std::string_view part : instruction) put(part);
  *to = '\n';
  return at;
}

/// Appends "  prefix+name = instruction\n" to the body and gives the name:
/// the one step of every innermost emitter.
inline ValueName emitNamedValue(std::string& body, std::string_view prefix, std::string_view name,
                                std::string_view instruction) {
  appendNamedLine(body, {prefix, name}, {instruction});
  return ValueName(prefix, name);
}

/// The innermost emitter of a pass: names each value prefix + name and
/// appends "  name = instruction\n" to the body. Checks nothing; callers keep
/// names unique. Keeps its own copy of the prefix, so a temporary serves.
class BaseEmitter {
 public:
  BaseEmitter(std::string prefix, std::string& body) : prefix_(std::move(prefix)), body_(body) {}

  ValueName operator()(std::string_view name, std::string_view instruction) const {
    return emitNamedValue(body_, prefix_, name, instruction);
  }

 private:
  std::string prefix_;
  std::string& body_;
};

/// The emitter of one rewritten site: each value is named with the site's
/// prefix and a running number, and its line goes straight into the site's
/// text as the parts it joins, which the pass then puts in place of (or in
/// front of) the line it rewrites. It writes the builder's instruction forms
/// and the few sequences every emulating pass needs.
class NumberedEmitter {
 public:
  NumberedEmitter(std::string prefix, std::string& text) : prefix_(std::move(prefix)), text_(&text) {}
  /// A new value name of the site with no line, for a line the caller
  /// writes itself.
  ValueName name();
  /// Sends the lines from here on into `text`, the numbering going on;
  /// gives where they went before.
  std::string& redirect(std::string& text) {
    std::string& previous = *text_;
    text_ = &text;
    return previous;
  }
  /// Appends "  name = instruction" and gives the name.
  ValueName operator()(std::string_view instruction) { return (*this)({instruction}); }
  /// The same with the instruction given as the parts it joins.
  ValueName operator()(std::initializer_list<std::string_view> instruction);
  /// "call returnType @dx.op.function.overload(i32 opcode, operands...)",
  /// each operand given as its type and value (an empty type for an operand
  /// text that carries its own).
  struct TypedOperand {
    std::string_view type;
    std::string_view value;
  };
  ValueName call(DxilOp op, std::string_view overload, std::string_view returnType,
                 std::initializer_list<TypedOperand> operands);
  /// "opcode type x, y"; the opcode may carry its predicate ("icmp eq",
  /// "fcmp olt") or flags.
  ValueName binary(std::string_view opcode, std::string_view type, std::string_view x, std::string_view y);
  /// "icmp predicate type x, y".
  ValueName compare(std::string_view predicate, std::string_view type, std::string_view x,
                    std::string_view y);
  /// "select i1 condition, type x, type y".
  ValueName select(std::string_view condition, std::string_view type, std::string_view x, std::string_view y);
  /// "opcode from value to to".
  ValueName cast(std::string_view opcode, std::string_view from, std::string_view value, std::string_view to);
  /// "extractvalue type aggregate, index".
  ValueName extract(std::string_view type, std::string_view aggregate, std::uint32_t index);
  /// "and i32 value, mask" then "icmp ne i32 that, 0": whether any bit of
  /// the mask is set.
  ValueName bitTest(std::string_view value, std::uint32_t mask);
  /// The unary.f32 call of a float operation (Frc, Log, the roundings).
  ValueName floatOp(DxilOp op, std::string_view x) { return call(op, "f32", "float", {{"float", x}}); }
  /// The binary.f32 call of a float operation (FMax, FMin).
  ValueName floatOp(DxilOp op, std::string_view x, std::string_view y) {
    return call(op, "f32", "float", {{"float", x}, {"float", y}});
  }
  /// FMax(lower, x) then FMin(upper, that): x clamped into [lower, upper].
  ValueName clamp(std::string_view x, std::string_view lower, std::string_view upper) {
    const ValueName raised = floatOp(DxilOp::FMax, lower, x);
    return floatOp(DxilOp::FMin, upper, raised);
  }
  /// A block label of the site: the prefix followed by the word.
  std::string label(std::string_view word) const { return concat({prefix_, word}); }
  /// Appends a line as written (branches, labels, a re-rendered call).
  void line(std::string_view text) { text_->append(text).push_back('\n'); }
  /// Appends the label line of a block of the site.
  void beginBlock(std::string_view word);
  std::string& text() { return *text_; }

 private:
  /// The next number as decimal text, and moving it on by one: counted in
  /// its digits, as every emitted line takes one.
  std::string_view number() const { return {digits_ + kDigits - size_, size_}; }
  /// Appends "  name = " and the parts, each a view or a single character,
  /// and the line feed: the writers of fixed shape spell their separators
  /// as characters, which the compiler stores directly instead of copying
  /// them as parts of unknown length.
  template <typename... Parts>
  ValueName writeLine(const Parts&... parts);
  /// Grows the text by a line of `body` bytes after "  name = ", writes that
  /// head, and returns where the body goes.
  char* openLine(std::string_view taken, std::size_t body);
  ValueName writeCall(DxilOp op, std::string_view overload, std::string_view returnType,
                      std::span<const TypedOperand> operands);
  void advance() {
    std::size_t at = kDigits;
    while (at > kDigits - size_ && digits_[at - 1] == '9') digits_[--at] = '0';
    if (at > kDigits - size_) {
      ++digits_[at - 1];
    } else {
      // All nines: one digit more, wrapping to 0 as a 32-bit count does.
      if (size_ == kDigits) {
        size_ = 1;
        digits_[kDigits - 1] = '0';
        return;
      }
      digits_[kDigits - ++size_] = '1';
    }
    if (size_ == kDigits && std::string_view(digits_, kDigits) > "4294967295") {
      size_ = 1;
      digits_[kDigits - 1] = '0';
    }
  }
  static constexpr std::size_t kDigits = 10;  // 4294967295
  std::string prefix_;
  char digits_[kDigits] = {'0', '0', '0', '0', '0', '0', '0', '0', '0', '0'};
  std::uint8_t size_ = 1;
  std::string* text_;
};

/// A scoped emitter: puts its scope in front of every name and forwards to
/// the enclosing emitter, which must outlive it.
template <typename Emitter>
class emitInScope {
 public:
  emitInScope(const Emitter& emitter, const std::string& scope) : emitter_(emitter), scope_(scope) {}

  /// The instruction goes on as the caller gives it: the enclosing emitter
  /// decides what it takes.
  template <typename Instruction>
  auto operator()(std::string_view name, const Instruction& instruction) const {
    std::string scoped;
    scoped.reserve(scope_.size() + name.size());
    scoped.append(scope_).append(name);
    return emitter_(scoped, instruction);
  }

 private:
  const Emitter& emitter_;
  std::string scope_;
};

/// Wraps an emitter so that the names a nested template emits carry scope.
template <typename Emitter>
emitInScope<Emitter> integerEmitter(const Emitter& emitter, const std::string& scope) {
  return emitInScope<Emitter>(emitter, scope);
}

}  // namespace orq::ddi
