// Pixel and wave behaviour the host differs in: read-first in a wave
// without active lanes, helper lanes of per-sample shaders, loops around
// legacy rasterizer-ordered accesses, and the guard band of vertex
// positions.
#include <map>

#include "driver/dxil/fresh-names.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-ranges.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/feature-internal.h"
#include "driver/dxil/passes/feature-passes.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

namespace {

using feature::decimal;
using feature::namedNode;

// Whether "!dx.shaderModel" names a stage of this kind ("ps", "vs").
bool shaderKind(const ModuleText& model, std::string_view kind) {
  // The name is compared with its metadata quotes, so "ps" matches the operand !"ps". A node that
  // is absent or does not have three operands counts as no match.
  std::vector<std::string> node;
  return namedNode(model, "!dx.shaderModel", node) && node.size() == 3 &&
         node[0] == concat({"!\"", kind, "\""});
}

// The entry's signature list `which` (0 inputs, 1 outputs): its name and
// element node names. False when the entry does not read.
bool signatureList(const ModuleText& model, size_t which, std::string& name,
                   std::vector<std::string>& elements) {
  // Follows the module's single entry point to its third operand, the signature node, and takes
  // list `which` of the three there. Several entry points, or a node of another length, make the
  // read fail. `which` is not checked, so callers must keep it within 0 to 2.
  std::vector<std::string> entries, entry, signatures;
  if (!model.get("!dx.entryPoints", entries) || entries.size() != 1 || !model.get(entries[0], entry) ||
      entry.size() != 5 || !model.get(entry[2], signatures) || signatures.size() != 3)
    return false;
  // The list's node name goes back too, because legalizeSampleHelperModule rewrites that node to
  // append an input.
  name = signatures[which];
  return model.get(name, elements);
}

// How a value carries isHelperLane: castOperation is empty for the call's own i1, otherwise it is
// the cast that made the value, and type is the type after it. The rewrite repeats the cast on its
// own i1, so both sides encode true alike, for example 1.0 for uitofp and -1.0 for sitofp.
struct HelperProjection {
  std::string castOperation;
  std::string type;
};

}  // namespace

// Keeps each native read under a new name and selects between it and zero by whether a ballot at
// that point finds an active lane. One read of an unexpected form refuses the whole module, so
// none comes out half converted. Modules whose wave operations include helper lanes do not get the
// rewrite.
bool legalizeEmptyWaveReadFirstModule(std::string_view module, std::string& out) {
  out.clear();
  if (module.size() <= 24 || !contains(module, "@dx.op.waveReadLaneFirst.") ||
      contains(module, "waveops-include-helper-lanes"))
    return false;
  ModuleText model(module);
  if (!shaderKind(model, "ps")) return false;
  FreshNames names(module, "orq.emptysimd.");
  ModuleEdits edits(model);
  bool changed = false;
  for (size_t line = 0; line < model.lines.size(); ++line) {
    RawCall call;
    if (!rawCall(model.lines[line], call) || !startsWith(call.callee, "@dx.op.waveReadLaneFirst.")) continue;
    uint32_t opcode = 0;
    static constexpr std::string_view kTypes[] = {"i1", "i16", "i32", "i64", "half", "float", "double"};
    bool typed = false;
    for (std::string_view type : kTypes) typed = typed || call.type == type;
    if (call.result.empty() || call.args.size() != 2 || !value32(call.args[0], opcode) || opcode != 118 ||
        !typed)
      return false;
    const std::string base = "%" + names.prefix() + decimal(names.next());
    std::string body;
    BaseEmitter emit(base, body);
    // The ballot of `true` sets one bit per active lane across four 32-bit words, so all words are
    // zero exactly when no lane is active.
    std::string ballot =
        emit(".ballot", ddi::call("%dx.types.fouri32", "@dx.op.waveActiveBallot", {"i32 116", "i1 true"}));
    std::string words[4];
    for (int k = 0; k < 4; ++k)
      words[k] =
          emit(".word" + decimal(k), concat({"extractvalue %dx.types.fouri32 ", ballot, ", ", decimal(k)}));
    // Or-ing the words folds 128 lanes into one test: words 0, 0, 0 and 4 give lo 0, hi 4 and mask
    // 4, so the wave counts as active.
    std::string lo = emit(".lo", binary("or", "i32", words[0], words[1]));
    std::string hi = emit(".hi", binary("or", "i32", words[2], words[3]));
    std::string mask = emit(".mask", binary("or", "i32", lo, hi));
    std::string active = emit(".active", compare("ne", "i32", mask, "0"));
    // The native call moves to a new name because the select below takes over the original result
    // name; later uses then need no change.
    body += rawRender(call, call.args, base + ".native", true);
    // zeroinitializer is valid for integer and floating types alike, so one text serves every type
    // in kTypes.
    body +=
        concat({"  ", call.result, " = ", select(active, call.type, base + ".native", "zeroinitializer")});
    edits.replace(line, std::move(body));
    changed = true;
  }
  if (!changed) return false;
  // A position equal to the line count means the module has no such line, and then the type and
  // the declaration have no place to go.
  ModuleLayout layout;
  if (!readLayout(model, layout) || layout.firstGlobal == model.lines.size() ||
      layout.firstMetadata == model.lines.size())
    return false;
  edits.defineType("%dx.types.fouri32", "{ i32, i32, i32, i32 }");
  edits.declare("@dx.op.waveActiveBallot",
                "declare %dx.types.fouri32 @dx.op.waveActiveBallot(i32, i1) nounwind readnone");
  return edits.render(out);
}

