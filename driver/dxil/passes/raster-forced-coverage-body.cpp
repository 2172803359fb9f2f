// The shader's own reads under forced coverage: position, interpolated
// inputs, the evaluate-attribute intrinsics, sample index, coverage, sample
// count and positions, and front face, each replaced under its result name
// by what the emulation computed.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-ranges.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/raster-forced-coverage-internal.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using detail::contains;

namespace {

// Replaces the shader's own rasterization-dependent calls with values the coverage arithmetic has
// already computed into the shared run, so that arithmetic has to come first. One pass visits the
// instructions of every function and sends each recognised DXIL call through a table to its rule,
// which supplies replacement text, leaves the text empty to keep the line, or rejects the module.
// The computed code goes in ahead of the entry function's first instruction, so its values are
// defined before the replacements use them. A second pass runs when sample positions were
// rewritten, because their results change from a struct to plain floats.
bool perspective(std::uint32_t mode) {
  return mode == numberOf(Interpolation::linear) || mode == numberOf(Interpolation::linearCentroid) ||
         mode == numberOf(Interpolation::linearSample);
}

bool isSample(std::uint32_t mode) {
  return mode == numberOf(Interpolation::linearSample) ||
         mode == numberOf(Interpolation::noPerspectiveSample);
}

// Interpolated at the pixel centre: linear, or without perspective.
bool atCentre(std::uint32_t mode) {
  return mode == numberOf(Interpolation::linear) || mode == numberOf(Interpolation::noPerspective);
}

// The IR has no plain copy instruction, so a select on a true condition binds an existing float to
// the shader's result name. Keeping that name means later lines that use it need no edit.
std::string copyValue(std::string_view name, std::string_view v) {
  return concat({"  ", name, " = select i1 true, float ", v, ", float ", v, "\n"});
}

// A half result of an attribute carried as float.
std::string roundToHalf(std::string_view name, std::string_view v) {
  return concat({"  ", name, " = fptrunc float ", v, " to half\n"});
}

// An offset in 1/16 pixel as a float in pixels.
std::string pixels(ForcedCoverageRun& run, const std::string& offset) {
  NumberedEmitter& emit = *run.emit;
  // The factor is 1/16: an offset of -8 becomes -0.5 pixel and 7 becomes 0.4375.
  return emit.binary("fmul", "float", emit("sitofp i32 " + offset + " to float"), "6.250000e-02");
}

// A snapped offset as the GPU reads it: its low four bits, signed. The 1/w
// that divides a value evaluated there must be taken at the same place.
std::string snapped(ForcedCoverageRun& run, const Operand& offset) {
  NumberedEmitter& emit = *run.emit;
  // A constant offset is folded here, any other is computed by the same two shifts in the shader.
  // Shifting left by 28 and arithmetically back keeps four bits and extends their sign, so 7 stays
  // 7, 8 becomes -8 and 15 becomes -1.
  if (std::optional<std::uint32_t> constant = offset.u32())
    return std::to_string(static_cast<std::int32_t>(*constant << 28) >> 28);
  return emit.binary("ashr", "i32", emit.binary("shl", "i32", std::string(offset.value), "28"), "28");
}

// An instance serves one walk over one module: the sample positions collected while rewriting
// calls are what the walk's second pass resolves.
class BodyRewrite {
 public:
  explicit BodyRewrite(ForcedCoverageRun& run) : run_(run), emit_(*run.emit) {}

  bool walk(bool& changed);

 private:
  // One rewrite rule: the replacement of the line of a call of its
  // operation in the entry function (`inside`) or another one; "" keeps
  // it. False rejects the module.
  using Rule = bool (BodyRewrite::*)(const DxilCall& call, const std::string& line, bool inside,
                                     std::string& text);
  // Pairs an operation with its rule. Several operations may share a rule, which then tells them
  // apart by the call's op.
  struct RuleEntry {
    DxilOp op;
    Rule rule;
  };
  static const RuleEntry kRules[];

