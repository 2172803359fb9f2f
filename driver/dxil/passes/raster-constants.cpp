// The driver constant buffers, and the two passes that need nothing but
// driver state: fixed depth bias and render-target sample-count
// specialisation.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dxil/fresh-names.h"
#include "driver/dxil/function-types.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/passes/raster-internal.h"
#include "driver/dxil/passes/raster-passes.h"
#include "driver/dxil/view-id-state.h"

namespace orq::ddi {

using detail::startsWith;

namespace {

// Component type of a 32-bit float element. A position input of another type is refused, and the
// two elements the depth bias pass adds spell the same value as "i8 9".
constexpr uint32_t kComponentF32 = 9;
constexpr uint32_t kInterpolationUndefined = 0;
// Bit tested in the entry's shader flags. With forced early depth-stencil the depth test runs
// before the shader, so a depth computed in the shader would have no effect.
constexpr uint64_t kForceEarlyDepthStencil = 0x8;

}  // namespace

// Adds a declaration to the pending text unless the input module already has the same one. A
// conflicting declaration of that name fails the pass, since one module cannot hold both. The
// lookup covers the input and not the pending text, so a pass must ask for a given function once.
bool declareOnce(std::string& declarations, std::string_view input, std::string_view function,
                 std::string_view signature) {
  const std::string declaration = "declare " + std::string(signature);
  // Guards against a call whose function argument and signature text name different functions.
  if (detail::definedName(declaration) != function) return false;
  switch (declarationState(input, declaration)) {
    case DeclarationState::same:
      return true;
    case DeclarationState::conflicting:
      return false;
    case DeclarationState::absent:
      break;
  }
  declarations += declaration;
  declarations += '\n';
  return true;
}

// Adds a type definition unless the input already defines that name. The search is for the text
// "%name = type", so the body is not compared and the module's own definition stays in use.
void defineTypeOnce(std::string& types, std::string_view input, std::string_view type,
                    std::string_view body) {
  if (contains(input, std::string(type) + " = type")) return;
  types += type;
  types += " = type ";
  types += body;
  types += '\n';
}

// Registers a driver constant buffer of the given dword count in the module's resource metadata
// and writes the instructions that create its handle and load one row. It assigns types and data
// but appends to declarations and code, so type text gathered beforehand would be lost. It may
// also replace entry[3] in the caller's copy of the entry, which the caller then has to store back
// in the model.
bool driverConstantLoad(ModuleText& model, std::vector<std::string>& entry, std::string_view input,
                        const std::string& prefix, std::string_view name, uint32_t space, uint32_t dwords,
                        uint32_t minor, std::string& types, std::string& declarations, std::string& code,
                        std::string& data, uint32_t row) {
  // The upper bound keeps 4 * dwords, the buffer's size in bytes, from exceeding kInvalidId and so
  // from wrapping.
  if (entry.size() != 5 || dwords == 0 || dwords > kInvalidId / 4) return false;
  std::vector<std::string> resources;
  std::vector<std::string> lists;
  if (model.get("!dx.resources", resources)) {
    // An existing resource table must be the single node that the entry itself refers to, with its
    // four lists of SRVs, UAVs, CBVs and samplers. Otherwise a buffer added to one table could be
    // absent from the other.
    if (resources.size() != 1 || resources[0] != entry[3] || !model.get(resources[0], lists) ||
        lists.size() != 4)
      return false;
  } else {
    // Without module-level resources the entry may not name a table either. A new one with four
    // empty lists is then hooked up in both places.
    if (entry[3] != "null") return false;
    lists = {"null", "null", "null", "null"};
    std::string node = model.add(lists);
    if (node.empty()) return false;
    entry[3] = node;
    model.set("!dx.resources", {node});
  }
  std::vector<std::string> cbuffers;
  if (lists[2] != "null" && !model.get(lists[2], cbuffers)) return false;
  uint32_t id = 0;
  for (const std::string& record : cbuffers) {
    std::vector<std::string> fields;
    uint32_t recordId = 0, recordSpace = 0;
    // A buffer already in the driver's register space fails the pass, whatever registers it
    // covers, because the new binding could collide with it. An ID of kInvalidId is refused before
    // the addition below can wrap it to 0.
    if (!model.get(record, fields) || fields.size() != 8 || !value32(fields[0], recordId) ||
        recordId == kInvalidId || !value32(fields[3], recordSpace) || recordSpace == space)
      return false;
    // The new ID is one past the highest in use, so gaps are left alone: IDs 0 and 4 give 5, and
    // an empty list gives 0.
    id = std::max(id, recordId + 1);
  }
  // The largest ID + 1 may be the invalid one itself.
  if (id == kInvalidId) return false;
  const std::string type = "%struct." + prefix + "Constants";
  const std::string bytes = std::to_string(4 * dwords);
  // Register spaces are written as signed i32 text, so space 0xFFFFFFF5 appears as -11 in both the
  // metadata record and the binding.
  const std::string spaceText = std::to_string(static_cast<int32_t>(space));
  // The record holds the ID, a typed undef pointer, the name, the space, lower bound 0, a range of
  // one register and the size in bytes, which is 20 for five dwords.
  std::string record = model.add({"i32 " + std::to_string(id), type + "* undef", metadataString(name),
                                  "i32 " + spaceText, "i32 0", "i32 1", "i32 " + bytes, "null"});
  if (record.empty()) return false;
  cbuffers.push_back(record);
  // An empty CBV list needs a new node and a rewritten table. An existing list is replaced under
  // its own node name, so the table that refers to it needs no change.
  if (lists[2] == "null") {
    std::string list = model.add(cbuffers);
    if (list.empty()) return false;
    lists[2] = list;
    model.set(entry[3], lists);
  } else {
    model.set(lists[2], cbuffers);
  }

  // The struct has one i32 per dword. Values are loaded as integers, and a pass that wants floats
  // bitcasts them.
  types = type + " = type { i32";
  for (uint32_t k = 1; k < dwords; ++k) types += ", i32";
  types += " }\n";
  defineTypeOnce(types, input, "%dx.types.Handle", "{ i8* }");
  defineTypeOnce(types, input, "%dx.types.CBufRet.i32", "{ i32, i32, i32, i32 }");
  // From shader model 6.6 on, a handle is created from its binding and then annotated. Earlier
  // models create it from the resource class and the metadata ID, so there the ID in the code has
  // to match the record added above.
  const bool fromBinding = minor >= 6;
  if (fromBinding) {
    defineTypeOnce(types, input, "%dx.types.ResBind", "{ i32, i32, i32, i8 }");
    defineTypeOnce(types, input, "%dx.types.ResourceProperties", "{ i32, i32 }");
    if (!declareOnce(declarations, input, "@dx.op.createHandleFromBinding",
                     "%dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1)") ||
        !declareOnce(
            declarations, input, "@dx.op.annotateHandle",
            "%dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties)"))
      return false;
  } else if (!declareOnce(declarations, input, "@dx.op.createHandle",
                          "%dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1)")) {
    return false;
  }
  if (!declareOnce(declarations, input, "@dx.op.cbufferLoadLegacy.i32",
                   "%dx.types.CBufRet.i32 @dx.op.cbufferLoadLegacy.i32(i32, %dx.types.Handle, i32)"))
    return false;

  // The names of the handle and the loaded row are built from the prefix alone. depthBiasCode
  // relies on this to find the handle again for its second row.
  data = "%" + prefix + "data";
  const std::string handle = "%" + prefix + "handle";
  if (fromBinding) {
    const std::string unannotated = "%" + prefix + "unannotated";
    code += "  " + unannotated +
            " = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 "
            "0, i32 " +
            spaceText + ", i8 2 }, i32 0, i1 false)\n";
    // The annotated handle gets the plain "handle" name, so later code uses the same name on both
    // paths. The byte size repeated here is the one in the metadata record.
    code += "  " + handle + " = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle " +
            unannotated + ", %dx.types.ResourceProperties { i32 13, i32 " + bytes + " })\n";
  } else {
    code += "  " + handle + " = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 2, i32 " +
            std::to_string(id) + ", i32 0, i1 false)\n";
  }
  // One legacy load returns a 16-byte row of four dwords: row 0 holds dwords 0 to 3, row 1 starts
  // at dword 4. A larger buffer needs further loads through the same handle.
  code += "  " + data +
          " = call %dx.types.CBufRet.i32 @dx.op.cbufferLoadLegacy.i32(i32 59, %dx.types.Handle " + handle +
          ", i32 " + std::to_string(row) + ")\n";
  return true;
}

namespace {

// The signature facts the depth bias pass needs, read element by element.
struct DepthSignature {
  // One past the highest input ID, or 0 without inputs. It becomes the ID of a position input the
  // pass has to add.
  uint32_t nextInputId = 0;
  // One past the last row taken by an allocated input; free rows between other elements are not
  // looked for.
  uint32_t nextFreeRow = 0;
  bool hasPosition = false;
  // Meaningful when hasPosition is set, or once the pass has added its own position and stored the
  // ID here.
  uint32_t positionId = 0;
  uint32_t nextOutputId = 0;
};

// Reads one element node with the fields every element must have.
bool readElement(const ModuleText& model, const std::string& node, std::vector<std::string>& fields,
                 uint32_t& id, uint32_t& kind) {
  // Refusing kInvalidId here lets the callers compute id + 1 without wrapping to 0.
  return model.get(node, fields) && fields.size() == kSignatureFieldCount &&
         value32(fields[kSignatureId], id) && id != kInvalidId && value8(fields[kSignatureKind], kind);
}

// Collects the next free input ID and row and finds the position, checking that its z can be read.
// It also edits the model when the position has no interpolation mode, so it is more than a query.
// A second position fails the pass.
bool readInputs(ModuleText& model, const std::vector<std::string>& inputs, DepthSignature& signature) {
  for (const std::string& node : inputs) {
    std::vector<std::string> fields;
    uint32_t id = 0, kind = 0, startRow = 0, rows = 0;
    if (!readElement(model, node, fields, id, kind) || !value32(fields[kSignatureStartRow], startRow) ||
        !value32(fields[kSignatureRows], rows))
      return false;
    signature.nextInputId = std::max(signature.nextInputId, id + 1);
    if (startRow != kUnallocatedRow) {
      // Written as a subtraction so that a huge row count cannot wrap startRow + rows and pass the
      // test.
      if (startRow >= kSignatureRowCount || rows > kSignatureRowCount - startRow) return false;
      signature.nextFreeRow = std::max(signature.nextFreeRow, startRow + rows);
    }
    if (kind != semantic::position) continue;
    uint32_t component = 0, columns = 0, interpolation = 0;
    // The bias code reads component 2, so the position needs at least three float columns and an
    // allocated row.
    if (signature.hasPosition || !value8(fields[kSignatureComponentType], component) ||
        component != kComponentF32 || !value8(fields[kSignatureColumns], columns) || columns < 3 ||
        startRow == kUnallocatedRow || !value8(fields[kSignatureInterpolation], interpolation))
      return false;
    // The position gets the same mode as one the pass would add itself. A mode the shader already
    // chose is kept.
    if (interpolation == kInterpolationUndefined) {
      fields[kSignatureInterpolation] = "i8 4";  // linear, no perspective
      model.set(node, fields);
    }
    signature.hasPosition = true;
    signature.positionId = id;
  }
  // An ID of kInvalidId - 1 passes readElement but leaves no valid ID for a new element, so it is
  // caught here.
  return signature.nextInputId != kInvalidId;
}

// Finds the ID for the new depth output. A shader that already writes depth in one of the three
// forms is refused, since the pass adds its own SV_Depth and a store before the returns.
bool readOutputs(const ModuleText& model, const std::vector<std::string>& outputs,
                 DepthSignature& signature) {
  for (const std::string& node : outputs) {
    std::vector<std::string> fields;
    uint32_t id = 0, kind = 0;
    if (!readElement(model, node, fields, id, kind) || kind == semantic::depth ||
        kind == semantic::depthLessEqual || kind == semantic::depthGreaterEqual)
      return false;
    signature.nextOutputId = std::max(signature.nextOutputId, id + 1);
  }
  return signature.nextOutputId != kInvalidId;
}

// Appends "  %prefix.suffix = instruction" lines to the code text.
class CodeLines {
 public:
  // Both arguments are kept by reference and must outlive the object. The call operator returns
  // the object, so calls chain, and the order of the chain is the order of the instructions. A
  // value therefore has to come before its first use.
  CodeLines(std::string& code, const std::string& prefix) : code_(code), prefix_(prefix) {}
  std::string value(std::string_view suffix) const { return "%" + prefix_ + std::string(suffix); }
  const CodeLines& operator()(std::string_view suffix, const std::string& instruction) const {
    code_ += "  " + value(suffix) + " = " + instruction + "\n";
    return *this;
  }

