// Antialiased lines drawn as quads: each pixel computes the area of its
// square inside the line's one-pixel-wide rectangle, discards itself where
// that area is zero, and may hide its coverage mask and scale its alpha.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-ranges.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/raster-passes.h"
#include "driver/dxil/raw-call.h"
#include "driver/dxil/view-id-state.h"

namespace orq::ddi {

using detail::contains;

namespace {

// These are pasted into the instruction text as operands, so they are spelled as LLVM writes float
// constants.
constexpr std::string_view kZero = "0.000000e+00";
constexpr std::string_view kHalf = "5.000000e-01";
constexpr std::string_view kOne = "1.000000e+00";

// The coverage code: every value named "%" + prefix + n in emission order.
class Emitter {
 public:
  explicit Emitter(std::string prefix) : prefix_(std::move(prefix)) {}

  // Uses up a number without emitting anything. LineBody takes names this way for the lines it
  // rewrites, so they cannot clash with the values of the coverage code.
  std::string name() { return "%" + prefix_ + decimal(counter_++); }
  // Appends one instruction to `code` and returns the name of its result for use as an operand. An
  // operand therefore has to be emitted before the instruction that uses it, which nested calls do
  // by themselves.
  std::string value(const std::string& instruction) {
    std::string result = name();
    code += "  " + result + " = " + instruction + "\n";
    return result;
  }
  std::string op(std::string_view word, const std::string& a, const std::string& b) {
    return value(std::string(word) + " float " + a + ", " + b);
  }
  std::string binary(DxilOp op, const std::string& a, const std::string& b) {
    return value(dxilCallText(op, "f32", "float", "", {"float " + a, "float " + b}));
  }
  std::string unary(DxilOp op, const std::string& x) {
    return value(dxilCallText(op, "f32", "float", "", {"float " + x}));
  }
  // Reads row 0 of the element. The last operand selects a vertex, which has no meaning for a
  // pixel shader's ordinary inputs, hence undef.
  std::string load(std::uint32_t id, std::uint32_t column) {
    return value(
        dxilCallText(DxilOp::LoadInput, "f32", "float", "",
                     {integerOperand("i32", id), "i32 0", integerOperand("i8", column), "i32 undef"}));
  }
  std::string saturate(const std::string& x) {
    return binary(DxilOp::FMin, std::string(kOne), binary(DxilOp::FMax, std::string(kZero), x));
  }
  // The divisor is replaced by 1 where it is zero, so the emitted division never divides by zero,
  // and the second select then discards that quotient for `fallback`. The comparison is an ordered
  // one, so a NaN divisor also gives `fallback`.
  std::string divide(const std::string& n, const std::string& d, const std::string& fallback) {
    std::string nonzero = value("fcmp one float " + d + ", " + std::string(kZero));
    std::string safe = value("select i1 " + nonzero + ", float " + d + ", float " + std::string(kOne));
    std::string quotient = op("fdiv", n, safe);
    return value("select i1 " + nonzero + ", float " + quotient + ", float " + fallback);
  }

  std::string code;

