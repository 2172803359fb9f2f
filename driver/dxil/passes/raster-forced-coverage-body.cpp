// The shader's own reads under forced coverage: position, interpolated
// inputs, the evaluate-attribute intrinsics, sample index, coverage, sample
// count and positions, and front face, each replaced under its result name
// by what the emulation computed.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/raster-forced-coverage-internal.h"

namespace orq::ddi {

using detail::startsWith;

namespace {

constexpr uint32_t kOpEvalSnapped = 87;
constexpr uint32_t kOpEvalSampleIndex = 88;
constexpr uint32_t kOpEvalCentroid = 89;
constexpr uint32_t kOpSampleIndex = 90;
constexpr uint32_t kOpCoverage = 91;
constexpr uint32_t kOpInnerCoverage = 92;
constexpr uint32_t kOpSamplePosition = 76;
constexpr uint32_t kOpSampleCount = 77;

bool perspective(uint32_t mode) {
  return mode == 2 || mode == 3 || mode == 6;
}

std::string copyValue(const std::string& name, const std::string& v) {
  return "  " + name + " = select i1 true, float " + v + ", float " + v + "\n";
}

// A half result of an attribute carried as float.
std::string roundToHalf(const std::string& name, const std::string& v) {
  return "  " + name + " = fptrunc float " + v + " to half\n";
}

// An offset in 1/16 pixel as a float in pixels.
std::string pixels(ForcedCoverageRun& run, const std::string& offset) {
  return run.binary("fmul", "float", run.value("sitofp i32 " + offset + " to float"), "6.250000e-02");
}

// A snapped offset as the GPU reads it: its low four bits, signed. The 1/w
// that divides a value evaluated there must be taken at the same place.
std::string snapped(ForcedCoverageRun& run, const std::string& argument) {
  uint32_t constant = 0;
  if (value32(argument, constant)) return std::to_string(static_cast<int32_t>(constant << 28) >> 28);
  return run.binary("ashr", "i32", run.binary("shl", "i32", argument.substr(4), "28"), "28");
}

bool singleI32(const RawCall& call, uint32_t opcode) {
  uint32_t op = 0;
  return !call.result.empty() && call.type == "i32" && call.args.size() == 1 && value32(call.args[0], op) &&
         op == opcode;
}

class BodyRewrite {
 public:
  explicit BodyRewrite(ForcedCoverageRun& run) : run_(run) {}

  bool walk(bool& changed);

 private:
  // Rewrites one instruction line of the entry function (`inside`) or of
  // another function; "" keeps it. False rejects the module.
  bool rewrite(const std::string& line, bool inside, std::string& text);
  bool position(const RawCall& call, uint32_t column, std::string& text);
  bool attribute(const RawCall& call, uint32_t mode, std::string& text);
  bool evaluate(const RawCall& call, uint32_t opcode, uint32_t element, uint32_t mode, std::string& text);
  bool keepsWidenedRead(const std::string& line) const;
  std::string evaluateSnapped(const RawCall& call, const Offsets& offsets);
  std::string emulatedCoverage();
  std::string ownCoverage(const std::string& value);
  bool discard(const RawCall& call, const std::string& line, bool inside, std::string& text);
  void storeVisible(const std::string& samples);
  const Offsets& positionOffsets() const {
    return run_.positionInterpolation == 7 ? run_.sampleOffsets : run_.centroidOffsets;
  }

