// Forced triangle coverage: the pixel shader computes the coverage the
// application asked for (a forced sample pattern, per-sample clip
// distances, points and lines as quads) when the host rasterizer cannot.
#include <string>
#include <string_view>

#include "driver/dxil/fresh-names.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/dxil-query-instrumentation.h"
#include "driver/dxil/passes/input-packing.h"
#include "driver/dxil/passes/raster-forced-coverage-internal.h"
#include "driver/dxil/passes/raster-passes.h"
#include "driver/dxil/view-id-state.h"

namespace orq::ddi {

using detail::startsWith;

namespace {

constexpr uint32_t kPatternSpace = static_cast<uint32_t>(-12);
constexpr uint32_t kPatternDwords = 132;
constexpr uint32_t kPatternRow = 32;
constexpr uint64_t kInnerCoverage = 0x400;
constexpr uint64_t kRawBuffers = 0x10;
constexpr uint64_t kEarlyDepthStencil = 0x8;

// Words 128 to 131 of the pattern buffer built from the standard pattern:
// x of samples 0-7, x of 8-15, y of 0-7, y of 8-15, four bits each.
std::string standardWord(size_t word) {
  const size_t axis = word / 2, first = (word % 2) * 8;
  uint32_t packed = 0;
  for (size_t s = 0; s < 8; ++s)
    packed |= (static_cast<uint32_t>(kStandardPattern[first + s][axis]) & 15u) << (4 * s);
  return std::to_string(packed);
}

// The parameter checks, before the module is read.
bool optionsAccepted(const ForcedCoverageRun& run) {
  const ForcedCoverageOptions& o = run.options;
  const bool polygon = run.polygonMode();
  if (o.broadcastSample && (o.sampleShadingAllowed || o.driverSamplePattern || polygon)) return false;
  if (o.discardAll && !o.broadcastSample) return false;
  if (o.plan &&
      (o.driverSamplePattern || !o.conservative || o.plan->recordKeyName.empty() || o.plan->cornerBytes == 0))
    return false;
  if (run.singleSampleCase && !o.occlusionVariantRequested) return false;
  if (o.earlyDepthStencil && !(o.countOcclusion && run.singleSampleCase)) return false;
  if (!o.conservative)
    return !o.countOcclusion && o.clipDistanceCount <= 8 && !contains(run.module, "@dx.op.innerCoverage.");
  if (o.discardAll || o.quadPrimitive || !polygon || o.broadcastSample) return false;
  if (o.driverSamplePattern && (o.sampleCount > 16 || (o.sampleShadingAllowed && o.sampleCount != 16)))
    return false;
  if (o.countOcclusion && !(o.occlusionVariantRequested && o.driverSamplePattern)) return false;
  if (o.clipDistanceCount > 8 || o.sampleCount < 1 || o.sampleCount > 32 ||
      (o.sampleCount & (o.sampleCount - 1)))
    return false;
  return true;
}

bool moduleFacts(ForcedCoverageRun& run) {
  ModuleText& model = run.model;
  std::vector<std::string> reference, shaderModel;
  uint32_t major = 0;
  if (!model.get("!dx.shaderModel", reference) || reference.size() != 1 ||
      !model.get(reference[0], shaderModel) || shaderModel.size() != 3 || shaderModel[0] != "!\"ps\"" ||
      !value32(shaderModel[1], major) || major != 6 || !value32(shaderModel[2], run.minor))
    return false;
  if (!model.get("!dx.entryPoints", run.entryPoints) || run.entryPoints.size() != 1 ||
      !model.get(run.entryPoints[0], run.entry) || run.entry.size() != kEntryFieldCount)
    return false;
  if (run.entry[kEntrySignatures] == "null") {
    run.signatures = {"null", "null", "null"};
  } else if (!model.get(run.entry[kEntrySignatures], run.signatures) || run.signatures.size() != 3) {
    return false;
  }
  return run.signatures[0] == "null" || model.get(run.signatures[0], run.inputs);
}

// A shader that forces depth and stencil before it runs is counted where
// its coverage is known, whatever it discards later.
bool readEarlyDepthStencil(ForcedCoverageRun& run) {
  if (!run.options.countOcclusion) return true;
  EntryProperties properties;
  if (!readEntryProperties(MetadataIndex(run.model), run.entry[kEntryProperties], properties)) return false;
  for (uint64_t flags : properties.shaderFlags)
    if (flags & kEarlyDepthStencil) run.options.earlyDepthStencil = true;
  return true;
}

// The slots the occlusion count reads at the returns: the visible samples,
// the emulated mask until the shader narrows it, and whether no discard of
// the shader's own has removed the pixel.
void addOcclusionSlots(ForcedCoverageRun& run) {
  run.visibleSlot = "%" + run.prefix + "visible.slot";
  run.aliveSlot = "%" + run.prefix + "alive.slot";
  run.code.insert(
      0, "  " + run.visibleSlot + " = alloca i32, align 4\n  " + run.aliveSlot + " = alloca i32, align 4\n");
  run.code += "  store i32 " + run.coverageMask + ", i32* " + run.visibleSlot + ", align 4\n";
  run.code += "  store i32 1, i32* " + run.aliveSlot + ", align 4\n";
}

// The assembled module counts its undiscarded pixels and their visible
// samples into the query buffers.
bool instrumentOcclusion(const ForcedCoverageRun& run, std::string& text) {
  std::string counted;
  if (!instrumentQueryModule(text, ShaderStage::Pixel, counted, nullptr, true, false, run.coverageMask,
                             run.visibleSlot, run.aliveSlot, false, false, false, nullptr, false))
    return false;
  text = std::move(counted);
  return true;
}

// A conservative front face needs validator 1.2 or later.
bool raiseValidatorVersion(ModuleText& model) {
  std::vector<std::string> reference, version;
  uint32_t major = 0, minor = 0;
  if (!model.get("!dx.valver", reference) || reference.size() != 1 || !model.get(reference[0], version) ||
      version.size() != 2 || !value32(version[0], major) || !value32(version[1], minor))
    return false;
  if (major == 1 && minor <= 1) {
    const std::string node = model.add({"i32 1", "i32 2"});
    if (node.empty()) return false;
    model.set("!dx.valver", {node});
  }
  return true;
}

// The shader-flags pair of the entry's properties gains the 64-bit integer
// bit that the edge arithmetic needs; a list is created when there is none.
bool updateShaderFlags(ForcedCoverageRun& run) {
  const uint64_t added = kInt64OperationsFlag | (run.options.plan ? kRawBuffers : 0);
  // The emulation computes inner coverage itself.
  return editEntryShaderFlags(run.model, run.entryPoints[0], run.entry, added,
                              run.options.conservative ? kInnerCoverage : 0);
}

// The standard declarations of the dx.op functions the added code calls.
constexpr std::pair<std::string_view, std::string_view> kDeclarations[] = {
    {"@dx.op.loadInput.f32", "float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) nounwind readnone"},
    {"@dx.op.loadInput.i32", "i32 @dx.op.loadInput.i32(i32, i32, i32, i8, i32) nounwind readnone"},
    {"@dx.op.loadInput.f16", "half @dx.op.loadInput.f16(i32, i32, i32, i8, i32) nounwind readnone"},
    {"@dx.op.evalSnapped.f32", "float @dx.op.evalSnapped.f32(i32, i32, i32, i8, i32, i32) nounwind readnone"},
    {"@dx.op.evalSnapped.f16", "half @dx.op.evalSnapped.f16(i32, i32, i32, i8, i32, i32) nounwind readnone"},
    {"@dx.op.sampleIndex.i32", "i32 @dx.op.sampleIndex.i32(i32) nounwind readnone"},
    {"@dx.op.unary.f32", "float @dx.op.unary.f32(i32, float) nounwind readnone"},
    {"@dx.op.coverage.i32", "i32 @dx.op.coverage.i32(i32) nounwind readnone"},
    {"@dx.op.storeOutput.i32", "void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) nounwind"},
    {"@dx.op.unaryBits.i32", "i32 @dx.op.unaryBits.i32(i32, i32) nounwind readnone"},
    {"@dx.op.discard", "void @dx.op.discard(i32, i1) nounwind"},
    {"@dx.op.renderTargetGetSamplePosition",
     "%dx.types.SamplePos @dx.op.renderTargetGetSamplePosition(i32, i32) nounwind readnone"},
};

// The module's lines with the added types and declarations in place.
bool assemble(ForcedCoverageRun& run, std::string& out) {
  for (const auto& [function, declaration] : kDeclarations)
    if (run.used.count(std::string(function)) &&
        !declareOnce(run.declarations, run.module, function, declaration))
      return false;
  if (run.used.count("@dx.op.renderTargetGetSamplePosition"))
    defineTypeOnce(run.types, run.module, "%dx.types.SamplePos", "{ float, float }");
  size_t typesAt = 0, declarationsAt = 0;
  if (!insertionPoints(run.model, typesAt, declarationsAt)) return false;
  if (run.options.conservative) {
    // Inner coverage is computed now; the intrinsic is no longer called.
    for (std::string& line : run.model.lines)
      if (startsWith(rawCode(line), "declare ") && contains(line, "@dx.op.innerCoverage.i32(")) line.clear();
  }
  run.model.lines[declarationsAt].insert(0, run.declarations);
  run.model.lines[typesAt].insert(0, run.types);
  out = run.model.render();
  return true;
}

}  // namespace

std::string ForcedCoverageRun::value(const std::string& instruction) {
  std::string result = name();
  *sink += "  " + result + " = " + instruction + "\n";
  return result;
}

std::string ForcedCoverageRun::load(const std::string& address) {
  const std::string loaded =
      minor < 2 ? value("call %dx.types.ResRet.i32 @dx.op.bufferLoad.i32(i32 68, %dx.types.Handle " +
                        recordHandle + ", i32 " + address + ", i32 undef)")
                : value("call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle " +
                        recordHandle + ", i32 " + address + ", i32 undef, i8 1, i32 4)");
  return value("extractvalue %dx.types.ResRet.i32 " + loaded + ", 0");
}

std::string ForcedCoverageRun::fetch(std::string_view type, uint32_t id, uint32_t column) {
  const bool integer = type == "i32";
  if (auto field = bound.find(id); field != bound.end()) {
    const std::string word =
        load(binary("add", "i32", recordBase, std::to_string(field->second->recordOffset + 4 * column)));
    return integer ? word : value("bitcast i32 " + word + " to float");
  }
  used.insert(integer ? "@dx.op.loadInput.i32" : "@dx.op.loadInput.f32");
  return value("call " + std::string(type) + " @dx.op.loadInput." + (integer ? "i32" : "f32") +
               "(i32 4, i32 " + std::to_string(id) + ", i32 0, i8 " + std::to_string(column) +
               ", i32 undef)");
}

std::string ForcedCoverageRun::planeValue(const Plane& plane, const Offsets& offsets) {
  std::string d[2];
  const std::string* o[2] = {&offsets.x, &offsets.y};
  for (size_t a = 0; a < 2; ++a) {
    const std::string t = binary("fsub", "float", pixelPosition[a], origin[a]);
    const std::string sixteenths = value("sitofp i32 " + *o[a] + " to float");
    d[a] = binary("fadd", "float", t, binary("fmul", "float", sixteenths, "6.250000e-02"));
  }
  const std::string x = binary("fadd", "float", plane.value, binary("fmul", "float", plane.dx, d[0]));
  return binary("fadd", "float", x, binary("fmul", "float", plane.dy, d[1]));
}

Offsets ForcedCoverageRun::offsetsOf(const std::string& index) {
  if (options.broadcastSample) return {};
  if (options.conservative && !patternSampling) {
    // The host's own sample positions, in 1/16 pixel.
    used.insert("@dx.op.renderTargetGetSamplePosition");
    const std::string p =
        value("call %dx.types.SamplePos @dx.op.renderTargetGetSamplePosition(i32 76, i32 " + index + ")");
    std::string axes[2];
    for (size_t a = 0; a < 2; ++a) {
      const std::string v = value("extractvalue %dx.types.SamplePos " + p + ", " + std::to_string(a));
      axes[a] = value("fptosi float " + binary("fmul", "float", v, "1.600000e+01") + " to i32");
    }
    return {axes[0], axes[1]};
  }
  const std::string valid = binary("icmp ult", "i32", index, std::to_string(effectiveSampleCount));
  const std::string low = binary("icmp ult", "i32", index, "8");
  const std::string shift = binary("shl", "i32", binary("and", "i32", index, "7"), "2");
  std::string axes[2];
  for (size_t a = 0; a < 2; ++a) {
    const std::string word =
        value("select i1 " + low + ", i32 " + words[2 * a] + ", i32 " + words[2 * a + 1]);
    const std::string nibble =
        binary("ashr", "i32", binary("shl", "i32", binary("lshr", "i32", word, shift), "28"), "28");
    axes[a] = value("select i1 " + valid + ", i32 " + nibble + ", i32 0");
  }
  return {axes[0], axes[1]};
}

bool projectForcedTriangleCoverage(std::string_view module, const ForcedCoverageOptions& options,
                                   std::string& out, bool& sampleFrequency) {
  out.clear();
  sampleFrequency = module.size() > 22 && contains(module, "@dx.op.sampleIndex.i32(");
  ForcedCoverageRun run(module, options, sampleFrequency);
  const ForcedCoverageOptions& o = options;
  run.effectiveSampleCount = o.conservative ? o.sampleCount : o.broadcastSample ? 1 : 16;
  run.maxVertices = o.quadPrimitive ? 4 : o.conservative ? 9 : 9 + o.clipDistanceCount;
  run.pointRows = (2 * run.maxVertices + 4) >> 2;
  run.clipRows = o.conservative ? (3 * o.clipDistanceCount + 3) >> 2 : 0;
  run.patternSampling = o.conservative && o.driverSamplePattern;
  run.singleSampleCase = run.patternSampling && !o.sampleShadingAllowed && o.sampleCount == 1;
  run.fullSampleCase = run.patternSampling && o.sampleShadingAllowed && o.sampleCount == 16;
  if (!optionsAccepted(run)) return false;

  run.model = ModuleText(module);
  if (!moduleFacts(run) || !readEarlyDepthStencil(run)) return false;
  EntryPoint viewed;
  SignatureSnapshot before;
  if (!readEntryPoint(MetadataIndex(run.model), viewed) ||
      !readSignatureSnapshot(MetadataIndex(run.model), viewed, before))
    return false;
  if (!forcedCoverageSignature(run)) return false;
  if (!followSignatures(run.model, ShaderStage::Pixel, before)) return false;
  if (o.conservative) {
    // The repacking moves the view-ID state's rows with the elements.
    bool native = false;
    if (!shaderNativeLowPrecision(run.model, run.entry, native) ||
        !repackProjectedInputSignature(run.model, run.inputs, native))
      return false;
    if (run.frontFaceId != kInvalidId && !raiseValidatorVersion(run.model)) return false;
  }

  run.prefix = uniquePrefix(module, "orq.forced.coverage.");
  const bool centred = o.broadcastSample || (o.conservative && !o.driverSamplePattern);
  for (size_t k = 0; k < 4; ++k) run.words[k] = centred ? "0" : standardWord(k);
  if (o.driverSamplePattern && !o.broadcastSample &&
      (run.polygonMode() || contains(module, "@dx.op.renderTargetGetSamplePosition(") ||
       contains(module, "@dx.op.evalSampleIndex."))) {
    std::string data;
    const std::string bufferPrefix = run.prefix + "pattern.";
    if (!driverConstantLoad(run.model, run.entry, module, bufferPrefix, "ORQ_RasterSamplePattern",
                            kPatternSpace, kPatternDwords, run.minor, run.types, run.declarations, run.code,
                            data, kPatternRow))
      return false;
    run.model.set(run.entryPoints[0], run.entry);
    for (size_t k = 0; k < 4; ++k)
      run.words[k] = run.value("extractvalue %dx.types.CBufRet.i32 " + data + ", " + std::to_string(k));
  }
  if (o.plan && !projectionRecords(run)) return false;
  if (run.polygonMode()) forcedCoverageArithmetic(run);
  if (o.discardAll) {
    run.used.insert("@dx.op.discard");
    run.code += "  call void @dx.op.discard(i32 82, i1 true)\n";
  }
  if (o.countOcclusion && !run.options.earlyDepthStencil) addOcclusionSlots(run);
  bool changed = false;
  if (!forcedCoverageBody(run, changed)) return false;
  if (!run.polygonMode() && !changed && !o.discardAll) return true;  // nothing to change

  if (run.polygonMode() && !updateShaderFlags(run)) return false;
  std::string result;
  if (!assemble(run, result)) return false;
  if (!normalizeLegacyResult(module, result)) return false;
  if (o.countOcclusion && !instrumentOcclusion(run, result)) return false;
  out = std::move(result);
  return true;
}

}  // namespace orq::ddi
