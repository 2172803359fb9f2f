// View instancing for a host that runs one pipeline per view: the view
// index as a constant, layer and viewport indices as ordinary interstage
// elements, and each view routed to its own layer and viewport.
#include "driver/dxil/passes/view-instancing.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "driver/dxil/call-sites.h"
#include "driver/dxil/driver-constants.h"
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-ranges.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/raw-call.h"
#include "driver/dxil/view-id-state.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

namespace {

// A signature has 32 rows of 4 columns.
constexpr std::uint32_t kSignatureColumns = 4;

bool isIndexKind(std::uint32_t kind) {
  return kind == semantic::renderTargetArrayIndex || kind == semantic::viewportArrayIndex;
}

std::string i32(std::uint32_t value) {
  return integerOperand("i32", value);
}

std::string i8(std::uint32_t value) {
  return integerOperand("i8", value);
}

// The argument in a role of the call's operation, as the call writes it,
// for a rewrite of that operand alone. The call has been matched, so the
// operation has the role and the call the argument.
std::string_view& roleArgument(DxilCall& call, OperandRole role) {
  return call.raw.args[operandPosition(call.op, role)];
}

// The columns an element of `columns` columns from `startColumn` covers;
// 0 when it leaves the row.
std::uint32_t componentMask(std::int32_t startColumn, std::uint32_t columns) {
  if (startColumn < 0 || std::uint32_t(startColumn) >= kSignatureColumns || columns == 0 ||
      columns > kSignatureColumns - std::uint32_t(startColumn))
    return 0;
  return ((1u << columns) - 1) << startColumn;
}

// The view-ID state of a shader that does not read the view index: the
// state of one that does without its view-dependence masks.
void dropViewMasks(ViewIdTables& tables) {
  tables.usesViewId = false;
  for (ViewIdOutputs& stream : tables.streams) stream.viewMask.clear();
  if (tables.patchOutputs) tables.patchOutputs->viewMask.clear();
}

}  // namespace

bool specializeViewIdModule(std::string_view module, ShaderStage stage, std::uint32_t viewIndex,
                            std::string& out) {
  out.clear();
  const auto stageIndex = static_cast<std::uint32_t>(stage);
  if (stageIndex >= kShaderStageCount || stage == ShaderStage::Compute)
    return decline("the stage runs no view instances");
  const std::string callee = dxilCallee(DxilOp::ViewID, "i32");
  if (!contains(module, callee)) return decline("the module reads no view index");
  ModuleText model(module);
  MetadataIndex metadata(model);
  ShaderModel shaderModel;
  EntryPoint entry;
  if (!readShaderModel(metadata, shaderModel) || !readEntryPoint(metadata, entry))
    return decline("the shader model or the entry point does not read");
  if (shaderModel.kind != stageInfo[stageIndex].name) return decline("the module is not of the given stage");
  EntryProperties properties;
  if (entry.properties == "null" || !readEntryProperties(metadata, entry.properties, properties) ||
      properties.shaderFlags.size() != 1 || !(properties.shaderFlags[0] & shaderFlags({ShaderFlag::viewId})))
    return decline("the shader flags do not say that the module reads the view index");
  // Read while the flags still say that the masks are there.
  ViewIdTables tables;
  const bool hasState = metadata.has("!dx.viewIdState");
  if (hasState && (!readViewIdTables(metadata, stage, tables) || !tables.usesViewId))
    return decline("the view-ID state does not read as that of a shader reading the view index");

  const std::string constant = " = " + binary("add", "i32", "0", decimal(viewIndex));
  ModuleEdits edits(model);
  bool replaced = false;
  if (!rewriteCallSites(model, edits, DxilOp::ViewID, "i32",
                        "a line names the view-index function but is no read of the view index", replaced,
                        [&](size_t line, const DxilCall& call) {
                          edits.replace(line, "  " + call.raw.result + constant);
                          return true;
                        }))
    return false;
  if (!replaced) return decline("the module reads no view index");
  if (!editEntryShaderFlags(edits, entry.node, entry.elements, 0, shaderFlags({ShaderFlag::viewId})))
    return decline("the entry's shader flags cannot be rewritten");
  if (hasState) {
    dropViewMasks(tables);
    edits.set(tables.node, {renderViewIdTables(tables)});
  }
  return edits.render(out) || decline("the edits do not apply");
}

