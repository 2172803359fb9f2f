// Writable multisample textures stored as 2D texture arrays in which every
// sample has a texel of its own: stores, loads and atomics reach the texel
// that holds their sample, and size queries answer the multisample view's
// sizes. An access outside the view, or through a record whose layout does
// not match the shader's sample count, goes to coordinate 0xFFFFFFFF, where
// stores are dropped and loads read zeros.
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/passes/mip-metadata-internal.h"

namespace orq::ddi::mip {
namespace {

using detail::startsWith;

// The record: word 0 the width, word 1 the layout (the exponents wx, hy, sz
// of the sample split in bits 0-3, 4-7, 8-11; bit 31 marks a layout), word
// 2 the height, word 3 the view's slice count.
constexpr std::string_view kExponentMask = "15";
// Bit 31 alone, spelled as the signed decimal of an i32 because the constants are pasted into IR
// text.
constexpr std::string_view kLayoutMarker = "-2147483648";
constexpr std::string_view kOutside = "-1";

const std::size_t kLoadSample = operandPosition(DxilOp::TextureLoad, OperandRole::sampleIndex);
const std::size_t kLoadOffset = operandPosition(DxilOp::TextureLoad, OperandRole::offset);
const std::size_t kStoreSample = operandPosition(DxilOp::TextureStoreSample, OperandRole::sampleIndex);

}  // namespace

// Builds the replacement for one call in a local string and swaps it in through replaceLine only
// on the two paths that return done, so a declined call keeps its original line. The handle
// argument must already resolve to a binding, since the result of bindingOf is dereferenced at
// once.
Section Pass::multisample(const RawCall& call, DxilOp operation) {
  const std::vector<std::string_view>& a = call.args;
  const Binding& texture = *bindingOf(a[kHandleArgument]);
  const Resource& res = texture.resource;
  const MipDescriptorRange* range = findDescriptorRange(texture);
  if (!range || range->multisample != 1 ||
      (range->stride != kShortRecordBytes && range->stride != kFullRecordBytes))
    return declined("a writable multisample texture has no descriptor range with multisample records");
  // The argument count has to match as well as the opcode and callee, because the operand
  // positions used below index the argument list without further checks.
  auto is = [&](DxilOp op) {
    return operation == op && callsOperation(call, op) && a.size() == dxilArgumentCount(op);
  };
  bool store = is(DxilOp::TextureStoreSample);
  bool dimensions = is(DxilOp::GetDimensions);
  bool load = is(DxilOp::TextureLoad);
  bool exchange = is(DxilOp::AtomicCompareExchange);
  bool atomic = is(DxilOp::AtomicBinOp);
  if (!store && !dimensions && !load && !exchange && !atomic)
    return declined("a writable multisample texture is used by an operation the emulation does not take");

  std::string text;
  reserveSiteText(text);
  SiteEmitter emit(sitePrefix("."), text);
  MetadataAccess record;
  if (!openDescriptorMetadata(*this, emit, texture, *range, record))
    return declined("no SRV range id is left for a metadata buffer");
  auto op = [&](std::string_view opcodeText, std::string_view x, std::string_view y) {
    return emit.binary(opcodeText, "i32", x, y);
  };
  auto ult = [&](std::string_view x, std::string_view y) { return emit.compare("ult", "i32", x, y); };
  auto both = [&](std::string_view x, std::string_view y) { return emit.binary("and", "i1", x, y); };
  // Mask 15 fetches all four words of the record in one load.
  std::string words = loadDescriptorMetadata(*this, emit, record, record.byteOffset, 15);
  std::string layout = extractMetadataWord(emit, words, kMultisampleLayout);
  std::string wx = op("and", layout, kExponentMask);
  std::string hy = op("and", op("lshr", layout, "4"), kExponentMask);
  std::string sz = op("and", op("lshr", layout, "8"), kExponentMask);
  // The sample index is split from the low end: sz bits of slice, then wx bits of column, then hy
  // bits of row. This sum is therefore the shift that reaches the row bits.
  std::string sw = op("add", sz, wx);
  std::string total = op("add", sw, hy);
  // A shift by 32 or more is undefined in the IR, so the amount is masked. Three exponents of 15
  // can add up to 45, and a total of 33 would wrap to 1 and pass for two samples; the test of
  // total against 32 below rules that out.
  std::string count = op("shl", "1", op("and", total, "31"));
  std::string marked = emit.compare("ne", "i32", op("and", layout, kLayoutMarker), "0");
  std::string valid = both(record.inRange, marked);
  valid = both(valid, ult(total, "32"));
  valid = both(valid, emit.compare("eq", "i32", count, decimal(res.sampleCount)));
  std::string width = extractMetadataWord(emit, words, kMultisampleWidth);
  std::string height = extractMetadataWord(emit, words, kMultisampleHeight);
  std::string slices = extractMetadataWord(emit, words, kMultisampleSlices);
  bool array = res.kind == numberOf(ResourceKind::texture2DMSArray);

  if (dimensions) {
    // The query itself stays in the text under its own result name. The sizes that answer it are
    // recorded in the table under that name, as zeros where the record is not valid.
    text += rawRender(call, a, call.result, true);
    auto sized = [&](std::string_view v) { return emit.select(valid, "i32", v, "0"); };
    std::string d0 = sized(width), d1 = sized(height);
    std::string d2 = array ? sized(slices) : "undef";
    multisampleDimensionTable[std::string(call.result)] = {d0, d1, d2, sized(count)};
    replaceLine(std::move(text));
    return Section::done;
  }

  // Atomics reach sample 0.
  const std::string sampleOperand(load    ? a[kLoadSample]
                                  : store ? a[kStoreSample]
                                          : std::string_view("i32 0"));
  const std::size_t c = operandPosition(operation, OperandRole::texel);
  // A 2D view has only two coordinates to check; its slice is taken as 0 further down.
  for (std::size_t k = c; k < c + (array ? 3 : 2); ++k)
    if (operandValue(a[k], "i32").empty()) return declined("a multisample texture coordinate is no i32");
  if (operandValue(sampleOperand, "i32").empty()) return declined("a multisample sample index is no i32");
  std::string sample(operandValue(sampleOperand, "i32"));
  std::string x(operandValue(a[c], "i32")), y(operandValue(a[c + 1], "i32"));
  std::string z = array ? std::string(operandValue(a[c + 2], "i32")) : "0";
  // A load's offsets, where given, add to its coordinates.
  for (auto [offset, coordinate] : {std::pair{kLoadOffset, &x}, std::pair{kLoadOffset + 1, &y}}) {
    // Offsets are added before the bounds tests, so the tests see the final coordinate.
    const std::string_view value = load ? operandValue(a[offset], "i32") : std::string_view();
    if (!value.empty() && value != "undef") *coordinate = op("add", *coordinate, value);
  }
  // The comparisons are unsigned, so a negative index or coordinate counts as a huge one and fails
  // as well.
  valid = both(valid, ult(sample, count));
  valid = both(valid, ult(x, width));
  valid = both(valid, ult(y, height));
  valid = both(valid, ult(z, slices));
  // With wx, hy and sz all 1 there are 8 samples, and sample 6 (binary 110) gives slice part 0,
  // column part 1 and row part 1. The row part needs no mask, since a valid sample is below count
  // and has no higher bits.
  std::string sliceMask = op("sub", op("shl", "1", sz), "1");
  std::string columnMask = op("sub", op("shl", "1", wx), "1");
  std::string sx = op("and", op("lshr", sample, sz), columnMask);
  std::string sy = op("lshr", sample, op("and", sw, "31"));
  std::string ss = op("and", sample, sliceMask);
  std::vector<std::string> operands(a.begin(), a.end());
  const std::string* exponent[] = {&wx, &hy, &sz};
  const std::string* part[] = {&sx, &sy, &ss};
  const std::string* coordinate[] = {&x, &y, &z};
  for (std::size_t k = 0; k < 3; ++k) {
    // The shift leaves the low bits clear for the sample's part: x = 5 with exponent 1 and part 1
    // becomes texel 11. The third coordinate is written for 2D views too, because sz can spread
    // their samples over slices.
    std::string texel = op("or", op("shl", *coordinate[k], *exponent[k]), *part[k]);
    operands[c + k] = "i32 " + emit.select(valid, "i32", texel, kOutside);
  }
  RawCall rendered = call;
  // Declared outside the store branch so that the name still exists when rawRender runs.
  std::string storeCallee;
  // The sample and the offsets are already part of the coordinates, so their operands are cleared
  // to keep them from being applied twice.
  if (load)
    operands[kLoadSample] = operands[kLoadOffset] = operands[kLoadOffset + 1] = operands[kLoadOffset + 2] =
        "i32 undef";
  if (store) {
    std::string_view overload;
    namedDxilOp(call, &overload);
    operands[0] = opcodeOperand(DxilOp::TextureStore);
    // The sample index is the last operand of a sample store, and a plain texture store has no
    // place for it.
    operands.pop_back();
    storeCallee = dxilCallee(DxilOp::TextureStore, overload);
    rendered.callee = storeCallee;
    std::string declaration = dxilDeclaration(DxilOp::TextureStore, overload);
    if (declaration.empty())
      return declined("a multisample store's overload is not one a texture store takes");
    declarationSet.insert(std::move(declaration));
  }
  text += rawRender(rendered, operands, call.result, true);
  replaceLine(std::move(text));
  return Section::done;
}

}  // namespace orq::ddi::mip