 private:
  std::string& code_;
  const std::string& prefix_;
};

// The depth bias, its clamps and the rounding to the 24-bit UNORM grid.
// Returns the name of the final depth and gives the biased, unclamped depth.
std::string depthBiasCode(std::string& code, const std::string& prefix, const std::string& data,
                          uint32_t positionId, std::string& biased) {
  // The prefix must be the one given to driverConstantLoad, because the "handle" value is looked
  // up by name and not passed in.
  const CodeLines line(code, prefix);
  auto v = [&](std::string_view suffix) { return line.value(suffix); };
  auto f = [&](std::string_view suffix) { return "float " + v(suffix); };
  auto i = [&](std::string_view suffix) { return "i32 " + v(suffix); };
  auto b = [&](std::string_view suffix) { return "i1 " + v(suffix); };
  auto unary = [&](int op, std::string_view x) {
    return "call float @dx.op.unary.f32(i32 " + std::to_string(op) + ", " + f(x) + ")";
  };
  auto binary = [&](int op, std::string_view x, std::string_view y) {
    return "call float @dx.op.binary.f32(i32 " + std::to_string(op) + ", " + f(x) + ", " + f(y) + ")";
  };
  const std::string zero = "float 0.000000e+00";
  // The driver's five dwords are constant bias, slope bias, clamp, minimum and maximum depth. The
  // first four are in row 0, which the caller has loaded; the maximum is element 0 of row 1, which
  // is loaded here.
  const std::string row0 = "extractvalue %dx.types.CBufRet.i32 " + data + ", ";
  const std::string row1 = "extractvalue %dx.types.CBufRet.i32 " + v("max.data") + ", ";
  constexpr int kFAbs = 6, kFMax = 35, kFMin = 36, kDerivCoarseX = 83, kDerivCoarseY = 84;
  // The bias is constant x r + slope x max(|dz/dx|, |dz/dy|). A positive clamp caps it from above,
  // a negative one from below, and zero leaves it alone: an offset of 0.02 with clamp 0.01 gives
  // 0.01, and -0.02 with clamp -0.01 gives -0.01. Both candidates are computed and selects choose
  // between them, so the block has no branches and can be inserted ahead of existing code without
  // touching its control flow. The sum with z is then held between minimum and maximum.
  line("max.data", "call %dx.types.CBufRet.i32 @dx.op.cbufferLoadLegacy.i32(i32 59, %dx.types.Handle " +
                       v("handle") + ", i32 1)")("constant.raw", row0 + "0")(
      "constant", "bitcast " + i("constant.raw") + " to float")("slope.raw", row0 + "1")(
      "slope", "bitcast " + i("slope.raw") + " to float")("clamp.raw", row0 + "2")(
      "clamp", "bitcast " + i("clamp.raw") + " to float")("minimum.raw", row0 + "3")(
      "minimum", "bitcast " + i("minimum.raw") + " to float")("maximum.raw", row1 + "0")(
      "maximum", "bitcast " + i("maximum.raw") + " to float")(
      "position", "call float @dx.op.loadInput.f32(i32 4, i32 " + std::to_string(positionId) +
                      ", i32 0, i8 2, i32 undef)")("dx", unary(kDerivCoarseX, "position"))(
      "dy", unary(kDerivCoarseY, "position"))("absx", unary(kFAbs, "dx"))("absy", unary(kFAbs, "dy"))(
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
  // The final depth is q x 2^-24 with one added to its bits when q is not zero. For 0.25 the
  // exponent is 125 and the shift 1, so q = 4194304 and the result is one float step above 0.25.
  // For 1.0, q = 16777215, and the added step turns 1 - 2^-24 into exactly 1.0. Zero, negative and
  // NaN inputs give 0. Limiting the shift to 1 through 24 keeps the shifts defined even for inputs
  // whose result is then discarded by a select.
  biased = v("biased");
  return v("final");
}

}  // namespace

// Appends an element to the signature list in the given slot. When the slot is "null" a new node
// is made and its name goes into the caller's signatures, which then have to be written back to
// the model. Otherwise the existing node is replaced in place.
bool appendElement(ModuleText& model, std::vector<std::string>& signatures, size_t slot,
                   std::vector<std::string>& list, const std::string& element) {
  list.push_back(element);
  if (signatures[slot] == "null") {
    std::string node = model.add(list);
    if (node.empty()) return false;
    signatures[slot] = node;
  } else {
    model.set(signatures[slot], list);
  }
  return true;
}

// Finds the lines before which new types and new declarations can go: types ahead of the first
// global or function, declarations ahead of the first attribute group or metadata line. The scan
// stops at the latter, so a module with no global or function before it fails. The line count
// stands for "not found".
bool insertionPoints(const ModuleText& model, size_t& typesAt, size_t& declarationsAt) {
  typesAt = declarationsAt = model.lines.size();
  for (size_t n = 0; n < model.lines.size(); ++n) {
    std::string_view code = rawCode(model.lines[n]);
    if (typesAt == model.lines.size() &&
        (startsWith(code, "define ") || startsWith(code, "declare ") || startsWith(code, "@")))
      typesAt = n;
    if (startsWith(code, "attributes ") || startsWith(code, "!")) {
      declarationsAt = n;
      break;
    }
  }
  return typesAt < model.lines.size() && declarationsAt < model.lines.size();
}

// Makes a pixel shader write a depth that includes the driver's fixed bias. It first extends the
// signatures in the metadata, then adds the constant buffer, and last rewrites the entry
// function's lines with the IDs and names obtained on the way. Edits are made in a local model, so
// on failure out stays empty.
bool projectFixedDepthBiasModule(std::string_view module, std::string& out) {
  out.clear();
  ModuleText model(module);
  std::vector<std::string> items, shaderModel, entry, signatures;
  uint32_t minor = 0;
  if (!model.get("!dx.shaderModel", items) || items.size() != 1 || !model.get(items[0], shaderModel) ||
      shaderModel.size() != 3 || shaderModel[0] != "!\"ps\"" || !value32(shaderModel[2], minor))
    return false;
  std::vector<std::string> entries;
  if (!model.get("!dx.entryPoints", entries) || entries.size() != 1 || !model.get(entries[0], entry) ||
      entry.size() != 5)
    return false;
  EntryProperties properties;
  if (!readEntryProperties(MetadataIndex(model), entry[kEntryProperties], properties) ||
      properties.shaderFlags.size() > 1 ||
      (!properties.shaderFlags.empty() && (properties.shaderFlags[0] & kForceEarlyDepthStencil) != 0))
    return false;
  // The view-ID state must follow an added position row.
  EntryPoint viewed;
  SignatureSnapshot before;
  // The snapshot has to be taken before the first signature edit, because followSignatures later
  // uses it as the earlier state.
  if (!readEntryPoint(MetadataIndex(model), viewed) ||
      !readSignatureSnapshot(MetadataIndex(model), viewed, before))
    return false;
  if (entry[2] == "null") {
    // The new signature node is linked through the local copy of the entry, which reaches the
    // model further down.
    entry[2] = model.add({"null", "null", "null"});
    if (entry[2].empty()) return false;
    signatures = {"null", "null", "null"};
  } else if (!model.get(entry[2], signatures) || signatures.size() != 3) {
    return false;
  }
  std::vector<std::string> inputs, outputs;
  if ((signatures[0] != "null" && !model.get(signatures[0], inputs)) ||
      (signatures[1] != "null" && !model.get(signatures[1], outputs)))
    return false;
  DepthSignature signature;
  if (!readInputs(model, inputs, signature) || !readOutputs(model, outputs, signature)) return false;
  // Semantic index 0, shared by the position and depth elements added below.
  const std::string indices = model.add({"i32 0"});
  if (indices.empty()) return false;
  // Without a position input the pass adds a four-column one at column 0, which takes a whole row.
  // With rows 0 to 2 in use it goes to row 3; if the last row is taken, the pass fails.
  if (!signature.hasPosition) {
    if (signature.nextFreeRow >= kSignatureRowCount) return false;
    std::string position = model.add({"i32 " + std::to_string(signature.nextInputId), "!\"SV_Position\"",
                                      "i8 9", "i8 3", indices, "i8 4", "i32 1", "i8 4",
                                      "i32 " + std::to_string(signature.nextFreeRow), "i8 0", "null"});
    if (position.empty() || !appendElement(model, signatures, 0, inputs, position)) return false;
    signature.positionId = signature.nextInputId;
  }
  const uint32_t depthId = signature.nextOutputId;
  // Depth is one float column and takes no place in the packed output rows, hence -1 for both row
  // and column.
  std::string depth = model.add({"i32 " + std::to_string(depthId), "!\"SV_Depth\"", "i8 9", "i8 17", indices,
                                 "i8 0", "i32 1", "i8 1", "i32 -1", "i8 -1", "null"});
  if (depth.empty() || !appendElement(model, signatures, 1, outputs, depth)) return false;
  // Signatures and entry are stored first so that followSignatures sees the new elements when it
  // updates the view-ID state.
  model.set(entry[2], signatures);
  model.set(entries[0], entry);
  if (!followSignatures(model, ShaderStage::Pixel, before)) return false;

  const std::string prefix = uniquePrefix(module, "orq.fixed.depth.");
  std::string types, declarations, code, data;
  // Five dwords in space -11, with row 0 loaded now. The driver has to bind its buffer at register
  // 0 of that space, in the order depthBiasCode reads it.
  if (!driverConstantLoad(model, entry, module, prefix, "ORQ_FixedDepthBias", static_cast<uint32_t>(-11), 5,
                          minor, types, declarations, code, data, 0))
    return false;
  // A second store is needed because the call above may have given the entry a new resource table.
  model.set(entries[0], entry);
  if (!declareOnce(declarations, module, "@dx.op.loadInput.f32",
                   "float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) nounwind readnone") ||
      !declareOnce(declarations, module, "@dx.op.storeOutput.f32",
                   "void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) nounwind") ||
      !declareOnce(declarations, module, "@dx.op.unary.f32",
                   "float @dx.op.unary.f32(i32, float) nounwind readnone") ||
      !declareOnce(declarations, module, "@dx.op.binary.f32",
                   "float @dx.op.binary.f32(i32, float, float) nounwind readnone"))
    return false;
  std::string biased;
  const std::string final = depthBiasCode(code, prefix, data, signature.positionId, biased);

  // One store text serves all the returns, since the final depth is computed once at the top of
  // the function.
  const std::string store = "  call void @dx.op.storeOutput.f32(i32 5, i32 " + std::to_string(depthId) +
                            ", i32 0, i8 0, float " + final + ")\n";
  bool placed = false, returned = false;
  const bool walked =
      forEachEntryLine(model, entry[kEntryFunction], [&](std::string& text, std::string_view code_part) {
        std::string line = text;
        RawCall call;
        if (rawCall(text, call) && call.callee == "@dx.op.loadInput.f32" && call.args.size() == 5) {
          uint32_t id = 0, column = 0;
          if (!value32(call.args[1], id) || !value8(call.args[3], column)) return false;
          // Reads of x, y and w keep their input load; z alone is replaced. The test looks at the
          // line as the shader had it, before the bias code is put in front, so the pass's own
          // load of z is not turned into a use of its own result.
          if (id == signature.positionId && column == 2) {
            if (call.result.empty()) return false;
            // The shader's own reads of z see the biased depth, before the range
            // clamp and the rounding.
            line = "  " + call.result + " = select i1 true, float " + biased + ", float " + biased;
          }
        }
        // Each "ret void" of the entry gets the store in front of it, so the depth is written
        // whichever return is reached.
        if (code_part == "ret void") {
          line = store + line;
          returned = true;
        }
        // The bias code goes ahead of the first line visited, which puts its values before their
        // uses. This step must follow the one for returns: if the first line is itself "ret void",
        // the order has to be bias code, store, return.
        if (!placed) {
          line = code + line;
          placed = true;
        }
        text = std::move(line);
        return true;
      });
  // A shader in which no return was found would not write the depth output now declared in its
  // signature, so it is refused.
  if (!walked || !placed || !returned) return false;
  size_t typesAt = 0, declarationsAt = 0;
  if (!insertionPoints(model, typesAt, declarationsAt)) return false;
  // The texts are inserted into existing line strings and add no entries to the vector, so
  // declarationsAt is still right after the types go in.
  model.lines[typesAt].insert(0, types);
  model.lines[declarationsAt].insert(0, declarations);
  std::string result = model.render();
  if (!normalizeLegacyResult(module, result)) return false;
  out = std::move(result);
  return true;
}

// Replaces queries of the render target's sample count with a known count. It fails, leaving out
// empty, for a count of 0 or a module that has no such query.
bool specializeRasterSampleCountModule(std::string_view module, uint32_t count, std::string& out) {
  out.clear();
  if (count == 0) return false;
  constexpr std::string_view kCallee = "@dx.op.renderTargetGetSampleCount";
  constexpr std::string_view kDeclaration = "declare i32 @dx.op.renderTargetGetSampleCount(";
  constexpr uint32_t kOpcode = 77;
  ModuleText model(module);
  if (model.lines.empty()) return false;
  bool replaced = false;
  for (std::string& line : model.lines) {
    std::string_view code = rawCode(line);
    if (!contains(code, kCallee)) continue;
    if (startsWith(code, kDeclaration)) {
      // The declaration has no users once the calls are replaced. Removing it does not count as a
      // replacement.
      line.clear();
      continue;
    }
    RawCall call;
    uint32_t opcode = 0;
    // Any other mention of the function fails the pass, because it would be left referring to a
    // declaration that has been removed.
    if (!rawCall(line, call) || call.callee != kCallee || call.type != "i32" || call.result.empty() ||
        call.args.size() != 1 || !value32(call.args[0], opcode) || opcode != kOpcode)
      return false;
    // Adding 0 gives the constant an instruction of its own, so the result keeps its name and its
    // users need no edit. With count 4, "%7 = call i32 ..." becomes "%7 = add i32 0, 4".
    line = "  " + call.result + " = add i32 0, " + std::to_string(count);
    replaced = true;
  }
  if (!replaced) return false;
  out = model.render();
  return true;
}

}  // namespace orq::ddi
