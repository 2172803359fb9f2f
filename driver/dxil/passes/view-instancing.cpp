// View instancing for a host that runs one pipeline per view: the view
// index as a constant, layer and viewport indices as ordinary interstage
// elements, and each view routed to its own layer and viewport.
#include "driver/dxil/passes/view-instancing.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "driver/dxil/fresh-names.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/raster-internal.h"
#include "driver/dxil/view-id-state.h"

namespace orq::ddi {

using detail::startsWith;

namespace {

constexpr std::string_view kViewIdCallee = "@dx.op.viewID.i32";
constexpr std::string_view kViewIdDeclaration = "declare i32 @dx.op.viewID.i32(i32)";
constexpr uint32_t kViewIdOpcode = 138;
constexpr uint64_t kViewIdFlag = 0x200000;
constexpr uint64_t kViewArrayIndexFlag = 0x200;
constexpr uint32_t kSignatureRows = kSignatureRowCount;

constexpr uint32_t kInterpolationConstant = 1;

bool isIndexKind(uint32_t kind) {
  return kind == semantic::renderTargetArrayIndex || kind == semantic::viewportArrayIndex;
}

std::string i32(uint32_t value) {
  return "i32 " + std::to_string(value);
}

// The shader-model node's stage name as its metadata string, and the entry
// node, both as their items.
bool readModelAndEntry(const ModuleText& model, std::vector<std::string>& shaderModel, std::string& entryNode,
                       std::vector<std::string>& entry) {
  std::vector<std::string> items;
  if (!model.get("!dx.shaderModel", items) || items.size() != 1 || !model.get(items[0], shaderModel) ||
      shaderModel.size() != 3)
    return false;
  if (!model.get("!dx.entryPoints", items) || items.size() != 1 || !model.get(items[0], entry) ||
      entry.size() != kEntryFieldCount)
    return false;
  entryNode = items[0];
  return true;
}

// The view-ID state of a shader that does not read the view index: the
// state of one that does without its view-dependence masks.
void dropViewMasks(ViewIdTables& tables) {
  tables.usesViewId = false;
  for (ViewIdOutputs& stream : tables.streams) stream.viewMask.clear();
  if (tables.patchOutputs) tables.patchOutputs->viewMask.clear();
}

}  // namespace

bool specializeViewIdModule(std::string_view module, ShaderStage stage, uint32_t viewIndex,
                            std::string& out) {
  out.clear();
  const auto stageIndex = static_cast<uint32_t>(stage);
  if (stageIndex >= kShaderStageCount || stage == ShaderStage::Compute ||
      module.size() < kViewIdCallee.size() || !contains(module, kViewIdCallee))
    return false;
  ModuleText model(module);
  std::vector<std::string> shaderModel, entry;
  std::string entryNode;
  if (!readModelAndEntry(model, shaderModel, entryNode, entry) ||
      shaderModel[0] != metadataString(stageInfo[stageIndex].name) || entry[kEntryProperties] == "null")
    return false;
  EntryProperties properties;
  if (!readEntryProperties(MetadataIndex(model), entry[kEntryProperties], properties) ||
      properties.shaderFlags.size() != 1 || !(properties.shaderFlags[0] & kViewIdFlag))
    return false;
  // Read while the flags still say that the masks are there.
  ViewIdTables tables;
  const bool hasState = model.has("!dx.viewIdState");
  if (hasState && (!readViewIdTables(MetadataIndex(model), stage, tables) || !tables.usesViewId))
    return false;

  bool replaced = false;
  const std::string constant = " = add i32 0, " + std::to_string(viewIndex);
  for (std::string& line : model.lines) {
    std::string_view code = rawCode(line);
    if (code.size() < kViewIdCallee.size() || !contains(code, kViewIdCallee)) continue;
    if (startsWith(code, kViewIdDeclaration)) {
      line.clear();
      continue;
    }
    RawCall call;
    uint32_t opcode = 0;
    if (!rawCall(line, call) || call.callee != kViewIdCallee || call.type != "i32" || call.result.empty() ||
        call.args.size() != 1 || !value32(call.args[0], opcode) || opcode != kViewIdOpcode)
      return false;
    line = "  " + call.result + constant;
    replaced = true;
  }
  if (!replaced || !editEntryShaderFlags(model, entryNode, entry, 0, kViewIdFlag)) return false;

  if (hasState) {
    dropViewMasks(tables);
    model.set(tables.node, {renderViewIdTables(tables)});
  }
  out = model.render();
  return true;
}

bool refreshViewArrayIndexFlag(ModuleText& model, const std::string& entryNode,
                               std::vector<std::string>& entry, const std::vector<std::string>& signatures) {
  std::vector<std::string> items, shaderModel;
  if (!model.get("!dx.shaderModel", items) || items.size() != 1 || !model.get(items[0], shaderModel) ||
      shaderModel.size() != 3 || entry.size() != kEntryFieldCount || signatures.size() != 3)
    return false;
  ValidatorVersion validator;
  if (!readValidatorVersion(MetadataIndex(model), validator)) return false;
  const std::string& kind = shaderModel[0];
  auto is = [&](std::string_view name) { return kind == metadataString(name); };
  // Validators before 1.4 do not count an index a hull or domain shader
  // reads.
  const bool newValidator = validator.major > 1 || (validator.major == 1 && validator.minor >= 4);
  const bool scanInputs = is("gs") || (newValidator && (is("hs") || is("ds")));
  const bool scanOutputs = is("vs") || is("hs") || is("ds");

  bool used = false;
  std::vector<std::string> list, fields;
  for (size_t slot = 0; slot < 2; ++slot) {
    if (!(slot == 0 ? scanInputs : scanOutputs) || signatures[slot] == "null") continue;
    if (!model.get(signatures[slot], list)) return false;
    for (const std::string& node : list) {
      uint32_t elementKind = 0;
      if (!model.get(node, fields) || fields.size() != field::fieldCount ||
          !value8(fields[field::kind], elementKind))
        return false;
      used = used || isIndexKind(elementKind);
    }
  }

  return editEntryShaderFlags(model, entryNode, entry, used ? kViewArrayIndexFlag : 0, kViewArrayIndexFlag);
}

namespace {

// One output element of the signature being reordered.
struct OrderedElement {
  std::vector<std::string> fields;
  uint32_t id = 0;
  uint32_t key = 0;  // start row * 16 + component mask, the order value of its first row
  uint32_t rows = 0;
};

// Renumbers the output list to the neighbour's row order and the stores
// with it.
bool reorderOutputs(ModuleText& model, std::vector<std::string>& list, const std::vector<uint32_t>& order,
                    bool& changed) {
  std::vector<OrderedElement> elements;
  elements.reserve(list.size());
  std::unordered_map<uint32_t, size_t> byKey;
  for (const std::string& node : list) {
    OrderedElement element;
    uint32_t startRow = 0, columns = 0, startColumn = 0;
    if (!model.get(node, element.fields) || element.fields.size() != field::fieldCount ||
        !value32(element.fields[field::id], element.id) ||
        !value32(element.fields[field::rows], element.rows) ||
        !value32(element.fields[field::startRow], startRow) ||
        !value8(element.fields[field::columns], columns) ||
        !value8(element.fields[field::startColumn], startColumn) || element.rows == 0 ||
        startRow >= kSignatureRows || element.rows > kSignatureRows - startRow || columns == 0 ||
        startColumn > 3 || columns > 4 - startColumn)
      return false;
    element.key = startRow * 16 + (((1u << columns) - 1) << startColumn);
    byKey.emplace(element.key, elements.size());  // the first element of a key answers for it
    elements.push_back(std::move(element));
  }

  std::map<uint32_t, uint32_t> ids;  // old ID -> new ID
  std::vector<std::string> renumbered;
  size_t cursor = 0;
  while (cursor < order.size()) {
    auto found = byKey.find(order[cursor]);
    if (found == byKey.end()) return false;
    OrderedElement& element = elements[found->second];
    if (order.size() - cursor < element.rows) return false;
    for (uint32_t r = 0; r < element.rows; ++r)
      if (order[cursor + r] != element.key + 16 * r) return false;
    const auto newId = static_cast<uint32_t>(renumbered.size());
    if (!ids.emplace(element.id, newId).second) return false;
    element.fields[field::id] = i32(newId);
    std::string node = model.add(element.fields);
    if (node.empty()) return false;
    renumbered.push_back(std::move(node));
    changed = changed || newId != element.id;
    cursor += element.rows;
  }
  if (renumbered.size() != elements.size()) return false;

  constexpr std::string_view kStore = "@dx.op.storeOutput.";
  for (std::string& line : model.lines) {
    if (!contains(line, kStore)) continue;
    RawCall call;
    if (!rawCall(line, call) || !startsWith(call.callee, kStore)) continue;
    uint32_t id = 0;
    if (call.args.size() != 5 || !value32(call.args[1], id)) return false;
    auto mapped = ids.find(id);
    if (mapped == ids.end()) return false;
    if (mapped->second == id) continue;
    call.args[1] = i32(mapped->second);
    line = rawRender(call, call.args, call.result, true);
    line.pop_back();
  }
  list = std::move(renumbered);
  return true;
}

}  // namespace

bool projectViewLinkageModule(std::string_view module, uint32_t mask, std::string_view prefix,
                              std::string& out, uint32_t* found, const std::vector<uint32_t>* order) {
  out.clear();
  if (found) *found = 0;
  if (mask < 1 || mask > 3 || prefix.empty()) return false;
  ModuleText model(module);
  std::vector<std::string> items, entry, signatures;
  if (!model.get("!dx.entryPoints", items) || items.size() != 1 || !model.get(items[0], entry) ||
      entry.size() != kEntryFieldCount)
    return false;
  if (entry[kEntrySignatures] == "null") return true;
  if (!model.get(entry[kEntrySignatures], signatures) || signatures.size() != 3) return false;

  bool moduleChanged = false;
  std::vector<std::string> list, fields;
  for (size_t slot = 0; slot < 2; ++slot) {
    if (!(mask & (1u << slot)) || signatures[slot] == "null") continue;
    if (!model.get(signatures[slot], list)) return false;
    bool changed = false;
    for (std::string& node : list) {
      uint32_t kind = 0;
      if (!model.get(node, fields) || fields.size() != field::fieldCount ||
          !value8(fields[field::kind], kind))
        return false;
      if (!isIndexKind(kind)) continue;
      if (found) *found |= 1u << (kind - semantic::renderTargetArrayIndex);
      fields[field::name] = metadataString(
          std::string(prefix) + (kind == semantic::renderTargetArrayIndex ? "_LAYER" : "_VIEWPORT"));
      fields[field::kind] = "i8 0";
      node = model.add(fields);
      if (node.empty()) return false;
      changed = true;
    }
    if (slot == 1 && order && !reorderOutputs(model, list, *order, changed)) return false;
    if (!changed) continue;
    signatures[slot] = model.add(list);
    if (signatures[slot].empty()) return false;
    moduleChanged = true;
  }
  if (!moduleChanged) return true;
  model.set(entry[kEntrySignatures], signatures);
  if (!refreshViewArrayIndexFlag(model, items[0], entry, signatures)) return false;
  model.set(items[0], entry);
  out = model.render();
  return true;
}

namespace {

// The occupancy of one row of the routed signature.
struct PackedRow {
  uint32_t usedMask = 0;
  uint32_t firstSystemColumn = 4;
  uint32_t endColumn = 0;
  // Every element in the row is a one-row constant-interpolated element of
  // kind 0, 4 or 5: a new one-column element may join it.
  bool shareable = true;
};

// One routed index: slot 0 the render-target array index, slot 1 the
// viewport index.
struct RoutedSlot {
  std::optional<uint32_t> existing;  // the shader's own element, or the added one
  std::optional<uint32_t> target;    // the system value that receives the routed value
  std::optional<uint32_t> exported;  // the element that carries the value to the pixel shader
  bool added = false;
  bool captured = false;
  bool stored = false;
};

struct SlotInfo {
  uint32_t kind;
  std::string_view systemName;
  std::string_view suffix;
  std::string_view bound;
};
constexpr SlotInfo kSlots[2] = {
    {semantic::renderTargetArrayIndex, "SV_RenderTargetArrayIndex", "_LAYER", "layers"},
    {semantic::viewportArrayIndex, "SV_ViewportArrayIndex", "_VIEWPORT", "viewports"},
};

// The routed signature as the pass reads and grows it.
class RoutedSignature {
 public:
  RoutedSignature(ModuleText& model, std::vector<std::string>& list) : model_(model), list_(list) {}