bool refreshViewArrayIndexFlag(ModuleEdits& edits, const MetadataIndex& metadata,
                               const std::string& entryNode, std::vector<std::string>& entry,
                               const std::vector<std::string>& signatures) {
  ShaderModel shaderModel;
  if (!readShaderModel(metadata, shaderModel) || entry.size() != kEntryFieldCount || signatures.size() != 3)
    return decline("the shader model or the entry does not read");
  ValidatorVersion validator;
  if (!readValidatorVersion(metadata, validator))
    return decline("the module has no validator version (!dx.valver)");
  const std::string& kind = shaderModel.kind;
  // Validators before 1.4 do not count an index a hull or domain shader
  // reads.
  const bool newValidator = validator.major > 1 || (validator.major == 1 && validator.minor >= 4);
  const bool scanInputs = kind == "gs" || (newValidator && (kind == "hs" || kind == "ds"));
  const bool scanOutputs = kind == "vs" || kind == "hs" || kind == "ds";

  bool used = false;
  std::vector<std::string> list, fields;
  for (SignatureKind signature : {SignatureKind::input, SignatureKind::output}) {
    const std::string& listNode = signatures[size_t(signature)];
    if (!(signature == SignatureKind::input ? scanInputs : scanOutputs) || listNode == "null") continue;
    if (!edits.get(listNode, list)) return decline("a signature list does not read");
    for (const std::string& node : list) {
      std::uint32_t elementKind = 0;
      if (!edits.get(node, fields) || fields.size() != field::fieldCount ||
          !value8(fields[field::kind], elementKind))
        return decline("a signature element does not read");
      used = used || isIndexKind(elementKind);
    }
  }
  return editEntryShaderFlags(edits, entryNode, entry,
                              used ? shaderFlags({ShaderFlag::viewportAndArrayIndex}) : 0,
                              shaderFlags({ShaderFlag::viewportAndArrayIndex})) ||
         decline("the entry's shader flags cannot be rewritten");
}

namespace {

// Renumbers the outputs to the neighbour's row order (each element under a
// new node) and the stores with them.
bool reorderOutputs(const ModuleText& model, ModuleEdits& edits, std::vector<SignatureElement>& elements,
                    const std::vector<std::uint32_t>& order, bool& changed) {
  // An element's order value: start row * 16 + component mask, that of its
  // first row.
  std::vector<std::uint32_t> keys;
  keys.reserve(elements.size());
  std::unordered_map<std::uint32_t, size_t> byKey;
  for (const SignatureElement& element : elements) {
    const std::uint32_t mask = componentMask(element.startColumn, element.columns);
    if (element.rows == 0 || !rowsInSignature(element.startRow, element.rows) || mask == 0)
      return decline("an output to reorder has no place in the rows");
    byKey.emplace(element.startRow * 16 + mask, keys.size());  // the first element of a key answers for it
    keys.push_back(element.startRow * 16 + mask);
  }

  std::map<std::uint32_t, std::uint32_t> ids;  // old ID -> new ID
  size_t renumbered = 0;
  size_t cursor = 0;
  while (cursor < order.size()) {
    auto found = byKey.find(order[cursor]);
    if (found == byKey.end()) return decline("the row order names a row no output starts");
    SignatureElement& element = elements[found->second];
    const std::uint32_t key = keys[found->second];
    if (order.size() - cursor < element.rows) return decline("the row order ends inside an output");
    for (std::uint32_t r = 0; r < element.rows; ++r)
      if (order[cursor + r] != key + 16 * r) return decline("the row order splits an output");
    const auto newId = static_cast<std::uint32_t>(renumbered);
    if (!ids.emplace(element.id, newId).second) return decline("the row order names an output twice");
    element.elements[field::id] = i32(newId);
    element.node = edits.add(element.elements);
    if (element.node.empty()) return decline("no metadata node number is left");
    ++renumbered;
    changed = changed || newId != element.id;
    cursor += element.rows;
  }
  if (renumbered != elements.size()) return decline("the row order leaves outputs out");
  // The list follows the new numbers.
  std::sort(elements.begin(), elements.end(), [&](const SignatureElement& a, const SignatureElement& b) {
    return ids.at(a.id) < ids.at(b.id);
  });

  const std::string storePrefix = dxilCallee(DxilOp::StoreOutput, "") + ".";
  DxilCall call;  // reused line after line, keeping its operand list's storage
  for (size_t line = 0; line < model.lines.size(); ++line) {
    const std::string& text = model.lines[line];
    if (!contains(text, storePrefix)) continue;
    if (!matchDxilCall(text, DxilOp::StoreOutput, call)) {
      RawCall raw;
      if (rawCall(text, raw) && startsWith(raw.callee, storePrefix))
        return decline("an output store does not read");
      continue;
    }
    std::optional<std::uint32_t> id = call.constant(OperandRole::element);
    if (!id) return decline("an output store names its element at run time");
    auto mapped = ids.find(*id);
    if (mapped == ids.end()) return decline("an output store names no output");
    if (mapped->second == *id) continue;
    const std::string element = i32(mapped->second);
    roleArgument(call, OperandRole::element) = element;
    edits.replace(line, rawRender(call.raw, call.raw.args, call.raw.result, true));
  }
  return true;
}

std::vector<std::string> nodesOf(const std::vector<SignatureElement>& elements) {
  std::vector<std::string> nodes;
  nodes.reserve(elements.size());
  for (const SignatureElement& element : elements) nodes.push_back(element.node);
  return nodes;
}

}  // namespace

