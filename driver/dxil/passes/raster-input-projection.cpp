// Barycentrics and per-vertex attributes of pixel shaders, supplied by a
// generated geometry stage: the plan of what it must supply, the pixel
// shader that reads it as ordinary inputs, and the generated stage's inputs
// put where its upstream stage wrote them.
#include "driver/dxil/passes/raster-input-projection.h"

#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-queries.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/input-packing.h"
#include "driver/dxil/raw-call.h"
#include "driver/dxil/view-id-state.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

namespace {

constexpr std::uint32_t kRows = ProjectedInputPacking::kRows;

// One per-vertex read: element, row, column and vertex.
using VertexRead = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;

// Whether the line names the operation's function at all.
bool namesVertexRead(std::string_view line) {
  // The name without an overload is a prefix of every overload's name, so one cheap search filters
  // lines before any parsing. It also matches declarations, which the callers sort out.
  static const std::string callee = dxilCallee(DxilOp::AttributeAtVertex, "");
  return contains(line, callee);
}

// What a line holds of the per-vertex reads: nothing (or the operation's
// declaration), a read with constant operands, or a call the pass refuses.
enum class VertexReadLine : std::uint8_t {
  none,
  read,
  refused,
};

// Where a per-vertex read's element, row, column and vertex sit among its
// arguments, looked up once: the reads are taken by the thousand.
struct VertexReadPositions {
  size_t at[4];
  VertexReadPositions() {
    // This order has to match the VertexRead tuple, because readVertexOperands unpacks the
    // positions as element, row, column and vertex.
    const OperandRole roles[] = {OperandRole::element, OperandRole::row, OperandRole::column,
                                 OperandRole::vertex};
    for (size_t k = 0; k < 4; ++k) at[k] = operandPosition(DxilOp::AttributeAtVertex, roles[k]);
  }
};
const VertexReadPositions kVertexReadPositions;

// The read's constant operands, from a call the plan matched.
VertexReadLine readVertexOperands(const RawCall& call, VertexRead& read) {
  std::optional<std::uint32_t> operands[4];
  for (size_t k = 0; k < 4; ++k) {
    const size_t at = kVertexReadPositions.at[k];
    // An argument that is missing and one that is no constant both leave the entry empty, and
    // either makes the read refused. `read` is written only when all four are known.
    if (at < call.args.size()) operands[k] = readOperand(call.args[at]).u32();
  }
  const auto& [element, row, column, vertex] = operands;
  if (!element || !row || !column || !vertex) {
    decline("a read at a vertex names its input by a value");
    return VertexReadLine::refused;
  }
  read = {*element, *row, *column, *vertex};
  return VertexReadLine::read;
}

// `call` is reused line after line, keeping its operand list's storage.
VertexReadLine vertexRead(std::string_view line, DxilCall& call, VertexRead& read) {
  if (!namesVertexRead(line)) return VertexReadLine::none;
  // A line that names the function without calling it, such as its declaration, ends here as none.
  // The parse must come before matchParsedCall, which works on the call.raw it fills.
  if (!rawCall(line, call.raw)) return VertexReadLine::none;
  if (!matchParsedCall(call) || call.op != DxilOp::AttributeAtVertex) {
    decline("a read at a vertex is not a call of the operation's form");
    return VertexReadLine::refused;
  }
  return readVertexOperands(call.raw, read);
}

// The lowest column of a projected mask, 4 when bits 0 to 3 are clear.
std::uint32_t lowestColumn(std::uint32_t mask) {
  // Mask 12 gives 2, and mask 16 gives 4 because only bits 0 to 3 are looked at.
  for (std::uint32_t column = 0; column < 4; ++column)
    if (mask & (1u << column)) return column;
  return 4;
}

// The start column of a place of `width` columns given by its mask, or 4
// when the mask is no such place.
std::uint32_t placeColumn(std::uint32_t mask, std::uint32_t width) {
  // Mask 14 with width 3 starts at column 1, as 7 << 1 is 14. Mask 5 with width 1 fails because a
  // stray bit remains, and mask 0 fails because its lowest column is already 4.
  const std::uint32_t column = lowestColumn(mask);
  if (column + width > 4 || mask != ((1u << width) - 1) << column) return 4;
  return column;
}

// Folds only A to Z, independent of the locale; other bytes must match exactly. HLSL semantic
// names are case-insensitive, so the spelling in a record may differ from that in the signature.
bool asciiEqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

// The entry, its signatures and its inputs, as both passes read them before
// changing anything.
struct InputSignature {
  EntryPoint entry;
  EntrySignatures signatures;
  // Kept in the order of `inputs`: rebindRasterInputModule replaces inputs[k] when it gives
  // elements[k] a new node.
  std::vector<SignatureElement> elements;
  std::vector<std::string> inputs;  // the input list's nodes
};

// Both passes start alike: records to work by, the entry's input list, and
// the signatures the view-ID state follows from.
bool beginInputPass(const std::vector<RasterInputProjection>& projections, const ModuleText& model,
                    InputSignature& signature, SignatureFollower& state) {
  if (projections.empty()) return decline("no input is to be moved");
  MetadataIndex metadata(model);
  if (!readEntryPoint(metadata, signature.entry) ||
      !readEntrySignatures(metadata, signature.entry, signature.signatures) ||
      signature.signatures[SignatureKind::input] == "null" ||
      !model.get(signature.signatures[SignatureKind::input], signature.inputs) ||
      !readSignature(metadata, signature.entry, SignatureKind::input, signature.elements))
    return decline("the module has not one entry with readable inputs");
  // The follower has to see the signatures before any edit; finish() later carries the view-ID
  // state over from them.
  return state.begin(metadata) || decline("the view-ID state's signatures do not read");
}

}  // namespace

