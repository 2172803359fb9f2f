// Read-first in a wave without active lanes: the host returns whatever its
// lane 0 held, D3D asks for zero, so the read is kept only while the wave's
// ballot has a lane set.
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-ranges.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/feature-passes.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using detail::contains;

namespace {

// The words of the ballot's lane mask.
constexpr std::uint32_t kBallotWords = 4;

// The read kept only where the ballot of the whole wave has a lane set:
// "%r = select active, native, zeroinitializer".
std::string emptyWaveRead(const DxilCall& call, const std::string& base) {
  const RawCall& raw = call.raw;
  std::string body;
  BaseEmitter emit(base, body);
  std::string ballot =
      emit(".ballot", dxilCallText(DxilOp::WaveActiveBallot, "", "%dx.types.fouri32", "", {"i1 true"}));
  std::string words[kBallotWords];
  for (std::uint32_t k = 0; k < kBallotWords; ++k)
    words[k] =
        emit(".word" + decimal(k), concat({"extractvalue %dx.types.fouri32 ", ballot, ", ", decimal(k)}));
  std::string lo = emit(".lo", binary("or", "i32", words[0], words[1]));
  std::string hi = emit(".hi", binary("or", "i32", words[2], words[3]));
  std::string mask = emit(".mask", binary("or", "i32", lo, hi));
  std::string active = emit(".active", compare("ne", "i32", mask, "0"));
  body += rawRender(raw, raw.args, base + ".native", true);
  body += concat({"  ", raw.result, " = ", select(active, raw.type, base + ".native", "zeroinitializer")});
  return body;
}

}  // namespace

bool legalizeEmptyWaveReadFirstModule(std::string_view module, std::string& out) {
  out.clear();
  const std::string callee = dxilCallee(DxilOp::WaveReadLaneFirst, "");
  if (!contains(module, callee + ".")) return decline("the module reads no lane first");
  // A module that asks for helper lanes in wave operations reads them as the
  // host does.
  if (contains(module, "waveops-include-helper-lanes"))
    return decline("the module's wave operations include helper lanes");
  ModuleText model(module);
  ShaderModel shaderModel;
  if (!readShaderModel(MetadataIndex(model), shaderModel) || shaderModel.kind != "ps")
    return decline("not a pixel shader");
  FreshNames names(module, "orq.emptysimd.");
  ModuleEdits edits(model);
  bool changed = false;
  for (size_t line = 0; line < model.lines.size(); ++line) {
    DxilCall call;
    if (!matchDxilCall(model.lines[line], DxilOp::WaveReadLaneFirst, call)) {
      if (callsDxilFunction(model.lines[line], DxilOp::WaveReadLaneFirst))
        return decline("a read-first is not a call of the operation's form");
      continue;
    }
    if (call.raw.result.empty()) return decline("a read-first's result is unused");
    edits.replace(line, emptyWaveRead(call, "%" + names.prefix() + decimal(names.next())));
    changed = true;
  }
  if (!changed) return decline("the module reads no lane first");
  ModuleLayout layout;
  if (!readLayout(model, layout) || layout.firstGlobal == model.lines.size() ||
      layout.firstMetadata == model.lines.size())
    return decline("the module has no global or metadata lines to declare the ballot at");
  edits.defineType("%dx.types.fouri32", "{ i32, i32, i32, i32 }");
  declareDxilOp(edits, DxilOp::WaveActiveBallot, "", "nounwind readnone");
  return edits.render(out) || decline("the edits do not apply");
}

}  // namespace orq::ddi
