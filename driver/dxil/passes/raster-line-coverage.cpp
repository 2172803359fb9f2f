// Antialiased lines drawn as quads: each pixel computes the area of its
// square inside the line's one-pixel-wide rectangle, discards itself where
// that area is zero, and may hide its coverage mask and scale its alpha.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/dxil/fresh-names.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/raster-internal.h"
#include "driver/dxil/passes/raster-passes.h"
#include "driver/dxil/view-id-state.h"

namespace orq::ddi {

using detail::startsWith;

namespace {

constexpr uint32_t kComponentF32 = 9;
constexpr uint32_t kLinearSample = 6;
constexpr uint32_t kNoPerspectiveSample = 7;
constexpr uint32_t kOpStoreOutput = 5;
constexpr uint32_t kOpCoverage = 91;
constexpr uint32_t kAlphaColumn = 3;

constexpr std::string_view kZero = "0.000000e+00";
constexpr std::string_view kHalf = "5.000000e-01";
constexpr std::string_view kOne = "1.000000e+00";

// The coverage code: every value named "%" + prefix + n in emission order.
class Emitter {
 public:
  explicit Emitter(std::string prefix) : prefix_(std::move(prefix)) {}

  std::string name() { return "%" + prefix_ + std::to_string(counter_++); }
  std::string value(const std::string& instruction) {
    std::string result = name();
    code += "  " + result + " = " + instruction + "\n";
    return result;
  }
  std::string op(std::string_view word, const std::string& a, const std::string& b) {
    return value(std::string(word) + " float " + a + ", " + b);
  }
  std::string binary(int opcode, const std::string& a, const std::string& b) {
    return value("call float @dx.op.binary.f32(i32 " + std::to_string(opcode) + ", float " + a + ", float " +
                 b + ")");
  }
  std::string unary(int opcode, const std::string& x) {
    return value("call float @dx.op.unary.f32(i32 " + std::to_string(opcode) + ", float " + x + ")");
  }
  std::string load(uint32_t id, uint32_t column) {
    return value("call float @dx.op.loadInput.f32(i32 4, i32 " + std::to_string(id) + ", i32 0, i8 " +
                 std::to_string(column) + ", i32 undef)");
  }
  std::string saturate(const std::string& x) {
    return binary(kFMin, std::string(kOne), binary(kFMax, std::string(kZero), x));
  }
  std::string divide(const std::string& n, const std::string& d, const std::string& fallback) {
    std::string nonzero = value("fcmp one float " + d + ", " + std::string(kZero));
    std::string safe = value("select i1 " + nonzero + ", float " + d + ", float " + std::string(kOne));
    std::string quotient = op("fdiv", n, safe);
    return value("select i1 " + nonzero + ", float " + quotient + ", float " + fallback);
  }

  static constexpr int kFAbs = 6, kRsqrt = 25, kFMax = 35, kFMin = 36;
  std::string code;

