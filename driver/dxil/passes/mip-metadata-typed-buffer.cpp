// Typed-buffer views the host stores as three single-component elements per
// element: a load reads physical elements 3i to 3i + 2 and a width query
// answers the view's own element count, when the view's metadata record
// marks it so; any other view reads as it was created.
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/passes/mip-metadata-internal.h"

namespace orq::ddi::mip {
namespace {

using detail::startsWith;

const std::size_t kIndex = operandPosition(DxilOp::BufferLoad, OperandRole::index);

// Word 1 of the record: the view's element count; word 3: the marker of a
// view stored as three physical elements per element.
constexpr std::string_view kThreeElementMarker = "4294967295";
constexpr std::string_view kPhysicalPerElement = "3";
// The largest count whose physical elements (three each) are all numbered
// in 32 bits; a larger count reads every element out of the buffer.
constexpr std::string_view kLargestCount = "1431655765";

// The scalar type of a load's overload: "" for an overload it does not take.
std::string_view componentType(const RawCall& call) {
  std::string_view overload;
  if (!namedDxilOp(call, &overload)) return {};
  if (overload == "i32" || overload == "i16") return overload;
  if (overload == "f32") return "float";
  if (overload == "f16") return "half";
  return {};
}

}  // namespace

Section Pass::typedBuffer(const RawCall& call, DxilOp operation) {
  const std::vector<std::string_view>& a = call.args;
  const Binding* view = bindingOf(a[kHandleArgument]);
  if (!view || view->resource.kind != numberOf(ResourceKind::typedBuffer) || view->resource.isUAV)
    return Section::pass;
  const MipDescriptorRange* range = findDescriptorRange(*view);
  if (!range || range->typedBuffer != 1) return Section::pass;
  static const std::string kDimensions = dxilCallee(DxilOp::GetDimensions, "");
  bool dimensions = operation == DxilOp::GetDimensions && call.callee == kDimensions &&
                    a.size() == dxilArgumentCount(DxilOp::GetDimensions);
  std::string_view type = componentType(call);
  bool load = operation == DxilOp::BufferLoad && callsOperation(call, DxilOp::BufferLoad) &&
              a.size() == dxilArgumentCount(DxilOp::BufferLoad) && !operandValue(a[kIndex], "i32").empty() &&
              !type.empty() && resultExtracts.count(lineIndex) && !wholeResultCalls.count(lineIndex) &&
              blockOfLine.count(lineIndex);
  if (!dimensions && !load) return Section::pass;

  std::string text = std::move(carriedSiteText);
  reserveSiteText(text);
  SiteEmitter emit(sitePrefix("."), text);
  MetadataAccess record;
  if (!openDescriptorMetadata(*this, emit, *view, *range, record))
    return declined("no SRV range id is left for a metadata buffer");
  ValueName words = loadDescriptorMetadata(*this, emit, record, record.byteOffset, 15);
  ValueName marked =
      emit.compare("eq", "i32", extractMetadataWord(emit, words, kTypedBufferLayout), kThreeElementMarker);
  ValueName count = extractMetadataWord(emit, words, kTypedBufferElements);
  if (dimensions) {
    text += rawRender(call, a, call.result, true);
    typedDimensionTable[std::string(call.result)] = {marked, count};
    replaceLine(std::move(text));
    return Section::done;
  }

  const std::string index(operandValue(a[kIndex], "i32"));
  ValueName countFits = emit.compare("ule", "i32", count, kLargestCount);
  ValueName inRange = emit.binary("and", "i1", emit.compare("ult", "i32", index, count), countFits);
  ValueName first = emit.binary("mul", "i32", index, kPhysicalPerElement);
  ValueName past = emit.select(countFits, "i32", emit.binary("mul", "i32", count, kPhysicalPerElement), "-1");
  ValueName clamped = emit.select(inRange, "i32", first, past);
  std::vector<std::string_view>& operands = siteOperands;
  operands.assign(a.begin(), a.end());
  siteOperand.assign("i32 ").append(emit.select(marked, "i32", clamped, index));
  operands[kIndex] = siteOperand;
  text += rawRender(call, operands, call.result, true);

  bool needed[3] = {false, false, false};
  bool status = false;
  for (const SampleUse& use : resultExtracts.at(lineIndex)) {
    if (use.component > kStatusComponent)
      return declined("a typed-buffer load's result is read past its status");
    if (use.component == 1 || use.component == 2) needed[use.component] = true;
    if (use.component == kStatusComponent && !sparseLoads.count(lineIndex)) status = true;
  }
  if (status) needed[1] = needed[2] = true;
  if (!needed[1] && !needed[2]) {
    replaceLine(std::move(text));
    return Section::done;
  }

  auto component = [&](std::string_view value, std::uint32_t c) { return emit.extract(call.type, value, c); };
  auto fullyMapped = [&](std::string_view value) {
    return emit(dxilCallText(DxilOp::CheckAccessFullyMapped, "i32", "i1", "",
                             {"i32 " + component(value, kStatusComponent)}));
  };
  // The values of components 1 and 2 and of the status, by component; a
  // component the uses do not read stays empty.
  ValueName normal[kStatusComponent + 1], group[kStatusComponent + 1], joined[kStatusComponent + 1];
  for (std::uint32_t c : {1u, 2u})
    if (needed[c]) normal[c] = component(call.result, c);
  if (status) {
    declare(DxilOp::CheckAccessFullyMapped, "i32");
    normal[kStatusComponent] = fullyMapped(call.result);
  }
  const std::string groupLabel = emit.label("group"), normalLabel = emit.label("normal"),
                    joinLabel = emit.label("join");
  emit.line(concat({"  br i1 ", marked, ", label ", groupLabel, ", label ", normalLabel}));
  emit.beginBlock("group");
  ValueName mapped = status ? normal[kStatusComponent] : ValueName();
  for (std::uint32_t c : {1u, 2u}) {
    if (!needed[c]) continue;
    ValueName element = emit.select(inRange, "i32", emit.binary("add", "i32", first, decimal(c)), past);
    // The rewritten call's line is written: its operands serve each read.
    siteOperand.assign("i32 ").append(element);
    operands[kIndex] = siteOperand;
    const std::string name = emit.label("read." + decimal(c));
    text += rawRender(call, operands, name, false);
    group[c] = component(name, 0);
    if (status) mapped = emit.binary("and", "i1", mapped, fullyMapped(name));
  }
  if (status) group[kStatusComponent] = mapped;
  emit.line("  br label " + joinLabel);
  emit.beginBlock("normal");
  emit.line("  br label " + joinLabel);
  emit.beginBlock("join");
  for (std::uint32_t c = 0; c <= kStatusComponent; ++c)
    if (!normal[c].empty())
      joined[c] =
          emit(phi(c == kStatusComponent ? "i1" : type, {{normal[c], normalLabel}, {group[c], groupLabel}}));

  for (const SampleUse& use : resultExtracts.at(lineIndex)) {
    if (use.component > kStatusComponent || joined[use.component].empty()) continue;
    const std::string_view value = joined[use.component];
    std::string_view valueType = use.component == kStatusComponent ? "i1" : type;
    lineReplacements[use.line] = concat({"  ", use.value, " = ", select("true", valueType, value, value)});
    if (use.component != kStatusComponent) continue;
    auto checks = statusChecks.find(use.line);
    if (checks == statusChecks.end()) continue;
    for (const auto& [line, result] : checks->second)
      lineReplacements[line] = concat({"  ", result, " = ", select("true", "i1", use.value, use.value)});
  }
  blockExitLabels[blockOfLine.at(lineIndex)] = joinLabel;
  replaceLine(std::move(text));
  return Section::done;
}

}  // namespace orq::ddi::mip