bool projectViewLinkageModule(std::string_view module, std::uint32_t mask, std::string_view prefix,
                              std::string& out, std::uint32_t* found,
                              const std::vector<std::uint32_t>* order) {
  out.clear();
  if (found) *found = 0;
  if (mask < 1 || mask > 3 || prefix.empty()) return decline("the mask is not 1 to 3 or the prefix is empty");
  ModuleText model(module);
  MetadataIndex metadata(model);
  EntryPoint entry;
  if (!readEntryPoint(metadata, entry)) return decline("the module has no single entry point that reads");
  if (entry.signatures == "null") return true;
  std::vector<std::string> signatures;
  if (!metadata.get(entry.signatures, signatures) || signatures.size() != 3)
    return decline("the entry's signatures do not read");

  ModuleEdits edits(model);
  bool moduleChanged = false;
  for (SignatureKind kind : {SignatureKind::input, SignatureKind::output}) {
    std::string& listNode = signatures[size_t(kind)];
    if (!(mask & (1u << size_t(kind))) || listNode == "null") continue;
    std::vector<SignatureElement> elements;
    if (!readSignature(metadata, entry, kind, elements)) return decline("a signature element does not read");
    bool changed = false;
    for (SignatureElement& element : elements) {
      if (!isIndexKind(element.semanticKind)) continue;
      const bool layer = element.semanticKind == semantic::renderTargetArrayIndex;
      if (found) *found |= layer ? 1u : 2u;
      element.elements[field::name] = metadataString(std::string(prefix) + (layer ? "_LAYER" : "_VIEWPORT"));
      element.elements[field::kind] = i8(semantic::arbitrary);
      element.node = edits.add(element.elements);
      if (element.node.empty()) return decline("no metadata node number is left");
      changed = true;
    }
    if (kind == SignatureKind::output && order && !reorderOutputs(model, edits, elements, *order, changed))
      return false;
    if (!changed) continue;
    listNode = edits.add(nodesOf(elements));
    if (listNode.empty()) return decline("no metadata node number is left");
    moduleChanged = true;
  }
  if (!moduleChanged) return true;
  edits.set(entry.signatures, signatures);
  if (!refreshViewArrayIndexFlag(edits, metadata, entry.node, entry.elements, signatures)) return false;
  edits.set(entry.node, entry.elements);
  return edits.render(out) || decline("the edits do not apply");
}