// Walks the lines in order and remembers which values carry isHelperLane, directly or through one
// cast. Beside a quad read of such a value it reads the coverage mask across the quad in the same
// way, and a neighbour whose mask lacks the current sample counts as a helper too. A shader that
// runs per sample without an SV_SampleIndex input gains one.
bool legalizeSampleHelperModule(std::string_view module, std::string& out) {
  out.clear();
  if (!contains(module, "@dx.op.isHelperLane.i1")) return false;
  ModuleText model(module);
  std::string inputList;
  std::vector<std::string> inputs;
  if (!shaderKind(model, "ps") || !signatureList(model, 0, inputList, inputs) || inputs.empty()) return false;
  bool perSample = false, hasSampleIndex = false;
  int64_t largest = -1;
  for (const std::string& name : inputs) {
    std::vector<std::string> element;
    uint32_t id = 0, kind = 0, mode = 0;
    if (!model.get(name, element) || element.size() != 11 || !value32(element[0], id) || id == 0xFFFFFFFFu ||
        !value8(element[3], kind) || !value8(element[5], mode))
      return false;
    // Modes 6 and 7 interpolate at the sample position; either of them, or a sample-index input,
    // makes the shader run once per sample.
    perSample = perSample || mode == 6 || mode == 7 || kind == semantic::sampleIndex;
    hasSampleIndex = hasSampleIndex || kind == semantic::sampleIndex;
    largest = std::max<int64_t>(largest, id);
  }
  // The new input takes the id after the largest, so ids 0, 1 and 2 give 3. The sum is 64-bit and
  // cannot wrap before the test.
  if (!perSample || largest + 1 >= 0xFFFFFFFFll) return false;
  FreshNames names(module, "orq.samplehelper.");
  std::map<std::string, HelperProjection, std::less<>> projections;
  bool quadRead = false, quadOp = false;
  ModuleEdits edits(model);
  for (size_t line = 0; line < model.lines.size(); ++line) {
    RawCall call;
    if (!rawCall(model.lines[line], call)) {
      std::string_view code = rawCode(model.lines[line]);
      if (startsWith(code, "define ") || code == "}") {
        // Value names are local to a function; a %5 kept from the previous one would mark an
        // unrelated %5 here as a helper value.
        projections.clear();
        continue;
      }
      size_t equals = code.find(" = ");
      if (equals == std::string_view::npos) continue;
      std::string_view operation = trim(code.substr(equals + 3));
      for (std::string_view castName : {"uitofp", "sitofp", "zext", "sext"}) {
        std::string castPrefix = concat({castName, " i1 "});
        if (!startsWith(operation, castPrefix)) continue;
        size_t to = operation.find(" to ", castPrefix.size());
        if (to != std::string_view::npos) {
          // For "%7 = uitofp i1 %5 to float" the source is %5 and the new type float. %7 is noted
          // only if %5 is already known, so the definition has to come earlier in the text than
          // the cast.
          auto found = projections.find(trim(operation.substr(castPrefix.size(), to - castPrefix.size())));
          if (found != projections.end() && found->second.type == "i1")
            projections.emplace(
                std::string(trim(code.substr(0, equals))),
                HelperProjection{std::string(castName), std::string(trim(operation.substr(to + 4)))});
        }
        break;
      }
      continue;
    }
    uint32_t opcode = 0;
    if (call.callee == "@dx.op.isHelperLane.i1") {
      if (call.result.empty() || call.type != "i1" || call.args.size() != 1 ||
          !value32(call.args[0], opcode) || opcode != 221)
        return false;
      projections.emplace(call.result, HelperProjection{"", "i1"});
      continue;
    }
    bool isRead = startsWith(call.callee, "@dx.op.quadReadLaneAt.");
    bool isOp = startsWith(call.callee, "@dx.op.quadOp.");
    // A quad call that does not match stays as it is, while a malformed isHelperLane refuses the
    // module. The opcode must agree with the function name: 122 for the lane read, 123 for the
    // quad operation.
    if ((!isRead && !isOp) || call.args.size() != 3 || call.result.empty() ||
        !value32(call.args[0], opcode) || opcode != (isRead ? 122u : 123u) ||
        !startsWith(call.args[1], call.type + " "))
      continue;
    auto projection = projections.find(trim(std::string_view(call.args[1]).substr(call.type.size() + 1)));
    if (projection == projections.end() || projection->second.type != call.type) continue;
    const std::string base = "%" + names.prefix() + decimal(names.next());
    std::string body = rawRender(call, call.args, base + ".native", true);
    BaseEmitter emit(base, body);
    std::string coverage = emit(".coverage", ddi::call("i32", "@dx.op.coverage.i32", {"i32 91"}));
    // Reuses the call's opcode and last argument, so the coverage comes from the same neighbour as
    // the helper value.
    std::string quad =
        emit(".quadcoverage", ddi::call("i32", isRead ? "@dx.op.quadReadLaneAt.i32" : "@dx.op.quadOp.i32",
                                        {call.args[0], "i32 " + coverage, call.args[2]}));
    std::string sample = emit(".sample", ddi::call("i32", "@dx.op.sampleIndex.i32", {"i32 90"}));
    // Shifting an i32 by 32 or more has no defined result in LLVM, so the index is kept within 0
    // to 31. With a quad coverage of 5 (binary 101), sample 1 gives bit 0 and is uncovered, while
    // sample 2 gives bit 1 and is covered.
    std::string shift = emit(".shift", binary("and", "i32", sample, "31"));
    std::string bits = emit(".bits", binary("lshr", "i32", quad, shift));
    std::string bit = emit(".bit", binary("and", "i32", bits, "1"));
    std::string uncovered = emit(".uncovered", compare("eq", "i32", bit, "0"));
    const HelperProjection& helper = projection->second;
    if (helper.castOperation.empty()) {
      body += concat({"  ", call.result, " = ", binary("or", "i1", base + ".native", uncovered)});
    } else {
      // The select takes this value only when `uncovered` is true, so it is the cast's encoding of
      // true: 1 for zext, -1 for sext.
      std::string value = emit(".value", cast(helper.castOperation, "i1", uncovered, helper.type));
      body += concat({"  ", call.result, " = ", select(uncovered, helper.type, value, base + ".native")});
    }
    edits.replace(line, std::move(body));
    (isRead ? quadRead : quadOp) = true;
  }
  if (!quadRead && !quadOp) return false;
  // The sampleIndex operation needs its input in the signature. The added element has one row and
  // one column, and -1 as start row and column because it occupies no register.
  if (!hasSampleIndex) {
    std::string indices = edits.add({"i32 0"});
    std::string element =
        edits.add({"i32 " + decimal(static_cast<uint64_t>(largest + 1)), "!\"SV_SampleIndex\"", "i8 5",
                   "i8 12", indices, "i8 1", "i32 1", "i8 1", "i32 -1", "i8 -1", "null"});
    if (indices.empty() || element.empty()) return false;
    inputs.push_back(element);
    edits.set(inputList, inputs);
  }
  ModuleLayout layout;
  if (!readLayout(model, layout) || layout.firstMetadata == model.lines.size()) return false;
  edits.declare("@dx.op.coverage.i32", "declare i32 @dx.op.coverage.i32(i32) nounwind readnone");
  edits.declare("@dx.op.sampleIndex.i32", "declare i32 @dx.op.sampleIndex.i32(i32) nounwind readnone");
  if (quadRead)
    edits.declare("@dx.op.quadReadLaneAt.i32",
                  "declare i32 @dx.op.quadReadLaneAt.i32(i32, i32, i32) nounwind readnone");
  if (quadOp)
    edits.declare("@dx.op.quadOp.i32", "declare i32 @dx.op.quadOp.i32(i32, i32, i8) nounwind readnone");
  return edits.render(out);
}

