// Forced triangle coverage: the pixel shader computes the coverage the
// application asked for (a forced sample pattern, per-sample clip
// distances, points and lines as quads) when the host rasterizer cannot.
#include <string>
#include <string_view>

#include "driver/dxil/driver-constants.h"
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-queries.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/dxil-query-instrumentation.h"
#include "driver/dxil/passes/input-packing.h"
#include "driver/dxil/passes/raster-forced-coverage-internal.h"
#include "driver/dxil/passes/raster-passes.h"
#include "driver/dxil/raw-call.h"
#include "driver/dxil/view-id-state.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

namespace {

// The driver's sample pattern: 128 words of offsets, then in row 32 the
// four packed words of the pattern in use.
constexpr DriverConstantBuffer kPatternBuffer{"ORQ_RasterSamplePattern", -12, 132};
// A row is four words, so words 128 to 131 are row 32, and one constant-buffer load of that row
// brings in the whole packed pattern.
constexpr std::uint32_t kPatternRow = 32;

// Words 128 to 131 of the pattern buffer built from the standard pattern:
// x of samples 0-7, x of 8-15, y of 0-7, y of 8-15, four bits each.
std::string standardWord(size_t word) {
  const size_t axis = word / 2, first = (word % 2) * 8;
  // Offsets are signed, and the mask keeps their low four bits as two's complement: -3 becomes 13.
  // Sample 13 lies in bits 20 to 23 of its axis's second word. offsetsOf decodes this same layout,
  // so the two have to change together.
  std::uint32_t packed = 0;
  for (size_t s = 0; s < 8; ++s)
    packed |= (static_cast<std::uint32_t>(kStandardPattern[first + s][axis]) & 15u) << (4 * s);
  return decimal(packed);
}

// The parameter checks, before the module is read.
bool optionsAccepted(const ForcedCoverageRun& run) {
  const ForcedCoverageOptions& o = run.options;
  // The checks read polygonMode() and singleSampleCase from the run as well as the options, so the
  // caller must have filled in the run's derived fields before it calls this.
  const bool polygon = run.polygonMode();
  if (o.broadcastSample && (o.sampleShadingAllowed || o.driverSamplePattern || polygon))
    return decline("a broadcast sample goes with neither sample shading, the driver's pattern nor polygons");
  if (o.discardAll && !o.broadcastSample) return decline("discarding everything needs the broadcast sample");
  if (o.plan &&
      (o.driverSamplePattern || !o.conservative || o.plan->recordKeyName.empty() || o.plan->cornerBytes == 0))
    return decline("a projection plan needs conservative mode, a record key and corners");
  if (run.singleSampleCase && !o.occlusionVariantRequested)
    return decline("a single forced sample is only the occlusion variant's");
  if (o.earlyDepthStencil && !(o.countOcclusion && run.singleSampleCase))
    return decline("early depth goes only with the single-sample occlusion count");
  // A run outside conservative mode ends in this block, so the checks after it apply to
  // conservative runs alone. The inner-coverage test is a plain text search: a mere declaration of
  // the function is enough to decline.
  if (!o.conservative) {
    if (o.countOcclusion) return decline("the occlusion count needs conservative mode");
    if (o.clipDistanceCount > 8) return decline("more than 8 clip distances");
    return !contains(run.module, dxilCallee(DxilOp::InnerCoverage, "") + ".") ||
           decline("inner coverage is read outside conservative mode");
  }
  if (o.discardAll || o.quadPrimitive || !polygon || o.broadcastSample)
    return decline("conservative mode rasterizes polygons only, sampled as the host does");
  // Each axis has two packed words of eight samples, which is where the limit of 16 comes from.
  if (o.driverSamplePattern && (o.sampleCount > 16 || (o.sampleShadingAllowed && o.sampleCount != 16)))
    return decline("the driver's pattern holds up to 16 samples, all 16 with sample shading");
  if (o.countOcclusion && !(o.occlusionVariantRequested && o.driverSamplePattern))
    return decline("the occlusion count needs the occlusion variant and the driver's pattern");
  // The bit test clears the lowest set bit: 16 & 15 is 0 and passes, 12 & 11 is 8 and declines.
  // Zero would pass it too, hence the separate lower bound of 1.
  if (o.clipDistanceCount > 8 || o.sampleCount < 1 || o.sampleCount > 32 ||
      (o.sampleCount & (o.sampleCount - 1)))
    return decline("more than 8 clip distances, or a sample count that is no power of two up to 32");
  return true;
}

bool moduleFacts(ForcedCoverageRun& run) {
  const MetadataIndex metadata(run.model);
  ShaderModel shaderModel;
  if (!readShaderModel(metadata, shaderModel) || shaderModel.kind != "ps" || shaderModel.major != 6)
    return decline("not a pixel shader of shader model 6");
  run.minor = shaderModel.minor;
  if (!readEntryPoint(metadata, run.entry)) return decline("the module has not one entry");
  // This is bound to the input slot before readEntrySignatures fills it. The condition below calls
  // that reader first, so the comparison with "null" sees the value read. For a "null" list the
  // run's inputs are left as they were.
  const std::string& inputs = run.signatures[SignatureKind::input];
  if (!readEntrySignatures(metadata, run.entry, run.signatures) ||
      (inputs != "null" && !run.model.get(inputs, run.inputs)))
    return decline("the signatures do not read");
  return true;
}

// A shader that forces depth and stencil before it runs is counted where
// its coverage is known, whatever it discards later.
bool readEarlyDepthStencil(ForcedCoverageRun& run) {
  if (!run.options.countOcclusion) return true;
  EntryProperties properties;
  if (!readEntryProperties(MetadataIndex(run.model), run.entry.properties, properties))
    return decline("the entry's properties do not read");
  // This runs after optionsAccepted, so a shader's own early-depth flag turns the mode on at any
  // accepted sample count, while a caller who asks for it must also have the single-sample case.
  for (std::uint64_t flags : properties.shaderFlags)
    if (flags & shaderFlags({ShaderFlag::earlyDepthStencil})) run.options.earlyDepthStencil = true;
  return true;
}

// The slots the occlusion count reads at the returns: the visible samples,
// the emulated mask until the shader narrows it, and whether no discard of
// the shader's own has removed the pixel.
void addOcclusionSlots(ForcedCoverageRun& run) {
  run.visibleSlot = localName(run.prefix + "visible.slot");
  run.aliveSlot = localName(run.prefix + "alive.slot");
  // The allocas go in front of all code gathered so far, while the stores go at its end, because
  // coverageMask has to be defined before it is stored. That is why this is called after
  // forcedCoverageArithmetic and before the body is rewritten.
  run.code.insert(
      0, "  " + run.visibleSlot + " = alloca i32, align 4\n  " + run.aliveSlot + " = alloca i32, align 4\n");
  run.code += "  store i32 " + run.coverageMask + ", i32* " + run.visibleSlot + ", align 4\n";
  run.code += "  store i32 1, i32* " + run.aliveSlot + ", align 4\n";
}

// The assembled module counts its undiscarded pixels and their visible
// samples into the query buffers.
bool instrumentOcclusion(const ForcedCoverageRun& run, std::string& text) {
  // The counted module is built in a string of its own, so the caller's text stays as it was when
  // the instrumentation fails. With early depth addOcclusionSlots has been skipped, and the two
  // slot names passed here have not been assigned.
  std::string counted;
  if (!instrumentQueryModule(text, ShaderStage::Pixel, counted, nullptr, true, false, run.coverageMask,
                             run.visibleSlot, run.aliveSlot, false, false, false, nullptr, false))
    return false;
  text = std::move(counted);
  return true;
}

// A conservative front face needs validator 1.2 or later.
bool raiseValidatorVersion(ModuleEdits& edits, const ModuleText& model) {
  ValidatorVersion version;
  if (!readValidatorVersion(MetadataIndex(model), version))
    return decline("the validator version does not read");
  // Versions 1.0 and 1.1 are raised to 1.2; anything later is kept. A new node is added and the
  // named metadata pointed at it, so the old node is not edited.
  if (version.major == 1 && version.minor <= 1) {
    const std::string node = edits.add({"i32 1", "i32 2"});
    if (node.empty()) return decline("no metadata node number is left");
    edits.set("!dx.valver", {node});
  }
  return true;
}

// The shader-flags pair of the entry's properties gains the 64-bit integer
// bit that the edge arithmetic needs; a list is created when there is none.
bool updateShaderFlags(ForcedCoverageRun& run) {
  // The raw-buffer flag is added only with a plan, whose vertex records are read through buffer
  // loads.
  const std::uint64_t added = shaderFlags({ShaderFlag::int64Operations}) |
                              (run.options.plan ? shaderFlags({ShaderFlag::rawAndStructuredBuffers}) : 0);
  // The emulation computes inner coverage itself.
  return editEntryShaderFlags(*run.edits, run.entry.node, run.entry.elements, added,
                              run.options.conservative ? shaderFlags({ShaderFlag::innerCoverage}) : 0) ||
         decline("the entry's shader flags do not read");
}

// The declarations of the dx.op functions the added code may call, in the
// order they are added.
struct AddedDeclaration {
  DxilOp op;
  // Empty for an operation without overloads, such as the discard. Together with the operation it
  // forms the function name that is looked up in the run's used set.
  std::string_view overload;
  std::string_view attributes;
};
// An operation marked with use() but absent from this table gets no declaration from declareUsed,
// so new emitted code may need a new row here. The buffer loads of load() are not marked and do
// not come from this table.
constexpr AddedDeclaration kDeclarations[] = {
    {DxilOp::LoadInput, "f32", "nounwind readnone"},
    {DxilOp::LoadInput, "i32", "nounwind readnone"},
    {DxilOp::LoadInput, "f16", "nounwind readnone"},
    {DxilOp::EvalSnapped, "f32", "nounwind readnone"},
    {DxilOp::EvalSnapped, "f16", "nounwind readnone"},
    {DxilOp::SampleIndex, "i32", "nounwind readnone"},
    {DxilOp::FAbs, "f32", "nounwind readnone"},
    {DxilOp::Coverage, "i32", "nounwind readnone"},
    {DxilOp::StoreOutput, "i32", "nounwind"},
    {DxilOp::FirstbitLo, "i32", "nounwind readnone"},
    {DxilOp::Discard, "", "nounwind"},
    {DxilOp::RenderTargetGetSamplePosition, "", "nounwind readnone"},
};

// The added types and declarations, and the inner-coverage declaration
// dropped where the emulation computes it.
void declareUsed(ForcedCoverageRun& run) {
  // The used set is complete only when the arithmetic and the body have been emitted, so this has
  // to run after both.
  ModuleEdits& edits = *run.edits;
  for (const AddedDeclaration& added : kDeclarations)
    if (run.used.count(dxilCallee(added.op, added.overload)))
      declareDxilOp(edits, added.op, added.overload, added.attributes);
  if (run.used.count(dxilCallee(DxilOp::RenderTargetGetSamplePosition, "")))
    edits.defineType("%dx.types.SamplePos", "{ float, float }");
  if (!run.options.conservative) return;
  // The test for "declare " keeps the loop from blanking lines that call the function; only its
  // i32 declaration is dropped.
  const std::string innerCoverage = dxilCallee(DxilOp::InnerCoverage, "i32") + "(";
  for (size_t n = 0; n < run.model.lines.size(); ++n)
    if (startsWith(rawCode(run.model.lines[n]), "declare ") && contains(run.model.lines[n], innerCoverage))
      edits.replace(n, "");
}

}  // namespace