namespace {

// The occupancy of one row of the routed signature.
struct PackedRow {
  std::uint32_t usedMask = 0;
  std::uint32_t firstSystemColumn = kSignatureColumns;
  std::uint32_t endColumn = 0;
  // Every element in the row is a one-row constant-interpolated element of
  // kind 0, 4 or 5: a new one-column element may join it.
  bool shareable = true;
};

// One routed index: slot 0 the render-target array index, slot 1 the
// viewport index.
struct RoutedSlot {
  std::optional<std::uint32_t> existing;  // the shader's own element, or the added one
  std::optional<std::uint32_t> target;    // the system value that receives the routed value
  std::optional<std::uint32_t> exported;  // the element that carries the value to the pixel shader
  bool added = false;
  bool captured = false;
  bool stored = false;
};

struct SlotInfo {
  semantic::Kind kind;
  std::string_view systemName;
  std::string_view suffix;
  std::string_view bound;
};
constexpr SlotInfo kSlots[2] = {
    {semantic::renderTargetArrayIndex, "SV_RenderTargetArrayIndex", "_LAYER", "layers"},
    {semantic::viewportArrayIndex, "SV_ViewportArrayIndex", "_VIEWPORT", "viewports"},
};

// The slot of an index kind.
size_t slotOf(std::uint32_t kind) {
  return kind == semantic::renderTargetArrayIndex ? 0 : 1;
}

// Whether the application's stream output captures the element's
// components.
bool capturedByStreamOutput(const StreamOutputWire* streamOutput, std::uint32_t stream,
                            std::uint32_t startRow, std::uint32_t mask) {
  if (!streamOutput || streamOutput->entryCount == 0 || mask == 0) return false;
  // The count comes from the application: read no further than the
  // declaration holds.
  const std::uint32_t count =
      std::min<std::uint32_t>(streamOutput->entryCount, std::size(streamOutput->entries));
  const auto* entries = streamOutput->entries;
  return std::any_of(entries, entries + count, [&](const StreamOutputEntryWire& entry) {
    return entry.stream == stream && entry.registerIndex == startRow && (entry.componentMask & mask);
  });
}

// The routed signature as the pass reads and grows it.
class RoutedSignature {
 public:
  RoutedSignature(const MetadataIndex& metadata, ModuleEdits& edits) : metadata_(metadata), edits_(edits) {}

  // Scans the elements of the rasterized stream; captured index elements
  // become ordinary elements named pixelPrefix + "_SO" + suffix.
  bool scan(std::vector<SignatureElement>& elements, bool geometry, std::uint32_t rasterizedStream,
            const StreamOutputWire* streamOutput, std::string_view pixelPrefix, RoutedSlot (&slots)[2]);
  // The nodes of captured elements and the nodes that took their place.
  std::vector<std::pair<std::string, std::string>> renamed;
  // The list's nodes, in order.
  std::vector<std::string> list;
  // Adds a one-column U32 element of `kind` at the first place the rows
  // leave it, appending it to the list; gives its ID.
  bool add(std::uint32_t kind, std::string_view name, const std::string& indices,
           const std::string& properties, std::uint32_t& id);

 private:
  // Marks the rows a packed element of the rasterized stream covers.
  bool occupy(const SignatureElement& element, std::uint32_t kind, std::uint32_t mask);

