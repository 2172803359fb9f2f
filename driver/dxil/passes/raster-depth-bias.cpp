// Fixed depth bias for a D24 depth buffer the host cannot bias: the pixel
// shader writes SV_Depth, its interpolated depth plus the constant and
// slope-scaled bias the driver supplies, clamped and rounded to the UNORM
// grid.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dxil/driver-constants.h"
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

namespace {

// The driver's bias words: constant, slope, clamp, minimum, maximum.
constexpr DriverConstantBuffer kBiasBuffer{"ORQ_FixedDepthBias", -11, 5};

// Appends "  %prefix.suffix = instruction" lines to the code text.
class CodeLines {
 public:
  // Values come out as "%" plus the prefix plus the suffix, the same spelling that value() gives
  // for operands, so a line can name any earlier line by its suffix alone.
  CodeLines(std::string& code, const std::string& prefix) : emit_("%" + prefix, code), prefix_(prefix) {}
  std::string value(std::string_view suffix) const { return "%" + prefix_ + std::string(suffix); }
  // Returning the object lets definitions chain. The chain runs left to right, so the text order
  // is the definition order, and an operand must name a suffix emitted earlier in the chain or
  // already present in the code.
  const CodeLines& operator()(std::string_view suffix, const std::string& instruction) const {
    emit_(std::string(suffix), instruction);
    return *this;
  }

