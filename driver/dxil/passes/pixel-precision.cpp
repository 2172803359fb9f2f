// Legacy half-precision conversion with the rounding D3D gives it: toward
// zero, finite overflow saturated to the largest half, infinities kept and
// NaNs quieted with their payload, so the host never executes the operation.
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/pixel-internal.h"
#include "driver/dxil/passes/pixel-passes.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

namespace {

// The half pattern of the float operand, sign left out, as the table of the
// conversion gives it; returns the sign and the unsigned result.
struct HalfBits {
  std::string sign;
  std::string result;
};

HalfBits emitLegacyHalf(const BaseEmitter& emit, std::string_view operand) {
  std::string bits = emit("bits", cast("bitcast", "float", operand, "i32"));
  std::string high = emit("high", binary("lshr", "i32", bits, "16"));
  std::string sign = emit("sign", binary("and", "i32", high, "32768"));
  std::string magnitude = emit("magnitude", binary("and", "i32", bits, "2147483647"));
  std::string exponent = emit("exponent", binary("lshr", "i32", magnitude, "23"));
  std::string mantissa = emit("mantissa", binary("and", "i32", magnitude, "8388607"));
  std::string significand = emit("significand", binary("or", "i32", mantissa, "8388608"));
  // Half subnormals: the significand shifted right by 126 - E, exact for
  // exponents 103 to 112; the count is masked so it stays below 32.
  std::string unmaskedShift = emit("unmaskedShift", binary("sub", "i32", "126", exponent));
  std::string shift = emit("shift", binary("and", "i32", unmaskedShift, "31"));
  std::string subnormal = emit("subnormal", binary("lshr", "i32", significand, shift));
  std::string tiny = emit("tiny", compare("ult", "i32", exponent, "103"));  // below 2^-24
  std::string small = emit("small", select(tiny, "i32", "0", subnormal));
  // Normal halves: exponent rebiased by 112 (112 << 10), fraction truncated.
  std::string normalBits = emit("normalBits", binary("lshr", "i32", magnitude, "13"));
  std::string normal = emit("normal", binary("sub", "i32", normalBits, "114688"));
  std::string belowNormal = emit("belowNormal", compare("ult", "i32", exponent, "113"));  // below 2^-14
  std::string finite = emit("finite", select(belowNormal, "i32", small, normal));
  // 65536 and above saturate to 0x7BFF (65504); infinity is 0x7C00, a NaN
  // 0x7E00 with the top ten bits of its payload.
  std::string overflow = emit("overflow", compare("uge", "i32", exponent, "143"));
  std::string saturated = emit("saturated", select(overflow, "i32", "31743", finite));
  std::string special = emit("special", compare("eq", "i32", exponent, "255"));
  std::string isInfinity = emit("isInfinity", compare("eq", "i32", mantissa, "0"));
  std::string payload = emit("payload", binary("lshr", "i32", mantissa, "13"));
  std::string nan = emit("nan", binary("or", "i32", payload, "32256"));
  std::string specialValue = emit("specialValue", select(isInfinity, "i32", "31744", nan));
  return {sign, emit("result", select(special, "i32", specialValue, saturated))};
}

}  // namespace

bool legalizeLegacyHalfModule(std::string_view module, std::string& out) {
  out.clear();
  const std::string callee = dxilCallee(DxilOp::LegacyF32ToF16, "");
  if (!contains(module, callee)) return decline("the module converts no float to half");
  ModuleText model(module);
  if (model.lines.empty() || !pixel::legacyModuleReadable(module))
    return decline("the module's legacy-translation metadata does not read");
  // The normalisation reads nothing the rewrite changes, so it runs first
  // and the rewrite is rendered straight from the edits.
  if (convertedFromLegacy(module) && contains(module, "!dx.resources") && !normalizeLegacyModule(model))
    return decline("the legacy module does not normalise");
  const std::string declaration = "declare i32 " + callee + "(";
  FreshNames names(module, "orq.half.rtz.");
  ModuleEdits edits(model);
  bool replaced = false;
  for (size_t line = 0; line < model.lines.size(); ++line) {
    std::string_view code = rawCode(model.lines[line]);
    if (!contains(code, callee)) continue;
    if (startsWith(code, declaration)) {
      edits.replace(line, "");
      continue;
    }
    DxilCall call;
    if (!matchDxilCall(model.lines[line], DxilOp::LegacyF32ToF16, call) || call.raw.result.empty())
      return decline("a float-to-half conversion is not a call of the operation's form");
    Operand value = call.operand(OperandRole::x);
    std::string body;
    BaseEmitter emit("%" + names.prefix() + decimal(names.next()) + ".", body);
    HalfBits half = emitLegacyHalf(emit, value.value);
    // The call's metadata attachments stay with the value that replaces it;
    // an attribute group belongs to calls only.
    body += concat({"  ", call.raw.result, " = ", binary("or", "i32", half.sign, half.result),
                    rawAttachments(call.raw.suffix)});
    edits.replace(line, std::move(body));
    replaced = true;
  }
  if (!replaced) return decline("the module converts no float to half");
  return edits.render(out) || decline("the edits do not apply");
}

}  // namespace orq::ddi
