// Legacy half-precision conversion with the rounding D3D gives it: toward
// zero, finite overflow saturated to the largest half, infinities kept and
// NaNs quieted with their payload, so the host never executes the operation.
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/passes/feature-internal.h"
#include "driver/dxil/passes/pixel-internal.h"
#include "driver/dxil/passes/pixel-passes.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

namespace {

constexpr std::string_view kCallee = "@dx.op.legacyF32ToF16";
constexpr std::string_view kDeclaration = "declare i32 @dx.op.legacyF32ToF16(";
constexpr uint32_t kOpcode = 130;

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
  if (module.size() < kCallee.size() || !contains(module, kCallee)) return false;
  ModuleText model(module);
  if (model.lines.empty() || !pixel::legacyModuleReadable(module)) return false;
  // The normalisation reads nothing the rewrite changes, so it runs first
  // and the rewrite is rendered straight from the edits.
  if (convertedFromLegacy(module) && contains(module, "!dx.resources") && !normalizeLegacyModule(model))
    return false;
  FreshNames names(module, "orq.half.rtz.");
  ModuleEdits edits(model);
  bool replaced = false;
  for (size_t line = 0; line < model.lines.size(); ++line) {
    std::string_view code = rawCode(model.lines[line]);
    if (!contains(code, kCallee)) continue;
    if (startsWith(code, kDeclaration)) {
      edits.replace(line, "");
      continue;
    }
    RawCall call;
    uint32_t opcode = 0;
    if (!rawCall(model.lines[line], call) || call.callee != kCallee || call.type != "i32" ||
        call.result.empty() || call.args.size() != 2 || !value32(call.args[0], opcode) || opcode != kOpcode ||
        !startsWith(call.args[1], "float "))
      return false;
    std::string body;
    BaseEmitter emit("%" + names.prefix() + feature::decimal(names.next()) + ".", body);
    HalfBits half = emitLegacyHalf(emit, trim(std::string_view(call.args[1]).substr(6)));
    // The call's metadata attachments stay with the value that replaces it;
    // an attribute group belongs to calls only.
    body += concat({"  ", call.result, " = ", binary("or", "i32", half.sign, half.result),
                    feature::attachments(call.suffix)});
    edits.replace(line, std::move(body));
    replaced = true;
  }
  return replaced && edits.render(out);
}

}  // namespace orq::ddi