  const MetadataIndex& metadata_;
  ModuleEdits& edits_;
  std::map<std::uint32_t, PackedRow> rows_;
  std::uint32_t rowCount_ = 0;
  std::uint32_t nextId_ = 0;
};

bool RoutedSignature::scan(std::vector<SignatureElement>& elements, bool geometry,
                           std::uint32_t rasterizedStream, const StreamOutputWire* streamOutput,
                           std::string_view pixelPrefix, RoutedSlot (&slots)[2]) {
  for (SignatureElement& element : elements) {
    list.push_back(element.node);
    const bool packed = element.startRow != kUnallocatedRow;
    if (element.id == kNoId || (packed ? element.startColumn < 0 : element.startColumn != kUnallocatedColumn))
      return decline("a routed signature element does not read");
    nextId_ = std::max(nextId_, element.id + 1);

    std::uint32_t stream = 0;
    if (!outputStream(metadata_, element.properties, stream))
      return decline("a routed signature element's properties do not read");
    if (geometry && stream != rasterizedStream) continue;
    const std::uint32_t mask = componentMask(element.startColumn, element.columns);
    std::uint32_t kind = element.semanticKind;

    if (isIndexKind(kind)) {
      RoutedSlot& slot = slots[slotOf(kind)];
      if (slot.existing) return decline("the signature holds two indices of one kind");
      slot.existing = slot.target = element.id;
      if (capturedByStreamOutput(streamOutput, stream, element.startRow, mask)) {
        std::vector<std::string> fields = element.elements;
        fields[field::name] =
            metadataString(std::string(pixelPrefix) + "_SO" + std::string(kSlots[slotOf(kind)].suffix));
        fields[field::kind] = i8(semantic::arbitrary);
        std::string copy = edits_.add(fields);
        if (copy.empty()) return decline("no metadata node number is left");
        renamed.emplace_back(element.node, copy);
        list.back() = std::move(copy);
        slot.target.reset();
        slot.captured = true;
        kind = semantic::arbitrary;
      }
    }
    if (packed && !occupy(element, kind, mask)) return false;
  }
  return true;
}

bool RoutedSignature::occupy(const SignatureElement& element, std::uint32_t kind, std::uint32_t mask) {
  // Rows past the 32 a signature has would make the walk below as long as
  // the module says.
  const std::uint32_t startRow = element.startRow, rows = element.rows;
  if (mask == 0 || !rowsInSignature(startRow, rows))
    return decline("a routed signature element leaves the rows");
  rowCount_ = std::max(rowCount_, startRow + rows);
  const auto startColumn = std::uint32_t(element.startColumn);
  for (std::uint32_t r = startRow; r < startRow + rows; ++r) {
    PackedRow& row = rows_[r];
    row.usedMask |= mask;
    if (element.interpolationMode != numberOf(Interpolation::constant) || rows != 1 ||
        !(kind == semantic::arbitrary || isIndexKind(kind)))
      row.shareable = false;
    if (kind != semantic::arbitrary)
      row.firstSystemColumn = std::min(row.firstSystemColumn, startColumn);
    else
      row.endColumn = std::max(row.endColumn, startColumn + element.columns);
  }
  return true;
}

bool RoutedSignature::add(std::uint32_t kind, std::string_view name, const std::string& indices,
                          const std::string& properties, std::uint32_t& id) {
  const bool system = kind != semantic::arbitrary;
  std::uint32_t placeRow = rowCount_, placeColumn = 0;
  bool placed = false;
  for (const auto& [number, row] : rows_) {
    if (!row.shareable || row.usedMask == 15) continue;
    const std::uint32_t first = system ? row.endColumn : 0;
    const std::uint32_t last = system ? 3 : row.firstSystemColumn;  // last: one past for ordinary elements
    for (std::uint32_t column = first; column < (system ? last + 1 : last); ++column)
      if (!(row.usedMask & (1u << column))) {
        placeRow = number;
        placeColumn = column;
        placed = true;
        break;
      }
    if (placed) break;
  }
  if (!placed) {
    // A new row must still be one of the signature's.
    if (rowCount_ >= kSignatureRowLimit) return decline("the routed signature has no row left");
    ++rowCount_;
  }
  PackedRow& row = rows_[placeRow];
  row.usedMask |= 1u << placeColumn;
  if (system)
    row.firstSystemColumn = std::min(row.firstSystemColumn, placeColumn);
  else
    row.endColumn = std::max(row.endColumn, placeColumn + 1);
  if (nextId_ == kNoId) return decline("no element ID is left");
  id = nextId_++;
  std::string node = edits_.add({i32(id), metadataString(name), i8(numberOf(ComponentType::u32)), i8(kind),
                                 indices, i8(numberOf(Interpolation::constant)), "i32 1", "i8 1",
                                 i32(placeRow), i8(placeColumn), properties});
  if (node.empty()) return decline("no metadata node number is left");
  list.push_back(std::move(node));
  return true;
}

// What the routing reads before it changes anything.
struct RoutingInput {
  ShaderModel shaderModel;
  EntryPoint entry;
  std::vector<std::string> signatures;
  ModuleResources resources;
};

bool readRoutingInput(const MetadataIndex& metadata, ShaderStage stage, RoutingInput& input) {
  if (!readShaderModel(metadata, input.shaderModel) || !readEntryPoint(metadata, input.entry))
    return decline("the shader model or the entry point does not read");
  if (input.shaderModel.kind != stageInfo[static_cast<std::uint32_t>(stage)].name ||
      input.shaderModel.major != 6)
    return decline("the module is no shader model 6 module of the given stage");
  if (input.entry.signatures == "null" || !metadata.get(input.entry.signatures, input.signatures) ||
      input.signatures.size() != 3)
    return decline("the entry's signatures do not read");
  // The flag refresh at the end needs the validator version: decline at once
  // rather than after the rewrite.
  ValidatorVersion validator;
  if (!readValidatorVersion(metadata, validator))
    return decline("the module has no validator version (!dx.valver)");
  return readResources(metadata, input.resources) || decline("the module's resources do not read");
}

// The store of a routed value to an element, as an instruction line.
std::string storeLine(bool mesh, std::uint32_t element, std::string_view value, std::string_view primitive) {
  const std::string valueOperand = "i32 " + std::string(value);
  if (mesh)
    return "  " +
           dxilCallText(DxilOp::StorePrimitiveOutput, "i32", "void", "",
                        {i32(element), "i32 0", "i8 0", valueOperand, primitive}) +
           "\n";
  return "  " +
         dxilCallText(DxilOp::StoreOutput, "i32", "void", "", {i32(element), "i32 0", "i8 0", valueOperand}) +
         "\n";
}

// Rewrites the stores of the routed indices and adds those of added ones
// at each emission, in the entry's body.
class RoutingRewrite {
 public:
  RoutingRewrite(ShaderStage stage, std::uint32_t rasterizedStream, const ViewInstanceLocationWire& location,
                 std::string prefix, RoutedSlot (&slots)[2])
      : stage_(stage),
        rasterizedStream_(rasterizedStream),
        location_(location),
        prefix_(std::move(prefix)),
        slots_(slots) {
    callees_.push_back(dxilCallee(mesh() ? DxilOp::StorePrimitiveOutput : DxilOp::StoreOutput, "i32") + "(");
    for (DxilOp op : {DxilOp::EmitStream, DxilOp::EmitThenCutStream, DxilOp::EmitIndices})
      callees_.push_back(dxilCallee(op, "") + "(");
  }