// Emits the load of one 32-bit word at a byte address in the record buffer and returns its name.
// recordHandle must already name a handle. From kRawBufferLoadMinor on, the raw load also takes a
// component mask, 1 for the first component alone, and an alignment of 4 bytes; the older load has
// neither.
std::string ForcedCoverageRun::load(const std::string& address) {
  const NumberedEmitter::TypedOperand handle{"%dx.types.Handle", recordHandle}, at{"i32", address},
      none{"i32", "undef"};
  const std::string loaded =
      minor < kRawBufferLoadMinor
          ? emit->call(DxilOp::BufferLoad, "i32", "%dx.types.ResRet.i32", {handle, at, none})
          : emit->call(DxilOp::RawBufferLoad, "i32", "%dx.types.ResRet.i32",
                       {handle, at, none, {"i8", "1"}, {"i32", "4"}});
  return (*emit)("extractvalue %dx.types.ResRet.i32 " + loaded + ", 0");
}

// Emits the read of one input component. An input bound to a plan's record comes from the buffer:
// with a record offset of 16, column 2 is read at recordBase + 24. Other inputs use an ordinary
// load of row 0. A type other than "i32" is treated as float, so a record word is bitcast, not
// converted.
std::string ForcedCoverageRun::fetch(std::string_view type, std::uint32_t id, std::uint32_t column) {
  const bool integer = type == "i32";
  if (auto field = bound.find(id); field != bound.end()) {
    const std::string word =
        load(emit->binary("add", "i32", recordBase, decimal(field->second->recordOffset + 4 * column)));
    return integer ? word : (*emit)("bitcast i32 " + word + " to float");
  }
  const std::string_view overload = integer ? "i32" : "f32";
  use(DxilOp::LoadInput, overload);
  return emit->call(DxilOp::LoadInput, overload, type,
                    {{"i32", decimal(id)}, {"i32", "0"}, {"i8", decimal(column)}, {"i32", "undef"}});
}