  ForcedCoverageRun& run_;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> samplePositions_;
};

std::string BodyRewrite::evaluateSnapped(const RawCall& call, const Offsets& offsets) {
  run_.used.insert("@dx.op.evalSnapped.f32");
  return run_.value("call float @dx.op.evalSnapped.f32(i32 87, " + call.args[1] + ", " + call.args[2] + ", " +
                    call.args[3] + ", i32 " + offsets.x + ", i32 " + offsets.y + ")");
}

// What the added coverage output stores. With the forced pattern the host
// runs one sample: a single-sample target keeps the host's mask where any
// emulated sample is covered, a wider one says whether the pixel runs.
std::string BodyRewrite::emulatedCoverage() {
  const std::string& mask = run_.coverageMask;
  if (!run_.patternSampling) return mask;
  const std::string any = run_.binary("icmp ne", "i32", mask, "0");
  if (run_.singleSampleCase)
    return run_.value("select i1 " + any + ", i32 " + run_.inputCoverage + ", i32 0");
  return run_.value("zext i1 " + any + " to i32");
}

// The shader's own coverage value narrowed to the samples the emulation
// covers.
std::string BodyRewrite::ownCoverage(const std::string& value) {
  const std::string& mask = run_.coverageMask;
  if (run_.singleSampleCase) {
    const std::string any = run_.binary("icmp ne", "i32", mask, "0");
    const std::string stored = run_.value("select i1 " + any + ", i32 " +
                                          run_.binary("and", "i32", value, run_.inputCoverage) + ", i32 0");
    if (run_.occlusionSlots())
      storeVisible(run_.value("zext i1 " + run_.binary("icmp ne", "i32", stored, "0") + " to i32"));
    return stored;
  }
  const bool perSample = run_.sampleFrequency && run_.fullSampleCase;
  if (!run_.patternSampling || perSample) {
    const std::string m = run_.binary("and", "i32", value, mask);
    // A per-sample invocation's mask starts at its sample base.
    return perSample ? run_.binary("and", "i32", run_.binary("lshr", "i32", m, run_.sampleBase), "255") : m;
  }
  std::string t;
  if (run_.fullSampleCase) {
    t = run_.binary("and", "i32", value, mask);
  } else {
    const std::string first = run_.binary("icmp ne", "i32", run_.binary("and", "i32", value, "1"), "0");
    t = run_.value("select i1 " + first + ", i32 " + mask + ", i32 0");
  }
  storeVisible(t);
  return run_.value("zext i1 " + run_.binary("icmp ne", "i32", t, "0") + " to i32");
}

// What the occlusion count sees of the pixel: the samples the shader's own
// coverage leaves.
void BodyRewrite::storeVisible(const std::string& samples) {
  if (run_.occlusionSlots())
    *run_.sink += "  store i32 " + samples + ", i32* " + run_.visibleSlot + ", align 4\n";
}

// A discard of the shader's own removes the pixel from the occlusion count
// when its condition holds.
bool BodyRewrite::discard(const RawCall& call, const std::string& line, bool inside, std::string& text) {
  uint32_t opcode = 0;
  if (!inside || call.args.size() != 2 || !value32(call.args[0], opcode) || opcode != 82) return false;
  if (!startsWith(call.args[1], "i1 ")) return true;
  const std::string& slot = run_.aliveSlot;
  const std::string alive = run_.value("load i32, i32* " + slot + ", align 4");
  const std::string kept =
      run_.value("zext i1 " + run_.binary("xor", "i1", call.args[1].substr(3), "true") + " to i32");
  text += "  store i32 " + run_.binary("and", "i32", alive, kept) + ", i32* " + slot + ", align 4\n";
  text += line + "\n";
  return true;
}

bool BodyRewrite::position(const RawCall& call, uint32_t column, std::string& text) {
  const bool centre = run_.positionInterpolation == 4;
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
  const Plane& plane = column == 2 ? run_.depthPlane : run_.reciprocalWPlane;
  const std::string at = centre ? (column == 2 ? run_.depthCentre : run_.reciprocalWCentre)
                                : run_.planeValue(plane, positionOffsets());
  text += column == 2 ? copyValue(call.result, at)
                      : "  " + call.result + " = fdiv float 1.000000e+00, " + at + "\n";
  return true;
}

bool BodyRewrite::attribute(const RawCall& call, uint32_t mode, std::string& text) {
  const bool sample = mode == 6 || mode == 7;
  const Offsets& offsets = sample ? run_.sampleOffsets : run_.centroidOffsets;
  const bool half = call.type == "half";
  std::string value;
  if (mode == 2 || mode == 4) {
    value = run_.name();
    RawCall read = call;
    if (half) {
      // The element is float now.
      read.callee = "@dx.op.loadInput.f32";
      read.type = "float";
      run_.used.insert(read.callee);
    }
    text += rawRender(read, read.args, value, true);
  } else {
    value = evaluateSnapped(call, offsets);
  }
  if (perspective(mode)) {
    const std::string w =
        mode == 2 ? run_.reciprocalWCentre : run_.planeValue(run_.reciprocalWPlane, offsets);
    if (half) {
      text += roundToHalf(call.result, run_.binary("fdiv", "float", value, w));
      return true;
    }
    text += "  " + call.result + " = fdiv float " + value + ", " + w + "\n";
  } else {
    text += half ? roundToHalf(call.result, value) : copyValue(call.result, value);
  }
  return true;
}

bool BodyRewrite::evaluate(const RawCall& call, uint32_t opcode, uint32_t element, uint32_t mode,
                           std::string& text) {
  const bool half = call.type == "half";
  if (call.type != "float" && !half) return true;
  if (mode == 1) {
    const std::string suffix = half ? "f16" : "f32";
    run_.used.insert("@dx.op.loadInput." + suffix);
    text = "  " + call.result + " = call " + call.type + " @dx.op.loadInput." + suffix + "(i32 4, " +
           call.args[1] + ", " + call.args[2] + ", " + call.args[3] + ", i32 undef)\n";
    return true;
  }
  // A half evaluation keeps its own precision in intrinsic mode, and is
  // done in float for an attribute carried as float.
  const bool widened = half && run_.widened.count(element);
  if (half && run_.polygonMode() && !widened) return true;
  Offsets offsets;
  if (opcode == kOpEvalCentroid && call.args.size() == 4) {
    offsets = run_.centroidOffsets;
  } else if (opcode == kOpEvalSampleIndex && call.args.size() == 5 && startsWith(call.args[4], "i32 ")) {
    offsets = run_.offsetsOf(call.args[4].substr(4));
  } else if (opcode == kOpEvalSnapped && call.args.size() == 6 && startsWith(call.args[4], "i32 ") &&
             startsWith(call.args[5], "i32 ")) {
    offsets = {snapped(run_, call.args[4]), snapped(run_, call.args[5])};
  } else {
    return false;
  }
  std::string value;
  if (half && !widened) {
    run_.used.insert("@dx.op.evalSnapped.f16");
    value = run_.value("call half @dx.op.evalSnapped.f16(i32 87, " + call.args[1] + ", " + call.args[2] +
                       ", " + call.args[3] + ", i32 " + offsets.x + ", i32 " + offsets.y + ")");
  } else {
    value = evaluateSnapped(call, offsets);
  }
  if (!run_.polygonMode() || !perspective(mode)) {
    if (widened) {
      text += roundToHalf(call.result, value);
      return true;
    }
    const std::string type = half ? "half" : "float";
    text +=
        "  " + call.result + " = select i1 true, " + type + " " + value + ", " + type + " " + value + "\n";
    return true;
  }
  const std::string w = run_.planeValue(run_.reciprocalWPlane, offsets);
  if (widened) {
    text += roundToHalf(call.result, run_.binary("fdiv", "float", value, w));
    return true;
  }
  text += "  " + call.result + " = fdiv float " + value + ", " + w + "\n";
  return true;
}

bool BodyRewrite::rewrite(const std::string& line, bool inside, std::string& text) {
  if (run_.coverageOutputAdded && inside && rawCode(line) == "ret void") {
    // The added coverage output carries the emulated mask.
    run_.used.insert("@dx.op.storeOutput.i32");
    const std::string stored = emulatedCoverage();
    text += "  call void @dx.op.storeOutput.i32(i32 5, i32 " + std::to_string(run_.coverageOutputId) +
            ", i32 0, i8 0, i32 " + stored + ")\n" + line + "\n";
    return true;
  }
  RawCall call;
  if (!rawCall(line, call)) return true;
  const ForcedCoverageOptions& o = run_.options;
  const bool polygon = run_.polygonMode();
  uint32_t opcode = 0, element = 0, column = 0;
  const bool numbered =
      call.args.size() >= 2 && value32(call.args[0], opcode) && value32(call.args[1], element);

  const bool widenedRead =
      o.conservative && call.callee == "@dx.op.loadInput.f16" && numbered && run_.widened.count(element);
  if (polygon && (call.callee == "@dx.op.loadInput.f32" || widenedRead) && call.args.size() == 5 &&
      numbered && value8(call.args[3], column)) {
    if (element == run_.positionId &&
        (column > 1 || run_.sampleFrequency || run_.positionInterpolation != 4)) {
      if (!inside || call.result.empty() || column > 3) return false;
      return position(call, column, text);
    }
    auto mode = run_.interpolation.find(element);
    // Noperspective attributes read as they are, unless they were half.
    if (inside && !call.result.empty() && mode != run_.interpolation.end() && mode->second >= 2 &&
        (mode->second != 4 || widenedRead))
      return attribute(call, mode->second, text);
    return true;
  }
  const bool frontFace =
      run_.frontFaceId != kInvalidId && (o.quadPrimitive || (!polygon && !o.preserveFrontFace));
  if (frontFace && startsWith(call.callee, "@dx.op.loadInput.") && call.args.size() == 5 &&
      call.args[1] == "i32 " + std::to_string(run_.frontFaceId)) {
    if (!inside || call.result.empty()) return false;
    // Points and lines are always front-facing.
    if (call.type == "i32") {
      text = "  " + call.result + " = add i32 0, -1\n";
    } else if (call.type == "i1") {
      text = "  " + call.result + " = or i1 false, true\n";
    } else {
      return false;
    }
    return true;
  }
  if (call.callee == "@dx.op.sampleIndex.i32") {
    if (!inside || !run_.sampleFrequency || run_.sampleIndex.empty() || !singleI32(call, kOpSampleIndex))
      return false;
    text = "  " + call.result + " = add i32 0, " + run_.sampleIndex + "\n";
    return true;
  }
  if (call.callee == "@dx.op.innerCoverage.i32" && o.conservative) {
    if (!inside || !singleI32(call, kOpInnerCoverage)) return false;
    text = "  " + call.result + " = add i32 0, " + run_.innerCoverage + "\n";
    return true;
  }
  // Conservatively the host samples as it likes: its count and positions
  // stand, and its coverage counts only where the square meets the polygon.
  const bool hostSamples = o.conservative && !run_.patternSampling;
  if (call.callee == "@dx.op.coverage.i32" && run_.conservativeClip() && !run_.patternSampling) {
    if (!inside || !singleI32(call, kOpCoverage)) return false;
    text = "  " + call.result + " = add i32 0, " + run_.coverageMask + "\n";
    return true;
  }
  if (call.callee == "@dx.op.coverage.i32" && hostSamples) {
    if (!inside || !singleI32(call, kOpCoverage)) return false;
    const std::string c = run_.name(), outside = run_.name();
    text = rawRender(call, call.args, c, true);
    text += "  " + outside + " = xor i1 " + run_.overlap + ", true\n";
    text += "  " + call.result + " = select i1 " + outside + ", i32 0, i32 " + c + "\n";
    return true;
  }
  if (call.callee == "@dx.op.renderTargetGetSampleCount" && hostSamples) return true;
  if (call.callee == "@dx.op.coverage.i32" || call.callee == "@dx.op.renderTargetGetSampleCount") {
    const bool coverage = call.callee == "@dx.op.coverage.i32";
    if (!inside || !singleI32(call, coverage ? kOpCoverage : kOpSampleCount)) return false;
    if (coverage && !polygon) {
      // The host's own mask says whether the pixel is covered at all.
      const std::string c = run_.name();
      text = rawRender(call, call.args, c, true);
      std::string t = c;
      if (!o.broadcastSample) {
        t = run_.name();
        text += "  " + t + " = and i32 " + c + ", 1\n";
      }
      const std::string any = run_.name();
      text += "  " + any + " = icmp ne i32 " + t + ", 0\n";
      text += "  " + call.result + " = select i1 " + any + ", i32 " +
              std::to_string((1u << run_.effectiveSampleCount) - 1) + ", i32 0\n";
      return true;
    }
    text = "  " + call.result + " = add i32 0, " +
           (coverage ? run_.coverageMask : std::to_string(run_.effectiveSampleCount)) + "\n";
    return true;
  }
  if (call.callee == "@dx.op.renderTargetGetSamplePosition" && !hostSamples) {
    if (!inside || call.result.empty() || call.type != "%dx.types.SamplePos" || call.args.size() != 2 ||
        !value32(call.args[0], opcode) || opcode != kOpSamplePosition || !startsWith(call.args[1], "i32 "))
      return false;
    if (samplePositions_.count(call.result)) return true;
    const Offsets offsets = run_.offsetsOf(call.args[1].substr(4));
    const std::string x = pixels(run_, offsets.x), y = pixels(run_, offsets.y);
    samplePositions_[call.result] = {x, y};
    text += copyValue(call.result, x);
    return true;
  }
  if (call.callee == "@dx.op.discard" && run_.occlusionSlots()) return discard(call, line, inside, text);
  if (call.callee == "@dx.op.storeOutput.i32" && run_.coverageOutputId != kInvalidId && inside &&
      call.args.size() == 5 && call.args[1] == "i32 " + std::to_string(run_.coverageOutputId)) {
    if (!startsWith(call.args[4], "i32 ")) return false;
    std::vector<std::string> args = call.args;
    args[4] = "i32 " + ownCoverage(call.args[4].substr(4));
    text += rawRender(call, args, call.result, true);
    return true;
  }
  const bool evaluation = (startsWith(call.callee, "@dx.op.evalSampleIndex.") && !o.broadcastSample) ||
                          (polygon && (startsWith(call.callee, "@dx.op.evalSnapped.") ||
                                       startsWith(call.callee, "@dx.op.evalCentroid.")));
  if (evaluation && inside && !call.result.empty() && call.args.size() >= 4 && numbered) {
    auto mode = run_.interpolation.find(element);
    if (mode != run_.interpolation.end()) return evaluate(call, opcode, element, mode->second, text);
  }
  return true;
}

// A half read of an attribute carried as float that no case rewrote (one
// outside the entry function, or of a form the emulation cannot evaluate)
// would read a float element as half.
bool BodyRewrite::keepsWidenedRead(const std::string& line) const {
  if (run_.widened.empty() || !contains(line, ".f16(")) return false;
  RawCall call;
  uint32_t element = 0;
  if (!rawCall(line, call) || !detail::endsWith(call.callee, ".f16") || !isInputRead(call)) return false;
  return call.args.size() < 2 || !value32(call.args[1], element) || run_.widened.count(element);
}

bool BodyRewrite::walk(bool& changed) {
  const size_t at = run_.entry[kEntryFunction].find('@');
  if (at == std::string::npos) return false;
  const std::string function = run_.entry[kEntryFunction].substr(at) + "(";
  bool inside = false, placed = false;
  std::vector<size_t> generated;
  for (size_t n = 0; n < run_.model.lines.size(); ++n) {
    std::string& line = run_.model.lines[n];
    std::string_view code = rawCode(line);
    if (startsWith(code, "define ")) {
      inside = contains(code, function);
      continue;
    }
    if (code.empty() || code.back() == ':') continue;
    if (code == "}") {
      inside = false;
      continue;
    }
    std::string text;
    run_.sink = &text;
    const bool ok = rewrite(line, inside, text);
    run_.sink = &run_.code;
    if (!ok || (text.empty() && keepsWidenedRead(line))) return false;
    if (!text.empty()) {
      if (text.back() == '\n') text.pop_back();
      line = std::move(text);
      changed = true;
      generated.push_back(n);
    }
    if (inside && !placed) {
      line = run_.code + line;
      placed = true;
      generated.push_back(n);
    }
  }
  if (!placed) return false;

  // Sample positions are floats now: their extracts become copies, and no
  // other use may remain.
  if (samplePositions_.empty()) return true;
  std::set<size_t> ours(generated.begin(), generated.end());
  for (size_t n = 0; n < run_.model.lines.size(); ++n) {
    std::string& line = run_.model.lines[n];
    std::string_view code = rawCode(line);
    constexpr std::string_view kExtract = " = extractvalue %dx.types.SamplePos ";
    const size_t extract = code.find(kExtract);
    if (extract != std::string_view::npos) {
      std::string_view rest = code.substr(extract + kExtract.size());
      const size_t comma = rest.find(", ");
      auto recorded = comma == std::string_view::npos ? samplePositions_.end()
                                                      : samplePositions_.find(rest.substr(0, comma));
      if (recorded != samplePositions_.end()) {
        std::string_view index = rest.substr(comma + 2);
        if (index != "0" && index != "1") return false;
        line = copyValue(std::string(code.substr(0, extract)),
                         index == "0" ? recorded->second.first : recorded->second.second);
        line.pop_back();
        ours.insert(n);
        continue;
      }
    }
    if (ours.count(n)) continue;
    bool refers = false;
    rawReferences(line, [&](std::string_view name) { refers = refers || samplePositions_.count(name); });
    if (refers) return false;
  }
  return true;
}

}  // namespace

bool forcedCoverageBody(ForcedCoverageRun& run, bool& changed) {
  changed = false;
  return BodyRewrite(run).walk(changed);
}

}  // namespace orq::ddi
