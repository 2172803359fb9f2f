// Barycentrics and per-vertex attributes of pixel shaders, supplied by a
// generated geometry stage: the plan of what it must supply, the pixel
// shader that reads it as ordinary inputs, and the generated stage's inputs
// put where its upstream stage wrote them.
#include "driver/dxil/passes/raster-input-projection.h"

#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "driver/dxil/fresh-names.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/input-packing.h"
#include "driver/dxil/view-id-state.h"

namespace orq::ddi {

using detail::startsWith;

namespace {

constexpr std::string_view kAttributeAtVertex = "@dx.op.attributeAtVertex.";
constexpr uint32_t kAttributeAtVertexOpcode = 137;
constexpr uint32_t kComponentF32 = 9;
constexpr uint32_t kInterpolationConstant = 1;
constexpr uint32_t kLastInterpolationMode = 7;
constexpr uint32_t kLastVertex = 2;
constexpr uint32_t kBarycentricColumns = 3;
constexpr uint32_t kInvalidId = 0xFFFFFFFFu;
constexpr uint32_t kRows = ProjectedInputPacking::kRows;
constexpr uint64_t kBarycentricsFlag = 0x400000;

// One per-vertex read: element, row, column and vertex.
using VertexRead = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>;

bool readVertexRead(const RawCall& call, VertexRead& read) {
  uint32_t element = 0, row = 0, column = 0, vertex = 0;
  if (call.args.size() != 5 || !value32(call.args[1], element) || !value32(call.args[2], row) ||
      !value8(call.args[3], column) || !value8(call.args[4], vertex))
    return false;
  read = {element, row, column, vertex};
  return true;
}

// The lowest column of a projected mask, 4 when bits 0 to 3 are clear.
uint32_t lowestColumn(uint32_t mask) {
  for (uint32_t column = 0; column < 4; ++column)
    if (mask & (1u << column)) return column;
  return 4;
}

// The start column of a place of `width` columns given by its mask, or 4
// when the mask is no such place.
uint32_t placeColumn(uint32_t mask, uint32_t width) {
  const uint32_t column = lowestColumn(mask);
  if (column + width > 4 || mask != ((1u << width) - 1) << column) return 4;
  return column;
}

bool asciiEqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

// The entry, its signatures node and its input list, as both passes read
// them before changing anything.
struct InputSignature {
  EntryPoint entry;
  std::vector<std::string> signatures;
  std::vector<std::string> inputs;
};

// Both passes start alike: records to work by, the entry's input list, and
// the signatures the view-ID state follows from.
bool beginInputPass(const std::vector<RasterInputProjection>& projections, const ModuleText& model,
                    InputSignature& signature, SignatureFollower& state) {
  MetadataIndex metadata(model);
  return !projections.empty() && readEntryPoint(metadata, signature.entry) &&
         signature.entry.signatures != "null" &&
         model.get(signature.entry.signatures, signature.signatures) && signature.signatures.size() == 3 &&
         model.get(signature.signatures[0], signature.inputs) && state.begin(model);
}

}  // namespace

bool rasterInputProjectionPlan(std::string_view module, std::vector<RasterInputProjection>& projections,
                               std::vector<RasterInputInterpolation>& interpolations, bool requireNone,
                               bool acceptAny) {
  projections.clear();
  interpolations.clear();
  MetadataIndex metadata(module);
  ShaderModel model;
  EntryPoint entry;
  if (!readShaderModel(metadata, model) || model.kind != "ps" || !readEntryPoint(metadata, entry))
    return false;
  std::vector<std::string> signatures;
  if (entry.signatures == "null") return requireNone || acceptAny;
  if (!metadata.get(entry.signatures, signatures) || signatures.size() != 3) return false;
  if (signatures[0] == "null") return requireNone || acceptAny;
  std::vector<SignatureElement> inputs;
  if (!readSignature(metadata, entry, SignatureKind::input, inputs)) return false;

  std::map<uint32_t, const SignatureElement*> byId;
  for (const SignatureElement& input : inputs) {
    if (input.rows == 0 || input.rows != input.semanticIndices.size()) return false;
    if (input.semanticKind == semantic::barycentrics) {
      if (input.rows != 1 || input.columns != kBarycentricColumns || input.componentType != kComponentF32 ||
          input.interpolationMode <= kInterpolationConstant ||
          input.interpolationMode > kLastInterpolationMode)
        return false;
      RasterInputProjection record;
      record.elementId = input.id;
      record.componentType = kComponentF32;
      record.interpolationMode = input.interpolationMode;
      record.barycentric = true;
      projections.push_back(std::move(record));
    } else {
      for (uint32_t index : input.semanticIndices)
        interpolations.push_back({input.semanticName, index, input.interpolationMode});
    }
    if (!byId.emplace(input.id, &input).second) return false;
  }

  std::set<VertexRead> seen;
  bool good = true;
  detail::forEachLine(module, [&](std::string_view line) {
    if (!good || line.find(kAttributeAtVertex) == std::string_view::npos) return;
    RawCall call;
    if (!rawCall(line, call) || !startsWith(call.callee, kAttributeAtVertex)) return;
    VertexRead read;
    uint32_t opcode = 0;
    good = readVertexRead(call, read) && value32(call.args[0], opcode) && opcode == kAttributeAtVertexOpcode;
    if (!good) return;
    const auto [id, row, column, vertex] = read;
    auto found = byId.find(id);
    good = vertex <= kLastVertex && found != byId.end() &&
           found->second->semanticKind == semantic::arbitrary &&
           found->second->interpolationMode == kInterpolationConstant && row < found->second->rows &&
           column < found->second->columns;
    if (!good || !seen.insert(read).second) return;
    RasterInputProjection record;
    record.semanticName = found->second->semanticName;
    record.semanticIndex = found->second->semanticIndices[row];
    record.elementId = id;
    record.sourceRow = row;
    record.sourceColumn = column;
    record.vertex = vertex;
    record.componentType = found->second->componentType;
    record.interpolationMode = kInterpolationConstant;
    projections.push_back(std::move(record));
  });
  if (!good) return false;
  if (acceptAny) return true;
  return requireNone ? projections.empty() : !projections.empty();
}

bool projectRasterInputModule(std::string_view module, std::vector<RasterInputProjection>& projections,
                              std::string& out, bool pack) {
  out.clear();
  ModuleText model(module);
  InputSignature signature;
  // The view-ID state counts the new inputs; a value read at a vertex feeds
  // what its source input fed.
  SignatureFollower state;
  ViewIdTables tables;
  ShaderStage stage{};
  if (!beginInputPass(projections, model, signature, state) ||
      (model.has("!dx.viewIdState") && (!shaderModelStage(MetadataIndex(model), stage) ||
                                        !readViewIdTables(MetadataIndex(model), stage, tables))))
    return false;
  std::vector<std::pair<uint32_t, uint32_t>> dependencies;
  std::vector<std::string>& entry = signature.entry.elements;
  bool native = false;
  if (pack && !shaderNativeLowPrecision(model, entry, native)) return false;
  ProjectedInputPacking packing(native);

  // The inputs as they stand: their places, their nodes by ID, the next ID.
  uint32_t nextId = 0;
  std::map<uint32_t, std::string> nodes;
  std::map<uint32_t, uint32_t> firstScalars;  // element ID -> scalar of its row 0, column 0
  std::vector<std::string> fields;
  for (const std::string& node : signature.inputs) {
    uint32_t id = 0, startRow = 0, rows = 0;
    if (!model.get(node, fields) || fields.size() != field::fieldCount || !value32(fields[field::id], id) ||
        id == kInvalidId || !value32(fields[field::startRow], startRow) ||
        !value32(fields[field::rows], rows))
      return false;
    if (startRow < kRows) {
      if (rows == 0 || rows > kRows - startRow) return false;
      uint32_t type = 0, kind = 0, interpolation = 0, columns = 0, column = 0;
      if (value8(fields[field::startColumn], column) && column < 4)
        firstScalars.emplace(id, 4 * startRow + column);
      if (pack && (!value8(fields[field::componentType], type) || !value8(fields[field::kind], kind) ||
                   !value8(fields[field::interpolation], interpolation) ||
                   !value8(fields[field::columns], columns) || !value8(fields[field::startColumn], column) ||
                   columns == 0 || column > 3 || columns > 4 - column ||
                   !packing.reserve(startRow, column, rows, columns, type, interpolation,
                                    kind != semantic::arbitrary)))
        return false;
    }
    nodes.emplace(id, node);
    nextId = std::max(nextId, id + 1);
  }

  // Each record's carrying input, by the record's place.
  std::map<VertexRead, uint32_t> carriers;
  for (RasterInputProjection& record : projections) {
    const uint32_t width = record.barycentric ? kBarycentricColumns : 1;
    if (pack) {
      uint32_t column = 0;
      if (!packing.allocate(1, width, record.componentType, record.interpolationMode, record.projectedRow,
                            column))
        return false;
      record.projectedMask = ((1u << width) - 1) << column;
    }
    const uint32_t column = placeColumn(record.projectedMask, width);
    if (record.projectedName.empty() || record.projectedRow >= kRows || column == 4) return false;
    const std::string rowText = "i32 " + std::to_string(record.projectedRow);
    const std::string columnText = "i8 " + std::to_string(column);
    std::string indices = model.add({"i32 0"});
    if (indices.empty()) return false;

    if (record.barycentric) {
      auto found = nodes.find(record.elementId);
      if (found == nodes.end() || !model.get(found->second, fields) || fields.size() != field::fieldCount)
        return false;
      fields[field::name] = metadataString(record.projectedName);
      fields[field::kind] = "i8 0";
      fields[field::indices] = indices;
      fields[field::startRow] = rowText;
      fields[field::startColumn] = columnText;
      model.set(found->second, fields);
      continue;
    }
    if (nextId == kInvalidId) return false;
    const uint32_t id = nextId++;
    // Tag 3, the used-component mask: the one column.
    std::string properties = model.add({"i32 3", "i32 1"});
    if (properties.empty()) return false;
    std::string element = model.add({"i32 " + std::to_string(id), metadataString(record.projectedName),
                                     "i8 " + std::to_string(record.componentType), "i8 0", indices, "i8 1",
                                     "i32 1", "i8 1", rowText, columnText, properties});
    if (element.empty()) return false;
    signature.inputs.push_back(std::move(element));
    carriers.emplace(VertexRead{record.elementId, record.sourceRow, record.sourceColumn, record.vertex}, id);
    auto source = firstScalars.find(record.elementId);
    if (source == firstScalars.end() || tables.streams.empty()) continue;
    const uint32_t from = source->second + 4 * record.sourceRow + record.sourceColumn;
    for (uint32_t output = 0; output < tables.streams[0].count; ++output)
      if (tables.streams[0].inputs.test(from, output))
        dependencies.emplace_back(4 * record.projectedRow + column, output);
  }
  model.set(signature.signatures[0], signature.inputs);
  if (!state.finish(model, dependencies)) return false;

  // The barycentrics are now an ordinary input: the feature flag goes.
  if (!editEntryShaderFlags(model, signature.entry.node, entry, 0, kBarycentricsFlag)) return false;

  // Per-vertex reads become loads of their carrying inputs.
  std::set<std::string> declarations;
  std::map<std::string, bool> declaredBefore;
  for (std::string& line : model.lines) {
    if (line.find(kAttributeAtVertex) == std::string::npos) continue;
    RawCall call;
    if (!rawCall(line, call) || !startsWith(call.callee, kAttributeAtVertex)) continue;
    VertexRead read;
    if (!readVertexRead(call, read)) return false;
    auto carrier = carriers.find(read);
    if (carrier == carriers.end()) return false;
    call.callee = "@dx.op.loadInput." + call.callee.substr(kAttributeAtVertex.size());
    std::string declared = "declare " + call.type + " " + call.callee + "(";
    // Each overload is looked up in the module once, not once per call.
    auto known = declaredBefore.find(declared);
    if (known == declaredBefore.end()) {
      const bool found = module.find(declared) != std::string_view::npos;
      known = declaredBefore.emplace(declared, found).first;
    }
    if (!known->second) declarations.insert(declared + "i32, i32, i32, i8, i32) nounwind readnone");
    line = rawRender(call, {"i32 4", "i32 " + std::to_string(carrier->second), "i32 0", "i8 0", "i32 undef"},
                     call.result, true);
    line.pop_back();
  }

  out.reserve(module.size() + 256);
  for (const std::string& line : model.lines) {
    std::string_view code = rawCode(line);
    if (startsWith(code, "declare ") && code.find(kAttributeAtVertex) != std::string_view::npos) continue;
    if (!declarations.empty() && (startsWith(code, "attributes ") || startsWith(code, "!"))) {
      for (const std::string& declaration : declarations) out += declaration + "\n";
      declarations.clear();
    }
    out += line;
    out += '\n';
  }
  if (!declarations.empty()) {
    out.clear();
    return false;
  }
  return true;
}

bool rebindRasterInputModule(std::string_view module, const std::vector<RasterInputProjection>& projections,
                             std::string& out) {
  out.clear();
  ModuleText model(module);
  InputSignature signature;
  // The view-ID state names inputs by their places: it follows the moves.
  SignatureFollower state;
  if (!beginInputPass(projections, model, signature, state)) return false;
  std::vector<bool> matched(projections.size(), false);
  std::vector<std::string> fields, indices;
  // An element node the outputs share (a geometry stage passing an input
  // through) must keep its place there: the moved input gets a node of its
  // own.
  std::set<std::string> shared;
  std::vector<std::string> others;
  for (size_t list = 1; list < 3; ++list)
    if (signature.signatures[list] != "null" && model.get(signature.signatures[list], others))
      shared.insert(others.begin(), others.end());
  bool listChanged = false;
  for (std::string& node : signature.inputs) {
    uint32_t startRow = 0, rows = 0, columns = 0;
    if (!model.get(node, fields) || fields.size() != field::fieldCount ||
        !value32(fields[field::startRow], startRow))
      return false;
    if (startRow == kInvalidId) continue;
    const std::string& quoted = fields[field::name];
    std::string name;
    if (!value32(fields[field::rows], rows) || !value8(fields[field::columns], columns) ||
        !model.get(fields[field::indices], indices) || rows == 0 || rows != indices.size() || columns == 0 ||
        columns > 4 || quoted.size() <= 2 || !startsWith(quoted, "!\"") || quoted.back() != '"' ||
        !unescapeQuoted(std::string_view(quoted).substr(2, quoted.size() - 3), name))
      return false;
    const uint32_t mask = (1u << columns) - 1;
    uint32_t newRow = 0, newColumn = 0;
    for (uint32_t i = 0; i < rows; ++i) {
      uint32_t index = 0;
      if (!value32(indices[i], index)) return false;
      size_t k = 0;
      while (k < projections.size() && (projections[k].semanticIndex != index ||
                                        !asciiEqualIgnoringCase(projections[k].semanticName, name)))
        ++k;
      if (k == projections.size() || matched[k]) return false;
      const RasterInputProjection& record = projections[k];
      const uint32_t column = lowestColumn(record.projectedMask);
      if (record.projectedRow >= kRows || column == 4 || columns > 4 - column ||
          record.projectedMask != mask << column)
        return false;
      if (i == 0) {
        newRow = record.projectedRow;
        newColumn = column;
      } else if (record.projectedRow != newRow + i || column != newColumn) {
        return false;
      }
      matched[k] = true;
    }
    fields[field::startRow] = "i32 " + std::to_string(newRow);
    fields[field::startColumn] = "i8 " + std::to_string(newColumn);
    if (!shared.count(node)) {
      model.set(node, fields);
      continue;
    }
    std::string own = model.add(fields);
    if (own.empty()) return false;
    state.renamed(SignatureKind::input, node, own);
    node = std::move(own);
    listChanged = true;
  }
  if (listChanged) model.set(signature.signatures[0], signature.inputs);
  for (bool used : matched)
    if (!used) return false;
  if (!state.finish(model)) return false;
  out = model.render();
  return true;
}

}  // namespace orq::ddi