// Evaluates value + dx * x + dy * y, where x and y are the distance from the plane's origin to the
// sample. Offsets are in sixteenths of a pixel: with value 1, dx 2, dy 0, position 10.5, origin 10
// and an x offset of 4, x is 0.5 + 0.25 and the result is 2.5.
std::string ForcedCoverageRun::planeValue(const Plane& plane, const Offsets& offsets) {
  std::string d[2];
  const std::string* o[2] = {&offsets.x, &offsets.y};
  for (size_t a = 0; a < 2; ++a) {
    const std::string t = emit->binary("fsub", "float", pixelPosition[a], origin[a]);
    const std::string sixteenths = (*emit)("sitofp i32 " + *o[a] + " to float");
    d[a] = emit->binary("fadd", "float", t, emit->binary("fmul", "float", sixteenths, "6.250000e-02"));
  }
  const std::string x =
      emit->binary("fadd", "float", plane.value, emit->binary("fmul", "float", plane.dx, d[0]));
  return emit->binary("fadd", "float", x, emit->binary("fmul", "float", plane.dy, d[1]));
}

// Emits the lookup of a sample's x and y offsets in sixteenths of a pixel, the unit planeValue
// expects. A broadcast sample emits nothing and takes the default offsets.
Offsets ForcedCoverageRun::offsetsOf(const std::string& index) {
  if (options.broadcastSample) return {};
  if (options.conservative && !patternSampling) {
    // The host's own sample positions, in 1/16 pixel.
    use(DxilOp::RenderTargetGetSamplePosition, "");
    const std::string p =
        emit->call(DxilOp::RenderTargetGetSamplePosition, "", "%dx.types.SamplePos", {{"i32", index}});
    // A host position of 0.375 pixel becomes 6. The conversion truncates towards zero, so a
    // position that is no multiple of 1/16 loses its remainder.
    std::string axes[2];
    for (size_t a = 0; a < 2; ++a) {
      const std::string v = (*emit)("extractvalue %dx.types.SamplePos " + p + ", " + decimal(a));
      axes[a] = (*emit)("fptosi float " + emit->binary("fmul", "float", v, "1.600000e+01") + " to i32");
    }
    return {axes[0], axes[1]};
  }
  // The comparison is unsigned, so a negative index counts as too large as well. The selects at
  // the end give such an index the offset 0, the pixel centre, whatever bits the shifts picked
  // out.
  const std::string valid = emit->binary("icmp ult", "i32", index, decimal(effectiveSampleCount));
  const std::string low = emit->binary("icmp ult", "i32", index, "8");
  // Index 13 gives (13 & 7) * 4 = 20, the bit position of its nibble in the word for samples 8 to
  // 15.
  const std::string shift = emit->binary("shl", "i32", emit->binary("and", "i32", index, "7"), "2");
  std::string axes[2];
  for (size_t a = 0; a < 2; ++a) {
    const std::string word =
        (*emit)("select i1 " + low + ", i32 " + words[2 * a] + ", i32 " + words[2 * a + 1]);
    // Shifting the nibble to the top and back arithmetically restores its sign: 13 becomes -3, and
    // the range is -8 to 7.
    const std::string nibble = emit->binary(
        "ashr", "i32", emit->binary("shl", "i32", emit->binary("lshr", "i32", word, shift), "28"), "28");
    axes[a] = (*emit)("select i1 " + valid + ", i32 " + nibble + ", i32 0");
  }
  return {axes[0], axes[1]};
}

