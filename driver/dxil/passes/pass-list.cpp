// The table of passes.def, and the adapters that give every listed pass one
// entry shape.
#include "driver/dxil/passes/pass-list.h"
#include "driver/dxil/pass-decline.h"

#include <algorithm>
#include <iterator>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-queries.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/distance-linkage.h"
#include "driver/dxil/passes/dxil-atomic64.h"
#include "driver/dxil/passes/dxil-double-arithmetic.h"
#include "driver/dxil/passes/dxil-preserved-fp32.h"
#include "driver/dxil/passes/dxil-query-instrumentation.h"
#include "driver/dxil/passes/dxil-work-graph.h"
#include "driver/dxil/passes/feature-passes.h"
#include "driver/dxil/passes/geometry-composition.h"
#include "driver/dxil/passes/hull-input-count.h"
#include "driver/dxil/passes/input-packing.h"
#include "driver/dxil/passes/mesh-cull-distance.h"
#include "driver/dxil/passes/mip-metadata.h"
#include "driver/dxil/passes/pixel-passes.h"
#include "driver/dxil/passes/raster-input-projection.h"
#include "driver/dxil/passes/raster-passes.h"
#include "driver/dxil/passes/signature-rows.h"
#include "driver/dxil/passes/stream-output-passes.h"
#include "driver/dxil/passes/view-instancing.h"

