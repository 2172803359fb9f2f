// The preserved-fp32 passes: a walk over the lines of the preserving
// functions that replaces each recognised float instruction by the integer
// code of its exact result and one final bitcast under the instruction's own
// result name, so that no other line changes.
#include "driver/dxil/passes/dxil-preserved-fp32.h"

#include <cstdint>
#include <vector>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-queries.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

namespace {

// The attribute as module text spells it, quotes included, so the same string serves the plain
// substring test on the whole module and the attribute lookup on single lines.
constexpr std::string_view kPreserve = "\"fp32-denorm-mode\"=\"preserve\"";

// Calls rewrite(line, code) for the code of every line inside a preserving
// function (its define line and closing brace excepted); stops at the first
// false and returns it.
template <typename Rewrite>
bool walkPreservedLines(const ModuleText& model, Rewrite&& rewrite) {
  AttributeGroups groups;
  // Attribute groups get a pass of their own because module text usually lists them after the
  // functions that cite them. By the time a define line is met, a reference such as #0 can be
  // resolved against the complete set.
  for (const std::string& line : model.lines)
    if (std::string_view group = attributeGroupWith(rawCode(line), kPreserve); !group.empty())
      groups.emplace(group);
  bool inside = false;
  for (size_t line = 0; line < model.lines.size(); ++line) {
    std::string_view code = rawCode(model.lines[line]);
    if (startsWith(code, "define ")) {
      inside = functionHasAttribute(code, kPreserve, groups);
    } else if (code == "}") {
      // Only a line that is exactly a closing brace ends the function. A brace inside an
      // instruction or a metadata line leaves the state alone.
      inside = false;
    } else if (inside && !rewrite(line, code)) {
      return false;
    }
  }
  return true;
}

// A scalar float instruction "%r = <opcode> [flags] float x, y[, !attachments]".
struct FloatInstruction {
  std::string result;
  std::string operands[2];
  std::string attachments;  // ", !dbg !7" and the like, or ""
};

// The three outcomes drive the walk: no leaves the line as it is, yes has it replaced, and
// malformed ends the walk so that the whole module is declined rather than left partly converted.
enum class Recognised {
  no,
  yes,
  malformed
};

// Recognises a definition by `opcode` ("fmul") of a scalar float operand
// list; vector types, doubles and halves are no match.
Recognised recogniseFloatInstruction(std::string_view code, std::string_view opcode,
                                     FloatInstruction& instruction) {
  ValueDefinition definition;
  if (!readDefinition(code, definition) || definition.instruction != opcode) return Recognised::no;
  constexpr std::string_view kFloat = "float ";
  std::string_view rest = definition.operands;
  // Flags may stand before the type, so it is searched for, not expected at the start. In "<2 x
  // float> <float 1.0, float 2.0>, %v" the first "float " lies inside the constant vector, and the
  // '<' before it rules the line out.
  size_t type = rest.find(kFloat);
  if (rest.size() < kFloat.size() || type == std::string_view::npos ||
      rest.substr(0, type).find('<') != std::string_view::npos)
    return Recognised::no;
  std::string wrapped;
  wrapped.reserve(rest.size() + 3);
  // The operand list is dressed as a metadata tuple so that the tuple reader can split it at its
  // commas. From "fast float %a, %b, !dbg !7" comes "!{%a, %b, !dbg !7}": two operands, then one
  // attachment.
  wrapped.append("!{").append(rest.substr(type + kFloat.size())).push_back('}');
  std::vector<std::string> elements;
  if (!tuple(wrapped, elements) || elements.size() < 2) return Recognised::malformed;
  // Callers reuse one instruction object over all lines, so the attachments of an earlier match
  // must go before new ones are appended.
  instruction.attachments.clear();
  for (size_t k = 2; k < elements.size(); ++k) {
    if (!startsWith(elements[k], "!")) return Recognised::malformed;
    instruction.attachments.append(", ").append(elements[k]);
  }
  instruction.operands[0] = std::move(elements[0]);
  instruction.operands[1] = std::move(elements[1]);
  instruction.result = std::string(definition.result);
  return Recognised::yes;
}

// The body's final line: the result rebound to the computed pattern.
void rebindFloat(std::string& body, std::string_view result, std::string_view bits,
                 std::string_view attachments) {
  // Since the old result name is defined again with the same float type, the instructions that use
  // it need no change.
  body.append("  ")
      .append(result)
      .append(" = bitcast i32 ")
      .append(bits)
      .append(" to float")
      .append(attachments);
}

// The decoded binary64 form of a float operand, exact for every float.
IntegerFloatOperand promoteDivisionMadOperand(const BaseEmitter& emitter, const std::string& name,
                                              const std::string& operand) {
  // The smallest binary32 subnormal, 2^-149, lies far above the smallest normal binary64 value,
  // 2^-1022. After promotion each nonzero finite operand is therefore a normal number with the 52
  // and 11 bit fields used here.
  std::string bits = emitFloatToDouble(integerEmitter(emitter, name + ".promote."), operand, 32, false);
  return decodeIntegerFloat(emitter, name, bits, 52, 11);
}

// The single entry's shader flags gain the 64-bit integer operations flag.
template <typename Edits>
bool markInt64(Edits& edits, const ModuleText& model) {
  EntryPoint entry;
  if (!readEntryPoint(MetadataIndex(model), entry)) return false;
  return editEntryShaderFlags(edits, entry.node, entry.elements, shaderFlags({ShaderFlag::int64Operations}));
}

}  // namespace