// Cheap text tests run before the parse. After them a single UAV whose record has the ordered flag
// (operand 9) set is enough. The model is normalised in place, and out is written only once that
// has succeeded.
bool legalizeLegacyRovLoopModule(std::string_view module, std::string& out) {
  out.clear();
  if (!convertedFromLegacy(module) || !contains(module, "@dx.op.coverage.i32") ||
      !contains(module, " = phi "))
    return false;
  ModuleText model(module);
  std::vector<std::string> lists, uavs;
  if (!namedNode(model, "!dx.resources", lists) || lists.size() != 4 || lists[1] == "null" ||
      !model.get(lists[1], uavs) || uavs.empty())
    return false;
  bool ordered = false;
  for (const std::string& name : uavs) {
    std::vector<std::string> record;
    if (!model.get(name, record) || record.size() != 11) return false;
    ordered = ordered || record[9] == "i1 true";
  }
  if (!ordered || !normalizeLegacyModule(model)) return false;
  out = model.render();
  return true;
}

// Rewrites the model's lines directly. It takes exactly one position output of one row and four
// columns, and each store to it must name row 0 and a constant column; otherwise the module is
// refused and the partly changed model is dropped.
bool guardBandPositionModule(std::string_view module, std::string& out) {
  out.clear();
  ModuleText model(module);
  std::string outputList;
  std::vector<std::string> outputs;
  if (!shaderKind(model, "vs") || !signatureList(model, 1, outputList, outputs) || outputs.empty())
    return false;
  bool found = false;
  uint32_t position = 0;
  for (const std::string& name : outputs) {
    std::vector<std::string> element;
    uint32_t id = 0, kind = 0, rows = 0, columns = 0;
    if (!model.get(name, element) || element.size() != 11 || !value32(element[0], id) ||
        !value8(element[3], kind))
      return false;
    if (kind != semantic::position) continue;
    if (found || !value32(element[6], rows) || rows != 1 || !value8(element[7], columns) || columns != 4)
      return false;
    found = true;
    position = id;
  }
  if (!found) return false;
  FreshNames names(module, "orq.guard.");
  unsigned mask = 0;
  for (std::string& line : model.lines) {
    RawCall call;
    if (!rawCall(line, call) || call.callee != "@dx.op.storeOutput.f32") continue;
    uint32_t opcode = 0, element = 0, row = 0, column = 0;
    if (call.args.size() != 5 || !value32(call.args[0], opcode) || opcode != 5 ||
        !value32(call.args[1], element))
      return false;
    if (element != position) continue;
    if (!value32(call.args[2], row) || row != 0 || !value8(call.args[3], column) || column > 3) return false;
    // z and w keep their values, so depth and the perspective divide stay as they were.
    if (column > 1) continue;
    if (!startsWith(call.args[4], "float ")) return false;
    const std::string name = "%" + names.prefix() + decimal(names.next());
    std::vector<std::string> args = call.args;
    std::string text = concat(
        {"  ", name, " = ", binary("fmul", "float", feature::operandOf(call.args[4]), "2.500000e-01"), "\n"});
    args[4] = "float " + name;
    text += rawRender(call, args, "", true);
    // The rendered call ends in a newline, while the model holds its lines without one.
    text.pop_back();
    line = std::move(text);
    mask |= 1u << column;
  }
  // Bits 0 and 1 record that x and y were each stored. A shader that stores only one of them would
  // come out scaled on one axis, so it is refused. Several stores to one column are fine, as each
  // is scaled.
  if (mask != 3) return false;
  out = model.render();
  return true;
}

}  // namespace orq::ddi