namespace orq::ddi {

// Splits a line of settings at spaces, and each setting at its first '=', so "count=4 pack" gives
// ("count", "4") and ("pack", ""), and "a=b=c" keeps "b=c" as the value. Since set() adds no
// names, the names stored here are the ones a caller can change afterwards. A name given twice is
// stored twice, but lookups stop at the first.
PassArguments::PassArguments(std::string_view defaults) {
  size_t at = 0;
  while (at < defaults.size()) {
    // The last setting has no space after it, so the end of the text closes it. Two spaces in a
    // row give an empty setting, which the check below drops instead of storing a nameless entry.
    size_t end = defaults.find(' ', at);
    if (end == std::string_view::npos) end = defaults.size();
    std::string_view setting = defaults.substr(at, end - at);
    size_t equals = setting.find('=');
    if (!setting.empty()) {
      if (equals == std::string_view::npos)
        values_.emplace_back(setting, "");
      else
        values_.emplace_back(setting.substr(0, equals), setting.substr(equals + 1));
    }
    // Steps over the space. After the last setting this is one past the size, which the loop
    // condition takes as the end.
    at = end + 1;
  }
}

// Replaces the value of a name that is already there and returns false for an unknown one, so a
// caller can tell a misspelled setting from an accepted one. The value is not checked here;
// number() and flag() do that when the pass reads it.
bool PassArguments::set(std::string_view key, std::string_view value) {
  for (auto& [name, setting] : values_) {
    if (name != key) continue;
    setting = value;
    return true;
  }
  return false;
}

// Tells a setting that is present but empty from one that is absent, since text() gives an empty
// view for both.
bool PassArguments::has(std::string_view key) const {
  return std::any_of(values_.begin(), values_.end(),
                     [&](const auto& setting) { return setting.first == key; });
}

// An absent name gives an empty view, not an error. Adapters that hand the text straight to a pass
// therefore cannot tell "not listed" from "left empty".
std::string_view PassArguments::text(std::string_view key) const {
  for (const auto& [name, setting] : values_)
    if (name == key) return setting;
  return {};
}

// False for an absent name as well as for text that is no number, so an adapter needs one test for
// both cases.
bool PassArguments::number(std::string_view key, std::uint32_t& value) const {
  return has(key) && ddi::number(text(key), value);
}

// Takes only 1, true, 0 and false, in lower case. On any other text, on an empty value and on an
// absent name it returns false and leaves `value` as the caller set it.
bool PassArguments::flag(std::string_view key, bool& value) const {
  std::string_view setting = text(key);
  if (!has(key)) return false;
  if (setting == "1" || setting == "true") {
    value = true;
    return true;
  }
  if (setting == "0" || setting == "false") {
    value = false;
    return true;
  }
  return false;
}

namespace {

// Runs nothing but the declaration clean-up of finishModule and finds out from the line count
// whether it did anything, because finishModule also succeeds when there was nothing to prune.
PassOutcome pruneDeclarationsPass(std::string_view module, const PassArguments&, std::string& out,
                                  std::string& why) {
  ModuleText model(module);
  ModuleEdits edits(model);
  // A pruned declaration leaves its line empty: a module that gains no
  // empty line had nothing to prune.
  auto blankLines = [&] { return std::count(model.lines.begin(), model.lines.end(), std::string()); };
  // Must be counted before finishModule runs: the lambda reads the model's lines anew at each
  // call, and the later count is compared with this one. With 12 empty lines before and 15 after,
  // something was pruned; with 12 and 12, nothing was.
  const auto blankBefore = blankLines();
  if (!finishModule(edits, model, {.pruneDeclarations = true}, out)) {
    // The one clean-up that can fail here is the pruning: the pass names
    // the form it refuses rather than the clean-up's general reason.
    takeDeclineReason();
    // The reason channel was emptied just above because reported() would otherwise put the general
    // reason in place of this one.
    why = "a dx.op declaration has no parameter list";
    return PassOutcome::declined;
  }
  if (blankLines() == blankBefore) {
    // finishModule has already written the unchanged module to `out`. It is cleared so that a
    // declined pass hands back no text.
    out.clear();
    why = "every dx.op declaration is called";
    return PassOutcome::declined;
  }
  return PassOutcome::applied;
}

PassOutcome fixedDepthBiasPass(std::string_view module, const PassArguments&, std::string& out,
                               std::string&) {
  return projectFixedDepthBiasModule(module, out) ? PassOutcome::applied : PassOutcome::declined;
}

// Shows the split most adapters keep: a setting that cannot be read gives badArguments before the
// pass runs, while a pass that returns false gives declined.
PassOutcome sampleCountPass(std::string_view module, const PassArguments& arguments, std::string& out,
                            std::string& why) {
  std::uint32_t count = 0;
  if (!arguments.number("count", count)) {
    why = "count is no unsigned number";
    return PassOutcome::badArguments;
  }
  return specializeRasterSampleCountModule(module, count, out) ? PassOutcome::applied : PassOutcome::declined;
}

// Line coverage: the endpoint input's name and the two flags of the line
// mode.
PassOutcome lineCoveragePass(std::string_view module, const PassArguments& arguments, std::string& out,
                             std::string& why) {
  // Both flags must be present and readable. The endpoint name is passed on unchecked, so an empty
  // or absent name reaches the pass as empty text.
  bool mask = false, alpha = false;
  if (!arguments.flag("mask-coverage", mask) || !arguments.flag("scale-alpha", alpha)) {
    why = "a flag is not 0, 1, true or false";
    return PassOutcome::badArguments;
  }
  return projectLineCoverageModule(module, arguments.text("endpoint"), mask, alpha, out)
             ? PassOutcome::applied
             : PassOutcome::declined;
}

// Forced triangle coverage: polygon mode with a prefix, intrinsic mode
// without one; conservatively at the render target's sample count, with the
// occlusion count when asked.
PassOutcome forcedCoveragePass(std::string_view module, const PassArguments& arguments, std::string& out,
                               std::string& why) {
  // Each setting fills one field of the options, and the first one that cannot be read ends the
  // chain. A name missing from the settings fails just like a malformed value, so a new option
  // read here also needs an entry in the defaults the arguments are built from.
  ForcedCoverageOptions o;
  o.rasterValuePrefix = arguments.text("prefix");
  if (!arguments.flag("sample-shading", o.sampleShadingAllowed) || !arguments.flag("quad", o.quadPrimitive) ||
      !arguments.flag("driver-pattern", o.driverSamplePattern) ||
      !arguments.flag("preserve-front-face", o.preserveFrontFace) ||
      !arguments.flag("broadcast", o.broadcastSample) || !arguments.flag("discard-all", o.discardAll) ||
      !arguments.number("clip-distances", o.clipDistanceCount) ||
      !arguments.flag("conservative", o.conservative) || !arguments.number("samples", o.sampleCount) ||
      !arguments.flag("count-occlusion", o.countOcclusion) ||
      !arguments.flag("occlusion-variant", o.occlusionVariantRequested) ||
      !arguments.flag("early-depth", o.earlyDepthStencil)) {
    why = "a flag is not 0, 1, true or false, or clip-distances or samples is no number";
    return PassOutcome::badArguments;
  }
  // Required by the call as an output, but not part of the outcome.
  bool sampleFrequency = false;
  // An empty result is nothing to change: the pass says so.
  if (!projectForcedTriangleCoverage(module, o, out, sampleFrequency) || out.empty())
    return PassOutcome::declined;
  return PassOutcome::applied;
}

// The passes that take nothing but the module and say themselves why they
// decline.
template <bool (*entry)(std::string_view, std::string&)>
PassOutcome modulePass(std::string_view module, const PassArguments&, std::string& out, std::string&) {
  // The entry is a template argument, so each instantiation is an ordinary function of the adapter
  // shape, which reported() can in turn take as its own template argument. A pass with settings or
  // further outputs needs an adapter of its own.
  return entry(module, out) ? PassOutcome::applied : PassOutcome::declined;
}

PassOutcome transcendentalPass(std::string_view module, const PassArguments&, std::string& out,
                               std::string&) {
  // Filled by the pass and dropped here; the return value alone decides the outcome.
  bool required = false;
  return legalizeTranscendentalSpecialValuesModule(module, out, required) ? PassOutcome::applied
                                                                          : PassOutcome::declined;
}

// samplers: the static samplers' keys (space << 32 | register), decimal,
// separated by commas.
// "P:SPACE:BASE:COUNT:STRIDE:FLAGS[:OFFSET]", fields as passes.def lists
// them.
bool readMipRange(std::string_view text, MipDescriptorRange& range) {
  // Fields are cut off the front one at a time. The loop stops at eight, one more than the longest
  // valid form, so an overlong text is refused without being split to its end. On failure `range`
  // may be partly filled, and the caller must not use it.
  std::vector<std::string_view> fields;
  while (!text.empty() && fields.size() < 8) {
    size_t colon = std::min(text.find(':'), text.size());
    fields.push_back(text.substr(0, colon));
    text.remove_prefix(std::min(colon + 1, text.size()));
  }
  // Six fields leave out OFFSET, which then stays zero; seven include it.
  if (!text.empty() || fields.size() < 6 || fields.size() > 7) return false;
  range = MipDescriptorRange{};
  // The one field that does not start at zero. Nothing in the text form sets it, so each range
  // read here keeps -1.
  range.unclampedSpace = -1;
  std::uint32_t space = 0;
  // The sign is taken off before parsing because the space is stored unsigned. "-2" is read as 2
  // and then wrapped by the subtraction from 0u to 4294967294, the same 32 bits as a signed -2.
  bool negative = fields[1].starts_with('-');
  if (!number(fields[0], range.parameter) || !number(fields[1].substr(negative ? 1 : 0), space) ||
      !number(fields[2], range.baseRegister) || !number(fields[4], range.stride) ||
      (fields.size() == 7 && !number(fields[6], range.offset)))
    return false;
  range.space = negative ? 0u - space : space;
  // A star stands for the largest 32-bit count, 4294967295, so that it need not be written out.
  if (fields[3] == "*")
    range.count = 0xFFFFFFFF;
  else if (!number(fields[3], range.count))
    return false;
  // The letters may come in any order, and a repeated one changes nothing, since each only sets
  // its field to 1. "ur" marks unordered access and residency. An unknown letter refuses the whole
  // range, so that a typing error is not silently ignored.
  for (char flag : fields[5]) {
    switch (flag) {
      case 's':
        range.sampler = 1;
        break;
      case 'u':
        range.unorderedAccess = 1;
        break;
      case 'r':
        range.residency = 1;
        break;
      case 't':
        range.typedBuffer = 1;
        break;
      case 'm':
        range.multisample = 1;
        break;
      case 'd':
        range.rootDescriptor = 1;
        break;
      case 'e':
        range.samplerRequirement = 1;
        break;
      case 'g':
        range.samplerSecondRequirement = 1;
        break;
      default:
        return false;
    }
  }
  return true;
}

// Appends the numbers to `values`. An empty list is valid and adds nothing, while an empty item
// between two commas is refused. Numbers read before a bad item stay in `values`, so a caller must
// drop them on false. As a sampler key, space 2 and register 5 are written 8589934597.
bool readDecimalList(std::string_view list, std::vector<std::uint64_t>& values) {
  while (!list.empty()) {
    size_t comma = std::min(list.find(','), list.size());
    std::string_view key = list.substr(0, comma);
    std::uint64_t value = 0;
    // Twenty digits are enough for the largest 64-bit value, so anything longer is refused at
    // once, even when it only has leading zeros.
    if (key.empty() || key.size() > 20) return false;
    for (char c : key) {
      // Tests for overflow before multiplying, as the product itself would wrap unnoticed. After
      // 1844674407370955161, a 5 passes and gives 18446744073709551615, the largest value; a 6
      // lowers the limit to 1844674407370955160 and is refused.
      if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    values.push_back(value);
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return true;
}

PassOutcome mipMetadataPass(std::string_view module, const PassArguments& arguments, std::string& out,
                            std::string& why) {
  // Settings are read in the order ranges, direct, host, and the first bad one names itself in
  // `why`. Empty ranges or direct lists are allowed and reach the pass as empty vectors, but host
  // must hold a number.
  std::vector<MipDescriptorRange> ranges;
  std::string_view list = arguments.text("ranges");
  while (!list.empty()) {
    size_t comma = std::min(list.find(','), list.size());
    // The new element is added first and filled in place. A refused range leaves it half read in
    // the list, which does no harm because the function returns without using the list.
    if (!readMipRange(list.substr(0, comma), ranges.emplace_back())) {
      why = "ranges: not a list of P:SPACE:BASE:COUNT:STRIDE:FLAGS[:OFFSET]";
      return PassOutcome::badArguments;
    }
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  std::vector<std::uint64_t> direct;
  if (!readDecimalList(arguments.text("direct"), direct)) {
    why = "direct: not a list of decimal keys";
    return PassOutcome::badArguments;
  }
  std::uint32_t host = 0;
  if (!arguments.number("host", host)) {
    why = "host: not a decimal number";
    return PassOutcome::badArguments;
  }
  // The pass sets this even when it returns false, but a PassOutcome has no place for it, so it
  // ends here. The null argument means that no static samplers are given for emulation.
  bool finalize = false;
  return legalizeMipMetadataModule(module, ranges, direct, nullptr, host, out, finalize)
             ? PassOutcome::applied
             : PassOutcome::declined;
}

PassOutcome computeLodPass(std::string_view module, const PassArguments& arguments, std::string& out,
                           std::string& why) {
  // The keys have the same form as the direct keys of mipMetadataPass. An empty list is accepted
  // and leaves the decision to the pass.
  std::vector<std::uint64_t> samplers;
  if (!readDecimalList(arguments.text("samplers"), samplers)) {
    why = "samplers: not a list of decimal keys";
    return PassOutcome::badArguments;
  }
  return legalizeComputeLodModule(module, samplers, out) ? PassOutcome::applied : PassOutcome::declined;
}

PassOutcome doubleArithmeticPass(std::string_view module, const PassArguments&, std::string& out,
                                 std::string&) {
  if (legalizeDoubleArithmeticModule(module, out)) return PassOutcome::applied;
  return PassOutcome::declined;
}

// Preserved fp32: the two out flags only say which kinds were rewritten.
PassOutcome preservedArithmeticPass(std::string_view module, const PassArguments&, std::string& out,
                                    std::string&) {
  bool multiplied = false, added = false;
  if (legalizePreservedArithmeticModule(module, out, multiplied, added)) return PassOutcome::applied;
  return PassOutcome::declined;
}

// The stage a setting names: a shader model's stage prefix (vs, ps, ...)
// or its number; false for anything else.
bool namedStage(std::string_view text, std::uint32_t& index) {
  // The result doubles as the loop counter: on a match it is the stage's position in stageInfo,
  // and without one it ends at kShaderStageCount, which is no valid stage. Callers must test the
  // return value before they cast it.
  for (index = 0; index < kShaderStageCount; ++index)
    if (text == stageInfo[index].name) return true;
  return false;
}

// "auto" takes the stage the module's shader model names; a module of no
// stage (a library) has none.
bool readStage(std::string_view module, const PassArguments& arguments, ShaderStage& stage) {
  std::uint32_t index = 0;
  const std::string_view given = arguments.text("stage");
  if (given != "auto") {
    // The name is tried first and the number only when no name matches. The upper bound matters
    // because the number is cast straight to ShaderStage below.
    if (!namedStage(given, index) && (!arguments.number("stage", index) || index >= kShaderStageCount))
      return false;
    stage = static_cast<ShaderStage>(index);
    return true;
  }
  // Here the module decides: the kind in its shader model goes through the same name table as a
  // written setting. On failure `stage` keeps the caller's value, which viewIdPass,
  // viewRoutingPass and distanceLinkagePass rely on.
  ShaderModel model;
  if (!readShaderModel(MetadataIndex(module), model) || !namedStage(model.kind, index)) return false;
  stage = static_cast<ShaderStage>(index);
  return true;
}

// What a stage setting that names no stage is told.
constexpr const char* kStageTakes =
    "stage takes auto, a stage (vs, ps, cs, gs, hs, ds, ms, as) or its number 0 to 7";

// The stage setting read as readStage does; false with the outcome to give
// when it cannot be read.
bool passStage(std::string_view module, const PassArguments& arguments, ShaderStage& stage,
               PassOutcome& refused, std::string& why) {
  // Sets `refused` and `why` only on failure. The outcome depends on who is at fault: an
  // unreadable setting is badArguments, while "auto" on a module without a stage is declined, as
  // the settings were in order.
  if (readStage(module, arguments, stage)) return true;
  const bool given = arguments.text("stage") != "auto";
  why = given ? kStageTakes : "the module names no shader stage";
  refused = given ? PassOutcome::badArguments : PassOutcome::declined;
  return false;
}

PassOutcome instrumentQueryPass(std::string_view module, const PassArguments& arguments, std::string& out,
                                std::string& why) {
  out.clear();
  ShaderStage stage{};
  bool undiscarded = false, vertices = false, sparse = false, mesh = false, raster = false, cull = false;
  // The flags are checked before the stage, so a bad flag is reported even for a module whose
  // stage cannot be found.
  if (!arguments.flag("count-undiscarded", undiscarded) || !arguments.flag("capture-vertices", vertices) ||
      !arguments.flag("sparse-vertices", sparse) || !arguments.flag("mesh-capture", mesh) ||
      !arguments.flag("raster-positions", raster) || !arguments.flag("mesh-cull", cull)) {
    why = "a flag is not 0, 1, true or false";
    return PassOutcome::badArguments;
  }
  if (PassOutcome refused{}; !passStage(module, arguments, stage, refused, why)) return refused;
  // The pass needs somewhere to write its flags; they are not reported. The coverage, mask and
  // alive names go through as plain text, empty when not set.
  std::uint32_t flags = 0;
  return instrumentQueryModule(module, stage, out, &flags, undiscarded, vertices, arguments.text("coverage"),
                               arguments.text("mask"), arguments.text("alive"), sparse, mesh, raster, nullptr,
                               cull)
             ? PassOutcome::applied
             : PassOutcome::declined;
}

// Pixel outputs, precision and derivatives.

PassOutcome pruneDualSourcePass(std::string_view module, const PassArguments&, std::string& out,
                                std::string&) {
  out.clear();
  return pruneDualSourceModule(module, out) ? PassOutcome::applied : PassOutcome::declined;
}

PassOutcome pruneAttachmentOutputPass(std::string_view module, const PassArguments& arguments,
                                      std::string& out, std::string& why) {
  out.clear();
  std::uint32_t mask = 0, pruned = 0;
  // The mask is a pair of bits, 1 for depth and 2 for the stencil reference, so 3 prunes both.
  // Zero would ask for nothing and is refused as a bad setting, not passed on as a module without
  // work.
  if (!arguments.number("mask", mask) || mask == 0 || mask > 3) {
    why = "mask is not 1 (depth), 2 (stencil reference) or 3 (both)";
    return PassOutcome::badArguments;
  }
  return pruneAttachmentOutputModule(module, mask, out, pruned) ? PassOutcome::applied
                                                                : PassOutcome::declined;
}

PassOutcome integerAttachmentPass(std::string_view module, const PassArguments& arguments, std::string& out,
                                  std::string& why) {
  std::uint32_t codes = 0;
  if (!arguments.number("codes", codes)) {
    why = "codes is no unsigned number";
    return PassOutcome::badArguments;
  }
  return projectIntegerAttachmentModule(module, codes, out) ? PassOutcome::applied : PassOutcome::declined;
}

// View instancing and raster-input projection.

PassOutcome viewIdPass(std::string_view module, const PassArguments& arguments, std::string& out,
                       std::string& why) {
  out.clear();
  ShaderStage stage{};
  std::uint32_t view = 0;
  // Less strict than passStage: when the stage is "auto" and the module names none, the pass still
  // runs, with the value-initialized stage of number 0. Only a stage that was written out and
  // cannot be read is refused.
  if (!arguments.number("view", view) ||
      (!readStage(module, arguments, stage) && arguments.text("stage") != "auto")) {
    why = std::string("view is not a number, or ") + kStageTakes;
    return PassOutcome::badArguments;
  }
  if (specializeViewIdModule(module, stage, view, out)) return PassOutcome::applied;
  return PassOutcome::declined;
}

PassOutcome viewLinkagePass(std::string_view module, const PassArguments& arguments, std::string& out,
                            std::string& why) {
  std::uint32_t mask = 0;
  if (!arguments.number("mask", mask)) {
    why = "mask is not a number";
    return PassOutcome::badArguments;
  }
  // The pass has three results: false is a refusal, true with text is a changed module, and true
  // with empty `out` means there was nothing to project. The last must become declined, or the
  // caller would take an empty module as the result.
  if (!projectViewLinkageModule(module, mask, arguments.text("prefix"), out, nullptr, nullptr))
    return PassOutcome::declined;
  if (!out.empty()) return PassOutcome::applied;
  why = "no signature the mask selects holds a layer or viewport index";
  return PassOutcome::declined;
}

PassOutcome viewRoutingPass(std::string_view module, const PassArguments& arguments, std::string& out,
                            std::string& why) {
  out.clear();
  ShaderStage stage{};
  ViewInstanceLocationWire location{};
  std::uint32_t stream = 0, reads = 0;
  // The four numbers and the stage share one message. As in viewIdPass, an "auto" stage that finds
  // nothing is let through. The layer setting fills the location's renderTarget field.
  if (!arguments.number("viewport", location.viewport) || !arguments.number("layer", location.renderTarget) ||
      !arguments.number("stream", stream) || !arguments.number("pixel-reads", reads) ||
      (!readStage(module, arguments, stage) && arguments.text("stage") != "auto")) {
    why = std::string("a setting is not a number, or ") + kStageTakes;
    return PassOutcome::badArguments;
  }
  if (projectViewRoutingModule(module, stage, location, stream, reads, arguments.text("prefix"), nullptr,
                               out))
    return PassOutcome::applied;
  return PassOutcome::declined;
}

// Plans the pixel shader's projected inputs, names them as the generated
// stage would, and projects them.
PassOutcome rasterInputProjectionPass(std::string_view module, const PassArguments& arguments,
                                      std::string& out, std::string& why) {
  out.clear();
  bool pack = false;
  if (!arguments.flag("pack", pack)) {
    why = "pack is not a flag";
    return PassOutcome::badArguments;
  }
  std::vector<RasterInputProjection> projections;
  // The plan fills this list together with the projections, but only the projections are used
  // below.
  std::vector<RasterInputInterpolation> interpolations;
  if (!rasterInputProjectionPlan(module, projections, interpolations, false, false))
    return PassOutcome::declined;
  for (size_t k = 0; k < projections.size(); ++k) {
    RasterInputProjection& record = projections[k];
    // The plan leaves the link to the generated stage open; name, row and mask are filled in here.
    // Names count up while rows count down from the last of the 32: the first value is
    // ORQ_RASTER_VALUE_0X on row 31, the second ORQ_RASTER_VALUE_1X on row 30.
    record.projectedName = "ORQ_RASTER_VALUE_" + decimal(k) + "X";
    // Without packing, each value takes a row of its own past the inputs.
    record.projectedRow = static_cast<std::uint32_t>(31 - k);
    // One bit per column: 7 takes the first three columns for a barycentric value, 1 takes the
    // first column for a single value.
    record.projectedMask = record.barycentric ? 7 : 1;
  }
  return projectRasterInputModule(module, projections, out, pack) ? PassOutcome::applied
                                                                  : PassOutcome::declined;
}

// Moves every packed input row `shift` rows down, as a generated stage's
// inputs follow their upstream stage's outputs.
PassOutcome rasterInputRebindPass(std::string_view module, const PassArguments& arguments, std::string& out,
                                  std::string& why) {
  out.clear();
  std::uint32_t shift = 0;
  if (!arguments.number("shift", shift)) {
    why = "shift is not a number";
    return PassOutcome::badArguments;
  }
  MetadataIndex metadata(module);
  EntryPoint entry;
  std::vector<SignatureElement> inputs;
  std::vector<RasterInputProjection> records;
  // If the entry point or its input signature cannot be read, the records stay empty and
  // rebindRasterInputModule decides what to do with none.
  if (readEntryPoint(metadata, entry) && readSignature(metadata, entry, SignatureKind::input, inputs)) {
    for (const SignatureElement& input : inputs) {
      // Inputs without an allocated row or column hold no packed place to move, so they get no
      // record and do not fail the pass.
      if (input.startRow == kUnallocatedRow || input.startColumn < 0 || input.columns > 4) continue;
      // The module's rows and the shift are both outside input: a column past
      // the fourth or a row sum that would wrap into range moves nothing.
      if (input.startColumn > 3 || std::uint64_t(input.startRow) + input.semanticIndices.size() + shift >
                                       ProjectedInputPacking::kRows) {
        // One input that does not fit declines the whole module. The records built so far are
        // dropped, so no module comes out with only part of its inputs moved.
        why = "an input would leave the 32 rows or the 4 columns";
        return PassOutcome::declined;
      }
      // An element spanning several rows has one semantic index per row, and each row gets its own
      // record. Two rows starting at row 3 with a shift of 4 go to rows 7 and 8.
      for (size_t r = 0; r < input.semanticIndices.size(); ++r) {
        RasterInputProjection record;
        record.semanticName = input.semanticName;
        record.semanticIndex = input.semanticIndices[r];
        record.projectedRow = input.startRow + static_cast<std::uint32_t>(r) + shift;
        // Sets one bit per column used, then moves the bits to the first column: two columns
        // starting at column 1 give 3 << 1 = 6. Only rows shift; the columns stay where they were.
        record.projectedMask = ((1u << input.columns) - 1) << input.startColumn;
        records.push_back(std::move(record));
      }
    }
  }
  return rebindRasterInputModule(module, records, out) ? PassOutcome::applied : PassOutcome::declined;
}

// The projection module is the setting's value: the module text itself
// (orq-dxil reads it from the file named "projection=@FILE").
PassOutcome composeGeometryProjectionPass(std::string_view module, const PassArguments& arguments,
                                          std::string& out, std::string& why) {
  std::string_view projection = arguments.text("projection");
  // A missing projection is declined, not badArguments, and the composer is not called. `out` is
  // cleared here because no pass has run to do it.
  if (projection.empty()) {
    out.clear();
    why = "no projection module is given (projection=@FILE)";
    return PassOutcome::declined;
  }
  if (composeGeometryProjectionModule(module, projection, out)) return PassOutcome::applied;
  return PassOutcome::declined;
}

// Signature rows picked at run time.
PassOutcome domainInputRowsPass(std::string_view module, const PassArguments&, std::string& out,
                                std::string&) {
  return projectDomainInputRowsModule(module, out) ? PassOutcome::applied : PassOutcome::declined;
}

PassOutcome meshOutputRowsPass(std::string_view module, const PassArguments&, std::string& out,
                               std::string&) {
  bool needed = false;
  return projectMeshOutputRowsModule(module, out, needed) ? PassOutcome::applied : PassOutcome::declined;
}

// Tessellation and distance linkage.
PassOutcome hullInputCountPass(std::string_view module, const PassArguments& arguments, std::string& out,
                               std::string& why) {
  out.clear();
  std::uint32_t count = 0;
  // Only the form of the number is checked here; whether the count suits the module is left to the
  // pass.
  if (!arguments.number("count", count)) {
    why = "count is not a number";
    return PassOutcome::badArguments;
  }
  if (projectHullInputCountModule(module, count, out)) return PassOutcome::applied;
  return PassOutcome::declined;
}

PassOutcome distanceLinkagePass(std::string_view module, const PassArguments& arguments, std::string& out,
                                std::string& why) {
  out.clear();
  ShaderStage stage{};
  std::uint32_t mode = 0;
  // Follows the same lenient stage rule as viewIdPass. The cull and clip settings are names passed
  // on as text, and either may be empty.
  if (!arguments.number("mode", mode) ||
      (!readStage(module, arguments, stage) && arguments.text("stage") != "auto")) {
    why = std::string("mode is not a number, or ") + kStageTakes;
    return PassOutcome::badArguments;
  }
  if (projectCullDistanceModule(module, stage, arguments.text("cull"), arguments.text("clip"), out, mode))
    return PassOutcome::applied;
  return PassOutcome::declined;
}

// Stream output and mesh cull distances.
PassOutcome markStreamOutputPass(std::string_view module, const PassArguments&, std::string& out,
                                 std::string&) {
  // Receives a row from the pass, which the outcome does not carry.
  std::uint32_t row = 0;
  return markStreamOutputModule(module, out, row) ? PassOutcome::applied : PassOutcome::declined;
}

PassOutcome streamOutputInstancePass(std::string_view module, const PassArguments&, std::string& out,
                                     std::string& why) {
  // True with empty `out` means the pass found nothing to change, as in viewLinkagePass, and is
  // turned into declined with a reason of its own.
  if (!projectStreamOutputInstanceModule(module, out)) return PassOutcome::declined;
  if (!out.empty()) return PassOutcome::applied;
  why = "the shader reads no instance id";
  return PassOutcome::declined;
}

PassOutcome meshCullDistancePass(std::string_view module, const PassArguments& arguments, std::string& out,
                                 std::string& why) {
  out.clear();
  ShaderStage stage{};
  // Unlike viewIdPass, this adapter needs a real stage: "auto" on a module that names none ends
  // here and the pass does not run.
  if (PassOutcome refused{}; !passStage(module, arguments, stage, refused, why)) return refused;
  return projectMeshCullDistanceModule(module, stage, arguments.text("name"), out) ? PassOutcome::applied
                                                                                   : PassOutcome::declined;
}

// A library ("lib" names no stage) runs as the compute stage, as the driver
// asks for it.
PassOutcome atomic64Pass(std::string_view module, const PassArguments& arguments, std::string& out,
                         std::string& why) {
  out.clear();
  ShaderStage stage{};
  if (PassOutcome refused{}; !passStage(module, arguments, stage, refused, why)) return refused;
  if (static_cast<std::uint32_t>(stage) >= kShaderStageCount) stage = ShaderStage::Compute;
  bool lockAdded = false;
  if (legalizeAtomic64Module(module, stage, out, lockAdded)) return PassOutcome::applied;
  return PassOutcome::declined;
}

PassOutcome workGraphSharingPass(std::string_view module, const PassArguments&, std::string& out,
                                 std::string& why) {
  bool helpers = false;
  // The true-but-empty result is told apart here too, so that a library without work does not come
  // out as an applied pass with no text. The helpers flag is dropped.
  if (!legalizeWorkGraphSharingModule(module, out, helpers)) return PassOutcome::declined;
  if (!out.empty()) return PassOutcome::applied;
  why = "the library has no shared node record and no 64-bit atomic in a node entry";
  return PassOutcome::declined;
}

// Runs an adapter with the reason channel cleared first; when the pass
// declines and says why, its own reason replaces the adapter's summary.
template <PassAdapter Adapter>
PassOutcome reported(std::string_view module, const PassArguments& arguments, std::string& out,
                     std::string& why) {
  // The reason channel outlives a single call, so a reason left by earlier work would otherwise be
  // reported for this pass.
  takeDeclineReason();
  PassOutcome outcome = Adapter(module, arguments, out, why);
  // Only a declined outcome takes the reason from the channel. For badArguments the adapter's own
  // `why` already names the setting, and for applied there is nothing to explain; in both cases
  // the channel is emptied so that nothing carries over to later work.
  if (outcome == PassOutcome::declined)
    takeDeclineReason(why);
  else
    takeDeclineReason();
  return outcome;
}

// The macro turns each line of passes.def into one table entry, so the table keeps that file's
// order and a new pass needs only a line there and an adapter above. Each adapter is wrapped in
// reported(), so none is reached through the table without the handling of reasons.
constexpr ListedPass kPasses[] = {
#define ORQ_DXIL_PASS(name, adapter, parameters, writes) \
  {name, reported<adapter>, parameters, PassWrites::writes},
#include "driver/dxil/passes/passes.def"
};

}  // namespace

// The span points into a constant table with static storage, so it stays valid for the whole run
// and the caller owns nothing.
std::span<const ListedPass> listedPasses() {
  return kPasses;
}

// Compares the full name, case included, and gives null when no pass has it, so callers must test
// the result. Otherwise the pointer leads into the same table that listedPasses() shows and must
// not be freed.
const ListedPass* findListedPass(std::string_view name) {
  auto at = std::find_if(std::begin(kPasses), std::end(kPasses),
                         [&](const ListedPass& pass) { return pass.name == name; });
  return at == std::end(kPasses) ? nullptr : at;
}

}  // namespace orq::ddi