bool markPreservedArithmeticInt64(ModuleText& text) {
  // The model is both what is read and what is edited, whereas the module passes below hand in a
  // separate edit list.
  return markInt64(text, text);
}

bool legalizePreservedArithmeticModule(std::string_view module, std::string& out, bool& multiplied,
                                       bool& added) {
  out.clear();
  // Reset before the first test, so that an early decline reports neither kind.
  multiplied = added = false;
  if (module.size() < kPreserve.size() || !contains(module, kPreserve))
    return decline("no function keeps its fp32 subnormals");
  // These substring tests avoid building the line model for a module with nothing to do. They also
  // let through double and vector arithmetic, which the check after the walk catches.
  if (!contains(module, "fmul ") && !contains(module, "fadd ") && !contains(module, "fsub "))
    return decline("the module adds, subtracts and multiplies no float");
  ModuleText model(module);
  ModuleEdits edits(model);
  FreshNames mulNames(module, "orq.fp32.mul."), addNames(module, "orq.fp32.add.");
  const std::string mulPrefix = "%" + mulNames.prefix();
  const std::string addPrefix = "%" + addNames.prefix();
  // One counter serves both prefixes. An fmul followed by an fadd takes number 0 under the first
  // prefix and 1 under the second, so each rewritten line has its own name space.
  std::uint64_t counter = 0;
  FloatInstruction instruction;
  bool ok = walkPreservedLines(model, [&](size_t line, std::string_view code) {
    if (code.size() < 8) return true;
    enum {
      multiply,
      add,
      subtract
    } kind = multiply;
    Recognised found = recogniseFloatInstruction(code, "fmul", instruction);
    // The next opcode is tried only after a plain no. A malformed fmul keeps its verdict and ends
    // the walk.
    if (found == Recognised::no) {
      kind = add;
      found = recogniseFloatInstruction(code, "fadd", instruction);
    }
    if (found == Recognised::no) {
      kind = subtract;
      found = recogniseFloatInstruction(code, "fsub", instruction);
    }
    if (found != Recognised::yes) return found == Recognised::no;
    std::string body;
    const BaseEmitter emitter((kind == multiply ? mulPrefix : addPrefix) + decimal(counter) + ".", body);
    std::string aBits = emitter("a.bits", cast("bitcast", "float", instruction.operands[0], "i32"));
    // 23 fraction bits and 8 exponent bits are the binary32 layout, decoded straight from the i32
    // pattern without promotion.
    IntegerFloatOperand a = decodeIntegerFloat(emitter, "a", aBits, 23, 8);
    std::string bBits = emitter("b.bits", cast("bitcast", "float", instruction.operands[1], "i32"));
    IntegerFloatOperand b = decodeIntegerFloat(emitter, "b", bBits, 23, 8);
    std::string bits;
    if (kind == multiply) {
      bits = emitPreservedFloatProduct(emitter, a, b);
      multiplied = true;
    } else {
      // 255 is the all-ones binary32 exponent. Only the last argument tells fsub from fadd.
      bits = emitIntegerFloatAdd(emitter, a, b, 23, 255, kind == subtract);
      added = true;
    }
    rebindFloat(body, instruction.result, bits, instruction.attachments);
    edits.replace(line, std::move(body));
    ++counter;
    return true;
  });
  // A declined module reports no kind rewritten.
  auto refuse = [&](std::string_view reason) {
    // A line read before the failing one may already have set a flag, for example a good fmul
    // followed by a malformed fadd.
    multiplied = added = false;
    return decline(reason);
  };
  if (!ok) return refuse("a float add, subtract or multiply in a preserving function does not read");
  if (!multiplied && !added)
    return decline("no scalar float add, subtract or multiply in a function that keeps subnormals");
  if (multiplied && !markInt64(edits, model)) return refuse("the entry's shader flags do not read");
  if (!edits.render(out)) return refuse("the edits do not apply");
  return true;
}