// False means declined, with `out` empty. True with `out` empty means the module needs no change,
// so a caller must test both. sampleFrequency is set in either case, from the text alone: a
// declaration of the sample-index function counts.
bool projectForcedTriangleCoverage(std::string_view module, const ForcedCoverageOptions& options,
                                   std::string& out, bool& sampleFrequency) {
  out.clear();
  sampleFrequency = module.size() > 22 && contains(module, dxilCallee(DxilOp::SampleIndex, "i32") + "(");
  ForcedCoverageRun run(module, options, sampleFrequency);
  const ForcedCoverageOptions& o = options;
  run.effectiveSampleCount = o.conservative ? o.sampleCount : o.broadcastSample ? 1 : 16;
  // Clipping a convex polygon by one more plane adds at most one vertex, so outside conservative
  // mode the bound grows with the clip distances. Conservative mode keeps 9 and sizes clipRows for
  // them instead.
  run.maxVertices = o.quadPrimitive ? 4 : o.conservative ? 9 : 9 + o.clipDistanceCount;
  // Two words per vertex and one more, rounded up to rows of four: 9 vertices need 19 words, so 22
  // >> 2 gives 5 rows. The clip rows round up three words per distance the same way: 3 distances
  // make 9 words and 3 rows.
  run.pointRows = (2 * run.maxVertices + 4) >> 2;
  run.clipRows = o.conservative ? (3 * o.clipDistanceCount + 3) >> 2 : 0;
  run.patternSampling = o.conservative && o.driverSamplePattern;
  // optionsAccepted reads this, so the derived fields are set before the options are checked.
  run.singleSampleCase = run.patternSampling && !o.sampleShadingAllowed && o.sampleCount == 1;
  run.fullSampleCase = run.patternSampling && o.sampleShadingAllowed && o.sampleCount == 16;
  if (!optionsAccepted(run)) return false;

  run.model = ModuleText(module);
  if (!moduleFacts(run) || !readEarlyDepthStencil(run)) return false;
  SignatureSnapshot before;
  // The snapshot has to be taken before forcedCoverageSignature edits anything: followSignatures
  // compares against it to update the view-ID state.
  if (!readSignatureSnapshot(MetadataIndex(run.model), run.entry, before))
    return decline("the signatures do not read");
  ModuleEdits& edits = run.beginEdits();
  if (!forcedCoverageSignature(run)) return false;
  if (!followSignatures(edits, ShaderStage::Pixel, before))
    return decline("the view-ID state does not follow the signatures");
  bool native = false;
  // The repacking moves the view-ID state's rows with the elements.
  if (o.conservative && (!shaderNativeLowPrecision(run.model, run.entry.elements, native) ||
                         !repackProjectedInputSignature(edits, run.inputs, native)))
    return decline("the grown inputs do not pack into the 32 rows");

  if (o.conservative && run.frontFaceId != kNoId && !raiseValidatorVersion(edits, run.model)) return false;
  run.prefix = FreshNames(module, "orq.forced.coverage.").prefix();
  run.emit.emplace("%" + run.prefix, run.code);
  const bool centred = o.broadcastSample || (o.conservative && !o.driverSamplePattern);
  // These constants serve every case that does not load the driver's buffer. Zero words place all
  // samples at the pixel centre.
  for (size_t k = 0; k < 4; ++k) run.words[k] = centred ? "0" : standardWord(k);
  // The buffer is bound only when something can read the pattern: the polygon arithmetic, or a
  // shader that asks for sample positions or evaluates an input at a sample.
  if (o.driverSamplePattern && !o.broadcastSample &&
      (run.polygonMode() || contains(module, dxilCallee(DxilOp::RenderTargetGetSamplePosition, "") + "(") ||
       contains(module, dxilCallee(DxilOp::EvalSampleIndex, "") + "."))) {
    ModuleResources resources;
    DriverConstantLoad load;
    if (!readResources(MetadataIndex(run.model), resources) ||
        !addDriverConstants(edits, resources, run.entry.elements[kEntryResources], kPatternBuffer,
                            run.prefix + "pattern.", run.minor, kPatternRow, load))
      return decline("the resources do not read, hold a constant buffer in space -12 or leave no ID");
    // addDriverConstants is given the entry's resource operand to update, so the entry node is
    // written back. The load's code must then precede the extracts below, which name its result.
    edits.set(run.entry.node, run.entry.elements);
    run.code += load.code;
    for (size_t k = 0; k < 4; ++k)
      run.words[k] = (*run.emit)("extractvalue %dx.types.CBufRet.i32 " + load.data + ", " + decimal(k));
  }
  // Records come before the arithmetic, since fetch() chooses between a record and an ordinary
  // input by what is bound at that point.
  if (o.plan && !projectionRecords(run)) return false;
  if (run.polygonMode()) forcedCoverageArithmetic(run);
  if (o.discardAll) {
    run.use(DxilOp::Discard, "");
    run.code += "  " + dxilCallText(DxilOp::Discard, "", "void", "", {"i1 true"}) + "\n";
  }
  // This asks run.options, not the caller's options, because readEarlyDepthStencil may have set
  // the flag in the run's copy.
  if (o.countOcclusion && !run.options.earlyDepthStencil) addOcclusionSlots(run);
  bool changed = false;
  if (!forcedCoverageBody(run, changed)) return false;
  if (!run.polygonMode() && !changed && !o.discardAll) {
    // True with nothing written; the reason stands for a caller that needs a change.
    decline("the shader reads nothing the emulation changes");
    return true;
  }

  if (run.polygonMode() && !updateShaderFlags(run)) return false;
  declareUsed(run);
  std::string result;
  // The occlusion count works on finished text, so it follows the rendering. `out` is assigned
  // only after every step has succeeded.
  if (!edits.render(result) || !normalizeLegacyResult(module, result))
    return decline("the edits do not apply");
  if (o.countOcclusion && !instrumentOcclusion(run, result))
    return decline("the occlusion count does not apply");
  out = std::move(result);
  return true;
}

}  // namespace orq::ddi