  bool rewrite(const std::string& line, bool inside, std::string& text);
  bool inputRead(const DxilCall& call, const std::string& line, bool inside, std::string& text);
  bool sampleIndexRead(const DxilCall& call, const std::string& line, bool inside, std::string& text);
  bool innerCoverageRead(const DxilCall& call, const std::string& line, bool inside, std::string& text);
  bool coverageRead(const DxilCall& call, const std::string& line, bool inside, std::string& text);
  bool sampleCountRead(const DxilCall& call, const std::string& line, bool inside, std::string& text);
  bool samplePositionRead(const DxilCall& call, const std::string& line, bool inside, std::string& text);
  bool discard(const DxilCall& call, const std::string& line, bool inside, std::string& text);
  bool coverageWrite(const DxilCall& call, const std::string& line, bool inside, std::string& text);
  bool evaluation(const DxilCall& call, const std::string& line, bool inside, std::string& text);
  bool position(const RawCall& call, std::uint32_t column, std::string& text);
  bool attribute(const DxilCall& call, std::uint32_t mode, std::string& text);
  bool evaluate(const DxilCall& call, std::uint32_t element, std::uint32_t mode, std::string& text);
  bool keepsWidenedRead(const std::string& line) const;
  std::string evaluateSnapped(const DxilCall& call, const Offsets& offsets,
                              std::string_view overload = "f32");
  std::string emulatedCoverage();
  std::string ownCoverage(const std::string& value);
  void storeVisible(const std::string& samples);
  // The host samples as it likes: conservative mode without the pattern.
  bool hostSamples() const { return run_.options.conservative && !run_.patternSampling; }
  // Where the position is read away from the centre: at the invocation's sample for the per-sample
  // mode, otherwise at the centroid. The centre mode is settled in position() before this is
  // asked.
  const Offsets& positionOffsets() const {
    return run_.positionInterpolation == numberOf(Interpolation::noPerspectiveSample) ? run_.sampleOffsets
                                                                                      : run_.centroidOffsets;
  }

