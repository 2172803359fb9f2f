// Arithmetic the host executes differently: transcendental functions at
// special inputs, integer intrinsics it lacks, and integer division by zero.
#include <map>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-ranges.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/feature-passes.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using detail::contains;
using detail::skipBlanks;
using detail::startsWith;

namespace {

// ---------------------------------------------------------------------------
// Transcendental special values.

struct FloatPatterns {
  // The type names and the bit patterns, in decimal, that the rewrites paste into the module text.
  // Tests on the integer form tell infinities, NaNs and zeros apart without any float comparison.
  const char* floatType;
  const char* intType;
  const char* magnitude;
  const char* sign;
  // Also serves as the exponent mask, because infinity has all exponent bits set and no mantissa
  // bits.
  const char* infinity;
  const char* one;
  const char* nan;
};

// In hexadecimal: 7FFFFFFF, 80000000, 7F800000, 3F800000 and 7FC00000.
constexpr FloatPatterns kFloat32{"float",      "i32",        "2147483647", "2147483648",
                                 "2139095040", "1065353216", "2143289344"};
// The same patterns for halves: 7FFF, 8000, 7C00, 3C00 and 7E00.
constexpr FloatPatterns kFloat16{"half", "i16", "32767", "32768", "31744", "15360", "32256"};

// The integer test of IsNormal: the exponent field neither all zeros nor all
// ones.
std::string isNormalRewrite(const DxilCall& call, const FloatPatterns& p, const std::string& base) {
  std::string body;
  BaseEmitter emit(base, body);
  std::string bits =
      emit("bits", cast("bitcast", p.floatType, call.operand(OperandRole::x).value, p.intType));
  // A zero exponent means zero or a denormal, and a full one means infinity or NaN; neither is
  // normal. For 1.0 the field is 3F800000, which passes both tests.
  std::string exponent = emit("exponent", binary("and", p.intType, bits, p.infinity));
  std::string nonzero = emit("nonzero", compare("ne", p.intType, exponent, "0"));
  std::string finite = emit("finite", compare("ne", p.intType, exponent, p.infinity));
  // The last instruction takes over the name of the replaced call, so its uses need no edit.
  body.append("  ").append(call.raw.result).append(" = ").append(binary("and", "i1", nonzero, finite));
  body.append(rawAttachments(call.raw.suffix));
  return body;
}

// Keeps the original call under a new name and corrects its result by selects on the input's bits.
// For Cos and Sin an infinite or NaN input gives NaN. For Htan an infinity gives 1 with the
// input's sign, a zero gives the input itself, and a NaN gives the quiet NaN pattern. Other inputs
// keep the native result.
std::string unaryRewrite(const DxilCall& call, const FloatPatterns& p, const std::string& base) {
  std::string body = rawRender(call.raw, call.raw.args, base + "native", true);
  BaseEmitter emit(base, body);
  std::string_view x = call.operand(OperandRole::x).value;
  const std::string_view iN = p.intType;
  std::string input = emit("input", cast("bitcast", p.floatType, x, iN));
  std::string magnitude = emit("magnitude", binary("and", iN, input, p.magnitude));
  std::string native = emit("nativeBits", cast("bitcast", p.floatType, base + "native", iN));
  std::string result;
  if (call.op == DxilOp::Htan) {
    std::string infinite = emit("infinite", compare("eq", iN, magnitude, p.infinity));
    std::string sign = emit("sign", binary("and", iN, input, p.sign));
    // For negative infinity this is 80000000 | 3F800000 = BF800000, the pattern of -1.0.
    std::string limit = emit("limit", binary("or", iN, sign, p.one));
    std::string limited = emit("limited", select(infinite, iN, limit, native));
    std::string zero = emit("zero", compare("eq", iN, magnitude, "0"));
    // Returning the input rather than a constant keeps the sign of a negative zero.
    std::string finite = emit("finite", select(zero, iN, input, limited));
    // With the sign bit cleared, anything above the infinity pattern has a full exponent and a
    // nonzero mantissa, which is a NaN.
    std::string nan = emit("nan", compare("ugt", iN, magnitude, p.infinity));
    result = emit("result", select(nan, iN, p.nan, finite));
  } else {
    // Including equality catches infinity together with the NaNs above it.
    std::string nonfinite = emit("nonfinite", compare("uge", iN, magnitude, p.infinity));
    result = emit("result", select(nonfinite, iN, p.nan, native));
  }
  body.append("  ").append(call.raw.result).append(" = ").append(cast("bitcast", iN, result, p.floatType));
  return body;
}

// The float patterns of the transcendental calls the pass rewrites: Cos,
// Sin and Htan of floats, Htan of halves; nullptr for any other call.
const FloatPatterns* transcendentalPatterns(const RawCall& call, DxilOp op, std::string_view overload) {
  // Cos and Sin of halves are not rewritten. The result type is compared too, so a call whose type
  // disagrees with its overload is not picked up.
  if (op == DxilOp::Htan && overload == "f16" && call.type == "half") return &kFloat16;
  if ((op == DxilOp::Cos || op == DxilOp::Sin || op == DxilOp::Htan) && overload == "f32" &&
      call.type == "float")
    return &kFloat32;
  return nullptr;
}

// The float patterns of an IsNormal overload.
const FloatPatterns* isNormalPatterns(std::string_view overload) {
  // A nullptr makes the caller decline the module, whereas an unmatched transcendental call is
  // just left alone.
  return overload == "f32" ? &kFloat32 : overload == "f16" ? &kFloat16 : nullptr;
}

// ---------------------------------------------------------------------------
// Integer intrinsics.

// What a body's rewrites emitted that needs a declaration.
struct IntrinsicUses {
  // Set by any rewrite. The other two flags are gathered over all function bodies, so that each
  // wider operation is declared once.
  bool rewritten = false;
  bool unaryBits = false;
  bool waveOp = false;
};

// A UAddc rewritten as an add and a carry compare, whose extracts are still
// to read the two.
struct AddCarry {
  // The line that defined the UAddc; the search for reads skips it, as the model still shows the
  // original call there.
  size_t line;
  RawCall call;
  std::string carry;
};
using AddCarries = std::map<std::string, AddCarry, std::less<>>;

// UAddc as an add and a carry compare.
void rewriteAddCarry(size_t line, const DxilCall& call, const std::string& base, ModuleEdits& edits,
                     AddCarries& carries) {
  // An unsigned 32-bit sum is below its first operand exactly when it wrapped: 0xFFFFFFFF + 2
  // gives 1, and 1 < 0xFFFFFFFF sets the carry. The result name now stands for an i32 instead of a
  // struct, so the extracts that read it must be rewritten by rewriteCarryReads or the module no
  // longer types.
  const RawCall& raw = call.raw;
  std::string_view a = call.operand(OperandRole::x).value, b = call.operand(OperandRole::y).value;
  std::string carry = base + "carry";
  edits.replace(line, concat({"  ", raw.result, " = ", binary("add", "i32", a, b), rawAttachments(raw.suffix),
                              "\n  ", carry, " = ", compare("ult", "i32", raw.result, a)}));
  // Extracts are resolved after the whole body has been scanned, so their place in the text
  // relative to the UAddc does not matter.
  carries.emplace(raw.result, AddCarry{line, raw, std::move(carry)});
}

// The extracts of the rewritten UAddc results, found in one walk over the
// body: the sum is the add, the carry the compare. False when a result is
// read otherwise.
bool rewriteCarryReads(const ModuleText& model, const FunctionRange& function, const AddCarries& carries,
                       ModuleEdits& edits) {
  // The walk reads the original lines, since replacements are collected in edits and do not show
  // in the model.
  for (size_t use = function.define + 1; use < function.close; ++use) {
    const AddCarry* read = nullptr;
    bool several = false;
    rawReferences(model.lines[use], [&](std::string_view name) {
      auto found = carries.find(name);
      // A name that belongs to no rewritten UAddc is ignored, and one result named twice in a line
      // still counts as one.
      if (found == carries.end() || found->second.line == use || read == &found->second) return;
      several = several || read != nullptr;
      read = &found->second;
    });
    if (!read) continue;
    std::string value;
    std::uint32_t index = 0;
    // Only a plain extract of index 0 or 1 can be replaced. Passing the whole struct on, or naming
    // two results in one line, has no equivalent once the struct is gone.
    if (several || !rawExtract(model.lines[use], read->call, value, index) || index > 1)
      return decline("a UAddc result is read other than by extracting its sum or carry");
    std::string_view metadata = rawAttachments(rawCode(model.lines[use]));
    // LLVM IR has no copy instruction, so adding 0 or or-ing with false gives the extract's own
    // name the value of the sum or carry.
    edits.replace(use, concat({"  ", value, " = ",
                               index == 0 ? binary("add", "i32", read->call.result, "0")
                                          : binary("or", "i1", read->carry, "false"),
                               metadata}));
  }
  return true;
}

// The 64-bit wave minimum from two 32-bit ones: the least high word, then
// the least low word among the lanes that hold it.
std::string waveMinimum(const DxilCall& call, const std::string& base) {
  // Take lanes holding 1:5, 1:3 and 2:0 as high:low words. The least high word is 1, the
  // candidates are 5, 3 and FFFFFFFF, the least of them is 3, and the result is 1:3.
  const RawCall& raw = call.raw;
  std::string body;
  BaseEmitter emit(base, body);
  std::string_view x = call.operand(OperandRole::value).value;
  std::string_view sign = call.operandText(OperandRole::sign);
  const std::string operation = integerOperand("i8", numberOf(WaveOp::minimum));
  // The sign is a parameter because the two reductions differ. The high word carries the sign of
  // the 64-bit value and follows the original call, while the low word is compared unsigned in
  // both cases.
  auto minimum = [&](const std::string& value, std::string_view sign) {
    return dxilCallText(DxilOp::WaveActiveOp, "i32", "i32", "", {"i32 " + value, operation, sign});
  };
  std::string upper = emit("upper", binary("lshr", "i64", x, "32"));
  std::string high = emit("high", cast("trunc", "i64", upper, "i32"));
  std::string low = emit("low", cast("trunc", "i64", x, "i32"));
  std::string minHigh = emit("min.high", minimum(high, sign));
  std::string matches = emit("matches", compare("eq", "i32", high, minHigh));
  // A lane whose high word is not the least one offers -1, the greatest unsigned word, so it
  // cannot lower the result.
  std::string candidate = emit("candidate", select(matches, "i32", low, "-1"));
  std::string minLow =
      emit("min.low", minimum(candidate, integerOperand("i8", numberOf(WaveSign::unsignedOperands))));
  // Zero extension leaves the upper half of each widened word clear, so the final or joins the
  // halves without disturbing either.
  std::string wideHigh = emit("wide.high", cast("zext", "i32", minHigh, "i64"));
  std::string shifted = emit("shifted", binary("shl", "i64", wideHigh, "32"));
  std::string wideLow = emit("wide.low", cast("zext", "i32", minLow, "i64"));
  body.append("  ").append(raw.result).append(" = ").append(binary("or", "i64", shifted, wideLow));
  body.append(rawAttachments(raw.suffix));
  return body;
}

// The 16-bit FirstbitHi and FirstbitSHi on the value shifted into the high
// half of 32 bits (FirstbitSHi first inverts a negative value).
std::string wideFirstbit(const DxilCall& call, const std::string& base) {
  // The operation counts from the highest bit, so moving bit 15 to bit 31 keeps the count. For
  // 0x0010 the 16-bit answer is 15 - 4 = 11; shifted, the bit is number 20 and 31 - 20 = 11. A
  // zero input stays zero, so the wide operation reports that no bit was found.
  const RawCall& raw = call.raw;
  std::string body;
  BaseEmitter emit(base, body);
  std::string v(call.operand(OperandRole::x).value);
  if (call.op == DxilOp::FirstbitSHi) {
    // For a negative value the signed search looks for the highest clear bit. Inverting makes that
    // the highest set bit, so the unsigned search serves both operations. -1 becomes 0, which has
    // no bit to find.
    std::string negative = emit("negative", compare("slt", "i16", v, "0"));
    std::string inverted = emit("inverted", binary("xor", "i16", v, "-1"));
    v = emit("normalized", select(negative, "i16", inverted, v));
  }
  std::string extended = emit("extended", cast("zext", "i16", v, "i32"));
  std::string shifted = emit("shifted", binary("shl", "i32", extended, "16"));
  RawCall wide = raw;
  const std::string callee = dxilCallee(DxilOp::FirstbitHi, "i32");
  wide.callee = callee;
  body.append(rawRender(wide, {opcodeOperand(DxilOp::FirstbitHi), "i32 " + shifted}, raw.result, true));
  // Drops the line end that the rendered call brings along; the other replacement bodies end
  // without one too.
  body.pop_back();
  return body;
}

// Where a wave reduction names its operation, read before the call is
// matched.
const std::size_t kWaveOpArgument = operandPosition(DxilOp::WaveActiveOp, OperandRole::waveOp);

// One function body's rewrites; false when a matching call breaks its shape.
bool rewriteIntrinsicsInBody(const ModuleText& model, const FunctionRange& function, FreshNames& names,
                             IntrinsicUses& uses, ModuleEdits& edits) {
  // Scans the body once and rewrites each matching call in place, while UAddc results are
  // collected for the second walk at the end. A call that is recognized but does not have the
  // expected operands declines the whole module, because leaving it would keep an operation the
  // host lacks.
  AddCarries carries;
  DxilCall call;  // reused line after line, keeping its operand list's storage
  for (size_t line = function.define + 1; line < function.close; ++line) {
    // A call without a result has nothing to replace and is passed over.
    if (!rawCall(model.lines[line], call.raw) || call.raw.result.empty()) continue;
    std::string_view overload;
    std::optional<DxilOp> op = namedDxilOp(call.raw, &overload);
    if (!op) continue;
    // Other overloads of these operations are left as they are, and so are 64-bit wave reductions
    // other than the minimum. The argument count is tested before the operation argument is
    // indexed.
    if (*op == DxilOp::UAddc && overload == "i32") {
      if (!matchParsedCall(call)) return decline("a UAddc is not a call of the operation's form");
      rewriteAddCarry(line, call, "%" + names.prefix() + decimal(names.next()) + ".", edits, carries);
    } else if (*op == DxilOp::WaveActiveOp && overload == "i64" &&
               call.raw.args.size() == dxilArgumentCount(DxilOp::WaveActiveOp) &&
               readOperand(call.raw.args[kWaveOpArgument]).u32() == numberOf(WaveOp::minimum)) {
      // A sign operand that is not a constant becomes ~0u here and fails the range test.
      if (!matchParsedCall(call) ||
          call.constant(OperandRole::sign).value_or(~0u) > numberOf(WaveSign::unsignedOperands))
        return decline("a 64-bit wave minimum is not a call of the operation's form");
      edits.replace(line, waveMinimum(call, "%" + names.prefix() + decimal(names.next()) + "."));
      uses.waveOp = true;
    } else if ((*op == DxilOp::FirstbitHi || *op == DxilOp::FirstbitSHi) && overload == "i16") {
      if (!matchParsedCall(call))
        return decline("a 16-bit first-bit search is not a call of the operation's form");
      edits.replace(line, wideFirstbit(call, "%" + names.prefix() + decimal(names.next()) + "."));
      uses.unaryBits = true;
    } else {
      continue;
    }
    uses.rewritten = true;
  }
  return carries.empty() || rewriteCarryReads(model, function, carries, edits);
}

// ---------------------------------------------------------------------------
// Integer division.

// The parts of "%r = [us]{div,rem} [exact] i32 a, b[, !attachments]".
struct Division {
  // Both views point into the text of the line that was read, so a Division must not outlive it.
  std::string_view result;
  std::string_view operation;
  bool exact = false;
  std::vector<std::string> operands;  // dividend, divisor, attachments
};

// Whether the line may define a value by udiv, urem, sdiv or srem: told
// from the line as it stands, so that the many lines that do not divide are
// passed over before their comment is cut off.
bool mayDivide(std::string_view line) {
  const std::string_view instruction = definedInstruction(line);
  return instruction == "udiv" || instruction == "urem" || instruction == "sdiv" || instruction == "srem";
}

// Accepts scalar i32 divisions only; other widths and vectors return false and stay as written.
// The instruction is tested again on the code without its comment, since the first test is just a
// quick filter.
bool readDivision(std::string_view line, Division& division) {
  if (!mayDivide(line)) return false;
  std::string_view code = rawCode(line);
  ValueDefinition definition;
  if (!readDefinition(code, definition) || definition.operands.empty()) return false;
  division.result = definition.result;
  division.operation = definition.instruction;
  if (division.operation != "udiv" && division.operation != "urem" && division.operation != "sdiv" &&
      division.operation != "srem")
    return false;
  std::string_view rest = definition.operands;
  constexpr std::string_view kExact = "exact ", kType = "i32 ";
  division.exact = startsWith(rest, kExact);
  if (division.exact) rest = trim(rest.substr(kExact.size()));
  if (!startsWith(rest, kType)) return false;
  // Dressed up as a metadata tuple, the operand list can be split by the tuple reader. "%a, %b,
  // !dbg !7" gives three parts: dividend, divisor and one attachment.
  std::string wrapped = concat({"!{", rest.substr(kType.size()), "}"});
  if (!tuple(wrapped, division.operands) || division.operands.size() < 2) return false;
  // Whatever follows the divisor must be an attachment; otherwise the line is not understood and
  // no division is reported.
  for (size_t n = 2; n < division.operands.size(); ++n)
    if (division.operands[n].empty() || division.operands[n][0] != '!') return false;
  return true;
}

// The divisor is a constant: zero gives all ones, and a signed division by
// -1 the wrapped negation (remainder 0), as the hardware computes them;
// every other constant divides as written. "" leaves the line alone.
std::string constantDivisorRewrite(const Division& division, std::string_view tail) {
  // Quotient and remainder share the zero case. A divisor of -1 is special only for sdiv and srem,
  // as an unsigned operation treats it as 4294967295.
  const std::string& divisor = division.operands[1];
  bool isSigned = division.operation[0] == 's';
  std::string value;
  // A select on true serves as the copy of a constant, giving the original result name its value.
  // For sdiv by -1, subtracting from 0 wraps for the least integer and gives that same integer
  // back.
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

// Rewrites the module's matching calls into out. The flag required says that an IsNormal call was
// found; it is settled before any rewrite and stays set if a later step declines. On a decline
// that comes before rendering, out is empty.
bool legalizeTranscendentalSpecialValuesModule(std::string_view module, std::string& out, bool& required) {
  out.clear();
  required = false;
  const std::string isSpecial = dxilCallee(DxilOp::IsNormal, "") + ".";
  // Cos, Sin and Htan are calls of one shared function per overload, so its name is enough for a
  // quick text test. Other operations share it as well, which is why the count of rewrites is
  // checked again at the end.
  const std::string unary = dxilCallee(DxilOp::Cos, "") + ".";
  bool special = contains(module, isSpecial);
  if (!special && !contains(module, unary + "f32") && !contains(module, unary + "f16"))
    return decline("the module calls no Cos, Sin, Htan or IsNormal");
  ModuleText model(module);
  FreshNames names(module, "orq.transcendental.");
  if (special) {
    for (const std::string& line : model.lines) {
      RawCall raw;
      if (rawCall(line, raw) && namedDxilOp(raw) == DxilOp::IsNormal) required = true;
    }
  }
  ModuleEdits edits(model);
  // Keeps the new names of different rewrites apart under one fresh prefix, and tells at the end
  // whether anything was changed.
  std::uint64_t counter = 0;
  DxilCall call;  // reused line after line, keeping its operand list's storage
  for (size_t line = 0; line < model.lines.size(); ++line) {
    // These operations take the opcode and one input, so a call with another number of arguments
    // is passed over.
    if (!rawCall(model.lines[line], call.raw) || call.raw.result.empty() || call.raw.args.size() != 2)
      continue;
    std::string_view overload;
    std::optional<DxilOp> op = namedDxilOp(call.raw, &overload);
    if (!op) continue;
    auto base = [&] { return "%" + names.prefix() + decimal(counter) + "."; };
    if (*op == DxilOp::IsNormal) {
      const FloatPatterns* patterns = nullptr;
      if (!matchParsedCall(call) || !(patterns = isNormalPatterns(call.overload)))
        return decline("the module tests IsNormal in a form the pass does not handle");
      edits.replace(line, isNormalRewrite(call, *patterns, base()));
      ++counter;
      continue;
    }
    const FloatPatterns* patterns = transcendentalPatterns(call.raw, *op, overload);
    if (!patterns) continue;
    if (!matchParsedCall(call)) return decline("a Cos, Sin or Htan is not a call of the operation's form");
    edits.replace(line, unaryRewrite(call, *patterns, base()));
    ++counter;
  }
  if (counter == 0) return decline("the module calls no Cos, Sin, Htan or IsNormal the pass rewrites");
  // Without IsNormal the original calls remain inside the rewrites, so their declarations are
  // still used and nothing has to be pruned.
  if (!required) return edits.render(out) || decline("the edits do not apply");
  // IsNormal leaves its declaration unused, which the host may not accept.
  return finishModule(edits, model, {.pruneDeclarations = true}, out);
}

// Applies the integer rewrites to one function body after another, sharing the name source and the
// use flags. The first body that declines ends the pass with out still empty. Declarations are
// added last, when the flags show which wider operations the new code calls.
bool legalizeIntegerIntrinsicsModule(std::string_view module, std::string& out) {
  out.clear();
  // A cheap text filter. It also lets through modules that just declare these functions or use
  // them for other operations; uses.rewritten decides below.
  if (!contains(module, dxilCallee(DxilOp::UAddc, "i32")) &&
      !contains(module, dxilCallee(DxilOp::FirstbitHi, "i16")) &&
      !contains(module, dxilCallee(DxilOp::WaveActiveOp, "i64")))
    return decline("the module calls no UAddc, 16-bit FirstbitHi or FirstbitSHi, or 64-bit wave operation");
  ModuleText model(module);
  FreshNames names(module, "orq.integer.intrinsic.");
  ModuleLayout layout;
  if (!readLayout(model, layout)) return decline("the module's functions do not read");
  ModuleEdits edits(model);
  IntrinsicUses uses;
  for (const FunctionRange& function : layout.functions)
    if (!rewriteIntrinsicsInBody(model, function, names, uses, edits)) return false;
  if (!uses.rewritten) return decline("the module calls no integer intrinsic in a form the pass rewrites");
  // A rewritten UAddc turns into plain instructions and needs no declaration, so a module without
  // metadata can still pass when that is its only rewrite.
  if ((uses.unaryBits || uses.waveOp) && layout.firstMetadata == model.lines.size())
    return decline("the module has no metadata lines to declare the wider operations at");
  if (uses.unaryBits) declareDxilOp(edits, DxilOp::FirstbitHi, "i32", "nounwind readnone");
  // Not marked readnone, unlike the bit search: the result depends on the other active lanes, not
  // on the arguments alone.
  if (uses.waveOp) declareDxilOp(edits, DxilOp::WaveActiveOp, "i32", "nounwind");
  // The 16-bit and 64-bit forms are left unused.
  return finishModule(edits, model, {.pruneDeclarations = true}, out);
}

// Guards i32 divisions whose divisor is zero or unknown, so that the emitted instruction has no
// undefined case. Constant divisors are settled while rewriting; for a value, the divisor is
// swapped for 1 where needed and the result is picked by a select.
bool legalizeIntegerDivisionModule(std::string_view module, std::string& out) {
  out.clear();
  // Legacy bytecode's division already gives what the hardware gives.
  if (convertedFromLegacy(module)) return decline("the module was converted from legacy bytecode");
  if (!contains(module, "udiv ") && !contains(module, "urem ") && !contains(module, "sdiv ") &&
      !contains(module, "srem "))
    return decline("the module divides no integers");
  ModuleText model(module);
  FreshNames names(module, "orq.idiv.");
  ModuleEdits edits(model);
  bool changed = false;
  for (size_t line = 0; line < model.lines.size(); ++line) {
    Division division;
    if (!readDivision(model.lines[line], division)) continue;
    std::string tail;
    // Attachments were split off as operands; they are joined again with their leading commas so
    // they can follow the instruction that takes the result name.
    for (size_t n = 2; n < division.operands.size(); ++n) tail.append(", ").append(division.operands[n]);
    const std::string& dividend = division.operands[0];
    const std::string& divisor = division.operands[1];
    // Anything not starting with % is a constant. Those other than 0 and a signed -1, such as 7,
    // come back empty and leave the line untouched.
    if (divisor.empty() || divisor[0] != '%') {
      std::string rewritten = constantDivisorRewrite(division, tail);
      if (rewritten.empty()) continue;
      edits.replace(line, std::move(rewritten));
      changed = true;
      continue;
    }
    const std::string base = "%" + names.prefix() + decimal(names.next());
    std::string body;
    BaseEmitter emit(base, body);
    std::string zero = emit(".zero", compare("eq", "i32", divisor, "0"));
    // An unsigned division is undefined only for a zero divisor; a signed one also has the
    // overflow case added below.
    std::string unsafe = zero;
    if (division.operation[0] == 's') {
      // INT_MIN / -1 overflows: dividing by 1 instead gives what the
      // hardware gives, INT_MIN and remainder 0.
      std::string minimum = emit(".minimum", compare("eq", "i32", dividend, "-2147483648"));
      std::string minusOne = emit(".minusone", compare("eq", "i32", divisor, "-1"));
      std::string overflow = emit(".overflow", binary("and", "i1", minimum, minusOne));
      unsafe = emit(".unsafe", binary("or", "i1", zero, overflow));
    }
    // For 7 udiv 0 the divisor becomes 1 and the division gives 7, which the last select replaces
    // by -1. For 7 udiv 2 both selects pass the plain values through and the result is 3.
    std::string safe = emit(".safe", select(unsafe, "i32", "1", divisor));
    std::string opcode(division.operation);
    // The exact flag stays valid, because dividing by the substituted 1 leaves no remainder.
    if (division.exact) opcode += " exact";
    std::string value = emit(".value", binary(opcode, "i32", dividend, safe));
    // The select tests zero and not the wider condition, so the overflow case keeps the value
    // obtained by dividing by 1. The same -1 serves for quotient and remainder.
    body.append("  ")
        .append(division.result)
        .append(" = ")
        .append(select(zero, "i32", "-1", value))
        .append(tail);
    edits.replace(line, std::move(body));
    changed = true;
  }
  // Modules whose divisions are by ordinary constants or of other widths end here, as there is
  // nothing to render.
  if (!changed) return decline("the module divides no 32-bit integers by a zero or unknown divisor");
  return edits.render(out) || decline("the edits do not apply");
}

}  // namespace orq::ddi