  // Rewrites one instruction line (its code `code`): `before` gathers the
  // text that goes ahead of it, `replacement` the line's new text when it
  // changes.
  bool line(std::string_view text, std::string_view code, std::string& before,
            std::optional<std::string>& replacement);

 private:
  bool mesh() const { return stage_ == ShaderStage::Mesh; }
  // The routed value of slot s: v + offset when below the bound, else 0;
  // the pixel shader's copy gets the sum unclamped.
  std::string route(std::uint32_t s, std::string_view value, std::string_view primitive, std::string& text);
  bool routeStore(DxilCall& call, std::string& before, std::optional<std::string>& replacement);
  // Whether the line emits a vertex or primitive of the rasterized stream;
  // `primitive` gets a mesh shader's primitive index.
  bool emission(const DxilCall* call, std::string_view code, bool& emits, std::string& primitive) const;

  ShaderStage stage_;
  std::uint32_t rasterizedStream_;
  const ViewInstanceLocationWire& location_;
  std::string prefix_;
  RoutedSlot (&slots_)[2];
  // The functions of the calls the rewrite reads: the store, the emissions.
  std::vector<std::string> callees_;
  std::uint64_t counter_ = 0;
};

std::string RoutingRewrite::route(std::uint32_t s, std::string_view value, std::string_view primitive,
                                  std::string& text) {
  const std::string base = "%" + prefix_ + decimal(counter_++);
  const std::uint32_t offset = s == 0 ? location_.renderTarget : location_.viewport;
  const std::string sum = base + ".sum", valid = base + ".valid", index = base + ".index";
  text += "  " + sum + " = " + binary("add", "i32", value, decimal(offset)) + "\n";
  if (slots_[s].exported) text += storeLine(mesh(), *slots_[s].exported, sum, primitive);
  text +=
      "  " + valid + " = " + compare("ult", "i32", sum, "%" + prefix_ + std::string(kSlots[s].bound)) + "\n";
  text += "  " + index + " = " + select(valid, "i32", sum, "0") + "\n";
  return index;
}

bool RoutingRewrite::routeStore(DxilCall& call, std::string& before,
                                std::optional<std::string>& replacement) {
  std::optional<std::uint32_t> id = call.constant(OperandRole::element);
  if (!id) return decline("a store names its element at run time");
  int s = -1;
  for (int k = 0; k < 2 && s < 0; ++k)
    if (slots_[k].existing == *id && !slots_[k].added) s = k;
  if (s < 0) return true;
  const std::string primitive =
      mesh() ? std::string(call.operandText(OperandRole::primitive)) : std::string();
  std::string text;
  const std::string index = route(s, call.operand(OperandRole::value).value, primitive, text);
  if (slots_[s].captured) {
    before += text + storeLine(mesh(), *slots_[s].target, index, primitive);
  } else {
    const std::string value = "i32 " + index;
    roleArgument(call, OperandRole::value) = value;
    before += text;
    replacement = rawRender(call.raw, call.raw.args, "", true);
  }
  slots_[s].stored = true;
  return true;
}

bool RoutingRewrite::emission(const DxilCall* call, std::string_view code, bool& emits,
                              std::string& primitive) const {
  emits = false;
  if (stage_ == ShaderStage::Vertex || stage_ == ShaderStage::Domain) {
    emits = code == "ret void";
    return true;
  }
  if (!call) return true;
  if (stage_ == ShaderStage::Geometry &&
      (call->op == DxilOp::EmitStream || call->op == DxilOp::EmitThenCutStream)) {
    std::optional<std::uint32_t> stream = call->constant(OperandRole::stream);
    if (!stream) return decline("a vertex is emitted to a stream chosen at run time");
    emits = *stream == rasterizedStream_;
  } else if (mesh() && call->op == DxilOp::EmitIndices) {
    emits = true;
    primitive = call->operandText(OperandRole::primitive);
  }
  return true;
}

bool RoutingRewrite::line(std::string_view text, std::string_view code, std::string& before,
                          std::optional<std::string>& replacement) {
  const DxilOp store = mesh() ? DxilOp::StorePrimitiveOutput : DxilOp::StoreOutput;
  // Only the stores and emissions are read; they must read as the
  // operations' calls.
  bool mentioned = false;
  for (std::string_view callee : callees_) mentioned = mentioned || contains(code, callee);
  DxilCall call;
  const bool isCall = mentioned && matchDxilCall(text, call);
  if (mentioned && !isCall) return decline("a store or emission does not read as the operation's call");
  if (isCall && call.op == store && call.overload == "i32") return routeStore(call, before, replacement);
  bool emits = false;
  std::string primitive;
  if (!emission(isCall ? &call : nullptr, code, emits, primitive)) return false;
  if (!emits) return true;
  for (std::uint32_t s = 0; s < 2; ++s) {
    if (!slots_[s].added) continue;
    const std::string index = route(s, "0", primitive, before);
    before += storeLine(mesh(), *slots_[s].target, index, primitive);
    slots_[s].stored = true;
  }
  return true;
}

}  // namespace