 private:
  std::string prefix_;
  std::uint64_t counter_ = 0;
};

// The coordinates are names of emitted values, not numbers: the arithmetic happens in the shader,
// not in this pass.
struct Point {
  std::string x, y;
};

// The area of the pixel square inside the line's rectangle, clamped to
// [0, 1], and the discard of a pixel it does not reach. Returns the kill
// condition and gives the coverage.
std::string coverageCode(Emitter& e, std::uint32_t positionId, std::uint32_t endpointsId,
                         std::string& coverage) {
  const std::string zero(kZero), half(kHalf), one(kOne);
  // Relative to (px, py) the pixel square is [0, 1] x [0, 1].
  const std::string px = e.op("fsub", e.load(positionId, 0), half);
  const std::string py = e.op("fsub", e.load(positionId, 1), half);
  // Columns 0 and 1 of the endpoint input are one end of the line, columns 2 and 3 the other. They
  // are subtracted from directly, so they must be in the same pixel units as SV_Position.
  const std::string ax = e.op("fsub", e.load(endpointsId, 0), px);
  const std::string ay = e.op("fsub", e.load(endpointsId, 1), py);
  const std::string bx = e.op("fsub", e.load(endpointsId, 2), px);
  const std::string by = e.op("fsub", e.load(endpointsId, 3), py);
  const std::string dx = e.op("fsub", bx, ax), dy = e.op("fsub", by, ay);
  // Emitted in a statement of its own because C++ leaves the order in which a call's arguments are
  // evaluated open. With both products inside the addition, the numbering of the values could
  // differ between compilers.
  const std::string dx2 = e.op("fmul", dx, dx);
  const std::string len2 = e.op("fadd", dx2, e.op("fmul", dy, dy));
  // A line without length has no direction. The square root then works on 1 instead of 0, and the
  // same flag forces the coverage to zero at the end, so such a line draws nothing.
  const std::string valid = e.value("fcmp ogt float " + len2 + ", " + zero);
  const std::string safe = e.value("select i1 " + valid + ", float " + len2 + ", float " + one);
  // This is 0.5 divided by the line's length, so multiplying the direction by it gives a vector
  // half a pixel long. For a direction of (3, 4), len2 is 25 and s is 0.1, and the offset becomes
  // (-0.4, 0.3).
  const std::string s = e.op("fmul", half, e.unary(DxilOp::Rsqrt, safe));
  // Half a pixel at right angles to the line.
  const std::string nx = e.op("fsub", zero, e.op("fmul", dy, s));
  const std::string ny = e.op("fmul", dx, s);
  // The corners go round the rectangle, so consecutive ones share an edge and the loop below
  // closes the outline with the index modulo 4. Any other order would make the summed area wrong.
  const Point corners[4] = {{e.op("fadd", ax, nx), e.op("fadd", ay, ny)},
                            {e.op("fadd", bx, nx), e.op("fadd", by, ny)},
                            {e.op("fsub", bx, nx), e.op("fsub", by, ny)},
                            {e.op("fsub", ax, nx), e.op("fsub", ay, ny)}};
  // Each edge adds the integral of sat(x) dy over its part between y = 0
  // and y = 1: the sum is the signed area inside the square.
  std::string acc = zero;
  // Example: a line from (-2, 1) to (3, 1) relative to the pixel has corners at y 1.5 and 0.5. The
  // two long edges are horizontal and add 0. The edge at x = 3 runs from y 1 down to 0.5 inside
  // the square, where sat(x) is 1, and adds -0.5. The edge at x = -2 has sat(x) = 0 and adds 0.
  // The sum is -0.5, the coverage 0.5.
  for (size_t k = 0; k < 4; ++k) {
    const Point& a = corners[k];
    const Point& b = corners[(k + 1) % 4];
    const std::string ex = e.op("fsub", b.x, a.x), ey = e.op("fsub", b.y, a.y);
    const std::string ya = e.saturate(a.y), yb = e.saturate(b.y);
    const std::string h = e.op("fsub", yb, ya);
    // ta and tb are the positions along the edge where it enters and leaves the band between y = 0
    // and y = 1. An edge from y = -1 to y = 3 has ey = 4, ya = 0 and yb = 1, which gives 0.25 and
    // 0.5. A horizontal edge gets 0 for both.
    const std::string ta = e.divide(e.op("fsub", ya, a.y), ey, zero);
    const std::string tb = e.divide(e.op("fsub", yb, a.y), ey, zero);
    const std::string xa = e.op("fadd", a.x, e.op("fmul", ex, ta));
    const std::string xb = e.op("fadd", a.x, e.op("fmul", ex, tb));
    const std::string lo = e.binary(DxilOp::FMin, xa, xb), hi = e.binary(DxilOp::FMax, xa, xb);
    const std::string clo = e.saturate(lo), chi = e.saturate(hi);
    const std::string sum = e.op("fadd", clo, chi);
    // The integral of x from clo to chi, written as half the sum times the difference. It covers
    // the stretch of the edge where sat(x) equals x.
    const std::string inside = e.op("fmul", half, e.op("fmul", sum, e.op("fsub", chi, clo)));
    // The length of the stretch to the right of x = 1, where sat(x) is 1 and the integral equals
    // the length. The stretch left of x = 0 adds nothing and needs no term.
    const std::string beyond =
        e.binary(DxilOp::FMax, zero, e.op("fsub", hi, e.binary(DxilOp::FMax, lo, one)));
    const std::string covered = e.op("fadd", inside, beyond);
    // The average of sat(x) over the edge's x range. From lo = -1 to hi = 3, `inside` is 0.5 and
    // `beyond` is 2, so the average is 2.5 / 4 = 0.625. A vertical edge has no x range, and its
    // one clamped x is the average.
    const std::string mean = e.divide(covered, e.op("fsub", hi, lo), clo);
    // An edge without height inside the band adds exactly zero, whatever its average came to; an
    // infinite average times zero would otherwise turn the whole sum into NaN.
    const std::string crosses = e.value("fcmp one float " + h + ", " + zero);
    const std::string product = e.op("fmul", h, mean);
    const std::string term = e.value("select i1 " + crosses + ", float " + product + ", float " + zero);
    acc = e.op("fadd", acc, term);
  }
  // The sign of the sum only tells which way round the corners run, so it is dropped. The clamp
  // takes off what rounding may add beyond 1.
  const std::string area = e.saturate(e.unary(DxilOp::FAbs, acc));
  coverage = e.value("select i1 " + valid + ", float " + area + ", float " + zero);
  // The coverage is never negative here, so this holds exactly where it is zero. The condition is
  // also returned, because LineBody uses it again for the coverage mask.
  const std::string kill = e.value("fcmp ole float " + coverage + ", " + zero);
  e.code += "  " + dxilCallText(DxilOp::Discard, "", "void", "", {"i1 " + kill}) + "\n";
  return kill;
}

// What the signatures tell the pass.
struct LineSignature {
  // One past the highest element ID and one past the last occupied row. Inputs with IDs 0 to 2
  // that fill rows 0 to 3 give 3 and 4, and the added inputs start there.
  std::uint32_t nextId = 0;
  std::uint32_t nextRow = 0;
  bool hasPosition = false;
  std::uint32_t positionId = 0;
  std::uint32_t positionRow = 0;
  // Points into the output list given to scanOutputs, so that list must outlive this structure.
  const SignatureElement* alpha = nullptr;
  std::uint32_t alphaColumn = 0;
};

bool scanInputs(ModuleEdits& edits, const std::vector<SignatureElement>& inputs, LineSignature& s) {
  for (const SignatureElement& element : inputs) {
    if (element.id == kNoId) return decline("an input element has the invalid ID");
    // Sample interpolation and the sample index make a pixel shader run once per sample, while the
    // computed coverage is one value for the whole pixel.
    if (element.interpolationMode == numberOf(Interpolation::linearSample) ||
        element.interpolationMode == numberOf(Interpolation::noPerspectiveSample) ||
        element.semanticKind == semantic::sampleIndex || element.semanticKind == semantic::innerCoverage)
      return decline("the shader reads per-sample inputs, the sample index or inner coverage");
    s.nextId = std::max(s.nextId, element.id + 1);
    // An element without a row still occupies its ID, so it counts above but not here.
    if (element.startRow != kUnallocatedRow) {
      if (!rowsInSignature(element.startRow, element.rows))
        return decline("an input element lies outside the 32 rows");
      s.nextRow = std::max(s.nextRow, element.startRow + element.rows);
    }
    if (element.semanticKind != semantic::position) continue;
    if (s.hasPosition || element.componentType != numberOf(ComponentType::f32) ||
        element.startRow == kUnallocatedRow || element.startColumn != 0 || element.columns == 0)
      return decline("the position is not one placed float element from column 0");
    if (element.columns == 1) {
      // Widened so that its y can be read.
      std::vector<std::string> fields = element.elements;
      fields[field::columns] = "i8 2";
      edits.set(element.node, fields);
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
        return decline("the shader writes coverage, depth or stencil");
      default:
        break;
    }
    if (!scaleAlpha || element.semanticKind != semantic::target) continue;
    if (element.semanticIndices.empty()) return decline("a render target has no index");
    // Passes over targets whose columns do not reach w. An element of four columns from column 0
    // holds it in its own column 3, one of two columns from z in its column 1; three columns from
    // x do not hold it.
    if (element.semanticIndices[0] != 0 || element.startColumn < 0 ||
        element.startColumn > static_cast<std::int32_t>(kComponentW) ||
        element.columns <= kComponentW - static_cast<std::uint32_t>(element.startColumn))
      continue;
    if (s.alpha) return decline("two outputs hold the alpha of render target 0");
    s.alpha = &element;
    s.alphaColumn = kComponentW - static_cast<std::uint32_t>(element.startColumn);
  }
  return !scaleAlpha || s.alpha || decline("no output holds the alpha of render target 0");
}

// The signature: SV_Position when the shader has none, then the endpoints,
// constant-interpolated. Gives the endpoints' ID and row.
bool addLineInputs(const ModuleText& model, ModuleEdits& edits, EntryPoint& entry,
                   std::string_view endpointSemantic, LineSignature& s, std::uint32_t& endpointsId,
                   std::uint32_t& endpointsRow) {
  EntrySignatures signatures;
  std::vector<std::string> inputs;
  // A reference into `signatures`, not a copy: when a new input list is stored there further down,
  // `list` names the new node, and the emptiness test after it checks that very node.
  const std::string& list = signatures[SignatureKind::input];
  if (!readEntrySignatures(MetadataIndex(model), entry, signatures) ||
      (list != "null" && !model.get(list, inputs)) ||
      (signatures[SignatureKind::output] != "null" && !model.has(signatures[SignatureKind::output])))
    return decline("the signatures do not read");
  // One semantic index list, holding index 0, shared by the elements added here.
  const std::string indices = edits.add({"i32 0"});
  if (indices.empty()) return decline("no metadata node number is left");
  // Gives each new element a full row behind the rows in use, so the existing inputs keep their
  // places. An empty result means that no row, ID or node number was left.
  auto add = [&](std::string_view name, semantic::Kind kind, Interpolation interpolation) {
    if (s.nextRow >= kSignatureRowLimit || s.nextId == kNoId) return std::string();
    SignatureElement element;
    element.id = s.nextId;
    element.semanticName = name;
    element.componentType = numberOf(ComponentType::f32);
    element.semanticKind = kind;
    element.interpolationMode = numberOf(interpolation);
    element.rows = 1;
    element.columns = 4;
    element.startRow = s.nextRow;
    std::string node = edits.add(signatureElements(element, indices));
    ++s.nextId;
    ++s.nextRow;
    return node;
  };
  if (!s.hasPosition) {
    // Noted before `add` runs, because `add` moves both counters on. The endpoints below follow
    // the same order.
    s.positionId = s.nextId;
    s.positionRow = s.nextRow;
    std::string position = add("SV_Position", semantic::position, Interpolation::noPerspective);
    if (position.empty()) return decline("no input row or ID is free for the position");
    inputs.push_back(position);
  }
  endpointsId = s.nextId;
  endpointsRow = s.nextRow;
  // Constant interpolation hands the pixel one vertex's value unchanged. The endpoints must reach
  // the coverage code exactly as written, and equal for the whole line.
  std::string endpoints = add(endpointSemantic, semantic::arbitrary, Interpolation::constant);
  if (endpoints.empty()) return decline("no input row or ID is free for the endpoints");
  inputs.push_back(endpoints);
  // A shader without inputs has no list node to extend, so a new one is made. Likewise, an entry
  // without a signature node gets one, and then the entry node itself has to be rewritten to refer
  // to it.
  if (list == "null") {
    signatures[SignatureKind::input] = edits.add(inputs);
    if (list.empty()) return decline("no metadata node number is left");
  } else {
    edits.set(list, inputs);
  }
  if (signatures.node != "null") {
    edits.set(signatures.node, signatures.elements());
    return true;
  }
  entry.elements[kEntrySignatures] = edits.add(signatures.elements());
  if (entry.elements[kEntrySignatures].empty()) return decline("no metadata node number is left");
  edits.set(entry.node, entry.elements);
  return true;
}

// The shader's coverage reads see an empty mask where the pixel was
// discarded; its alpha writes are scaled by the coverage.
class LineBody {
 public:
  LineBody(Emitter& e, const std::string& kill, const std::string& coverage, const LineSignature& s)
      : e_(e), kill_(kill), coverage_(coverage), s_(s) {}