// Lists what a generated stage must supply: barycentric inputs first, in signature order, then
// each distinct per-vertex read in text order. requireNone turns the answer round and succeeds
// when the list is empty, while acceptAny succeeds either way. After a false return the lists may
// hold part of the plan, so they must not be used.
bool rasterInputProjectionPlan(std::string_view module, std::vector<RasterInputProjection>& projections,
                               std::vector<RasterInputInterpolation>& interpolations, bool requireNone,
                               bool acceptAny) {
  projections.clear();
  interpolations.clear();
  MetadataIndex metadata(module);
  ShaderModel model;
  EntryPoint entry;
  if (!readShaderModel(metadata, model) || model.kind != "ps") return decline("not a pixel shader");
  if (!readEntryPoint(metadata, entry)) return decline("the module has not one entry");
  EntrySignatures signatures;
  if (!readEntrySignatures(metadata, entry, signatures)) return decline("the signatures do not read");
  // Without inputs there is nothing to supply, which is a failure only for a caller that expects
  // something.
  if (signatures[SignatureKind::input] == "null")
    return requireNone || acceptAny || decline("the shader has no inputs");
  std::vector<SignatureElement> inputs;
  if (!readSignature(metadata, entry, SignatureKind::input, inputs)) return decline("the inputs do not read");

  // The map points into `inputs`, so that vector must not grow or be reordered from here on.
  std::map<std::uint32_t, const SignatureElement*> byId;
  for (const SignatureElement& input : inputs) {
    // One index per row is what lets the per-vertex records below look up semanticIndices[row]
    // once the row is known to be in range.
    if (input.rows == 0 || input.rows != input.semanticIndices.size())
      return decline("an input has not one index per row");
    if (input.semanticKind == semantic::barycentrics) {
      if (input.rows != 1 || input.columns != kTriangleVertices ||
          input.componentType != numberOf(ComponentType::f32) ||
          input.interpolationMode <= numberOf(Interpolation::constant) ||
          input.interpolationMode > numberOf(Interpolation::noPerspectiveSample))
        return decline("the barycentrics are not one interpolated float3");
      RasterInputProjection record;
      record.elementId = input.id;
      record.componentType = numberOf(ComponentType::f32);
      record.interpolationMode = input.interpolationMode;
      record.barycentric = true;
      projections.push_back(std::move(record));
    } else {
      // An input of several rows yields one entry per row, each with its own semantic index.
      for (std::uint32_t index : input.semanticIndices)
        interpolations.push_back({input.semanticName, index, input.interpolationMode});
    }
    if (!byId.emplace(input.id, &input).second) return decline("two inputs share an ID");
  }

  // The same component of the same vertex may be read many times; one record then serves all of
  // those reads.
  std::set<VertexRead> seen;
  // The callback cannot stop the walk over the lines, so after the first refusal this flag makes
  // it skip the rest, and the function returns false afterwards.
  bool good = true;
  DxilCall call;
  detail::forEachLine(module, [&](std::string_view line) {
    if (!good) return;
    VertexRead read;
    const VertexReadLine kind = vertexRead(line, call, read);
    good = kind != VertexReadLine::refused;
    if (kind != VertexReadLine::read) return;
    const auto [id, row, column, vertex] = read;
    auto found = byId.find(id);
    // The lookup is tested before it is dereferenced, so an unknown ID declines. The read must
    // also name one of the triangle's three vertices and an ordinary input with constant
    // interpolation, within its rows and columns.
    good = vertex < kTriangleVertices && found != byId.end() &&
           found->second->semanticKind == semantic::arbitrary &&
           found->second->interpolationMode == numberOf(Interpolation::constant) &&
           row < found->second->rows && column < found->second->columns;
    if (!good) {
      decline("a read at a vertex names no constant-interpolated component of an input");
      return;
    }
    if (!seen.insert(read).second) return;
    RasterInputProjection record;
    record.semanticName = found->second->semanticName;
    record.semanticIndex = found->second->semanticIndices[row];
    record.elementId = id;
    record.sourceRow = row;
    record.sourceColumn = column;
    record.vertex = vertex;
    record.componentType = found->second->componentType;
    record.interpolationMode = numberOf(Interpolation::constant);
    projections.push_back(std::move(record));
  });
  if (!good) return false;
  // The order matters: acceptAny has priority over requireNone when both are set.
  if (acceptAny) return true;
  if (requireNone)
    return projections.empty() || decline("the shader reads values a generated stage supplies");
  return !projections.empty() || decline("the shader reads neither barycentrics nor attributes at a vertex");
}