bool projectViewRoutingModule(std::string_view module, ShaderStage stage,
                              const ViewInstanceLocationWire& location, std::uint32_t rasterizedStream,
                              std::uint32_t pixelReads, std::string_view pixelPrefix,
                              const StreamOutputWire* streamOutput, std::string& out) {
  out.clear();
  if (stage != ShaderStage::Vertex && stage != ShaderStage::Geometry && stage != ShaderStage::Domain &&
      stage != ShaderStage::Mesh)
    return decline("only a vertex, geometry, domain or mesh shader feeds the rasterizer");
  if (rasterizedStream == kNoId) {
    out.assign(module);
    return true;
  }
  if (rasterizedStream > 3 || pixelReads > 3 || (pixelReads != 0 && pixelPrefix.empty()))
    return decline("the stream is not 0 to 3, the pixel reads not 0 to 3, or the pixel prefix is empty");
  ModuleText model(module);
  MetadataIndex metadata(model);
  RoutingInput input;
  if (!readRoutingInput(metadata, stage, input)) return false;
  EntryPoint& entry = input.entry;

  const bool mesh = stage == ShaderStage::Mesh;
  const bool geometry = stage == ShaderStage::Geometry;
  const SignatureKind routedKind = mesh ? SignatureKind::patchConstant : SignatureKind::output;
  std::string& routedList = input.signatures[size_t(routedKind)];
  // The view-ID state counts the outputs the pass adds.
  SignatureFollower state;
  std::vector<SignatureElement> streamBefore;
  if (geometry ? metadata.has("!dx.viewIdState") && !streamOutputs(metadata, rasterizedStream, streamBefore)
               : !state.begin(metadata))
    return decline("the signatures the view-ID state follows do not read");
  std::vector<SignatureElement> elements;
  if (routedList != "null" && !readSignature(metadata, entry, routedKind, elements))
    return decline("the routed signature does not read");

  ModuleEdits edits(model);
  RoutedSlot slots[2];
  RoutedSignature signature(metadata, edits);
  if (!signature.scan(elements, geometry, rasterizedStream, streamOutput, pixelPrefix, slots)) return false;
  for (const auto& [from, to] : signature.renamed) {
    state.renamed(routedKind, from, to);
    for (SignatureElement& element : streamBefore)
      if (element.node == from) element.node = to;
  }

  const std::string indices = edits.add({"i32 0"});
  std::vector<std::string> properties = {tagOperand(ElementTag::usageMask), "i32 1"};
  if (geometry && rasterizedStream != 0)
    properties.insert(properties.end(), {tagOperand(ElementTag::outputStream), i32(rasterizedStream)});
  const std::string propertiesNode = edits.add(properties);
  if (indices.empty() || propertiesNode.empty()) return decline("no metadata node number is left");
  for (std::uint32_t s = 0; s < 2; ++s) {
    RoutedSlot& slot = slots[s];
    std::uint32_t id = 0;
    if (!slot.target) {
      if (!signature.add(kSlots[s].kind, kSlots[s].systemName, indices, propertiesNode, id)) return false;
      slot.target = id;
      if (!slot.existing) {
        slot.existing = id;
        slot.added = true;
      }
    }
    if (pixelReads & (1u << s)) {
      if (!signature.add(semantic::arbitrary, std::string(pixelPrefix) + std::string(kSlots[s].suffix),
                         indices, propertiesNode, id))
        return false;
      slot.exported = id;
    }
  }
  if (routedList == "null") {
    routedList = edits.add(signature.list);
    if (routedList.empty()) return decline("no metadata node number is left");
    edits.set(entry.signatures, input.signatures);
  } else {
    edits.set(routedList, signature.list);
  }

  // The view-ID state is rewritten from the signatures as the edits leave
  // them.
  if (geometry ? !followGeometryStream(edits, rasterizedStream, streamBefore) : !state.finish(edits))
    return decline("the view-ID state does not follow the added outputs");

  const std::string prefix = uniquePrefix(module, "orq.view.routing.");
  DriverConstantLoad constants;
  if (!addDriverConstants(edits, input.resources, entry.elements[kEntryResources], {"ORQ_ViewRouting", -8, 2},
                          prefix, input.shaderModel.minor, 0, constants))
    return decline(
        "the routing constants cannot be added: a constant buffer sits in space -8, or the "
        "resources do not take one more");
  if (!refreshViewArrayIndexFlag(edits, metadata, entry.node, entry.elements, input.signatures)) return false;
  edits.set(entry.node, entry.elements);
  if (!declareDxilOp(edits, mesh ? DxilOp::StorePrimitiveOutput : DxilOp::StoreOutput, "i32", "nounwind"))
    return decline("the store cannot be declared");

  std::string code = constants.code;
  for (std::uint32_t s = 0; s < 2; ++s)
    code += "  %" + prefix + std::string(kSlots[s].bound) + " = extractvalue %dx.types.CBufRet.i32 " +
            constants.data + ", " + decimal(s) + "\n";
  ModuleLayout layout;
  const FunctionRange* function = readLayout(model, layout) ? findFunction(layout, entry.function) : nullptr;
  if (!function) return decline("the entry function is not defined");
  RoutingRewrite rewrite(stage, rasterizedStream, location, prefix, slots);
  // The driver constants are loaded ahead of the entry's first instruction.
  bool inserted = false;
  for (size_t line = function->define + 1; line < function->close; ++line) {
    std::string_view lineCode = rawCode(model.lines[line]);
    if (lineCode.empty() || lineCode.back() == ':') continue;
    std::string before = inserted ? std::string() : code;
    inserted = true;
    std::optional<std::string> replacement;
    if (!rewrite.line(model.lines[line], lineCode, before, replacement)) return false;
    if (!before.empty()) edits.insertBefore(line, std::move(before));
    if (replacement) edits.replace(line, std::move(*replacement));
  }
  if (!inserted || !slots[0].stored || !slots[1].stored)
    return decline("the entry stores or emits no routed index");
  // The embedded root signature does not bind ORQ_ViewRouting; without it
  // the shader is checked against the pipeline's.
  for (size_t line = layout.firstMetadata; line < model.lines.size(); ++line)
    if (startsWith(trim(model.lines[line]), "!dx.rootSignature = ")) edits.remove(line);
  return finishModule(edits, model, {}, out);
}

}  // namespace orq::ddi