  // The replacement of the line, "" to keep it. False rejects the module.
  bool coverageRead(const DxilCall& call, std::string& text) {
    if (call.raw.result.empty()) return decline("a coverage read has no result");
    const std::string mask = e_.name();
    // The original call moves to a fresh name and the select takes over the old result name, so
    // later uses of the mask need no change.
    text = rawRender(call.raw, call.raw.args, mask, true) + "  " + std::string(call.raw.result) + " = " +
           select(kill_, "i32", "0", mask);
    return true;
  }
  bool alphaWrite(const DxilCall& call, std::string& text) {
    const Operand id = call.operand(OperandRole::element), column = call.operand(OperandRole::column),
                  value = call.operand(OperandRole::value);
    // Returning true with `text` still empty leaves the line alone: it writes another output or
    // another column.
    if (!id.u32() || *id.u32() != s_.alpha->id || !column.u32() || *column.u32() != s_.alphaColumn)
      return true;
    const bool half = call.overload == "f16";
    if (!half && call.overload != "f32") return decline("the alpha is written as an integer");
    const std::string m = e_.name();
    std::string factor = coverage_;
    // Both factors of a multiplication must have the same type, so a half alpha needs the coverage
    // narrowed first. The extra name is built from `m`, which is already unique.
    if (half) {
      factor = m + ".half";
      text = "  " + factor + " = " + cast("fptrunc", "float", coverage_, "half") + "\n";
    }
    // The operand text brings its type along ("float %7"), so only the bare factor follows the
    // comma.
    text += "  " + m + " = fmul " + std::string(call.operandText(OperandRole::value)) + ", " + factor + "\n";
    std::vector<std::string> args(call.raw.args.begin(), call.raw.args.end());
    args[operandPosition(call.op, OperandRole::value)] = std::string(value.type) + " " + m;
    text += rawRender(call.raw, args, "", true);
    // Drops the final line feed, since a replacement stands for one line and is handed over
    // without it, as in coverageRead.
    text.pop_back();
    scaled = true;
    return true;
  }