// Rewrites the pixel shader to read the planned values as ordinary inputs. The records should come
// from a plan of this same module, with projectedName filled in. With `pack` this function chooses
// each place and writes it back into the record; without it the caller's projectedRow and
// projectedMask are used and checked.
bool projectRasterInputModule(std::string_view module, std::vector<RasterInputProjection>& projections,
                              std::string& out, bool pack) {
  out.clear();
  ModuleText model(module);
  InputSignature signature;
  // The view-ID state counts the new inputs; a value read at a vertex feeds
  // what its source input fed.
  SignatureFollower state;
  // Stays empty when the module has no view-ID state; the loop over the records then skips the
  // dependency work.
  ViewIdTables tables;
  ShaderStage stage{};
  if (!beginInputPass(projections, model, signature, state)) return false;
  if (model.has("!dx.viewIdState") && (!shaderModelStage(MetadataIndex(model), stage) ||
                                       !readViewIdTables(MetadataIndex(model), stage, tables)))
    return decline("the view-ID state does not read");
  // Pairs of input scalar and output scalar, where a scalar is 4 * row + column.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> dependencies;
  bool native = false;
  if (pack && !shaderNativeLowPrecision(model, signature.entry.elements, native))
    return decline("the entry's shader flags do not read");
  ProjectedInputPacking packing(native);

  // The inputs as they stand: their places, their elements by ID, the next ID.
  std::uint32_t nextId = 0;
  std::map<std::uint32_t, const SignatureElement*> elements;
  std::map<std::uint32_t, std::uint32_t> firstScalars;  // element ID -> scalar of its row 0, column 0
  for (const SignatureElement& input : signature.elements) {
    if (input.id == kNoId) return decline("an input has the invalid ID");
    if (input.startRow < kRows) {
      // The subtraction cannot wrap, since startRow is below kRows here, whereas startRow + rows
      // could.
      if (input.rows == 0 || input.rows > kRows - input.startRow)
        return decline("an input lies outside the rows");
      const std::uint32_t column = static_cast<std::uint32_t>(input.startColumn);
      // An input at row 2, column 1 is entered as scalar 9. A negative start column casts to a
      // huge number, so the sign is tested as well.
      if (input.startColumn >= 0 && column < 4) firstScalars.emplace(input.id, 4 * input.startRow + column);
      // Every placed input is reserved before the first allocation, so a projected input cannot
      // land on one. A column above 3 is ruled out before 4 - column is formed, which would
      // otherwise wrap.
      if (pack && (input.startColumn < 0 || input.columns == 0 || column > 3 || input.columns > 4 - column ||
                   !packing.reserve(input.startRow, column, input.rows, input.columns, input.componentType,
                                    input.interpolationMode, input.semanticKind != semantic::arbitrary)))
        return decline("an input's place does not pack");
    }
    elements.emplace(input.id, &input);
    // Inputs without a row in range get here too: their IDs are taken even though they reserve no
    // place.
    nextId = std::max(nextId, input.id + 1);
  }

  // Each record's carrying input, by the record's place.
  ModuleEdits edits(model);
  std::map<VertexRead, std::uint32_t> carriers;
  for (RasterInputProjection& record : projections) {
    const std::uint32_t width = record.barycentric ? kTriangleVertices : 1;
    if (pack) {
      std::uint32_t column = 0;
      if (!packing.allocate(1, width, record.componentType, record.interpolationMode, record.projectedRow,
                            column))
        return decline("a projected input finds no place");
      // Three columns starting at column 1 give 7 << 1 = 14, which placeColumn turns back into
      // column 1.
      record.projectedMask = ((1u << width) - 1) << column;
    }
    // The column is derived from the mask on both paths, so a place supplied by the caller goes
    // through the same test as a packed one: one unbroken run of exactly `width` columns.
    const std::uint32_t column = placeColumn(record.projectedMask, width);
    if (record.projectedName.empty() || record.projectedRow >= kRows || column == 4)
      return decline("a record has no name or place");
    const std::string rowText = integerOperand("i32", record.projectedRow);
    const std::string columnText = integerOperand("i8", column);
    // Each projected input is a single row with index 0; the projected names have to tell them
    // apart.
    std::string indices = edits.add({"i32 0"});
    if (indices.empty()) return decline("no metadata node number is left");

    if (record.barycentric) {
      auto found = elements.find(record.elementId);
      if (found == elements.end()) return decline("a record names no input");
      // The barycentric input keeps its node, its ID and its interpolation mode, so the shader's
      // existing loads of it stay valid. Only its name, kind, index and place change.
      std::vector<std::string> fields = found->second->elements;
      fields[field::name] = metadataString(record.projectedName);
      fields[field::kind] = integerOperand("i8", semantic::arbitrary);
      fields[field::indices] = indices;
      fields[field::startRow] = rowText;
      fields[field::startColumn] = columnText;
      edits.set(found->second->node, fields);
      continue;
    }
    // IDs continue after the highest one in use, so a new carrier cannot collide with an existing
    // input.
    if (nextId == kNoId) return decline("no input ID is left");
    const std::uint32_t id = nextId++;
    // The used-component mask: the one column.
    std::string properties = edits.add({tagOperand(ElementTag::usageMask), "i32 1"});
    if (properties.empty()) return decline("no metadata node number is left");
    SignatureElement carrier;
    carrier.id = id;
    carrier.semanticName = record.projectedName;
    carrier.componentType = record.componentType;
    carrier.semanticKind = semantic::arbitrary;
    // Constant interpolation hands the value through unblended; interpolating it would mix the
    // values of different vertices.
    carrier.interpolationMode = numberOf(Interpolation::constant);
    carrier.rows = 1;
    carrier.columns = 1;
    carrier.startRow = record.projectedRow;
    carrier.startColumn = static_cast<std::int32_t>(column);
    carrier.properties = properties;
    std::string element = edits.add(signatureElements(carrier, indices));
    if (element.empty()) return decline("no metadata node number is left");
    signature.inputs.push_back(std::move(element));
    // The key is the same four-part tuple that the rewrite below reads from each call, which is
    // how a read finds its carrier.
    carriers.emplace(VertexRead{record.elementId, record.sourceRow, record.sourceColumn, record.vertex}, id);
    auto source = firstScalars.find(record.elementId);
    if (source == firstScalars.end() || tables.streams.empty()) continue;
    // With the source input at scalar 9, row 1 and column 1 of it is 9 + 4 + 1 = 14. Every output
    // that scalar feeds is recorded as fed by the carrier too; a carrier at row 5, column 3 is
    // scalar 23.
    const std::uint32_t from = source->second + 4 * record.sourceRow + record.sourceColumn;
    for (std::uint32_t output = 0; output < tables.streams[0].count; ++output)
      if (tables.streams[0].inputs.test(from, output))
        dependencies.emplace_back(4 * record.projectedRow + column, output);
  }
  edits.set(signature.signatures[SignatureKind::input], signature.inputs);
  // The elements, the input list and the dependencies are all settled by now, so the state can be
  // rebuilt to count the new inputs.
  if (!state.finish(edits, dependencies)) return decline("the view-ID state does not follow the inputs");

  // The barycentrics are now an ordinary input: the feature flag goes.
  if (!editEntryShaderFlags(edits, signature.entry.node, signature.entry.elements, 0,
                            shaderFlags({ShaderFlag::barycentrics})))
    return decline("the entry's shader flags do not read");

  // Per-vertex reads become loads of their carrying inputs; their overloads'
  // declarations are added in the order of their text.
  std::map<std::string, std::string, std::less<>> callees;  // overload -> loadInput function
  const std::string prefix = dxilCallee(DxilOp::AttributeAtVertex, "") + ".";
  RawCall load;
  for (size_t n = 0; n < model.lines.size(); ++n) {
    const std::string& line = model.lines[n];
    if (!namesVertexRead(line)) continue;
    // All calls are replaced in this loop, so no declaration of the old operation is needed any
    // more.
    if (startsWith(rawCode(line), "declare ")) {
      edits.remove(n);
      continue;
    }
    // The plan matched every read against the operation: the callee names
    // its overload.
    VertexRead read;
    if (!rawCall(line, load)) continue;
    if (readVertexOperands(load, read) == VertexReadLine::refused) return false;
    auto carrier = carriers.find(read);
    // This is reached when the records do not cover the module's reads, for instance when they
    // were planned from another module.
    if (carrier == carriers.end()) return decline("a read at a vertex has no record");
    // The overload is what follows the prefix, such as "f32". The min keeps substr from throwing
    // on a shorter name, and the prefix itself is checked only afterwards.
    const std::string_view overload =
        std::string_view(load.callee).substr(std::min(load.callee.size(), prefix.size()));
    if (!startsWith(load.callee, prefix) || !takesOverload(DxilOp::LoadInput, overload))
      return decline("a read at a vertex is not a call of the operation's form");
    auto callee = callees.find(overload);
    if (callee == callees.end())
      callee = callees.emplace(std::string(overload), dxilCallee(DxilOp::LoadInput, overload)).first;
    // `overload` is a view into the old callee text, so this assignment must come after its last
    // use.
    load.callee = callee->second;
    // The carrier has one row and one column, so both are 0 whatever the original read named. The
    // result name is kept, and the instructions that use the value need no change.
    std::string text = rawRender(load,
                                 {opcodeOperand(DxilOp::LoadInput), integerOperand("i32", carrier->second),
                                  "i32 0", "i8 0", "i32 undef"},
                                 load.result, true);
    text.pop_back();
    edits.replace(n, std::move(text));
  }
  std::map<std::string, std::string> declarations;  // declaration -> function, in the order of their text
  for (const auto& [overload, function] : callees)
    declarations.emplace(dxilDeclaration(DxilOp::LoadInput, overload, "nounwind readnone"), function);
  // A function the module names with its parameter list is declared there.
  for (auto& [declaration, function] : declarations)
    if (!contains(module, function + "(")) edits.declare(function, declaration);
  return edits.render(out) || decline("the edits do not apply");
}