bool legalizePreservedDivisionMadModule(std::string_view module, std::string& out) {
  out.clear();
  if (!contains(module, kPreserve)) return decline("no function keeps its fp32 subnormals");
  const std::string mad = dxilCallee(DxilOp::FMad, "f32");
  if (!contains(module, "fdiv ") && !contains(module, mad))
    return decline("the module divides no float and has no float mad");
  ModuleText model(module);
  if (model.lines.empty()) return decline("the module is empty");
  ModuleEdits edits(model);
  FreshNames names(module, "orq.fp32.divmad.");
  const std::string prefix = "%" + names.prefix();
  std::uint64_t counter = 0;
  FloatInstruction instruction;
  DxilCall call;
  bool ok = walkPreservedLines(model, [&](size_t line, std::string_view code) {
    std::string operands[3];
    // A call of the float mad must read as one in full.
    const bool isMad = contains(code, mad) && rawCall(code, call.raw) && call.raw.callee == mad &&
                       namedDxilOp(call.raw) == DxilOp::FMad;
    if (isMad) {
      // Once a line is known to be the float mad, a failure to read it declines the module. A call
      // without a named result has nothing to rebind.
      if (!matchDxilCall(code, DxilOp::FMad, call) || !startsWith(call.raw.result, "%")) return false;
      operands[0] = call.operand(OperandRole::x).value;
      operands[1] = call.operand(OperandRole::y).value;
      operands[2] = call.operand(OperandRole::z).value;
      instruction.result = call.raw.result;
      // Only the result and attachments of the instruction are filled for a mad, which lets both
      // kinds share the final rebinding.
      instruction.attachments = rawAttachments(call.raw.suffix);
    } else {
      Recognised found = recogniseFloatInstruction(code, "fdiv", instruction);
      if (found != Recognised::yes) return found == Recognised::no;
      operands[0] = std::move(instruction.operands[0]);
      operands[1] = std::move(instruction.operands[1]);
    }
    std::string body;
    const BaseEmitter emitter(prefix + decimal(counter) + ".", body);
    IntegerFloatOperand a = promoteDivisionMadOperand(emitter, "a", operands[0]);
    IntegerFloatOperand b = promoteDivisionMadOperand(emitter, "b", operands[1]);
    std::string bits;
    if (isMad) {
      IntegerFloatOperand c = promoteDivisionMadOperand(emitter, "c", operands[2]);
      // The addend goes in with the product so that rounding happens once. With a = b = 1 + 2^-12
      // and c = -1 the exact result is 2^-11 + 2^-24, but rounding the product to binary32 first
      // would drop the 2^-24.
      bits = emitWideFloatProduct(emitter, a, b, &c, kSoftFloatBinary32);
    } else {
      bits = emitWideFloatDivision(emitter, a, b, kSoftFloatBinary32);
    }
    rebindFloat(body, instruction.result, bits, instruction.attachments);
    edits.replace(line, std::move(body));
    ++counter;
    return true;
  });
  if (!ok) return decline("a float division or mad in a preserving function does not read");
  // The counter also tells whether any line was rewritten, as it advances only after a
  // replacement.
  if (counter == 0) return decline("no scalar float division or mad in a function that keeps subnormals");
  // The mads replaced may leave their declaration unused: the declarations
  // are read from the rewritten lines.
  if (!markInt64(edits, model)) return decline("the entry's shader flags do not read");
  return finishModule(edits, model, {.pruneDeclarations = true}, out);
}

}  // namespace orq::ddi