 private:
  BaseEmitter emit_;
  // Held by reference, so the prefix string must outlive this object.
  const std::string& prefix_;
};

// The depth bias, its clamps and the rounding to the 24-bit UNORM grid.
// Returns the name of the final depth and gives the biased, unclamped depth.
std::string depthBiasCode(std::string& code, const std::string& prefix, const std::string& data,
                          std::uint32_t positionId, std::string& biased) {
  // The code passed in must already define the buffer handle under this same prefix, because the
  // second buffer load below names it as "handle".
  const CodeLines line(code, prefix);
  auto v = [&](std::string_view suffix) { return line.value(suffix); };
  // The helpers f, i and b add the type to a name. LLVM text types the first operand of an
  // instruction but not the second, which is why many lines pair f(...) with a bare v(...).
  auto f = [&](std::string_view suffix) { return "float " + v(suffix); };
  auto i = [&](std::string_view suffix) { return "i32 " + v(suffix); };
  auto b = [&](std::string_view suffix) { return "i1 " + v(suffix); };
  auto unary = [&](DxilOp op, std::string_view x) { return dxilCallText(op, "f32", "float", "", {f(x)}); };
  auto binary = [&](DxilOp op, std::string_view x, std::string_view y) {
    return dxilCallText(op, "f32", "float", "", {f(x), f(y)});
  };
  const std::string zero = "float 0.000000e+00";
  // A constant buffer load returns one row of four 32-bit words. The first four bias words sit in
  // the row the caller has loaded, and the fifth, the maximum, needs a load of row 1.
  const std::string row0 = "extractvalue %dx.types.CBufRet.i32 " + data + ", ";
  const std::string row1 = "extractvalue %dx.types.CBufRet.i32 " + v("max.data") + ", ";
  constexpr DxilOp kFAbs = DxilOp::FAbs, kFMax = DxilOp::FMax, kFMin = DxilOp::FMin;
  // The offset is constant x r plus slope x max(|dx|, |dy|). A positive clamp caps it from above,
  // a negative one from below, and a zero or NaN clamp fails both comparisons and leaves it alone.
  // With slope 3, dx -0.001 and dy 0.0005 the slope term is 0.003; a clamp of 0.002 lowers the
  // offset to 0.002, while -0.002 changes nothing. A NaN sum leaves FMax as the minimum, since
  // that operation returns its other operand.
  line("max.data", dxilCallText(DxilOp::CBufferLoadLegacy, "i32", "%dx.types.CBufRet.i32", "",
                                {"%dx.types.Handle " + v("handle"), "i32 1"}))("constant.raw", row0 + "0")(
      "constant", "bitcast " + i("constant.raw") + " to float")("slope.raw", row0 + "1")(
      "slope", "bitcast " + i("slope.raw") + " to float")("clamp.raw", row0 + "2")(
      "clamp", "bitcast " + i("clamp.raw") + " to float")("minimum.raw", row0 + "3")(
      "minimum", "bitcast " + i("minimum.raw") + " to float")("maximum.raw", row1 + "0")(
      "maximum", "bitcast " + i("maximum.raw") + " to float")(
      "position", dxilCallText(DxilOp::LoadInput, "f32", "float", "",
                               {integerOperand("i32", positionId), "i32 0", integerOperand("i8", kComponentZ),
                                "i32 undef"}))("dx", unary(DxilOp::DerivCoarseX, "position"))(
      "dy", unary(DxilOp::DerivCoarseY, "position"))("absx", unary(kFAbs, "dx"))("absy", unary(kFAbs, "dy"))(
      "maximum.slope", binary(kFMax, "absx", "absy"))
      // constant x r, r = 2^-24 x (1 + 2^-23): one unit in the last place
      // above 2^-24, so that a bias of n units moves the depth by n steps.
      ("fixed", "fmul " + f("constant") + ", 0x3E70000020000000")(
          "scaled", "fmul " + f("slope") + ", " + v("maximum.slope"))(
          "slope.zero", "fcmp oeq " + f("slope") + ", 0.000000e+00")
      // A zero slope ignores an infinite or NaN derivative.
      ("slope.term", "select " + b("slope.zero") + ", " + zero + ", " + f("scaled"))(
          "offset", "fadd " + f("fixed") + ", " + v("slope.term"))(
          "positive", "fcmp ogt " + f("clamp") + ", 0.000000e+00")(
          "negative", "fcmp olt " + f("clamp") + ", 0.000000e+00")(
          "clamp.up", binary(kFMin, "offset", "clamp"))("clamp.down", binary(kFMax, "offset", "clamp"))(
          "limited", "select " + b("positive") + ", " + f("clamp.up") + ", " + f("offset"))(
          "bias", "select " + b("negative") + ", " + f("clamp.down") + ", " + f("limited"))(
          "biased", "fadd " + f("position") + ", " + v("bias"))("lower", binary(kFMax, "biased", "minimum"))(
          "clamped", binary(kFMin, "lower", "maximum"));
  // q = round-to-nearest-even(clamped x 16777215) in integers: for a value
  // 2^(e-127) x m/2^23 below 1, clamped x (2^24 - 1) = m/2^k x (2^24 - 1)
  // with k = 126 - e, whose rounding equals that of m/2^k except at the
  // halfway points handled by the strict comparison, and m - 1 for
  // [0.5, 1) where m/2^k x 2^-24 is the exact tie at 0.5 only.
  line("unorm.bits", "bitcast " + f("clamped") + " to i32")(
      "unorm.exponent.raw", "lshr " + i("unorm.bits") + ", 23")("unorm.exponent",
                                                                "and " + i("unorm.exponent.raw") + ", 255")(
      "unorm.fraction", "and " + i("unorm.bits") + ", 8388607")("unorm.mantissa",
                                                                "or " + i("unorm.fraction") + ", 8388608")(
      "unorm.below", "icmp ult " + i("unorm.exponent") + ", 102")(
      "unorm.above", "icmp ugt " + i("unorm.exponent") + ", 125")("unorm.shift.raw",
                                                                  "sub i32 126, " + v("unorm.exponent"))(
      "unorm.shift.low", "select " + b("unorm.below") + ", i32 24, " + i("unorm.shift.raw"))(
      "unorm.shift", "select " + b("unorm.above") + ", i32 1, " + i("unorm.shift.low"))(
      "unorm.divisor", "shl i32 1, " + v("unorm.shift"))("unorm.mask", "sub " + i("unorm.divisor") + ", 1")(
      "unorm.remainder", "and " + i("unorm.mantissa") + ", " + v("unorm.mask"))(
      "unorm.half", "lshr " + i("unorm.divisor") + ", 1")(
      "unorm.round.test", "icmp ugt " + i("unorm.remainder") + ", " + v("unorm.half"))(
      "unorm.round", "zext " + b("unorm.round.test") + " to i32")(
      "unorm.quotient", "lshr " + i("unorm.mantissa") + ", " + v("unorm.shift"))(
      "unorm.scaled", "add " + i("unorm.quotient") + ", " + v("unorm.round"))(
      "unorm.upper.test", "icmp ugt " + i("unorm.mantissa") + ", 8388608")(
      "unorm.upper.sub", "zext " + b("unorm.upper.test") + " to i32")(
      "unorm.upper", "sub " + i("unorm.mantissa") + ", " + v("unorm.upper.sub"))(
      "unorm.half.exp", "icmp eq " + i("unorm.exponent") + ", 126")(
      "unorm.one.exp", "icmp uge " + i("unorm.exponent") + ", 127")(
      "unorm.middle", "select " + b("unorm.half.exp") + ", " + i("unorm.upper") + ", " + i("unorm.scaled"))(
      "unorm.near.one", "select " + b("unorm.one.exp") + ", i32 16777215, " + i("unorm.middle"))(
      "unorm.negative", "icmp slt " + i("unorm.bits") + ", 0")(
      "unorm.nan", "fcmp uno " + f("clamped") + ", " + v("clamped"))(
      "unorm.invalid", "or " + b("unorm.negative") + ", " + v("unorm.nan"))(
      "unorm.zero", "or " + b("unorm.below") + ", " + v("unorm.invalid"))(
      "unorm.integer", "select " + b("unorm.zero") + ", i32 0, " + i("unorm.near.one"))(
      "unorm.float", "uitofp " + i("unorm.integer") + " to float")(
      "unorm.normalized", "fmul " + f("unorm.float") + ", 0x3E70000000000000")(
      "unorm.normal.bits", "bitcast " + f("unorm.normalized") + " to i32")(
      "unorm.nonzero", "icmp ne " + i("unorm.integer") + ", 0")("unorm.correction",
                                                                "zext " + b("unorm.nonzero") + " to i32")(
      "unorm.exact.bits", "add " + i("unorm.normal.bits") + ", " + v("unorm.correction"))(
      "final", "bitcast " + i("unorm.exact.bits") + " to float");
  // The rounding picks its result by exponent. Below 102 the value is under 2^-25 and gives 0, as
  // do NaN and a set sign bit; 127 and up gives 16777215. The two selects on the shift hold it
  // between 1 and 24 even for exponents whose quotient is discarded, because an LLVM shift by 32
  // or more has no defined result.
  biased = v("biased");
  // For a clamped depth of 0.25 the exponent is 125, the shift 1 and the mantissa 8388608, so the
  // integer is 4194304, the rounding of 4194303.75. Multiplying by 2^-24 gives 0.25 again,
  // slightly less than 4194304 / 16777215, and adding 1 to the float's bits moves it to the
  // nearest float of that quotient. Likewise 16777215 becomes 1 - 2^-24 and then exactly 1.0. Zero
  // skips the addition, which would turn it into the smallest denormal.
  return v("final");
}

// The signature facts the pass needs, read element by element.
struct DepthSignature {
  // One past the highest input ID seen, so gaps in the numbering are not reused.
  std::uint32_t nextInputId = 0;
  // One past the last occupied input row. Elements at rows 0 and 2 to 4 give 5, and row 1 stays
  // unused.
  std::uint32_t nextFreeRow = 0;
  // Points into the input vector given to readInputs, so that vector must stay alive and unchanged
  // while this is used.
  const SignatureElement* position = nullptr;
  std::uint32_t positionId = 0;
  std::uint32_t nextOutputId = 0;
};

// Collects the ID and row limits over all inputs, and remembers the position element if there is
// one. A missing position is no failure: the pointer stays null and the caller adds the element.
bool readInputs(const std::vector<SignatureElement>& inputs, DepthSignature& signature) {
  for (const SignatureElement& element : inputs) {
    // Refused before the maximum is taken, since this value marks the absence of an ID.
    if (element.id == kNoId) return decline("an input element has the invalid ID");
    signature.nextInputId = std::max(signature.nextInputId, element.id + 1);
    if (element.startRow != kUnallocatedRow) {
      // Checked before the sum below, so the free row is computed from a range known to fit the
      // signature.
      if (!rowsInSignature(element.startRow, element.rows))
        return decline("an input element lies outside the 32 rows");
      signature.nextFreeRow = std::max(signature.nextFreeRow, element.startRow + element.rows);
    }
    if (element.semanticKind != semantic::position) continue;
    // Declines a second position, a type other than f32, fewer than three columns (no z to load)
    // and an element without a row.
    if (signature.position || element.componentType != numberOf(ComponentType::f32) || element.columns < 3 ||
        element.startRow == kUnallocatedRow)
      return decline("the position is not one placed float element with a z");
    signature.position = &element;
    signature.positionId = element.id;
  }
  // The next ID is handed to a new element, so it must not equal the marker for no ID.
  return signature.nextInputId != kNoId || decline("no input ID is left");
}

bool readOutputs(const std::vector<SignatureElement>& outputs, DepthSignature& signature) {
  for (const SignatureElement& element : outputs) {
    if (element.id == kNoId) return decline("an output element has the invalid ID");
    // All three depth semantics count, because the pass adds its own SV_Depth and a shader cannot
    // have two depth outputs.
    if (element.semanticKind == semantic::depth || element.semanticKind == semantic::depthLessEqual ||
        element.semanticKind == semantic::depthGreaterEqual)
      return decline("the shader writes depth already");
    signature.nextOutputId = std::max(signature.nextOutputId, element.id + 1);
  }
  return signature.nextOutputId != kNoId || decline("no output ID is left");
}

// A float system-value element of one row: SV_Position read noperspective,
// or SV_Depth written without a register.
SignatureElement systemValueElement(std::uint32_t id, std::string_view name, semantic::Kind kind,
                                    Interpolation interpolation, std::uint32_t columns,
                                    std::uint32_t startRow, std::int32_t startColumn) {
  SignatureElement element;
  element.id = id;
  element.semanticName = name;
  element.componentType = numberOf(ComponentType::f32);
  element.semanticKind = kind;
  element.interpolationMode = numberOf(interpolation);
  element.rows = 1;
  element.columns = columns;
  element.startRow = startRow;
  element.startColumn = startColumn;
  return element;
}

// Appends an element to the signature list `kind`, creating the list when
// the signatures name none.
bool appendElement(ModuleEdits& edits, EntrySignatures& signatures, SignatureKind kind,
                   std::vector<std::string>& list, const std::string& element) {
  // The list must already hold the operands of the existing node, because the whole node is
  // rewritten from it.
  list.push_back(element);
  if (signatures[kind] != "null") {
    // Rewriting the node in place keeps its number, so references to it still hold.
    edits.set(signatures[kind], list);
    return true;
  }
  signatures[kind] = edits.add(list);
  // An empty reference means that no node could be added.
  return !signatures[kind].empty();
}

// The signature: SV_Position when the shader has none, SV_Depth, and the
// position read noperspective when its mode is undefined. Gives the two
// elements' IDs.
bool addDepthElements(const ModuleText& model, ModuleEdits& edits, EntryPoint& entry,
                      const SignatureSnapshot& before, std::uint32_t& positionId, std::uint32_t& depthId) {
  // The index is built on the unedited model, so the lists read through it are the original ones
  // whatever has been queued in the edits.
  const MetadataIndex metadata(model);
  EntrySignatures signatures;
  if (!readEntrySignatures(metadata, entry, signatures)) return decline("the signatures do not read");
  if (entry.signatures == "null") {
    // Added now to obtain a node number. Its operands are written again near the end, when the
    // input and output lists are final.
    signatures.node = edits.add(signatures.elements());
    if (signatures.node.empty()) return decline("no metadata node number is left");
  }
  std::vector<std::string> inputs, outputs;
  if ((signatures[SignatureKind::input] != "null" &&
       !metadata.get(signatures[SignatureKind::input], inputs)) ||
      (signatures[SignatureKind::output] != "null" &&
       !metadata.get(signatures[SignatureKind::output], outputs)))
    return decline("a signature list does not read");
  DepthSignature signature;
  if (!readInputs(before.inputs, signature) || !readOutputs(before.outputs, signature)) return false;
  // Other interpolation modes are left as the shader declares them.
  if (signature.position && signature.position->interpolationMode == numberOf(Interpolation::undefined)) {
    // A copy, because the snapshot has to keep the original signature for the view-ID update that
    // follows.
    std::vector<std::string> fields = signature.position->elements;
    fields[field::interpolation] = integerOperand("i8", numberOf(Interpolation::noPerspective));
    edits.set(signature.position->node, fields);
  }
  // One semantic index node, shared by the position and depth elements.
  const std::string indices = edits.add({"i32 0"});
  if (indices.empty()) return decline("no metadata node number is left");
  if (!signature.position) {
    // The added position takes a whole row of four columns after the last occupied one. Inputs
    // ending at row 2 put it at row 3.
    if (signature.nextFreeRow >= kSignatureRowLimit) return decline("no input row is free for the position");
    std::string position = edits.add(
        signatureElements(systemValueElement(signature.nextInputId, "SV_Position", semantic::position,
                                             Interpolation::noPerspective, 4, signature.nextFreeRow, 0),
                          indices));
    if (position.empty() || !appendElement(edits, signatures, SignatureKind::input, inputs, position))
      return decline("no metadata node number is left");
    signature.positionId = signature.nextInputId;
  }
  depthId = signature.nextOutputId;
  std::string depth = edits.add(
      signatureElements(systemValueElement(depthId, "SV_Depth", semantic::depth, Interpolation::undefined, 1,
                                           kUnallocatedRow, kUnallocatedColumn),
                        indices));
  if (depth.empty() || !appendElement(edits, signatures, SignatureKind::output, outputs, depth))
    return decline("no metadata node number is left");
  // Must follow both appends, which may have replaced a null list with a new node.
  edits.set(signatures.node, signatures.elements());
  entry.elements[kEntrySignatures] = signatures.node;
  edits.set(entry.node, entry.elements);
  positionId = signature.positionId;
  return true;
}

}  // namespace