// Moves each allocated input row to the place its record gives. Records and rows must pair up one
// to one, by semantic name and index: a row without a record, two rows claiming one record and a
// record left over all decline.
bool rebindRasterInputModule(std::string_view module, const std::vector<RasterInputProjection>& projections,
                             std::string& out) {
  out.clear();
  ModuleText model(module);
  InputSignature signature;
  // The view-ID state names inputs by their places: it follows the moves.
  SignatureFollower state;
  if (!beginInputPass(projections, model, signature, state)) return false;
  std::vector<bool> matched(projections.size(), false);
  // An element node the outputs share (a geometry stage passing an input
  // through) must keep its place there: the moved input gets a node of its
  // own.
  std::set<std::string> shared;
  std::vector<std::string> others;
  // The lists are compared by node name, because an input and an output that refer to the same
  // node would otherwise both move with one edit.
  for (SignatureKind kind : {SignatureKind::output, SignatureKind::patchConstant})
    if (signature.signatures[kind] != "null" && model.get(signature.signatures[kind], others))
      shared.insert(others.begin(), others.end());
  ModuleEdits edits(model);
  bool listChanged = false;
  for (size_t k = 0; k < signature.elements.size(); ++k) {
    const SignatureElement& input = signature.elements[k];
    // An input without a place has nothing to move and needs no record.
    if (input.startRow == kUnallocatedRow) continue;
    if (input.rows == 0 || input.rows != input.semanticIndices.size() || input.columns == 0 ||
        input.columns > 4)
      return decline("an input has not one index per row or not 1 to 4 columns");
    // Three columns give mask 7, and the record's mask must be exactly this one shifted: 14 fits
    // at column 1, while 6 declines. The width check above keeps the shift in range.
    const std::uint32_t mask = (1u << input.columns) - 1;
    std::uint32_t newRow = 0, newColumn = 0;
    for (std::uint32_t i = 0; i < input.rows; ++i) {
      const std::uint32_t index = input.semanticIndices[i];
      size_t r = 0;
      while (r < projections.size() &&
             (projections[r].semanticIndex != index ||
              !asciiEqualIgnoringCase(projections[r].semanticName, input.semanticName)))
        ++r;
      // The search stops at the first match, so a second input row with the same name and index
      // meets a record already taken.
      if (r == projections.size() || matched[r]) return decline("an input row has no record of its own");
      const RasterInputProjection& record = projections[r];
      const std::uint32_t column = lowestColumn(record.projectedMask);
      if (record.projectedRow >= kRows || column == 4 || input.columns > 4 - column ||
          record.projectedMask != mask << column)
        return decline("a record's place does not fit its input");
      // The first row fixes the place and the later rows have to follow it: an input of three rows
      // whose first lands on row 5 needs rows 6 and 7 in the same columns. An element stores just
      // one start row and column, so nothing else could be expressed.
      if (i == 0) {
        newRow = record.projectedRow;
        newColumn = column;
      } else if (record.projectedRow != newRow + i || column != newColumn) {
        return decline("an input's rows do not land on consecutive rows of one column range");
      }
      matched[r] = true;
    }
    std::vector<std::string> fields = input.elements;
    fields[field::startRow] = integerOperand("i32", newRow);
    fields[field::startColumn] = integerOperand("i8", newColumn);
    if (!shared.count(input.node)) {
      edits.set(input.node, fields);
      continue;
    }
    std::string own = edits.add(fields);
    if (own.empty()) return decline("no metadata node number is left");
    // The follower knows the input by its old node, so it has to be told the new name before
    // finish() runs.
    state.renamed(SignatureKind::input, input.node, own);
    signature.inputs[k] = std::move(own);
    listChanged = true;
  }
  // Edits in place leave the list valid; it is rewritten only when an input got a node of its own.
  if (listChanged) edits.set(signature.signatures[SignatureKind::input], signature.inputs);
  // A leftover record means the caller's layout does not belong to this module, or that it lists
  // the same semantic twice.
  for (bool used : matched)
    if (!used) return decline("a record matches no input row");
  if (!state.finish(edits)) return decline("the view-ID state does not follow the inputs");
  return edits.render(out) || decline("the edits do not apply");
}

}  // namespace orq::ddi