  ForcedCoverageRun& run_;
  NumberedEmitter& emit_;
  // Maps the result name of a rewritten sample position call to the names of its x and y floats.
  // walk() needs both later, since the result name itself carries x alone.
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> samplePositions_;
};

// The first entry with the call's operation decides, and an operation absent from the table leaves
// its line as it was.
const BodyRewrite::RuleEntry BodyRewrite::kRules[] = {
    {DxilOp::LoadInput, &BodyRewrite::inputRead},
    {DxilOp::SampleIndex, &BodyRewrite::sampleIndexRead},
    {DxilOp::InnerCoverage, &BodyRewrite::innerCoverageRead},
    {DxilOp::Coverage, &BodyRewrite::coverageRead},
    {DxilOp::RenderTargetGetSampleCount, &BodyRewrite::sampleCountRead},
    {DxilOp::RenderTargetGetSamplePosition, &BodyRewrite::samplePositionRead},
    {DxilOp::Discard, &BodyRewrite::discard},
    {DxilOp::StoreOutput, &BodyRewrite::coverageWrite},
    {DxilOp::EvalSampleIndex, &BodyRewrite::evaluation},
    {DxilOp::EvalSnapped, &BodyRewrite::evaluation},
    {DxilOp::EvalCentroid, &BodyRewrite::evaluation},
};

std::string BodyRewrite::evaluateSnapped(const DxilCall& call, const Offsets& offsets,
                                         std::string_view overload) {
  // Evaluates the attribute the call names, with its own element, row and column, at offsets given
  // in 1/16 pixel. For a perspective attribute in polygon mode the result still has to be divided
  // by 1/w taken at the same offsets, which is left to the caller.
  run_.use(DxilOp::EvalSnapped, overload);
  return emit_.call(DxilOp::EvalSnapped, overload, overload == "f16" ? "half" : "float",
                    {{"", call.operandText(OperandRole::element)},
                     {"", call.operandText(OperandRole::row)},
                     {"", call.operandText(OperandRole::column)},
                     {"i32", offsets.x},
                     {"i32", offsets.y}});
}

// What the added coverage output stores. With the forced pattern the host
// runs one sample: a single-sample target keeps the host's mask where any
// emulated sample is covered, a wider one says whether the pixel runs.
std::string BodyRewrite::emulatedCoverage() {
  // Without the forced pattern the mask is stored unchanged. With it, a mask of 6 is stored as the
  // host's input mask for a single-sample target and as 1 for a wider one, while an empty mask
  // stores 0 in both cases.
  const std::string& mask = run_.coverageMask;
  if (!run_.patternSampling) return mask;
  const std::string any = emit_.binary("icmp ne", "i32", mask, "0");
  if (run_.singleSampleCase) return emit_("select i1 " + any + ", i32 " + run_.inputCoverage + ", i32 0");
  return emit_("zext i1 " + any + " to i32");
}

// The shader's own coverage value narrowed to the samples the emulation
// covers.
std::string BodyRewrite::ownCoverage(const std::string& value) {
  const std::string& mask = run_.coverageMask;
  // With a single-sample target the emulated mask only decides whether something is stored. What
  // is stored is the shader's value limited to the host's mask, because the emulated sample bits
  // do not match the target's one sample.
  if (run_.singleSampleCase) {
    const std::string any = emit_.binary("icmp ne", "i32", mask, "0");
    const std::string stored = emit_("select i1 " + any + ", i32 " +
                                     emit_.binary("and", "i32", value, run_.inputCoverage) + ", i32 0");
    if (run_.occlusionSlots())
      storeVisible(emit_("zext i1 " + emit_.binary("icmp ne", "i32", stored, "0") + " to i32"));
    return stored;
  }
  // Here the shader's value and the mask describe the same samples, so a plain AND narrows it. A
  // per-sample invocation also shifts its base away: with base 8, a narrowed value of 0x500 is
  // stored as 5.
  const bool perSample = run_.sampleFrequency && run_.fullSampleCase;
  if (!run_.patternSampling || perSample) {
    const std::string m = emit_.binary("and", "i32", value, mask);
    // A per-sample invocation's mask starts at its sample base.
    return perSample ? emit_.binary("and", "i32", emit_.binary("lshr", "i32", m, run_.sampleBase), "255") : m;
  }
  std::string t;
  if (run_.fullSampleCase) {
    t = emit_.binary("and", "i32", value, mask);
  } else {
    // Outside the full sample case only bit 0 of the shader's value counts: set, it keeps the
    // whole emulated mask, clear, it drops all of it. A value of 1 with mask 0xF0 leaves 0xF0 as
    // visible samples.
    const std::string first = emit_.binary("icmp ne", "i32", emit_.binary("and", "i32", value, "1"), "0");
    t = emit_("select i1 " + first + ", i32 " + mask + ", i32 0");
  }
  // The occlusion slot receives the full set of samples, while the returned value shrinks to 0 or
  // 1 because the host runs one sample. The order matters: after the shrinking the sample count
  // could not be recovered.
  storeVisible(t);
  return emit_("zext i1 " + emit_.binary("icmp ne", "i32", t, "0") + " to i32");
}

// What the occlusion count sees of the pixel: the samples the shader's own
// coverage leaves.
void BodyRewrite::storeVisible(const std::string& samples) {
  if (run_.occlusionSlots())
    run_.emit->line("  store i32 " + samples + ", i32* " + run_.visibleSlot + ", align 4");
}

// A discard of the shader's own removes the pixel from the occlusion count
// when its condition holds.
bool BodyRewrite::discard(const DxilCall& call, const std::string& line, bool inside, std::string& text) {
  // Without occlusion slots there is nothing to track, and returning true with empty text keeps
  // the discard as written.
  if (!run_.occlusionSlots()) return true;
  if (!inside) return decline("a discard outside the entry function escapes the occlusion count");
  const Operand condition = call.operand(OperandRole::condition);
  const std::string& slot = run_.aliveSlot;
  // The slot is combined with the negated condition instead of overwritten, so a pixel once
  // removed stays removed. From 1, a true condition stores 0, and a later false one gives 0 and 1,
  // still 0. The store is placed ahead of the original discard, which is kept.
  const std::string alive = emit_("load i32, i32* " + slot + ", align 4");
  const std::string kept =
      emit_("zext i1 " + emit_.binary("xor", "i1", std::string(condition.value), "true") + " to i32");
  text += "  store i32 " + emit_.binary("and", "i32", alive, kept) + ", i32* " + slot + ", align 4\n";
  text += line + "\n";
  return true;
}

bool BodyRewrite::position(const RawCall& call, std::uint32_t column, std::string& text) {
  const bool centre = run_.positionInterpolation == numberOf(Interpolation::noPerspective);
  // At the centre x and y are the pixel position the arithmetic prepared. In other modes the
  // sample or centroid offset, converted from 1/16 pixel, is added to it.
  if (column < 2) {
    if (centre) {
      text = copyValue(call.result, run_.pixelPosition[column]);
      return true;
    }
    const Offsets& o = positionOffsets();
    const std::string moved = pixels(run_, column ? o.y : o.x);
    text += "  " + call.result + " = fadd float " + run_.pixelPosition[column] + ", " + moved + "\n";
    return true;
  }
  // Column 2 is depth and column 3 is w, which the emulation holds as a 1/w plane and therefore
  // inverts: a plane value of 0.25 yields 4. inputRead() has turned away columns past 3, so no
  // other column reaches this choice.
  const Plane& plane = column == 2 ? run_.depthPlane : run_.reciprocalWPlane;
  const std::string at = centre ? (column == 2 ? run_.depthCentre : run_.reciprocalWCentre)
                                : run_.planeValue(plane, positionOffsets());
  text += column == 2 ? copyValue(call.result, at)
                      : "  " + call.result + " = fdiv float 1.000000e+00, " + at + "\n";
  return true;
}

bool BodyRewrite::attribute(const DxilCall& call, std::uint32_t mode, std::string& text) {
  const Offsets& offsets = isSample(mode) ? run_.sampleOffsets : run_.centroidOffsets;
  const RawCall& raw = call.raw;
  const bool half = raw.type == "half";
  std::string value;
  // At the centre the shader's own load gives the right place, so it is kept under a fresh name
  // and the original name goes to the corrected result. Centroid and sample modes are evaluated at
  // explicit offsets instead.
  if (atCentre(mode)) {
    value = emit_.name();
    RawCall read = raw;
    const std::string floatLoad = dxilCallee(DxilOp::LoadInput, "f32");
    if (half) {
      // The element is float now.
      read.callee = floatLoad;
      read.type = "float";
      run_.use(DxilOp::LoadInput, "f32");
    }
    text += rawRender(read, read.args, value, true);
  } else {
    value = evaluateSnapped(call, offsets);
  }
  if (perspective(mode)) {
    // The value read is the attribute multiplied by 1/w, so dividing by 1/w from the same place
    // restores it. An attribute of 6 at w 2 reads as 3, and 3 / 0.5 gives 6. Taking 1/w from a
    // different place would skew the result.
    const std::string w = mode == numberOf(Interpolation::linear)
                              ? run_.reciprocalWCentre
                              : run_.planeValue(run_.reciprocalWPlane, offsets);
    if (half) {
      text += roundToHalf(raw.result, emit_.binary("fdiv", "float", value, w));
      return true;
    }
    text += "  " + raw.result + " = fdiv float " + value + ", " + w + "\n";
  } else {
    text += half ? roundToHalf(raw.result, value) : copyValue(raw.result, value);
  }
  return true;
}

bool BodyRewrite::evaluate(const DxilCall& call, std::uint32_t element, std::uint32_t mode,
                           std::string& text) {
  const RawCall& raw = call.raw;
  const bool half = call.overload == "f16";
  if (call.overload != "f32" && !half) return true;
  // A constant attribute has the same value wherever it is evaluated, so a plain load replaces the
  // evaluation. The vertex operand has no meaning for it and is left undefined.
  if (mode == numberOf(Interpolation::constant)) {
    run_.use(DxilOp::LoadInput, call.overload);
    text = "  " +
           dxilCallText(DxilOp::LoadInput, call.overload, raw.type, raw.result,
                        {call.operandText(OperandRole::element), call.operandText(OperandRole::row),
                         call.operandText(OperandRole::column), "i32 undef"}) +
           "\n";
    return true;
  }
  // A half evaluation keeps its own precision in intrinsic mode, and is
  // done in float for an attribute carried as float.
  const bool widened = half && run_.widened.count(element);
  if (half && run_.polygonMode() && !widened) return true;
  Offsets offsets;
  // All three evaluate intrinsics reduce to a pair of offsets in 1/16 pixel: the centroid's, those
  // of the requested sample, or the shader's own after wrapping to four bits.
  if (call.op == DxilOp::EvalCentroid) {
    offsets = run_.centroidOffsets;
  } else if (call.op == DxilOp::EvalSampleIndex) {
    offsets = run_.offsetsOf(std::string(call.operand(OperandRole::sampleIndex).value));
  } else {
    // The offset's y follows its x.
    const size_t x = operandPosition(call.op, OperandRole::offset) - 1;
    offsets = {snapped(run_, call.operand(x)), snapped(run_, call.operand(x + 1))};
  }
  const std::string value = evaluateSnapped(call, offsets, half && !widened ? "f16" : "f32");
  // Outside polygon mode, and for attributes without perspective, the evaluated value is already
  // final and only needs the shader's result name.
  if (!run_.polygonMode() || !perspective(mode)) {
    if (widened) {
      text += roundToHalf(raw.result, value);
      return true;
    }
    const std::string type = half ? "half" : "float";
    text += "  " + raw.result + " = " + select("true", type, value, value) + "\n";
    return true;
  }
  const std::string w = run_.planeValue(run_.reciprocalWPlane, offsets);
  if (widened) {
    text += roundToHalf(raw.result, emit_.binary("fdiv", "float", value, w));
    return true;
  }
  // Only float evaluations arrive here. A widened half returned just above, and a half that is not
  // widened returned earlier, either unchanged in polygon mode or undivided outside it.
  text += "  " + raw.result + " = fdiv float " + value + ", " + w + "\n";
  return true;
}

// Reads of the position and of interpolated attributes in polygon mode,
// and of the front face of points and lines.
bool BodyRewrite::inputRead(const DxilCall& call, const std::string&, bool inside, std::string& text) {
  const RawCall& raw = call.raw;
  const ForcedCoverageOptions& o = run_.options;
  const std::optional<std::uint32_t> element = call.constant(OperandRole::element),
                                     column = call.constant(OperandRole::column);
  const bool widenedRead =
      o.conservative && call.overload == "f16" && element && run_.widened.count(*element);
  if (run_.polygonMode() && (call.overload == "f32" || widenedRead) && element && column) {
    const bool centre = run_.positionInterpolation == numberOf(Interpolation::noPerspective);
    // Position x and y at the pixel centre keep the host's read unless the shader runs per sample.
    // Depth, w and any other interpolation mode need the emulated value.
    if (*element == run_.positionId && (*column > 1 || run_.sampleFrequency || !centre)) {
      if (!inside || raw.result.empty() || *column > 3)
        return decline("the position is read outside the entry function or past its w");
      return position(raw, *column, text);
    }
    auto mode = run_.interpolation.find(*element);
    // Noperspective attributes read as they are, unless they were half.
    if (inside && !raw.result.empty() && mode != run_.interpolation.end() &&
        mode->second >= numberOf(Interpolation::linear) &&
        (mode->second != numberOf(Interpolation::noPerspective) || widenedRead))
      return attribute(call, mode->second, text);
    return true;
  }
  // Front face reads get this far in polygon mode because they are neither float nor widened half,
  // which the block above handles. A read whose element is not constant compares unequal to the id
  // and is kept.
  const bool frontFace =
      run_.frontFaceId != kNoId && (o.quadPrimitive || (!run_.polygonMode() && !o.preserveFrontFace));
  if (!frontFace || element != run_.frontFaceId) return true;
  if (!inside || raw.result.empty()) return decline("the front face is read outside the entry function");
  // Points and lines are always front-facing.
  if (call.overload == "i32") {
    // Adding -1 to 0 gives all bits set, which is how an i32 front face says true.
    text = "  " + raw.result + " = add i32 0, -1\n";
  } else if (call.overload == "i1") {
    text = "  " + raw.result + " = or i1 false, true\n";
  } else {
    return decline("the front face is read as neither i32 nor i1");
  }
  return true;
}

bool BodyRewrite::sampleIndexRead(const DxilCall& call, const std::string&, bool inside, std::string& text) {
  if (!inside || !run_.sampleFrequency || run_.sampleIndex.empty() || call.raw.result.empty())
    return decline("the sample index is read where the emulation does not give it");
  // Adding zero is the integer form of a copy. The value is the index the arithmetic emitted,
  // including the sample base where it applied one, so the shader sees the emulated sample's
  // number and not the host's.
  text = "  " + call.raw.result + " = add i32 0, " + run_.sampleIndex + "\n";
  return true;
}

bool BodyRewrite::innerCoverageRead(const DxilCall& call, const std::string&, bool inside,
                                    std::string& text) {
  if (!run_.options.conservative) return true;
  if (!inside || call.raw.result.empty()) return decline("inner coverage is read outside the entry function");
  text = "  " + call.raw.result + " = add i32 0, " + run_.innerCoverage + "\n";
  return true;
}

// Conservatively the host samples as it likes: its count and positions
// stand, and its coverage counts only where the square meets the polygon.
bool BodyRewrite::coverageRead(const DxilCall& call, const std::string&, bool inside, std::string& text) {
  const RawCall& raw = call.raw;
  if (!inside || raw.result.empty()) return decline("coverage is read outside the entry function");
  // The order of these cases matters. With clip distances and no forced pattern, the mask is
  // already limited to the host's coverage and can be returned directly; the next case would
  // return the host's mask without the samples that clipping removed.
  if (run_.conservativeClip() && !run_.patternSampling) {
    text = "  " + raw.result + " = add i32 0, " + run_.coverageMask + "\n";
    return true;
  }
  // The original call stays under a fresh name, and its value is replaced by 0 where the grown
  // square misses the polygon.
  if (hostSamples()) {
    const std::string c = emit_.name(), outside = emit_.name();
    text = rawRender(raw, raw.args, c, true);
    text += "  " + outside + " = xor i1 " + run_.overlap + ", true\n";
    text += "  " + raw.result + " = " + select(outside, "i32", "0", c) + "\n";
    return true;
  }
  if (run_.polygonMode()) {
    text = "  " + raw.result + " = add i32 0, " + run_.coverageMask + "\n";
    return true;
  }
  // The host's own mask says whether the pixel is covered at all.
  const std::string c = emit_.name();
  // This case is for points and lines, which have no emulated mask. Any host coverage, or bit 0
  // alone without sample broadcast, turns into a full mask: an effective count of 4 gives 15, and
  // no coverage gives 0.
  text = rawRender(raw, raw.args, c, true);
  std::string t = c;
  if (!run_.options.broadcastSample) {
    t = emit_.name();
    text += "  " + t + " = and i32 " + c + ", 1\n";
  }
  const std::string any = emit_.name();
  text += "  " + any + " = icmp ne i32 " + t + ", 0\n";
  text += "  " + raw.result + " = " +
          select(any, "i32", decimal((1u << run_.effectiveSampleCount) - 1), "0") + "\n";
  return true;
}

bool BodyRewrite::sampleCountRead(const DxilCall& call, const std::string&, bool inside, std::string& text) {
  // Where the host chooses the samples, its own count is the true one and the line is kept.
  // Otherwise the emulated count replaces it as a constant.
  if (hostSamples()) return true;
  if (!inside || call.raw.result.empty())
    return decline("the sample count is read outside the entry function");
  text = "  " + call.raw.result + " = add i32 0, " + decimal(run_.effectiveSampleCount) + "\n";
  return true;
}

bool BodyRewrite::samplePositionRead(const DxilCall& call, const std::string&, bool inside,
                                     std::string& text) {
  if (hostSamples()) return true;
  const RawCall& raw = call.raw;
  if (!inside || raw.result.empty()) return decline("a sample position is read outside the entry function");
  if (samplePositions_.count(raw.result)) return true;
  const Offsets offsets = run_.offsetsOf(std::string(call.operand(OperandRole::sampleIndex).value));
  const std::string x = pixels(run_, offsets.x), y = pixels(run_, offsets.y);
  // The result name now stands for the x float and no longer for a struct. The pair is recorded so
  // that walk() can turn each extract into a copy of x or y.
  samplePositions_[std::string(raw.result)] = {x, y};
  text += copyValue(raw.result, x);
  return true;
}

// The shader's own coverage output is narrowed to the emulated samples.
bool BodyRewrite::coverageWrite(const DxilCall& call, const std::string&, bool inside, std::string& text) {
  // Only the entry function's i32 store to the coverage output is narrowed. Other outputs, and a
  // store whose element is not constant, pass through.
  if (call.overload != "i32" || run_.coverageOutputId == kNoId || !inside ||
      call.constant(OperandRole::element) != run_.coverageOutputId)
    return true;
  const RawCall& raw = call.raw;
  std::vector<std::string> args(raw.args.begin(), raw.args.end());
  args[operandPosition(call.op, OperandRole::value)] =
      "i32 " + ownCoverage(std::string(call.operand(OperandRole::value).value));
  text += rawRender(raw, args, raw.result, true);
  return true;
}

bool BodyRewrite::evaluation(const DxilCall& call, const std::string&, bool inside, std::string& text) {
  // Evaluation at a sample index is taken over outside polygon mode too, unless one sample is
  // broadcast, because the emulated samples lie elsewhere than the host's. Snapped and centroid
  // evaluation need replacing in polygon mode alone.
  const bool taken = call.op == DxilOp::EvalSampleIndex ? !run_.options.broadcastSample : run_.polygonMode();
  const std::optional<std::uint32_t> element = call.constant(OperandRole::element);
  if (!taken || !inside || call.raw.result.empty() || !element) return true;
  auto mode = run_.interpolation.find(*element);
  if (mode == run_.interpolation.end()) return true;
  return evaluate(call, *element, mode->second, text);
}

bool BodyRewrite::rewrite(const std::string& line, bool inside, std::string& text) {
  // The store is repeated before every return of the entry function, so that each path out of it
  // writes the added output. The return itself follows unchanged.
  if (run_.coverageOutputAdded && inside && rawCode(line) == "ret void") {
    // The added coverage output carries the emulated mask.
    run_.use(DxilOp::StoreOutput, "i32");
    const std::string stored = emulatedCoverage();
    text += "  " +
            dxilCallText(DxilOp::StoreOutput, "i32", "void", "",
                         {integerOperand("i32", run_.coverageOutputId), "i32 0", "i8 0", "i32 " + stored}) +
            "\n" + line + "\n";
    return true;
  }
  DxilCall call;
  if (!matchDxilCall(line, call)) return true;
  for (const RuleEntry& entry : kRules)
    if (entry.op == call.op) return (this->*entry.rule)(call, line, inside, text);
  return true;
}

// A half read of an attribute carried as float that no case rewrote (one
// outside the entry function, or of a form the emulation cannot evaluate)
// would read a float element as half.
bool BodyRewrite::keepsWidenedRead(const std::string& line) const {
  // The text search is a quick filter before the line is parsed. An element that is not constant
  // might be a widened one, so it counts as such and the module is rejected.
  if (run_.widened.empty() || !contains(line, ".f16(")) return false;
  DxilCall call;
  if (!matchInputRead(line, call) || call.overload != "f16") return false;
  std::optional<std::uint32_t> element = call.constant(OperandRole::element);
  return !element || run_.widened.count(*element);
}

bool BodyRewrite::walk(bool& changed) {
  ModuleEdits& edits = *run_.edits;
  ModuleLayout layout;
  if (!readLayout(run_.model, layout)) return decline("a function body does not read");
  const FunctionRange* entry = findFunction(layout, run_.entry.function);
  if (!entry) return decline("the entry function is not defined");
  bool placed = false;
  // Lines the second pass skips. Without this, the line that defines a sample position would
  // itself be taken for a leftover use of it.
  std::set<size_t> ours;
  for (const FunctionRange& function : layout.functions) {
    const bool inside = &function == entry;
    for (size_t n = function.define + 1; n < function.close; ++n) {
      const std::string& line = run_.lineAt(n);
      std::string_view code = rawCode(line);
      // Blank lines and labels are not instructions. Skipping them also keeps the computed code
      // from being inserted ahead of the entry block's label.
      if (code.empty() || code.back() == ':') continue;
      std::string text;
      // Helper instructions a rule emits land in the same text, before the line that uses them. A
      // rule that has emitted any must therefore append to the text, since assigning to it would
      // drop them. The previous target is restored before the result is checked, so a rejection
      // leaves the emitter as it was.
      std::string& entryCode = run_.emit->redirect(text);
      const bool ok = rewrite(line, inside, text);
      run_.emit->redirect(entryCode);
      if (!ok) return false;
      if (text.empty() && keepsWidenedRead(line))
        return decline("a half read of an attribute carried as float is of a form the emulation cannot take");
      if (!text.empty()) {
        edits.replace(n, std::move(text));
        changed = true;
        ours.insert(n);
      } else if (run_.renumbered.count(n)) {
        edits.replace(n, line);
      }
      if (inside && !placed) {
        // Placed before the first instruction, the computed values are available throughout the
        // entry function. They are local to it, which is why the rules that need them decline
        // reads elsewhere.
        if (!run_.code.empty()) edits.insertBefore(n, run_.code);
        placed = true;
        ours.insert(n);
      }
    }
  }
  if (!placed) return decline("the entry function has no instructions");

  // Sample positions are floats now: their extracts become copies, and no
  // other use may remain.
  if (samplePositions_.empty()) return true;
  constexpr std::string_view kExtract = "extractvalue %dx.types.SamplePos ";
  RawCall position;
  position.type = "%dx.types.SamplePos";
  for (size_t n = 0; n < run_.model.lines.size(); ++n) {
    if (ours.count(n)) continue;
    const std::string& line = run_.lineAt(n);
    if (contains(line, kExtract)) {
      bool copied = false;
      for (const auto& [result, axes] : samplePositions_) {
        position.result = result;
        std::string value;
        std::uint32_t index = 0;
        // The extract may belong to another recorded position, so the search goes on until the
        // result name matches. Index 0 becomes a copy of x and index 1 a copy of y.
        if (!rawExtract(line, position, value, index)) continue;
        if (index > 1) return decline("a sample position is read past its y");
        std::string copy = copyValue(value, index == 0 ? axes.first : axes.second);
        edits.replace(n, std::move(copy));
        copied = true;
        break;
      }
      if (copied) continue;
    }
    // Any other use, such as passing the whole struct on, would now find a float where it expects
    // a struct, so the module is rejected.
    bool refers = false;
    rawReferences(line, [&](std::string_view name) { refers = refers || samplePositions_.count(name); });
    if (refers) return decline("a sample position is used other than by reading x or y");
  }
  return true;
}

}  // namespace

// A rejection can come after edits have been recorded and changed has been set. Only a true result
// means the rewrite is complete.
bool forcedCoverageBody(ForcedCoverageRun& run, bool& changed) {
  changed = false;
  return BodyRewrite(run).walk(changed);
}

}  // namespace orq::ddi