  bool scaled = false;

 private:
  // The members are references: the emitter, both names and the signature data belong to
  // projectLineCoverageModule and must live as long as this object.
  Emitter& e_;
  const std::string& kill_;
  const std::string& coverage_;
  const LineSignature& s_;
};

}  // namespace

bool projectLineCoverageModule(std::string_view module, std::string_view endpointSemantic, bool maskCoverage,
                               bool scaleAlpha, std::string& out) {
  out.clear();
  if (endpointSemantic.empty()) return decline("no endpoint semantic is given");
  ModuleText model(module);
  ShaderModel shaderModel;
  EntryPoint entry;
  SignatureSnapshot before;
  const MetadataIndex metadata(model);
  if (!readShaderModel(metadata, shaderModel) || shaderModel.kind != "ps")
    return decline("not a pixel shader");
  if (!readEntryPoint(metadata, entry) || !readSignatureSnapshot(metadata, entry, before))
    return decline("the module has not one entry with readable signatures");

  LineSignature s;
  ModuleEdits edits(model);
  if (!scanInputs(edits, before.inputs, s) || !scanOutputs(before.outputs, scaleAlpha, s)) return false;
  // These are text searches over the whole module, so a declaration that nothing calls is enough
  // to decline.
  if (contains(module, dxilCallee(DxilOp::InnerCoverage, "")) ||
      contains(module, dxilCallee(DxilOp::SampleIndex, "")) ||
      (!maskCoverage && contains(module, dxilCallee(DxilOp::EvalSampleIndex, ""))))
    return decline("the shader reads inner coverage, the sample index or evaluates at a sample");
  std::uint32_t endpointsId = 0, endpointsRow = 0;
  if (!addLineInputs(model, edits, entry, endpointSemantic, s, endpointsId, endpointsRow)) return false;
  // The alpha now depends on the position's x and y and on the endpoints.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> dependencies;
  // The view-ID state counts single components, four to a row. With the position in row 1, the
  // endpoints in row 2 and the target in row 0, the alpha is output component 3 and depends on
  // input components 4, 5 and 8 to 11.
  if (scaleAlpha && s.alpha->startRow != kUnallocatedRow) {
    const std::uint32_t alpha = s.alpha->startRow * kRegisterComponents + kComponentW;
    for (std::uint32_t c = 0; c < 2; ++c) dependencies.emplace_back(s.positionRow * 4 + c, alpha);
    for (std::uint32_t c = 0; c < 4; ++c) dependencies.emplace_back(endpointsRow * 4 + c, alpha);
  }
  // Has to follow addLineInputs: it takes the signatures as they were in `before` and the edits
  // that already hold the new inputs.
  if (!followSignatures(edits, ShaderStage::Pixel, before, dependencies))
    return decline("the view-ID state does not follow the signatures");

  Emitter e(FreshNames(module, "orq.line.coverage.").prefix());
  std::string coverage;
  // Fills `e.code` completely before the walk below; from then on LineBody only draws names from
  // the emitter.
  const std::string kill = coverageCode(e, s.positionId, endpointsId, coverage);

  ModuleLayout layout;
  const FunctionRange* function = readLayout(model, layout) ? findFunction(layout, entry.function) : nullptr;
  if (!function) return decline("the entry function is not defined");
  LineBody body(e, kill, coverage, s);
  bool placed = false;
  DxilCall call;  // reused line after line, keeping its operand list's storage
  for (size_t n = function->define + 1; n < function->close; ++n) {
    std::string_view code = rawCode(model.lines[n]);
    // Labels are skipped so that the coverage code lands behind the entry block's label, not in
    // front of it. The entry block dominates every other block, so the coverage and the kill
    // condition can be used anywhere in the function.
    if (code.empty() || code.back() == ':') continue;
    if (!placed) {
      // The coverage code runs first, so the discard takes effect at entry.
      edits.insertBefore(n, e.code);
      placed = true;
    }
    std::string text;
    if (maskCoverage && matchDxilCall(model.lines[n], DxilOp::Coverage, call)) {
      if (!body.coverageRead(call, text)) return false;
    } else if (scaleAlpha && matchDxilCall(model.lines[n], DxilOp::StoreOutput, call)) {
      if (!body.alphaWrite(call, text)) return false;
    }
    // An empty text means that the line stays as it is.
    if (!text.empty()) edits.replace(n, std::move(text));
  }
  if (!placed) return decline("the entry function has no instructions");
  // Without such a write the coverage would be computed but never reach the render target.
  if (scaleAlpha && !body.scaled) return decline("the shader never writes the alpha of render target 0");

  // Two of these serve more than one operation: FMin shares the binary float function with FMax,
  // and FAbs the unary one with Rsqrt. Discard has a side effect and so must not be marked
  // readnone, or its call could be dropped.
  declareDxilOp(edits, DxilOp::LoadInput, "f32", "nounwind readnone");
  declareDxilOp(edits, DxilOp::FMax, "f32", "nounwind readnone");
  declareDxilOp(edits, DxilOp::Rsqrt, "f32", "nounwind readnone");
  declareDxilOp(edits, DxilOp::Discard, "", "nounwind");
  return renderNormalized(edits, module, out);
}

}  // namespace orq::ddi