 private:
  std::string prefix_;
  uint64_t counter_ = 0;
};

struct Point {
  std::string x, y;
};

// The area of the pixel square inside the line's rectangle, clamped to
// [0, 1], and the discard of a pixel it does not reach. Returns the kill
// condition and gives the coverage.
std::string coverageCode(Emitter& e, uint32_t positionId, uint32_t endpointsId, std::string& coverage) {
  const std::string zero(kZero), half(kHalf), one(kOne);
  // Relative to (px, py) the pixel square is [0, 1] x [0, 1].
  const std::string px = e.op("fsub", e.load(positionId, 0), half);
  const std::string py = e.op("fsub", e.load(positionId, 1), half);
  const std::string ax = e.op("fsub", e.load(endpointsId, 0), px);
  const std::string ay = e.op("fsub", e.load(endpointsId, 1), py);
  const std::string bx = e.op("fsub", e.load(endpointsId, 2), px);
  const std::string by = e.op("fsub", e.load(endpointsId, 3), py);
  const std::string dx = e.op("fsub", bx, ax), dy = e.op("fsub", by, ay);
  const std::string len2 = e.op("fadd", e.op("fmul", dx, dx), e.op("fmul", dy, dy));
  const std::string valid = e.value("fcmp ogt float " + len2 + ", " + zero);
  const std::string safe = e.value("select i1 " + valid + ", float " + len2 + ", float " + one);
  const std::string s = e.op("fmul", half, e.unary(Emitter::kRsqrt, safe));
  // Half a pixel at right angles to the line.
  const std::string nx = e.op("fsub", zero, e.op("fmul", dy, s));
  const std::string ny = e.op("fmul", dx, s);
  const Point corners[4] = {{e.op("fadd", ax, nx), e.op("fadd", ay, ny)},
                            {e.op("fadd", bx, nx), e.op("fadd", by, ny)},
                            {e.op("fsub", bx, nx), e.op("fsub", by, ny)},
                            {e.op("fsub", ax, nx), e.op("fsub", ay, ny)}};
  // Each edge adds the integral of sat(x) dy over its part between y = 0
  // and y = 1: the sum is the signed area inside the square.
  std::string acc = zero;
  for (size_t k = 0; k < 4; ++k) {
    const Point& a = corners[k];
    const Point& b = corners[(k + 1) % 4];
    const std::string ex = e.op("fsub", b.x, a.x), ey = e.op("fsub", b.y, a.y);
    const std::string ya = e.saturate(a.y), yb = e.saturate(b.y);
    const std::string h = e.op("fsub", yb, ya);
    const std::string ta = e.divide(e.op("fsub", ya, a.y), ey, zero);
    const std::string tb = e.divide(e.op("fsub", yb, a.y), ey, zero);
    const std::string xa = e.op("fadd", a.x, e.op("fmul", ex, ta));
    const std::string xb = e.op("fadd", a.x, e.op("fmul", ex, tb));
    const std::string lo = e.binary(Emitter::kFMin, xa, xb), hi = e.binary(Emitter::kFMax, xa, xb);
    const std::string clo = e.saturate(lo), chi = e.saturate(hi);
    const std::string inside =
        e.op("fmul", half, e.op("fmul", e.op("fadd", clo, chi), e.op("fsub", chi, clo)));
    const std::string beyond =
        e.binary(Emitter::kFMax, zero, e.op("fsub", hi, e.binary(Emitter::kFMax, lo, one)));
    const std::string mean = e.divide(e.op("fadd", inside, beyond), e.op("fsub", hi, lo), clo);
    const std::string crosses = e.value("fcmp one float " + h + ", " + zero);
    const std::string product = e.op("fmul", h, mean);
    const std::string term = e.value("select i1 " + crosses + ", float " + product + ", float " + zero);
    acc = e.op("fadd", acc, term);
  }
  const std::string area = e.saturate(e.unary(Emitter::kFAbs, acc));
  coverage = e.value("select i1 " + valid + ", float " + area + ", float " + zero);
  const std::string kill = e.value("fcmp ole float " + coverage + ", " + zero);
  e.code += "  call void @dx.op.discard(i32 82, i1 " + kill + ")\n";
  return kill;
}

// What the signatures tell the pass.
struct LineSignature {
  uint32_t nextId = 0;
  uint32_t nextRow = 0;
  bool hasPosition = false;
  uint32_t positionId = 0;
  uint32_t positionRow = 0;
  const SignatureElement* alpha = nullptr;
  uint32_t alphaColumn = 0;
};

bool scanInputs(ModuleText& model, const std::vector<SignatureElement>& inputs, LineSignature& s) {
  for (const SignatureElement& element : inputs) {
    if (element.id == kInvalidId || element.interpolationMode == kLinearSample ||
        element.interpolationMode == kNoPerspectiveSample || element.semanticKind == semantic::sampleIndex ||
        element.semanticKind == semantic::innerCoverage)
      return false;
    s.nextId = std::max(s.nextId, element.id + 1);
    if (element.startRow != kUnallocatedRow) {
      if (element.startRow >= kSignatureRowCount || element.rows > kSignatureRowCount - element.startRow)
        return false;
      s.nextRow = std::max(s.nextRow, element.startRow + element.rows);
    }
    if (element.semanticKind != semantic::position) continue;
    if (s.hasPosition || element.componentType != kComponentF32 || element.startRow == kUnallocatedRow ||
        element.startColumn != 0 || element.columns == 0)
      return false;
    if (element.columns == 1) {
      // Widened so that its y can be read.
      std::vector<std::string> fields;
      if (!model.get(element.node, fields) || fields.size() != kSignatureFieldCount) return false;
      fields[kSignatureColumns] = "i8 2";
      model.set(element.node, fields);
    }
    s.hasPosition = true;
    s.positionId = element.id;
    s.positionRow = element.startRow;
  }
  return true;
}

bool scanOutputs(const std::vector<SignatureElement>& outputs, bool scaleAlpha, LineSignature& s) {
  for (const SignatureElement& element : outputs) {
    switch (element.semanticKind) {
      case semantic::coverage:
      case semantic::depth:
      case semantic::depthLessEqual:
      case semantic::depthGreaterEqual:
      case semantic::stencilRef:
        return false;
      default:
        break;
    }
    if (!scaleAlpha || element.semanticKind != semantic::target) continue;
    if (element.semanticIndices.empty()) return false;
    if (element.semanticIndices[0] != 0 || element.startColumn < 0 ||
        element.startColumn > static_cast<int32_t>(kAlphaColumn) ||
        element.columns <= kAlphaColumn - static_cast<uint32_t>(element.startColumn))
      continue;
    if (s.alpha) return false;
    s.alpha = &element;
    s.alphaColumn = kAlphaColumn - static_cast<uint32_t>(element.startColumn);
  }
  return !scaleAlpha || s.alpha;
}

}  // namespace

bool projectLineCoverageModule(std::string_view module, std::string_view endpointSemantic, bool maskCoverage,
                               bool scaleAlpha, std::string& out) {
  out.clear();
  if (endpointSemantic.empty()) return false;
  ModuleText model(module);
  std::vector<std::string> reference, shaderModel, entry, signatures;
  if (!model.get("!dx.shaderModel", reference) || reference.size() != 1 ||
      !model.get(reference[0], shaderModel) || shaderModel.size() != 3 || shaderModel[0] != "!\"ps\"")
    return false;
  std::vector<std::string> entries;
  if (!model.get("!dx.entryPoints", entries) || entries.size() != 1 || !model.get(entries[0], entry) ||
      entry.size() != kEntryFieldCount)
    return false;
  EntryPoint viewed;
  SignatureSnapshot before;
  MetadataIndex metadata(model);
  if (!readEntryPoint(metadata, viewed) || !readSignatureSnapshot(metadata, viewed, before)) return false;
  if (entry[kEntrySignatures] == "null") {
    signatures = {"null", "null", "null"};
  } else if (!model.get(entry[kEntrySignatures], signatures) || signatures.size() != 3) {
    return false;
  }
  std::vector<std::string> inputs, outputs;
  if ((signatures[0] != "null" && !model.get(signatures[0], inputs)) ||
      (signatures[1] != "null" && !model.get(signatures[1], outputs)))
    return false;

  LineSignature s;
  if (!scanInputs(model, before.inputs, s) || !scanOutputs(before.outputs, scaleAlpha, s)) return false;
  if (contains(module, "@dx.op.innerCoverage.") || contains(module, "@dx.op.sampleIndex.") ||
      (!maskCoverage && contains(module, "@dx.op.evalSampleIndex.")))
    return false;

  // The signature: SV_Position when the shader has none, then the endpoints.
  const std::string indices = model.add({"i32 0"});
  if (indices.empty()) return false;
  auto add = [&](std::string_view name, std::string_view kind, std::string_view interpolation) {
    if (s.nextRow >= kSignatureRowCount || s.nextId == kInvalidId) return std::string();
    std::string node = model.add({"i32 " + std::to_string(s.nextId), metadataString(name), "i8 9",
                                  std::string(kind), indices, std::string(interpolation), "i32 1", "i8 4",
                                  "i32 " + std::to_string(s.nextRow), "i8 0", "null"});
    ++s.nextId;
    ++s.nextRow;
    return node;
  };
  if (!s.hasPosition) {
    s.positionId = s.nextId;
    s.positionRow = s.nextRow;
    std::string position = add("SV_Position", "i8 3", "i8 4");
    if (position.empty()) return false;
    inputs.push_back(position);
  }
  const uint32_t endpointsId = s.nextId, endpointsRow = s.nextRow;
  std::string endpoints = add(endpointSemantic, "i8 0", "i8 1");
  if (endpoints.empty()) return false;
  inputs.push_back(endpoints);
  if (signatures[0] == "null") {
    signatures[0] = model.add(inputs);
    if (signatures[0].empty()) return false;
  } else {
    model.set(signatures[0], inputs);
  }
  if (entry[kEntrySignatures] == "null") {
    entry[kEntrySignatures] = model.add(signatures);
    if (entry[kEntrySignatures].empty()) return false;
    model.set(entries[0], entry);
  } else {
    model.set(entry[kEntrySignatures], signatures);
  }
  // The alpha now depends on the position's x and y and on the endpoints.
  std::vector<std::pair<uint32_t, uint32_t>> dependencies;
  if (scaleAlpha && s.alpha->startRow != kUnallocatedRow) {
    const uint32_t alpha = s.alpha->startRow * 4 + kAlphaColumn;
    for (uint32_t c = 0; c < 2; ++c) dependencies.emplace_back(s.positionRow * 4 + c, alpha);
    for (uint32_t c = 0; c < 4; ++c) dependencies.emplace_back(endpointsRow * 4 + c, alpha);
  }
  if (!followSignatures(model, ShaderStage::Pixel, before, dependencies)) return false;

  Emitter e(uniquePrefix(module, "orq.line.coverage."));
  std::string coverage;
  const std::string kill = coverageCode(e, s.positionId, endpointsId, coverage);

  bool placed = false, scaled = false;
  const bool walked =
      forEachEntryLine(model, entry[kEntryFunction], [&](std::string& line, std::string_view) {
        std::string text = line;
        RawCall call;
        uint32_t opcode = 0;
        if (rawCall(line, call) && !call.args.empty() && value32(call.args[0], opcode)) {
          if (maskCoverage && opcode == kOpCoverage && call.callee == "@dx.op.coverage.i32") {
            if (call.result.empty() || call.type != "i32" || call.args.size() != 1) return false;
            // A discarded pixel reads an empty mask.
            const std::string mask = e.name();
            text = rawRender(call, call.args, mask, true) + "  " + call.result + " = select i1 " + kill +
                   ", i32 0, i32 " + mask;
          }
          uint32_t id = 0, column = 0;
          if (scaleAlpha && opcode == kOpStoreOutput && startsWith(call.callee, "@dx.op.storeOutput.") &&
              call.args.size() == 5 && value32(call.args[1], id) && id == s.alpha->id &&
              value8(call.args[3], column) && column == s.alphaColumn) {
            const bool half = call.callee == "@dx.op.storeOutput.f16";
            if (!half && call.callee != "@dx.op.storeOutput.f32") return false;
            const std::string type = half ? "half" : "float";
            if (!startsWith(call.args[4], type + " ")) return false;
            const std::string m = e.name();
            std::string factor = coverage;
            text.clear();
            if (half) {
              factor = m + ".half";
              text = "  " + factor + " = fptrunc float " + coverage + " to half\n";
            }
            text += "  " + m + " = fmul " + call.args[4] + ", " + factor + "\n";
            std::vector<std::string> args = call.args;
            args[4] = type + " " + m;
            text += rawRender(call, args, "", true);
            scaled = true;
          }
        }
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (!placed) {
          // The coverage code runs first, so the discard takes effect at entry.
          text = e.code + text;
          placed = true;
        }
        line = std::move(text);
        return true;
      });
  if (!walked || !placed || (scaleAlpha && !scaled)) return false;

  std::string declarations;
  if (!declareOnce(declarations, module, "@dx.op.loadInput.f32",
                   "float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) nounwind readnone") ||
      !declareOnce(declarations, module, "@dx.op.binary.f32",
                   "float @dx.op.binary.f32(i32, float, float) nounwind readnone") ||
      !declareOnce(declarations, module, "@dx.op.unary.f32",
                   "float @dx.op.unary.f32(i32, float) nounwind readnone") ||
      !declareOnce(declarations, module, "@dx.op.discard", "void @dx.op.discard(i32, i1) nounwind"))
    return false;
  size_t typesAt = 0, declarationsAt = 0;
  if (!insertionPoints(model, typesAt, declarationsAt)) return false;
  model.lines[declarationsAt].insert(0, declarations);
  std::string result = model.render();
  if (!normalizeLegacyResult(module, result)) return false;
  out = std::move(result);
  return true;
}

}  // namespace orq::ddi
