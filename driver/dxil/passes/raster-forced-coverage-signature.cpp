// The pixel inputs under forced coverage: every element checked, attributes
// made noperspective so the emulation can interpolate them itself, and the
// constant rows that carry the polygon, its count and its planes added.
#include <algorithm>
#include <bitset>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "driver/dxil/driver-constants.h"
#include "driver/dxil/driver-uavs.h"
#include "driver/dxil/dxil-handles.h"
#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/raster-forced-coverage-internal.h"
#include "driver/dxil/raw-call.h"

namespace orq::ddi {

using detail::contains;
using detail::startsWith;

namespace {

// Modes are compared by their DXIL numbers: undefined is 0, constant 1 and the interpolating modes
// run from 2 to 7. So `mode > kConstant` selects the attributes that vary across the primitive.
constexpr std::uint32_t kConstant = numberOf(Interpolation::constant);
constexpr std::uint32_t kNoPerspective = numberOf(Interpolation::noPerspective);
// The highest mode number the walk accepts. Checking against it first also keeps the shift into
// kPositionModes in range.
constexpr std::uint32_t kLastInterpolation = numberOf(Interpolation::noPerspectiveSample);
// Position interpolations the emulation can reproduce: noperspective,
// noperspective centroid and noperspective sample.
constexpr std::uint32_t kPositionModes = 1u << kNoPerspective |
                                         1u << numberOf(Interpolation::noPerspectiveCentroid) |
                                         1u << numberOf(Interpolation::noPerspectiveSample);

// Matters because polygon mode overwrites the mode in the signature: the centroid flag of the run
// has to be raised from the old mode before that happens.
bool isCentroid(std::uint32_t mode) {
  return mode == numberOf(Interpolation::linearCentroid) ||
         mode == numberOf(Interpolation::noPerspectiveCentroid);
}

// Covers both the perspective and the noperspective form, since either one makes the shader run
// once per sample.
bool isSample(std::uint32_t mode) {
  return mode == numberOf(Interpolation::linearSample) ||
         mode == numberOf(Interpolation::noPerspectiveSample);
}

// Whether the module reads element `id` with a loadInput of the
// operation's form.
bool readsInput(const ForcedCoverageRun& run, std::uint32_t id) {
  DxilCall call;  // reused line after line, keeping its operand list's storage
  // Goes through lineAt, because under conservative rasterization the ids in the signature are the
  // renumbered ones and the module's own lines still name the old ones.
  for (size_t n = 0; n < run.model.lines.size(); ++n) {
    if (matchDxilCall(run.lineAt(n), DxilOp::LoadInput, call) && call.constant(OperandRole::element) == id)
      return true;
  }
  return false;
}

// An element of the signature, one row, as the pass adds it.
SignatureElement addedElement(std::uint32_t id, std::string_view name, ComponentType type,
                              semantic::Kind kind, Interpolation interpolation, std::uint32_t columns,
                              std::uint32_t startRow = kUnallocatedRow) {
  SignatureElement element;
  element.id = id;
  element.semanticName = name;
  element.componentType = numberOf(type);
  element.semanticKind = kind;
  element.interpolationMode = numberOf(interpolation);
  element.rows = 1;
  element.columns = columns;
  element.startRow = startRow;
  // Row and column are allocated together or not at all. An added SV_SampleIndex gets no row and
  // so no column either, while an added SV_Position in row 3 starts at column 0.
  element.startColumn = startRow == kUnallocatedRow ? kUnallocatedColumn : 0;
  return element;
}

}  // namespace

namespace {

// One list serves both functions below, so the operations that isInputRead accepts and those that
// matchInputRead finds cannot drift apart.
constexpr DxilOp kInputReads[] = {DxilOp::LoadInput, DxilOp::EvalSnapped, DxilOp::EvalCentroid,
                                  DxilOp::EvalSampleIndex, DxilOp::AttributeAtVertex};

}  // namespace

bool isInputRead(DxilOp op) {
  return std::find(std::begin(kInputReads), std::end(kInputReads), op) != std::end(kInputReads);
}

// Tries the operations in list order and stops at the first match, leaving the parsed call in
// `call`. On false the contents of `call` are not to be used.
bool matchInputRead(std::string_view line, DxilCall& call) {
  for (DxilOp op : kInputReads)
    if (matchDxilCall(line, op, call)) return true;
  return false;
}

namespace {

// Conservative rasterization drops the inputs it cannot or need not carry
// (inner coverage, and attributes never read) and renumbers the rest and
// their rows densely, so that the polygon rows find room.
bool compactInputs(ForcedCoverageRun& run) {
  ModuleEdits& edits = *run.edits;
  // The reads are gathered first, because whether an attribute is kept depends on the reads of the
  // whole module. The parsed calls are held with their line numbers until the new ids are known.
  std::set<std::uint32_t> read;
  std::vector<std::pair<size_t, DxilCall>> reads;
  for (size_t n = 0; n < run.model.lines.size(); ++n) {
    DxilCall call;
    if (!matchInputRead(run.model.lines[n], call)) continue;
    // An element chosen by a runtime value can be neither counted as read nor renumbered, so the
    // module is rejected.
    std::optional<std::uint32_t> id = call.constant(OperandRole::element);
    if (!id) return decline("an input read names its element by a value");
    read.insert(*id);
    reads.emplace_back(n, std::move(call));
  }
  std::vector<SignatureElement> inputs;
  if (!readSignature(MetadataIndex(run.model), run.entry, SignatureKind::input, inputs))
    return decline("the inputs do not read");
  std::map<std::uint32_t, std::uint32_t> renumbered;
  std::vector<std::string> kept;
  std::vector<const SignatureElement*> keptElements;
  std::bitset<kSignatureRowLimit> usedRows;
  for (const SignatureElement& element : inputs) {
    if (element.semanticKind == semantic::innerCoverage) continue;
    // Unread attributes are dropped, but unread system values stay. An unread attribute with a
    // per-sample mode stays too, since walkElement must still see it to set sampleFrequency.
    if (element.semanticKind == semantic::arbitrary && !read.count(element.id) &&
        !isSample(element.interpolationMode))
      continue;
    // The new id is the element's place among those kept. With ids 0, 1 and 2 where 1 is dropped,
    // 0 stays 0 and 2 becomes 1.
    const std::uint32_t now = static_cast<std::uint32_t>(kept.size());
    if (!renumbered.emplace(element.id, now).second) return decline("two inputs share an ID");
    if (element.startRow != kUnallocatedRow) {
      if (!rowsInSignature(element.startRow, element.rows))
        return decline("an input lies outside the 32 rows");
      // Elements packed into the same row set the same bit, so they count as one row and still
      // share it after the renumbering.
      for (std::uint32_t r = element.startRow; r < element.startRow + element.rows; ++r) usedRows.set(r);
    }
    kept.push_back(element.node);
    keptElements.push_back(&element);
  }
  // Maps each used row to its rank among the used rows: rows 0, 3 and 4 become 0, 1 and 2. Order
  // is kept and every row of an element is marked, so an element of several rows remains
  // contiguous.
  std::uint32_t newRow[kSignatureRowLimit] = {};
  for (std::uint32_t r = 0, k = 0; r < kSignatureRowLimit; ++r)
    if (usedRows.test(r)) newRow[r] = k++;
  // Just the id and the start row change. The start column is left alone, which keeps elements
  // packed in one row from overlapping.
  for (size_t k = 0; k < kept.size(); ++k) {
    std::vector<std::string> fields = keptElements[k]->elements;
    fields[field::id] = integerOperand("i32", k);
    const std::uint32_t startRow = keptElements[k]->startRow;
    if (startRow != kUnallocatedRow) fields[field::startRow] = integerOperand("i32", newRow[startRow]);
    edits.set(kept[k], fields);
  }
  run.inputs = kept;
  // The shortened list is written at once, because the element walk reads the signature through
  // the edits and must find the compacted form.
  edits.set(run.signatures[SignatureKind::input], run.inputs);
  for (const auto& [n, call] : reads) {
    const std::uint32_t id = call.constant(OperandRole::element).value_or(kNoId);
    auto now = renumbered.find(id);
    if (now == renumbered.end()) return decline("the shader reads an input it does not declare");
    // A read whose id did not change gets no entry; lineAt then returns the module's own line.
    if (now->second == id) continue;
    std::vector<std::string> args(call.raw.args.begin(), call.raw.args.end());
    args[operandPosition(call.op, OperandRole::element)] = integerOperand("i32", now->second);
    std::string text = rawRender(call.raw, args, call.raw.result, true);
    text.pop_back();
    // The body rewrite reads the line renumbered and writes it.
    run.renumbered.emplace(n, std::move(text));
  }
  return true;
}

// One input element: its checks by kind and the changes polygon mode makes.
bool walkElement(ForcedCoverageRun& run, const SignatureElement& element) {
  ModuleEdits& edits = *run.edits;
  const std::string& node = element.node;
  std::vector<std::string> e = element.elements;
  const std::uint32_t id = element.id, kind = element.semanticKind, startRow = element.startRow,
                      rows = element.rows;
  std::uint32_t mode = element.interpolationMode;
  // The ids the pass adds after the largest one stay below 0xFFFFFFFF.
  if (id > kNoId - run.pointRows - 5) return decline("an input's ID leaves no room for the added ones");
  if (kind == semantic::innerCoverage && run.options.conservative) return true;
  if (kind == semantic::innerCoverage || mode > kLastInterpolation)
    return decline("the shader reads inner coverage, or an input has no interpolation mode");
  // Ends as one past the largest id, whatever the order of the elements: ids 0 and 2 give 3. The
  // elements added later take their ids from here.
  run.nextId = std::max(run.nextId, id + 1);
  // sampleFrequency refers to the caller's flag and is raised here, never cleared. Its final value
  // is known once every element has been walked, so the checks that depend on it come after the
  // loop.
  if (kind == semantic::sampleIndex || isSample(mode)) run.sampleFrequency = true;
  if (startRow != kUnallocatedRow) {
    if (!rowsInSignature(startRow, rows)) return decline("an input lies outside the 32 rows");
    // Ends as one past the last occupied row; an element of two rows at row 2 gives 4. Gaps below
    // it are not reused.
    run.nextRow = std::max(run.nextRow, startRow + rows);
  }
  // Outside polygon mode the walk checks and records but leaves the metadata as it is.
  const bool polygon = run.polygonMode();
  const std::string noPerspective = integerOperand("i8", kNoPerspective);
  switch (kind) {
    case semantic::arbitrary: {
      if (polygon && mode > kConstant) {
        const std::uint32_t component = element.componentType;
        // Under conservative rasterization a half attribute is carried as
        // float, so that the emulation interpolates it in full precision;
        // its reads round back to half.
        if (component == numberOf(ComponentType::f16) && run.options.conservative) {
          // The signature now says float while the shader's reads still expect half. The id goes
          // into `widened` so that the body rewrite can tell which reads need converting.
          e[field::componentType] = integerOperand("i8", numberOf(ComponentType::f32));
          run.widened.insert(id);
        } else if (component != numberOf(ComponentType::f32)) {
          return decline("an interpolated attribute is not float");
        }
        // The emulation interpolates in screen space and restores the
        // perspective division itself.
        e[field::interpolation] = noPerspective;
        edits.set(node, e);
        if (isCentroid(mode)) run.centroid = true;
      }
      // Keeps the mode from before the rewrite, since the signature no longer tells linear from
      // noperspective attributes. A failed insertion means the id was already taken by another
      // attribute.
      return run.interpolation.emplace(id, mode).second || decline("two inputs share an ID");
    }
    case semantic::position: {
      const std::uint32_t columns = element.columns;
      // positionId doubles as the mark that a position was seen, so a second one is refused here.
      if (run.positionId != kNoId || element.componentType != numberOf(ComponentType::f32) || columns == 0 ||
          element.startColumn != 0 || startRow == kUnallocatedRow)
        return decline("the position is not one placed float element from column 0");
      // A converted legacy shader may leave the position's mode undefined;
      // it is taken as noperspective when the shader never reads it.
      if (polygon && mode == numberOf(Interpolation::undefined) && convertedFromLegacy(run.module)) {
        if (readsInput(run, id)) return decline("the shader reads a position of undefined interpolation");
        // Changes the local mode alone, so that the test below accepts it; the signature field is
        // written further down.
        mode = kNoPerspective;
      }
      // Tests the mode's bit in kPositionModes: noperspective is 4, so bit 4 is looked up. Linear,
      // 2, has no bit there and is rejected.
      if (mode > kLastInterpolation || !((kPositionModes >> mode) & 1u))
        return decline("the position is not interpolated without perspective");
      run.positionId = id;
      run.positionInterpolation = mode;
      if (mode == numberOf(Interpolation::noPerspectiveCentroid)) run.centroid = true;
      if (polygon) {
        e[field::interpolation] = noPerspective;
        // The emulation works from both x and y of the pixel position, so a position declared with
        // x alone is widened to two columns. Wider ones keep their width.
        if (columns < 2) e[field::columns] = "i8 2";
        edits.set(node, e);
      }
      return true;
    }
    case semantic::sampleIndex:
      // The sample index is generated by the system and takes no signature row, so a placed one is
      // malformed.
      if (startRow != kUnallocatedRow || run.sampleIndexId != kNoId)
        return decline("the sample index is placed or read twice");
      run.sampleIndexId = id;
      return true;
    case semantic::isFrontFace:
      if (run.frontFaceId != kNoId || mode != kConstant)
        return decline("the front face is not one constant input");
      run.frontFaceId = id;
      return true;
    default:
      // Other system values pass unchanged if they are flat or interpolated at the pixel centre.
      return mode == numberOf(Interpolation::undefined) || mode == kConstant ||
             mode == numberOf(Interpolation::linear) || mode == kNoPerspective ||
             decline("a system value is interpolated at the centroid or per sample");
  }
}

// A constant-interpolated element of the polygon inputs.
std::string polygonElement(ForcedCoverageRun& run, std::uint32_t id, const std::string& name,
                           const std::string& indices, ComponentType type, std::uint32_t columns,
                           std::uint32_t row) {
  // Returns the new node, or an empty string when no node number is left; addPolygonInputs checks
  // for that once over all its added nodes.
  return run.edits->add(signatureElements(
      addedElement(id, name, type, semantic::arbitrary, Interpolation::constant, columns, row), indices));
}

// With a plan a polygon value is read from the primitive's record: the
// first stored field of the same name, index, type and width serves it.
bool bindField(ForcedCoverageRun& run, std::uint32_t id, const std::string& name, std::uint32_t index,
               std::uint32_t type, std::uint32_t count) {
  // The map stores a pointer into the plan's field list, so the plan must outlive the run and its
  // fields must not move.
  for (const RasterSidecarField& field : run.options.plan->fields)
    if (field.marker == 1 && field.semanticName == name && field.semanticIndex == index &&
        field.componentType == type && field.componentCount == count)
      return run.bound.emplace(id, &field).second;
  return decline("the plan stores no field for a polygon value");
}

// The record fields' component types, as signatures number them.
constexpr std::uint32_t kFieldSigned = D3D_REGISTER_COMPONENT_SINT32;
constexpr std::uint32_t kFieldFloat = D3D_REGISTER_COMPONENT_FLOAT32;

// The polygon rows, the depth and reciprocal-w planes and the elements the
// emulation needs that the shader lacks.
bool addPolygonInputs(ForcedCoverageRun& run) {
  ModuleEdits& edits = *run.edits;
  const ForcedCoverageOptions& o = run.options;
  // Taken before positionId is assigned below, because both the row count and the branch that adds
  // the position need the earlier state.
  const bool addPosition = run.positionId == kNoId;
  // Conservative mode lays the grown signature out again afterwards.
  if (!o.conservative &&
      run.clipRows + run.pointRows + run.nextRow + (addPosition ? 1 : 0) + 2 > kSignatureRowLimit)
    return decline("the polygon rows do not fit beside the inputs");
  // Semantic index 0 is a node of its own, shared by the added elements that use it.
  const std::string index0 = edits.add({"i32 0"});
  if (index0.empty()) return decline("no metadata node number is left");
  std::vector<std::string> added;
  // The position takes the next free row and advances nextRow, so the record key and the polygon
  // rows land behind it.
  if (addPosition) {
    run.positionId = run.nextId;
    added.push_back(edits.add(
        signatureElements(addedElement(run.nextId++, "SV_Position", ComponentType::f32, semantic::position,
                                       Interpolation::noPerspective, 4, run.nextRow++),
                          index0)));
  }
  // Runs after the element walk, as a per-sample attribute there may have raised sampleFrequency
  // in a shader that declares no sample index.
  if (run.sampleFrequency && run.sampleIndexId == kNoId) {
    run.sampleIndexId = run.nextId;
    added.push_back(
        edits.add(signatureElements(addedElement(run.nextId++, "SV_SampleIndex", ComponentType::u32,
                                                 semantic::sampleIndex, Interpolation::constant, 1),
                                    index0)));
  }
  // With a plan this flat integer is the one polygon input added to the signature: it names the
  // primitive's record, and the other polygon values are bound to fields of that record.
  if (o.plan) {
    run.recordKeyId = run.nextId;
    added.push_back(edits.add(
        signatureElements(addedElement(run.nextId++, o.plan->recordKeyName, ComponentType::u32,
                                       semantic::arbitrary, Interpolation::constant, 1, run.nextRow++),
                          index0)));
  }
  // Fixed once the single elements above have their ids. Point rows start here, the two planes
  // follow at +pointRows and the clip rows at +pointRows + 2. The ids are the same with a plan,
  // where they are keys of `bound` and not signature elements.
  run.firstPolygonId = run.nextId;
  const std::string prefix(o.rasterValuePrefix);
  const std::uint32_t e = run.sampleFrequency && (!o.conservative || run.fullSampleCase) ? 1 : 0;
  // Two coordinates for each vertex, the vertex count, and one more value when `e` is 1. Six
  // vertices with `e` at 1 make 14 values, laid out in rows of 4, 4, 4 and 2 columns.
  const std::uint32_t values = 2 * run.maxVertices + 1 + e;
  for (std::uint32_t r = 0; r < std::max(1u, run.pointRows); ++r) {
    std::string indices = r == 0 ? index0 : edits.add({integerOperand("i32", r)});
    if (indices.empty()) return decline("no metadata node number is left");
    // The subtraction is unsigned, so pointRows must agree with `values`: a row starting past the
    // last value would wrap and come out four columns wide.
    const std::uint32_t columns = std::min(4u, values - 4 * r);
    if (o.plan) {
      if (!bindField(run, run.firstPolygonId + r, prefix, r, kFieldSigned, columns)) return false;
      continue;
    }
    added.push_back(polygonElement(run, run.firstPolygonId + r, prefix, indices, ComponentType::i32, columns,
                                   run.nextRow + r));
  }
  const std::string index1 = edits.add({"i32 1"});
  if (index1.empty()) return decline("no metadata node number is left");
  // Each plane is three floats, a value and its derivatives along x and y, and so fills one row of
  // its own under semantic index 0 or 1.
  for (std::uint32_t k = 0; k < 2; ++k) {
    const std::uint32_t id = run.firstPolygonId + run.pointRows + k;
    if (o.plan) {
      if (!bindField(run, id, prefix + "_ZW", k, kFieldFloat, 3)) return false;
      continue;
    }
    added.push_back(polygonElement(run, id, prefix + "_ZW", k ? index1 : index0, ComponentType::f32, 3,
                                   run.nextRow + run.pointRows + k));
  }
  // The clip planes, three values each, packed four to a row.
  const std::uint32_t clipValues = 3 * o.clipDistanceCount;
  for (std::uint32_t j = 0; j < run.clipRows; ++j) {
    const std::uint32_t id = run.firstPolygonId + run.pointRows + 2 + j;
    // Planes may straddle rows: three clip distances make nine values, in rows of 4, 4 and 1
    // columns.
    const std::uint32_t columns = std::min(4u, clipValues - 4 * j);
    if (o.plan) {
      if (!bindField(run, id, prefix + "_CLIP", j, kFieldFloat, columns)) return false;
      continue;
    }
    const std::string indices = j == 0 ? index0 : j == 1 ? index1 : edits.add({integerOperand("i32", j)});
    if (indices.empty()) return decline("no metadata node number is left");
    added.push_back(polygonElement(run, id, prefix + "_CLIP", indices, ComponentType::f32, columns,
                                   run.nextRow + run.pointRows + 2 + j));
  }
  // A single search covers every add above that was not checked on the spot. It comes before the
  // list is extended, so no empty node name reaches the signature.
  if (std::find(added.begin(), added.end(), std::string()) != added.end())
    return decline("no metadata node number is left");
  run.inputs.insert(run.inputs.end(), added.begin(), added.end());
  return true;
}

// The coverage output the emulated mask is written to: the shader's own,
// or, with conservative clip distances, one added for it.
bool coverageOutput(ForcedCoverageRun& run) {
  ModuleEdits& edits = *run.edits;
  const ForcedCoverageOptions& o = run.options;
  // Without one of these three cases the outputs are neither read nor changed, and
  // coverageOutputId stays kNoId.
  if (!run.conservativeClip() && !run.fullSampleCase && !run.patternSampling) return true;
  std::vector<SignatureElement> elements;
  std::vector<std::string> outputs;
  // A reference into the run's signatures: assigning a new list here is what the caller later
  // writes to the signature node, so this step must come before that write.
  std::string& list = run.signatures[SignatureKind::output];
  if (!readSignature(MetadataIndex(run.model), run.entry, SignatureKind::output, elements) ||
      (list != "null" && !edits.get(list, outputs)))
    return decline("the outputs do not read");
  std::uint32_t nextOutputId = 0;
  for (const SignatureElement& element : elements) {
    // Adding one to the invalid id would wrap to 0 and could hand the new output an id already in
    // use.
    if (element.id == kNoId) return decline("an output has the invalid ID");
    if (element.semanticKind == semantic::coverage) {
      if (run.coverageOutputId != kNoId) return decline("two outputs write coverage");
      run.coverageOutputId = element.id;
    }
    nextOutputId = std::max(nextOutputId, element.id + 1);
  }
  if (run.coverageOutputId != kNoId && run.fullSampleCase && !run.sampleFrequency &&
      !o.occlusionVariantRequested)
    return decline("the shader's coverage cannot stand for all 16 samples at pixel frequency");
  // An output is added for conservative clip distances alone, and then just if the shader has none
  // of its own. The 16-sample case running per sample does without it.
  if (!run.conservativeClip() || run.coverageOutputId != kNoId || (run.fullSampleCase && run.sampleFrequency))
    return true;
  const std::string index0 = edits.add({"i32 0"});
  const std::string added =
      index0.empty()
          ? std::string()
          : edits.add(signatureElements(addedElement(nextOutputId, "SV_Coverage", ComponentType::u32,
                                                     semantic::coverage, Interpolation::undefined, 1),
                                        index0));
  if (added.empty()) return decline("no metadata node number is left");
  outputs.push_back(added);
  // The text "null" stands for an absent list, which has no node to rewrite, so a new one is made.
  // An existing list is rewritten in place and its references stay good.
  if (list == "null") {
    list = edits.add(outputs);
    if (list.empty()) return decline("no metadata node number is left");
  } else {
    edits.set(list, outputs);
  }
  // Recorded after the edits succeeded, so the run does not name an output that was not added.
  run.coverageOutputId = nextOutputId;
  run.coverageOutputAdded = true;
  return true;
}

}  // namespace

bool forcedCoverageSignature(ForcedCoverageRun& run) {
  const ForcedCoverageOptions& o = run.options;
  // The order matters: compaction settles ids and rows, the walk derives nextId and nextRow from
  // them, and the polygon inputs are placed behind those. Any false rejects the module.
  ModuleEdits& edits = *run.edits;
  // The element walk reads the renumbered inputs and their reads.
  if (o.conservative && !run.inputs.empty() && !compactInputs(run)) return false;
  std::vector<SignatureElement> elements;
  if (!readSignature(MetadataIndex(edits), run.entry, SignatureKind::input, elements))
    return decline("the inputs do not read");
  for (const SignatureElement& element : elements)
    if (!walkElement(run, element)) return false;
  // A text search with a trailing dot finds the operation under any overload. It catches shaders
  // that evaluate at the centroid explicitly though no input is declared centroid.
  if (contains(run.module, dxilCallee(DxilOp::EvalCentroid, "") + ".")) run.centroid = true;
  // Running per sample needs both polygon mode and the caller's permission; lacking either, the
  // module is rejected.
  if (run.sampleFrequency && !(run.polygonMode() && o.sampleShadingAllowed))
    return decline("the shader runs per sample without polygon sample shading");
  if (o.countOcclusion && run.sampleFrequency)
    return decline("the occlusion count runs at pixel frequency only");
  if (!o.occlusionVariantRequested && run.fullSampleCase && o.clipDistanceCount > 0 && !run.sampleFrequency)
    return decline("16 clip-distance samples at pixel frequency are the occlusion variant's");
  // Without polygon mode nothing is added to the signatures, so the work ends here.
  if (!run.polygonMode()) return edits.valid() || decline("the edits do not apply");

  if (!addPolygonInputs(run)) return false;
  if (!coverageOutput(run)) return false;
  // The added elements have so far been collected in run.inputs; here they reach the metadata, as
  // a new list or in place of the old contents.
  std::string& inputs = run.signatures[SignatureKind::input];
  if (inputs == "null") {
    inputs = edits.add(run.inputs);
    if (inputs.empty()) return decline("no metadata node number is left");
  } else {
    edits.set(inputs, run.inputs);
  }
  // Comes last, since it writes out the input and output lists settled above. If the entry had no
  // signatures, the entry node must also be pointed at the new one, or the lists would be
  // unreachable.
  if (run.signatures.node == "null") {
    run.signatures.node = edits.add(run.signatures.elements());
    if (run.signatures.node.empty()) return decline("no metadata node number is left");
    run.entry.elements[kEntrySignatures] = run.signatures.node;
    run.entry.signatures = run.signatures.node;
    edits.set(run.entry.node, run.entry.elements);
  } else {
    edits.set(run.signatures.node, run.signatures.elements());
  }
  return edits.valid() || decline("the edits do not apply");
}

namespace {

// ORQ_ProjectionRecords, raw, at register 0 of space -15.
constexpr DriverUav kRecordBuffer{"ORQ_ProjectionRecords", -15};

}  // namespace

bool projectionRecords(ForcedCoverageRun& run) {
  // Needs a plan, the emitter and the record key id from the signature step. The handle code is
  // appended first because the load of the capacity further down uses the handle.
  NumberedEmitter& emit = *run.emit;
  ModuleEdits& edits = *run.edits;
  std::uint32_t id = 0;
  ModuleResources resources;
  if (!readResources(MetadataIndex(run.model), resources) ||
      !addDriverUavs(edits, resources, run.entry.elements[kEntryResources], {kRecordBuffer}, id))
    return decline("the resources do not read, hold a UAV in space -15 or leave no ID");
  edits.set(run.entry.node, run.entry.elements);
  edits.defineType("%dx.types.Handle", "{ i8* }");
  edits.defineType("%struct.RWByteAddressBuffer", "{ i32 }");
  edits.defineType("%dx.types.ResRet.i32", "{ i32, i32, i32, i32, i32 }");
  DriverBinding binding;
  binding.resourceClass = ResourceClass::uav;
  binding.id = id;
  binding.space = kRecordBuffer.space;
  // Newer shader models create a handle from its binding and then annotate it; older ones use the
  // single createHandle operation. The choice decides which types and functions are declared.
  binding.fromBinding = run.minor >= kBindingHandleMinor;
  binding.properties[0] = HandleProperties::kUavFlag | numberOf(ResourceKind::rawBuffer);
  if (!binding.fromBinding) {
    declareDxilOp(edits, DxilOp::CreateHandle, "", "nounwind readonly");
    run.recordHandle = emit.name();
    run.code += driverHandleCode(binding, run.recordHandle, "");
  } else {
    edits.defineType("%dx.types.ResBind", "{ i32, i32, i32, i8 }");
    edits.defineType("%dx.types.ResourceProperties", "{ i32, i32 }");
    declareDxilOp(edits, DxilOp::CreateHandleFromBinding, "", "nounwind readnone");
    declareDxilOp(edits, DxilOp::AnnotateHandle, "", "nounwind readnone");
    const std::string raw = emit.name();
    // Loads go through the annotated handle, so that is the name kept in the run; `raw` serves
    // just as the operand of the annotation.
    run.recordHandle = emit.name();
    run.code += driverHandleCode(binding, run.recordHandle, raw);
  }
  if (run.minor < kRawBufferLoadMinor)
    declareDxilOp(edits, DxilOp::BufferLoad, "i32", "nounwind readonly");
  else
    declareDxilOp(edits, DxilOp::RawBufferLoad, "i32", "nounwind readonly");
  // A key at or past the capacity names a record the geometry stage never
  // wrote, and a record past 4 GiB cannot be addressed: either covers
  // nothing. The bound is checked in 64 bits, so the address cannot wrap.
  const std::string key = run.fetch("i32", run.recordKeyId, 0);
  // The capacity is read from the buffer's header at run time, so it may differ between draws
  // without the shader changing.
  const std::string capacity = run.load(decimal(kProjectionRecordCapacityOffset));
  // A record holds three corners: with cornerBytes at 32 it takes 96 bytes.
  const std::uint64_t recordBytes = 3ull * run.options.plan->cornerBytes;
  // Computes the first byte past the record: header + key * recordBytes + recordBytes. With
  // 96-byte records, key 10 ends 1056 bytes after the header.
  const std::string end = emit.binary(
      "add", "i64", emit.binary("mul", "i64", emit("zext i32 " + key + " to i64"), decimal(recordBytes)),
      decimal(kProjectionRecordHeaderBytes + recordBytes));
  const std::string keyInRange = emit.binary("icmp ult", "i32", key, capacity);
  // An end of exactly 4294967296 is still allowed, because the record's last byte then lies at the
  // highest 32-bit address.
  run.recordValid = emit.binary("and", "i1", keyInRange, emit.binary("icmp ule", "i64", end, "4294967296"));
  // An invalid key is replaced by 0, so the loads that follow address the first record. The values
  // read there mean nothing, and recordValid must be used to discard them.
  const std::string index = emit("select i1 " + run.recordValid + ", i32 " + key + ", i32 0");
  // 32 bits are enough here: a valid record ends at or below 4 GiB, so its start fits, and for an
  // invalid key the base is just the header size.
  run.recordBase =
      emit.binary("add", "i32", emit.binary("mul", "i32", index, decimal(recordBytes & 0xFFFFFFFFu)),
                  decimal(kProjectionRecordHeaderBytes));
  return true;
}

}  // namespace orq::ddi
