// Arithmetic the host executes differently: transcendental functions at
// special inputs, integer intrinsics it lacks, and integer division by zero.
#include <map>

#include "driver/dxil/fresh-names.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-ranges.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/passes/feature-internal.h"
#include "driver/dxil/passes/feature-passes.h"

namespace orq::ddi {

using detail::contains;

namespace {

using feature::attachments;
using feature::decimal;
using feature::operandOf;

// ---------------------------------------------------------------------------
// Transcendental special values.

struct FloatPatterns {
  const char* floatType;
  const char* intType;
  const char* magnitude;
  const char* sign;
  const char* infinity;
  const char* one;
  const char* nan;
};

constexpr FloatPatterns kFloat32{"float",      "i32",        "2147483647", "2147483648",
                                 "2139095040", "1065353216", "2143289344"};
constexpr FloatPatterns kFloat16{"half", "i16", "32767", "32768", "31744", "15360", "32256"};

// The integer test of IsNormal: the exponent field neither all zeros nor all
// ones.
std::string isNormalRewrite(const RawCall& call, const FloatPatterns& p, const std::string& base) {
  std::string body;
  BaseEmitter emit(base, body);
  std::string bits = emit("bits", concat({"bitcast ", call.args[1], " to ", p.intType}));
  std::string exponent = emit("exponent", binary("and", p.intType, bits, p.infinity));
  std::string nonzero = emit("nonzero", compare("ne", p.intType, exponent, "0"));
  std::string finite = emit("finite", compare("ne", p.intType, exponent, p.infinity));
  body.append("  ").append(call.result).append(" = ").append(binary("and", "i1", nonzero, finite));
  body.append(attachments(call.suffix));
  return body;
}

std::string unaryRewrite(const RawCall& call, uint32_t opcode, const FloatPatterns& p,
                         const std::string& base) {
  std::string body = rawRender(call, call.args, base + "native", true);
  BaseEmitter emit(base, body);
  std::string_view x = operandOf(call.args[1]);
  const std::string_view iN = p.intType;
  std::string input = emit("input", cast("bitcast", p.floatType, x, iN));
  std::string magnitude = emit("magnitude", binary("and", iN, input, p.magnitude));
  std::string native = emit("nativeBits", cast("bitcast", p.floatType, base + "native", iN));
  std::string result;
  if (opcode == 20) {
    std::string infinite = emit("infinite", compare("eq", iN, magnitude, p.infinity));
    std::string sign = emit("sign", binary("and", iN, input, p.sign));
    std::string limit = emit("limit", binary("or", iN, sign, p.one));
    std::string limited = emit("limited", select(infinite, iN, limit, native));
    std::string zero = emit("zero", compare("eq", iN, magnitude, "0"));
    std::string finite = emit("finite", select(zero, iN, input, limited));
    std::string nan = emit("nan", compare("ugt", iN, magnitude, p.infinity));
    result = emit("result", select(nan, iN, p.nan, finite));
  } else {
    std::string nonfinite = emit("nonfinite", compare("uge", iN, magnitude, p.infinity));
    result = emit("result", select(nonfinite, iN, p.nan, native));
  }
  body.append("  ").append(call.result).append(" = ").append(cast("bitcast", iN, result, p.floatType));
  return body;
}

// ---------------------------------------------------------------------------
// Integer intrinsics.

// One function body's rewrites; false when a matching call breaks its shape.
bool rewriteIntrinsicsInBody(ModuleText& model, const FunctionRange& function, const std::string& prefix,
                             uint32_t& counter, bool& unaryBits, bool& waveOp,
                             std::map<size_t, std::string>& replacements) {
  for (size_t line = function.define + 1; line < function.close; ++line) {
    RawCall call;
    uint32_t opcode = 0;
    if (!rawCall(model.lines[line], call) || call.result.empty() || call.args.empty() ||
        !value32(call.args[0], opcode))
      continue;
    const std::string base = "%" + prefix + decimal(counter) + ".";
    if (call.callee == "@dx.op.binaryWithCarryOrBorrow.i32" && opcode == 44) {
      if (call.type != "%dx.types.i32c" || call.args.size() != 3 || call.args[1].rfind("i32 ", 0) != 0 ||
          call.args[2].rfind("i32 ", 0) != 0)
        return false;
      std::string_view a = operandOf(call.args[1]), b = operandOf(call.args[2]);
      std::string carry = base + "carry";
      replacements[line] =
          concat({"  ", call.result, " = ", binary("add", "i32", a, b), attachments(call.suffix), "\n  ",
                  carry, " = ", compare("ult", "i32", call.result, a)});
      for (size_t use = function.define + 1; use < function.close; ++use) {
        if (use == line || !feature::refersTo(model.lines[use], call.result)) continue;
        std::string value;
        uint32_t index = 0;
        if (!rawExtract(model.lines[use], call, value, index) || index > 1) return false;
        std::string_view code = rawCode(model.lines[use]);
        std::string_view metadata = attachments(code);
        replacements[use] =
            concat({"  ", value, " = ",
                    index == 0 ? binary("add", "i32", call.result, "0") : binary("or", "i1", carry, "false"),
                    metadata});
      }
      ++counter;
    } else if (call.callee == "@dx.op.waveActiveOp.i64" && opcode == 119 && call.args.size() == 4 &&
               call.args[2] == "i8 2") {
      if (call.type != "i64" || call.args[1].rfind("i64 ", 0) != 0 ||
          (call.args[3] != "i8 0" && call.args[3] != "i8 1"))
        return false;
      std::string body;
      BaseEmitter emit(base, body);
      std::string_view x = operandOf(call.args[1]);
      std::string upper = emit("upper", binary("lshr", "i64", x, "32"));
      std::string high = emit("high", cast("trunc", "i64", upper, "i32"));
      std::string low = emit("low", cast("trunc", "i64", x, "i32"));
      std::string minHigh = emit("min.high", ddi::call("i32", "@dx.op.waveActiveOp.i32",
                                                       {"i32 119", "i32 " + high, "i8 2", call.args[3]}));
      std::string matches = emit("matches", compare("eq", "i32", high, minHigh));
      std::string candidate = emit("candidate", select(matches, "i32", low, "-1"));
      std::string minLow = emit("min.low", ddi::call("i32", "@dx.op.waveActiveOp.i32",
                                                     {"i32 119", "i32 " + candidate, "i8 2", "i8 1"}));
      std::string wideHigh = emit("wide.high", cast("zext", "i32", minHigh, "i64"));
      std::string shifted = emit("shifted", binary("shl", "i64", wideHigh, "32"));
      std::string wideLow = emit("wide.low", cast("zext", "i32", minLow, "i64"));
      body.append("  ").append(call.result).append(" = ").append(binary("or", "i64", shifted, wideLow));
      body.append(attachments(call.suffix));
      replacements[line] = std::move(body);
      waveOp = true;
      ++counter;
    } else if (call.callee == "@dx.op.unaryBits.i16" && (opcode == 33 || opcode == 34)) {
      if (call.type != "i32" || call.args.size() != 2 || call.args[1].rfind("i16 ", 0) != 0) return false;
      std::string body;
      BaseEmitter emit(base, body);
      std::string v(operandOf(call.args[1]));
      if (opcode == 34) {
        std::string negative = emit("negative", compare("slt", "i16", v, "0"));
        std::string inverted = emit("inverted", binary("xor", "i16", v, "-1"));
        v = emit("normalized", select(negative, "i16", inverted, v));
      }
      std::string extended = emit("extended", cast("zext", "i16", v, "i32"));
      std::string shifted = emit("shifted", binary("shl", "i32", extended, "16"));
      RawCall wide = call;
      wide.callee = "@dx.op.unaryBits.i32";
      body.append(rawRender(wide, {"i32 33", "i32 " + shifted}, call.result, true));
      body.pop_back();
      replacements[line] = std::move(body);
      unaryBits = true;
      ++counter;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Integer division.

// The parts of "%r = [us]{div,rem} [exact] i32 a, b[, !attachments]".
struct Division {
  std::string_view result;
  std::string_view operation;
  bool exact = false;
  std::vector<std::string> operands;  // dividend, divisor, attachments
};

bool readDivision(std::string_view line, Division& division) {
  std::string_view code = rawCode(line);
  size_t equals = code.find(" = ");
  if (equals == std::string_view::npos || equals == 0 || code[0] != '%') return false;
  division.result = code.substr(0, equals);
  std::string_view rest = code.substr(equals + 3);
  size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return false;
  division.operation = rest.substr(0, blank);
  if (division.operation != "udiv" && division.operation != "urem" && division.operation != "sdiv" &&
      division.operation != "srem")
    return false;
  rest = trim(rest.substr(blank));
  division.exact = rest.rfind("exact ", 0) == 0;
  if (division.exact) rest = trim(rest.substr(6));
  if (rest.rfind("i32 ", 0) != 0) return false;
  std::string wrapped = concat({"!{", rest.substr(4), "}"});
  if (!tuple(wrapped, division.operands) || division.operands.size() < 2) return false;
  for (size_t n = 2; n < division.operands.size(); ++n)
    if (division.operands[n].empty() || division.operands[n][0] != '!') return false;
  return true;
}

// The divisor is a constant: zero gives all ones, and a signed division by
// -1 the wrapped negation (remainder 0), as the hardware computes them;
// every other constant divides as written. "" leaves the line alone.
std::string constantDivisorRewrite(const Division& division, std::string_view tail) {
  const std::string& divisor = division.operands[1];
  bool isSigned = division.operation[0] == 's';
  std::string value;
  if (divisor == "0")
    value = select("true", "i32", "-1", "-1");
  else if (isSigned && divisor == "-1")
    value = division.operation == "sdiv" ? binary("sub", "i32", "0", division.operands[0])
                                         : select("true", "i32", "0", "0");
  else
    return {};
  return concat({"  ", division.result, " = ", value, tail});
}

}  // namespace

bool legalizeTranscendentalSpecialValuesModule(std::string_view module, std::string& out, bool& required) {
  out.clear();
  required = false;
  bool special = contains(module, "@dx.op.isSpecialFloat.");
  if (!special && !contains(module, "@dx.op.unary.f32") && !contains(module, "@dx.op.unary.f16"))
    return false;
  ModuleText model(module);
  const std::string prefix = uniquePrefix(module, "orq.transcendental.");
  if (special) {
    for (const std::string& line : model.lines) {
      RawCall call;
      uint32_t opcode = 0;
      if (rawCall(line, call) && call.callee.rfind("@dx.op.isSpecialFloat.", 0) == 0 && !call.args.empty() &&
          value32(call.args[0], opcode) && opcode == 11)
        required = true;
    }
  }
  uint32_t counter = 0;
  for (std::string& line : model.lines) {
    RawCall call;
    uint32_t opcode = 0;
    if (!rawCall(line, call) || call.result.empty() || call.args.size() != 2 ||
        !value32(call.args[0], opcode))
      continue;
    const std::string base = "%" + prefix + decimal(counter) + ".";
    if (opcode == 11 && call.callee.rfind("@dx.op.isSpecialFloat.", 0) == 0) {
      const FloatPatterns* patterns = call.callee == "@dx.op.isSpecialFloat.f32"   ? &kFloat32
                                      : call.callee == "@dx.op.isSpecialFloat.f16" ? &kFloat16
                                                                                   : nullptr;
      if (call.type != "i1" || !patterns ||
          call.args[1].rfind(std::string(patterns->floatType) + " ", 0) != 0)
        return false;
      line = isNormalRewrite(call, *patterns, base);
      ++counter;
      continue;
    }
    const FloatPatterns* patterns = nullptr;
    if (call.callee == "@dx.op.unary.f32" && call.type == "float" &&
        (opcode == 12 || opcode == 13 || opcode == 20))
      patterns = &kFloat32;
    else if (call.callee == "@dx.op.unary.f16" && call.type == "half" && opcode == 20)
      patterns = &kFloat16;
    if (!patterns) continue;
    if (call.args[1].rfind(call.type + " ", 0) != 0) return false;
    line = unaryRewrite(call, opcode, *patterns, base);
    ++counter;
  }
  if (counter == 0) return false;
  if (required && !removeUnusedDxilDeclarations(model)) return false;
  out = model.render();
  return true;
}

bool legalizeIntegerIntrinsicsModule(std::string_view module, std::string& out) {
  out.clear();
  if (module.empty() ||
      (!contains(module, "@dx.op.binaryWithCarryOrBorrow.i32") && !contains(module, "@dx.op.unaryBits.i16") &&
       !contains(module, "@dx.op.waveActiveOp.i64")))
    return false;
  ModuleText model(module);
  const std::string prefix = uniquePrefix(module, "orq.integer.intrinsic.");
  ModuleLayout layout;
  if (!readLayout(model, layout)) return false;
  uint32_t counter = 0;
  bool unaryBits = false, waveOp = false;
  for (const FunctionRange& function : layout.functions) {
    std::map<size_t, std::string> replacements;
    if (!rewriteIntrinsicsInBody(model, function, prefix, counter, unaryBits, waveOp, replacements))
      return false;
    for (auto& [line, text] : replacements) model.lines[line] = std::move(text);
  }
  if (counter == 0 || !removeUnusedDxilDeclarations(model)) return false;
  ModuleEdits edits(model);
  if (unaryBits)
    edits.declare("@dx.op.unaryBits.i32", "declare i32 @dx.op.unaryBits.i32(i32, i32) nounwind readnone");
  if (waveOp)
    edits.declare("@dx.op.waveActiveOp.i32",
                  "declare i32 @dx.op.waveActiveOp.i32(i32, i32, i8, i8) nounwind");
  if ((unaryBits || waveOp) && layout.firstMetadata == model.lines.size()) return false;
  return edits.render(out);
}

bool legalizeIntegerDivisionModule(std::string_view module, std::string& out) {
  out.clear();
  if (convertedFromLegacy(module)) return false;
  if (!contains(module, "udiv ") && !contains(module, "urem ") && !contains(module, "sdiv ") &&
      !contains(module, "srem "))
    return false;
  ModuleText model(module);
  FreshNames names(module, "orq.idiv.");
  bool changed = false;
  for (std::string& line : model.lines) {
    Division division;
    if (!readDivision(line, division)) continue;
    std::string tail;
    for (size_t n = 2; n < division.operands.size(); ++n) tail.append(", ").append(division.operands[n]);
    const std::string& dividend = division.operands[0];
    const std::string& divisor = division.operands[1];
    if (divisor.empty() || divisor[0] != '%') {
      std::string rewritten = constantDivisorRewrite(division, tail);
      if (rewritten.empty()) continue;
      line = std::move(rewritten);
      changed = true;
      continue;
    }
    const std::string base = "%" + names.prefix() + decimal(names.next());
    std::string body;
    BaseEmitter emit(base, body);
    std::string zero = emit(".zero", compare("eq", "i32", divisor, "0"));
    std::string unsafe = zero;
    if (division.operation[0] == 's') {
      // INT_MIN / -1 overflows: dividing by 1 instead gives what the
      // hardware gives, INT_MIN and remainder 0.
      std::string minimum = emit(".minimum", compare("eq", "i32", dividend, "-2147483648"));
      std::string minusOne = emit(".minusone", compare("eq", "i32", divisor, "-1"));
      std::string overflow = emit(".overflow", binary("and", "i1", minimum, minusOne));
      unsafe = emit(".unsafe", binary("or", "i1", zero, overflow));
    }
    std::string safe = emit(".safe", select(unsafe, "i32", "1", divisor));
    std::string opcode(division.operation);
    if (division.exact) opcode += " exact";
    std::string value = emit(".value", binary(opcode, "i32", dividend, safe));
    body.append("  ")
        .append(division.result)
        .append(" = ")
        .append(select(zero, "i32", "-1", value))
        .append(tail);
    line = std::move(body);
    changed = true;
  }
  if (!changed) return false;
  out = model.render();
  return true;
}

}  // namespace orq::ddi