// Edits are queued against the parsed module and rendered in the last step, so a decline before
// that leaves the output empty. Signatures come first, because the bias code needs the position's
// ID and the store needs the depth's.
bool projectFixedDepthBiasModule(std::string_view module, std::string& out) {
  out.clear();
  ModuleText model(module);
  ShaderModel shaderModel;
  EntryPoint entry;
  if (!readShaderModel(MetadataIndex(model), shaderModel) || shaderModel.kind != "ps")
    return decline("not a pixel shader");
  if (!readEntryPoint(MetadataIndex(model), entry)) return decline("the module has not one readable entry");
  EntryProperties properties;
  if (!readEntryProperties(MetadataIndex(model), entry.properties, properties) ||
      properties.shaderFlags.size() > 1)
    return decline("the entry's properties do not read");
  // With forced early tests the depth test is done before the shader runs, so a depth written here
  // would have no effect on it.
  if (!properties.shaderFlags.empty() &&
      (properties.shaderFlags[0] & shaderFlags({ShaderFlag::earlyDepthStencil})) != 0)
    return decline("the shader forces early depth and stencil");
  // The view-ID state must follow an added position row.
  SignatureSnapshot before;
  // Taken before any signature edit: it is both the source for the new elements and the old state
  // that followSignatures compares with.
  if (!readSignatureSnapshot(MetadataIndex(model), entry, before))
    return decline("the signatures do not read");
  std::uint32_t positionId = 0, depthId = 0;
  ModuleEdits edits(model);
  if (!addDepthElements(model, edits, entry, before, positionId, depthId)) return false;
  if (!followSignatures(edits, ShaderStage::Pixel, before))
    return decline("the view-ID state does not follow the signatures");

  // The buffer load and the bias code share this prefix, which is how the latter finds the handle
  // defined by the former.
  FreshNames names(module, "orq.fixed.depth.");
  ModuleResources resources;
  DriverConstantLoad load;
  if (!readResources(MetadataIndex(model), resources) ||
      !addDriverConstants(edits, resources, entry.elements[kEntryResources], kBiasBuffer, names.prefix(),
                          shaderModel.minor, 0, load))
    return decline("the resources do not read, hold a constant buffer in space -11 or leave no ID");
  // Written again because the resources operand was passed to addDriverConstants after
  // addDepthElements had stored the entry.
  edits.set(entry.node, entry.elements);
  declareDxilOp(edits, DxilOp::LoadInput, "f32", "nounwind readnone");
  declareDxilOp(edits, DxilOp::StoreOutput, "f32", "nounwind");
  // In DXIL this declaration also serves the two derivatives, which share the unary f32 function,
  // and the FMax one also serves FMin, as both use the binary f32 function.
  declareDxilOp(edits, DxilOp::FAbs, "f32", "nounwind readnone");
  declareDxilOp(edits, DxilOp::FMax, "f32", "nounwind readnone");
  // The load text comes first, since the bias code appended to it uses its values.
  std::string code = std::move(load.code), biased;
  const std::string final = depthBiasCode(code, names.prefix(), load.data, positionId, biased);
  const std::string store =
      "  " + dxilCallText(DxilOp::StoreOutput, "f32", "void", "",
                          {integerOperand("i32", depthId), "i32 0", "i8 0", "float " + final});

  ModuleLayout layout;
  const FunctionRange* function = readLayout(model, layout) ? findFunction(layout, entry.function) : nullptr;
  if (!function) return decline("the entry function is not defined");
  bool placed = false, returned = false;
  DxilCall call;  // reused line after line, keeping its operand list's storage
  for (size_t n = function->define + 1; n < function->close; ++n) {
    std::string_view text = rawCode(model.lines[n]);
    // Labels are passed over so that the insertion below lands inside the entry block, after its
    // label and not in front of it.
    if (text.empty() || text.back() == ':') continue;
    // The bias code runs first.
    if (!placed) {
      // At the head of the entry block the bias values dominate the whole function, so any return
      // or replaced read may use them.
      edits.insertBefore(n, code);
      placed = true;
    }
    if (text == "ret void") {
      // A shader with several returns gets one store before each, so the depth is written on
      // whichever path is taken.
      edits.insertBefore(n, store);
      returned = true;
      continue;
    }
    // Matching runs on the original lines, so the position load within the inserted bias code is
    // not itself rewritten.
    if (!matchDxilCall(model.lines[n], DxilOp::LoadInput, call) || call.overload != "f32") continue;
    std::optional<std::uint32_t> id = call.constant(OperandRole::element),
                                 column = call.constant(OperandRole::column);
    // Without constants it cannot be told whether the read is of the position's z.
    if (!id || !column) return decline("an input read names its element or column by a value");
    // Reads of x, y and w stay as they are. If the position was added by this pass, its ID is new
    // and no existing read matches.
    if (*id != positionId || *column != kComponentZ) continue;
    if (call.raw.result.empty()) return decline("a read of the depth has no result");
    // The shader's own reads of z see the biased depth, before the range
    // clamp and the rounding.
    edits.replace(n, "  " + call.raw.result + " = " + select("true", "float", biased, biased));
  }
  // Covers an empty body and one that has no "ret void", where the depth would never be stored.
  if (!placed || !returned) return decline("the entry function does not return");
  return renderNormalized(edits, module, out);
}

}  // namespace orq::ddi