  // Scans the elements of the rasterized stream; captured index elements
  // become ordinary elements named pixelPrefix + "_SO" + suffix.
  bool scan(bool geometry, uint32_t rasterizedStream, const StreamOutputWire* streamOutput,
            std::string_view pixelPrefix, RoutedSlot (&slots)[2]);
  // The nodes of captured elements and the nodes that took their place.
  std::vector<std::pair<std::string, std::string>> renamed;
  // Adds a one-column U32 element of `kind` at the first place the rows
  // leave it, appending it to the list; gives its ID.
  bool add(uint32_t kind, std::string_view name, const std::string& indices, const std::string& properties,
           uint32_t& id);

 private:
  ModuleText& model_;
  std::vector<std::string>& list_;
  std::map<uint32_t, PackedRow> rows_;
  uint32_t rowCount_ = 0;
  uint32_t nextId_ = 0;
};

bool RoutedSignature::scan(bool geometry, uint32_t rasterizedStream, const StreamOutputWire* streamOutput,
                           std::string_view pixelPrefix, RoutedSlot (&slots)[2]) {
  std::vector<std::string> fields;
  for (std::string& node : list_) {
    uint32_t id = 0, kind = 0, interpolation = 0, columns = 0, rows = 0, startRow = 0, startColumn = 0;
    if (!model_.get(node, fields) || fields.size() != field::fieldCount || !value32(fields[field::id], id) ||
        id == kInvalidId || !value8(fields[field::kind], kind) ||
        !value8(fields[field::interpolation], interpolation) || !value8(fields[field::columns], columns) ||
        !value32(fields[field::rows], rows) || !value32(fields[field::startRow], startRow))
      return false;
    const bool packed = startRow != kInvalidId;
    if (packed ? !value8(fields[field::startColumn], startColumn)
               : trim(fields[field::startColumn]) != "i8 -1")
      return false;
    nextId_ = std::max(nextId_, id + 1);

    uint32_t stream = 0;
    if (!outputStream(model_, fields[field::properties], stream)) return false;
    if (geometry && stream != rasterizedStream) continue;
    const uint32_t componentMask =
        startColumn <= 3 && columns <= 4 - startColumn ? ((1u << columns) - 1) << startColumn : 0;

    if (isIndexKind(kind)) {
      RoutedSlot& slot = slots[kind - semantic::renderTargetArrayIndex];
      if (slot.existing) return false;
      slot.existing = slot.target = id;
      if (streamOutput && streamOutput->entryCount != 0 && componentMask != 0) {
        // The count comes from the application: read no further than the
        // declaration holds.
        const uint32_t count = std::min<uint32_t>(streamOutput->entryCount, std::size(streamOutput->entries));
        const auto* entries = streamOutput->entries;
        const bool captured = std::any_of(entries, entries + count, [&](const StreamOutputEntryWire& entry) {
          return entry.stream == stream && entry.registerIndex == startRow &&
                 (entry.componentMask & componentMask);
        });
        if (captured) {
          const SlotInfo& info = kSlots[kind - semantic::renderTargetArrayIndex];
          fields[field::name] = metadataString(std::string(pixelPrefix) + "_SO" + std::string(info.suffix));
          fields[field::kind] = "i8 0";
          std::string copy = model_.add(fields);
          if (copy.empty()) return false;
          renamed.emplace_back(node, copy);
          node = std::move(copy);
          slot.target.reset();
          slot.captured = true;
          kind = semantic::arbitrary;
        }
      }
    }
    if (!packed) continue;
    // Rows past the 32 a signature has would make the walk below as long as
    // the module says.
    if (componentMask == 0 || startRow >= kSignatureRows || rows > kSignatureRows - startRow) return false;
    rowCount_ = std::max(rowCount_, startRow + rows);
    for (uint32_t r = startRow; r < startRow + rows; ++r) {
      PackedRow& row = rows_[r];
      row.usedMask |= componentMask;
      if (interpolation != kInterpolationConstant || rows != 1 ||
          !(kind == semantic::arbitrary || isIndexKind(kind)))
        row.shareable = false;
      if (kind != semantic::arbitrary)
        row.firstSystemColumn = std::min(row.firstSystemColumn, startColumn);
      else
        row.endColumn = std::max(row.endColumn, startColumn + columns);
    }
  }
  return true;
}

bool RoutedSignature::add(uint32_t kind, std::string_view name, const std::string& indices,
                          const std::string& properties, uint32_t& id) {
  const bool system = kind != semantic::arbitrary;
  uint32_t placeRow = rowCount_, placeColumn = 0;
  bool placed = false;
  for (const auto& [number, row] : rows_) {
    if (!row.shareable || row.usedMask == 15) continue;
    const uint32_t first = system ? row.endColumn : 0;
    const uint32_t last = system ? 3 : row.firstSystemColumn;  // last: one past for ordinary elements
    for (uint32_t column = first; column < (system ? last + 1 : last); ++column)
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
    if (rowCount_ >= kSignatureRows) return false;
    ++rowCount_;
  }
  PackedRow& row = rows_[placeRow];
  row.usedMask |= 1u << placeColumn;
  if (system)
    row.firstSystemColumn = std::min(row.firstSystemColumn, placeColumn);
  else
    row.endColumn = std::max(row.endColumn, placeColumn + 1);
  if (nextId_ == kInvalidId) return false;
  id = nextId_++;
  std::string node =
      model_.add({i32(id), metadataString(name), "i8 5", "i8 " + std::to_string(kind), indices, "i8 1",
                  "i32 1", "i8 1", i32(placeRow), "i8 " + std::to_string(placeColumn), properties});
  if (node.empty()) return false;
  list_.push_back(std::move(node));
  return true;
}

}  // namespace

bool projectViewRoutingModule(std::string_view module, ShaderStage stage,
                              const ViewInstanceLocationWire& location, uint32_t rasterizedStream,
                              uint32_t pixelReads, std::string_view pixelPrefix,
                              const StreamOutputWire* streamOutput, std::string& out) {
  out.clear();
  if (stage != ShaderStage::Vertex && stage != ShaderStage::Geometry && stage != ShaderStage::Domain &&
      stage != ShaderStage::Mesh)
    return false;
  if (rasterizedStream == kInvalidId) {
    out.assign(module);
    return true;
  }
  if (rasterizedStream > 3 || pixelReads > 3 || (pixelReads != 0 && pixelPrefix.empty())) return false;
  ModuleText model(module);
  std::vector<std::string> shaderModel, entry, signatures;
  std::string entryNode;
  uint32_t major = 0, minor = 0;
  if (!readModelAndEntry(model, shaderModel, entryNode, entry) ||
      shaderModel[0] != metadataString(stageInfo[static_cast<uint32_t>(stage)].name) ||
      !value32(shaderModel[1], major) || major != 6 || !value32(shaderModel[2], minor) ||
      entry[kEntrySignatures] == "null" || !model.get(entry[kEntrySignatures], signatures) ||
      signatures.size() != 3)
    return false;
  // The flag refresh at the end needs the validator version: decline at once
  // rather than after the rewrite.
  ValidatorVersion validator;
  if (!readValidatorVersion(MetadataIndex(model), validator)) return false;

  const bool mesh = stage == ShaderStage::Mesh;
  const bool geometry = stage == ShaderStage::Geometry;
  const size_t routed = mesh ? 2 : 1;
  // The view-ID state counts the outputs the pass adds.
  SignatureFollower state;
  std::vector<SignatureElement> streamBefore;
  if (geometry ? model.has("!dx.viewIdState") && !streamOutputs(model, rasterizedStream, streamBefore)
               : !state.begin(model))
    return false;
  std::vector<std::string> list;
  if (signatures[routed] != "null" && !model.get(signatures[routed], list)) return false;
  RoutedSlot slots[2];
  RoutedSignature signature(model, list);
  if (!signature.scan(geometry, rasterizedStream, streamOutput, pixelPrefix, slots)) return false;
  for (const auto& [from, to] : signature.renamed) {
    state.renamed(mesh ? SignatureKind::patchConstant : SignatureKind::output, from, to);
    for (SignatureElement& element : streamBefore)
      if (element.node == from) element.node = to;
  }

  const std::string indices = model.add({"i32 0"});
  std::vector<std::string> properties = {"i32 3", "i32 1"};
  if (geometry && rasterizedStream != 0)
    properties.insert(properties.end(), {"i32 0", i32(rasterizedStream)});
  const std::string propertiesNode = model.add(properties);
  if (indices.empty() || propertiesNode.empty()) return false;
  for (uint32_t s = 0; s < 2; ++s) {
    RoutedSlot& slot = slots[s];
    uint32_t id = 0;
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
  if (signatures[routed] == "null") {
    signatures[routed] = model.add(list);
    if (signatures[routed].empty()) return false;
    model.set(entry[kEntrySignatures], signatures);
  } else {
    model.set(signatures[routed], list);
  }

  const std::string prefix = uniquePrefix(module, "orq.view.routing.");
  std::string types, declarations, code, data;
  if (!driverConstantLoad(model, entry, module, prefix, "ORQ_ViewRouting", static_cast<uint32_t>(-8), 2,
                          minor, types, declarations, code, data, 0) ||
      !refreshViewArrayIndexFlag(model, entryNode, entry, signatures))
    return false;
  model.set(entryNode, entry);
  if (geometry ? !followGeometryStream(model, rasterizedStream, streamBefore) : !state.finish(model))
    return false;

  const std::string_view storeCallee = mesh ? "@dx.op.storePrimitiveOutput.i32" : "@dx.op.storeOutput.i32";
  const std::string storeOpcode = mesh ? "172" : "5";
  if (!declareOnce(declarations, module, storeCallee,
                   mesh ? "void @dx.op.storePrimitiveOutput.i32(i32, i32, i32, i8, i32, i32) nounwind"
                        : "void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) nounwind"))
    return false;
  for (uint32_t s = 0; s < 2; ++s)
    code += "  %" + prefix + std::string(kSlots[s].bound) + " = extractvalue %dx.types.CBufRet.i32 " + data +
            ", " + std::to_string(s) + "\n";

  // The routed value of slot s: v + offset when below the bound, else 0;
  // the pixel shader's copy gets the sum unclamped.
  uint64_t counter = 0;
  auto store = [&](uint32_t element, const std::string& value, std::string_view primitive) {
    std::string line = "  call void " + std::string(storeCallee) + "(i32 " + storeOpcode + ", " +
                       i32(element) + ", i32 0, i8 0, i32 " + value;
    if (mesh) line += ", " + std::string(primitive);
    return line + ")\n";
  };
  auto route = [&](uint32_t s, std::string_view value, std::string_view primitive, std::string& text) {
    const std::string base = "%" + prefix + std::to_string(counter++);
    const uint32_t offset = s == 0 ? location.renderTarget : location.viewport;
    text += "  " + base + ".sum = add i32 " + std::string(value) + ", " + std::to_string(offset) + "\n";
    if (slots[s].exported) text += store(*slots[s].exported, base + ".sum", primitive);
    text += "  " + base + ".valid = icmp ult i32 " + base + ".sum, %" + prefix +
            std::string(kSlots[s].bound) + "\n";
    text += "  " + base + ".index = select i1 " + base + ".valid, i32 " + base + ".sum, i32 0\n";
    return base + ".index";
  };

  // Rewrites one instruction line of the entry, gathering in `before` the
  // text that goes ahead of it.
  auto rewrite = [&](std::string& line, std::string_view lineCode, std::string& before) {
    RawCall call;
    const bool isCall = contains(lineCode, "@dx.op.") && rawCall(line, call);
    if (isCall && call.callee == storeCallee) {
      uint32_t id = 0;
      if (call.args.size() != (mesh ? 6u : 5u) || !value32(call.args[1], id)) return false;
      int s = -1;
      for (int k = 0; k < 2 && s < 0; ++k)
        if (slots[k].existing == id && !slots[k].added) s = k;
      if (s < 0) return true;
      if (!startsWith(call.args[4], "i32 ")) return false;
      const std::string_view primitive = mesh ? std::string_view(call.args[5]) : std::string_view();
      std::string text;
      const std::string index = route(s, std::string_view(call.args[4]).substr(4), primitive, text);
      if (slots[s].captured) {
        before += text + store(*slots[s].target, index, primitive);
      } else {
        call.args[4] = "i32 " + index;
        line = text + rawRender(call, call.args, "", true);
        line.pop_back();
      }
      slots[s].stored = true;
      return true;
    }
    bool emission = false;
    std::string primitive;
    if (stage == ShaderStage::Vertex || stage == ShaderStage::Domain) {
      emission = lineCode == "ret void";
    } else if (geometry && isCall &&
               (call.callee == "@dx.op.emitStream" || call.callee == "@dx.op.emitThenCutStream")) {
      uint32_t stream = 0;
      if (call.args.size() != 2 || !value8(call.args[1], stream)) return false;
      emission = stream == rasterizedStream;
    } else if (mesh && isCall && call.callee == "@dx.op.emitIndices" && call.args.size() == 5) {
      emission = true;
      primitive = call.args[1];
    }
    if (!emission) return true;
    for (uint32_t s = 0; s < 2; ++s) {
      if (!slots[s].added) continue;
      const std::string index = route(s, "0", primitive, before);
      before += store(*slots[s].target, index, primitive);
      slots[s].stored = true;
    }
    return true;
  };
  // The driver constants are loaded ahead of the entry's first instruction.
  bool inserted = false;
  const bool walked =
      forEachEntryLine(model, entry[kEntryFunction], [&](std::string& line, std::string_view lineCode) {
        std::string before = inserted ? std::string() : code;
        inserted = true;
        if (!rewrite(line, lineCode, before)) return false;
        line.insert(0, before);
        return true;
      });
  if (!walked || !inserted || !slots[0].stored || !slots[1].stored) return false;

  size_t typesAt = 0, declarationsAt = 0;
  if (!insertionPoints(model, typesAt, declarationsAt)) return false;
  out.reserve(module.size() + code.size() + 4096);
  for (size_t n = 0; n < model.lines.size(); ++n) {
    const std::string& line = model.lines[n];
    if (n == typesAt) out += types;
    if (n == declarationsAt) out += declarations;
    // The embedded root signature does not bind ORQ_ViewRouting; without it
    // the shader is checked against the pipeline's.
    if (startsWith(trim(line), "!dx.rootSignature = ")) continue;
    out += line;
    out += '\n';
  }
  return true;
}

}  // namespace orq::ddi
