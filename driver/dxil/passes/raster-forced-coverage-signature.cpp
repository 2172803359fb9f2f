// The pixel inputs under forced coverage: every element checked, attributes
// made noperspective so the emulation can interpolate them itself, and the
// constant rows that carry the polygon, its count and its planes added.
#include <algorithm>
#include <bitset>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "driver/dxil/driver-uavs.h"
#include "driver/dxil/fresh-names.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/raster-forced-coverage-internal.h"

namespace orq::ddi {

namespace {

constexpr uint32_t kComponentF32 = 9;
constexpr uint32_t kComponentF16 = 8;
constexpr uint32_t kConstant = 1;
constexpr uint32_t kLinearCentroid = 3;
constexpr uint32_t kNoPerspective = 4;
constexpr uint32_t kNoPerspectiveCentroid = 5;
constexpr uint32_t kLinearSample = 6;
constexpr uint32_t kNoPerspectiveSample = 7;
constexpr uint32_t kLastInterpolation = 7;
// Position interpolations the emulation can reproduce: noperspective,
// noperspective centroid and noperspective sample.
constexpr uint32_t kPositionModes = 0xb0;

bool isCentroid(uint32_t mode) {
  return mode == kLinearCentroid || mode == kNoPerspectiveCentroid;
}

// Whether the module reads element `id` with a five-argument loadInput.
bool readsInput(const ModuleText& model, uint32_t id) {
  for (const std::string& line : model.lines) {
    RawCall call;
    uint32_t element = 0;
    if (rawCall(line, call) && call.callee.rfind("@dx.op.loadInput.", 0) == 0 && call.args.size() == 5 &&
        value32(call.args[1], element) && element == id)
      return true;
  }
  return false;
}

}  // namespace

bool isInputRead(const RawCall& call) {
  for (std::string_view callee : {"@dx.op.loadInput.", "@dx.op.evalSnapped.", "@dx.op.evalCentroid.",
                                  "@dx.op.evalSampleIndex.", "@dx.op.attributeAtVertex."})
    if (call.callee.rfind(callee, 0) == 0) return true;
  return false;
}

namespace {

// Conservative rasterization drops the inputs it cannot or need not carry
// (inner coverage, and attributes never read) and renumbers the rest and
// their rows densely, so that the polygon rows find room.
bool compactInputs(ForcedCoverageRun& run) {
  std::set<uint32_t> read;
  std::vector<size_t> reads;
  for (size_t n = 0; n < run.model.lines.size(); ++n) {
    RawCall call;
    if (!rawCall(run.model.lines[n], call) || !isInputRead(call)) continue;
    uint32_t id = 0;
    if (call.args.size() < 2 || !value32(call.args[1], id)) return false;
    read.insert(id);
    reads.push_back(n);
  }
  std::map<uint32_t, uint32_t> renumbered;
  std::vector<std::string> kept;
  std::vector<std::vector<std::string>> tuples;
  std::bitset<kSignatureRowCount> usedRows;
  for (const std::string& node : run.inputs) {
    std::vector<std::string> e;
    uint32_t id = 0, kind = 0, mode = 0, rows = 0, startRow = 0;
    if (!run.model.get(node, e) || e.size() != kSignatureFieldCount || !value32(e[kSignatureId], id) ||
        !value8(e[kSignatureKind], kind) || !value8(e[kSignatureInterpolation], mode) ||
        !value32(e[kSignatureRows], rows) || !value32(e[kSignatureStartRow], startRow))
      return false;
    if (kind == semantic::innerCoverage) continue;
    if (kind == semantic::arbitrary && !read.count(id) && mode != kLinearSample &&
        mode != kNoPerspectiveSample)
      continue;
    const uint32_t now = static_cast<uint32_t>(kept.size());
    if (!renumbered.emplace(id, now).second) return false;
    e[kSignatureId] = "i32 " + std::to_string(now);
    if (startRow != kUnallocatedRow) {
      if (startRow >= kSignatureRowCount || rows > kSignatureRowCount - startRow) return false;
      for (uint32_t r = startRow; r < startRow + rows; ++r) usedRows.set(r);
    }
    kept.push_back(node);
    tuples.push_back(std::move(e));
  }
  uint32_t newRow[kSignatureRowCount] = {};
  for (uint32_t r = 0, k = 0; r < kSignatureRowCount; ++r)
    if (usedRows.test(r)) newRow[r] = k++;
  for (size_t k = 0; k < kept.size(); ++k) {
    uint32_t startRow = 0;
    value32(tuples[k][kSignatureStartRow], startRow);
    if (startRow != kUnallocatedRow)
      tuples[k][kSignatureStartRow] = "i32 " + std::to_string(newRow[startRow]);
    run.model.set(kept[k], tuples[k]);
  }
  run.inputs = kept;
  run.model.set(run.signatures[0], run.inputs);
  for (size_t n : reads) {
    RawCall call;
    uint32_t id = 0;
    rawCall(run.model.lines[n], call);
    value32(call.args[1], id);
    auto now = renumbered.find(id);
    if (now == renumbered.end()) return false;
    if (now->second == id) continue;
    std::vector<std::string> args = call.args;
    args[1] = "i32 " + std::to_string(now->second);
    run.model.lines[n] = rawRender(call, args, call.result, true);
    run.model.lines[n].pop_back();  // lines are held without their line feed
  }
  return true;
}

// One input element: its checks by kind and the changes polygon mode makes.
bool walkElement(ForcedCoverageRun& run, const std::string& node) {
  std::vector<std::string> e;
  uint32_t id = 0, kind = 0, mode = 0, startRow = 0, rows = 0;
  // The ids the pass adds after the largest one stay below 0xFFFFFFFF.
  if (!run.model.get(node, e) || e.size() != kSignatureFieldCount || !value32(e[kSignatureId], id) ||
      id > kInvalidId - run.pointRows - 5 || !value8(e[kSignatureKind], kind) ||
      !value8(e[kSignatureInterpolation], mode) || !value32(e[kSignatureStartRow], startRow) ||
      !value32(e[kSignatureRows], rows))
    return false;
  if (kind == semantic::innerCoverage && run.options.conservative) return true;
  if (kind == semantic::innerCoverage || mode > kLastInterpolation) return false;
  run.nextId = std::max(run.nextId, id + 1);
  if (kind == semantic::sampleIndex || mode == kLinearSample || mode == kNoPerspectiveSample)
    run.sampleFrequency = true;
  if (startRow != kUnallocatedRow) {
    if (startRow >= kSignatureRowCount || rows > kSignatureRowCount - startRow) return false;
    run.nextRow = std::max(run.nextRow, startRow + rows);
  }
  const bool polygon = run.polygonMode();
  switch (kind) {
    case semantic::arbitrary: {
      if (polygon && mode > kConstant) {
        uint32_t component = 0;
        if (!value8(e[kSignatureComponentType], component)) return false;
        // Under conservative rasterization a half attribute is carried as
        // float, so that the emulation interpolates it in full precision;
        // its reads round back to half.
        if (component == kComponentF16 && run.options.conservative) {
          e[kSignatureComponentType] = "i8 9";
          run.widened.insert(id);
        } else if (component != kComponentF32) {
          return false;
        }
        // The emulation interpolates in screen space and restores the
        // perspective division itself.
        e[kSignatureInterpolation] = "i8 4";
        run.model.set(node, e);
        if (isCentroid(mode)) run.centroid = true;
      }
      return run.interpolation.emplace(id, mode).second;
    }
    case semantic::position: {
      uint32_t component = 0, columns = 0, startColumn = 0;
      if (run.positionId != kInvalidId || !value8(e[kSignatureComponentType], component) ||
          component != kComponentF32 || !value8(e[kSignatureColumns], columns) || columns == 0 ||
          !value8(e[kSignatureStartColumn], startColumn) || startColumn != 0 || startRow == kUnallocatedRow)
        return false;
      // A converted legacy shader may leave the position's mode undefined;
      // it is taken as noperspective when the shader never reads it.
      if (polygon && mode == 0 && convertedFromLegacy(run.module)) {
        if (readsInput(run.model, id)) return false;
        mode = kNoPerspective;
      }
      if (mode > kLastInterpolation || !((kPositionModes >> mode) & 1u)) return false;
      run.positionId = id;
      run.positionInterpolation = mode;
      if (mode == kNoPerspectiveCentroid) run.centroid = true;
      if (polygon) {
        e[kSignatureInterpolation] = "i8 4";
        if (columns < 2) e[kSignatureColumns] = "i8 2";
        run.model.set(node, e);
      }
      return true;
    }
    case semantic::sampleIndex:
      if (startRow != kUnallocatedRow || run.sampleIndexId != kInvalidId) return false;
      run.sampleIndexId = id;
      return true;
    case semantic::isFrontFace:
      if (run.frontFaceId != kInvalidId || mode != kConstant) return false;
      run.frontFaceId = id;
      return true;
    default:
      return mode == 0 || mode == kConstant || mode == 2 || mode == kNoPerspective;
  }
}

// A constant-interpolated element of the polygon inputs.
std::string polygonElement(ForcedCoverageRun& run, uint32_t id, const std::string& name,
                           const std::string& indices, std::string_view type, uint32_t columns,
                           uint32_t row) {
  return run.model.add({"i32 " + std::to_string(id), metadataString(name), std::string(type), "i8 0", indices,
                        "i8 1", "i32 1", "i8 " + std::to_string(columns), "i32 " + std::to_string(row),
                        "i8 0", "null"});
}

constexpr uint32_t kFieldSigned = 2;
constexpr uint32_t kFieldFloat = 3;

// With a plan a polygon value is read from the primitive's record: the
// first stored field of the same name, index, type and width serves it.
bool bindField(ForcedCoverageRun& run, uint32_t id, const std::string& name, uint32_t index, uint32_t type,
               uint32_t count) {
  for (const RasterSidecarField& field : run.options.plan->fields)
    if (field.marker == 1 && field.semanticName == name && field.semanticIndex == index &&
        field.componentType == type && field.componentCount == count)
      return run.bound.emplace(id, &field).second;
  return false;
}

// The polygon rows, the depth and reciprocal-w planes and the elements the
// emulation needs that the shader lacks.
bool addPolygonInputs(ForcedCoverageRun& run) {
  const ForcedCoverageOptions& o = run.options;
  const bool addPosition = run.positionId == kInvalidId;
  // Conservative mode lays the grown signature out again afterwards.
  if (!o.conservative &&
      run.clipRows + run.pointRows + run.nextRow + (addPosition ? 1 : 0) + 2 > kSignatureRowCount)
    return false;
  const std::string index0 = run.model.add({"i32 0"});
  if (index0.empty()) return false;
  std::vector<std::string> added;
  if (addPosition) {
    run.positionId = run.nextId;
    added.push_back(
        run.model.add({"i32 " + std::to_string(run.nextId++), "!\"SV_Position\"", "i8 9", "i8 3", index0,
                       "i8 4", "i32 1", "i8 4", "i32 " + std::to_string(run.nextRow++), "i8 0", "null"}));
  }
  if (run.sampleFrequency && run.sampleIndexId == kInvalidId) {
    run.sampleIndexId = run.nextId;
    added.push_back(run.model.add({"i32 " + std::to_string(run.nextId++), "!\"SV_SampleIndex\"", "i8 5",
                                   "i8 12", index0, "i8 1", "i32 1", "i8 1", "i32 -1", "i8 -1", "null"}));
  }
  if (o.plan) {
    run.recordKeyId = run.nextId;
    added.push_back(run.model.add({"i32 " + std::to_string(run.nextId++),
                                   metadataString(o.plan->recordKeyName), "i8 5", "i8 0", index0, "i8 1",
                                   "i32 1", "i8 1", "i32 " + std::to_string(run.nextRow++), "i8 0", "null"}));
  }
  run.firstPolygonId = run.nextId;
  const std::string prefix(o.rasterValuePrefix);
  const uint32_t e = run.sampleFrequency && (!o.conservative || run.fullSampleCase) ? 1 : 0;
  const uint32_t values = 2 * run.maxVertices + 1 + e;
  for (uint32_t r = 0; r < std::max(1u, run.pointRows); ++r) {
    std::string indices = r == 0 ? index0 : run.model.add({"i32 " + std::to_string(r)});
    if (indices.empty()) return false;
    const uint32_t columns = std::min(4u, values - 4 * r);
    if (o.plan) {
      if (!bindField(run, run.firstPolygonId + r, prefix, r, kFieldSigned, columns)) return false;
      continue;
    }
    added.push_back(
        polygonElement(run, run.firstPolygonId + r, prefix, indices, "i8 4", columns, run.nextRow + r));
  }
  const std::string index1 = run.model.add({"i32 1"});
  if (index1.empty()) return false;
  for (uint32_t k = 0; k < 2; ++k) {
    const uint32_t id = run.firstPolygonId + run.pointRows + k;
    if (o.plan) {
      if (!bindField(run, id, prefix + "_ZW", k, kFieldFloat, 3)) return false;
      continue;
    }
    added.push_back(polygonElement(run, id, prefix + "_ZW", k ? index1 : index0, "i8 9", 3,
                                   run.nextRow + run.pointRows + k));
  }
  // The clip planes, three values each, packed four to a row.
  const uint32_t clipValues = 3 * o.clipDistanceCount;
  for (uint32_t j = 0; j < run.clipRows; ++j) {
    const uint32_t id = run.firstPolygonId + run.pointRows + 2 + j;
    const uint32_t columns = std::min(4u, clipValues - 4 * j);
    if (o.plan) {
      if (!bindField(run, id, prefix + "_CLIP", j, kFieldFloat, columns)) return false;
      continue;
    }
    const std::string indices = j == 0   ? index0
                                : j == 1 ? index1
                                         : run.model.add({"i32 " + std::to_string(j)});
    if (indices.empty()) return false;
    added.push_back(polygonElement(run, id, prefix + "_CLIP", indices, "i8 9", columns,
                                   run.nextRow + run.pointRows + 2 + j));
  }
  if (std::find(added.begin(), added.end(), std::string()) != added.end()) return false;
  run.inputs.insert(run.inputs.end(), added.begin(), added.end());
  return true;
}

}  // namespace

// The coverage output the emulated mask is written to: the shader's own,
// or, with conservative clip distances, one added for it.
bool coverageOutput(ForcedCoverageRun& run) {
  const ForcedCoverageOptions& o = run.options;
  if (!run.conservativeClip() && !run.fullSampleCase && !run.patternSampling) return true;
  std::vector<std::string> outputs;
  if (run.signatures[1] != "null" && !run.model.get(run.signatures[1], outputs)) return false;
  uint32_t nextOutputId = 0;
  for (const std::string& node : outputs) {
    std::vector<std::string> e;
    uint32_t id = 0, kind = 0;
    if (!run.model.get(node, e) || e.size() != kSignatureFieldCount || !value32(e[kSignatureId], id) ||
        id == kInvalidId || !value8(e[kSignatureKind], kind))
      return false;
    if (kind == semantic::coverage) {
      if (run.coverageOutputId != kInvalidId) return false;
      run.coverageOutputId = id;
    }
    nextOutputId = std::max(nextOutputId, id + 1);
  }
  if (run.coverageOutputId != kInvalidId && run.fullSampleCase && !run.sampleFrequency &&
      !o.occlusionVariantRequested)
    return false;
  if (!run.conservativeClip() || run.coverageOutputId != kInvalidId ||
      (run.fullSampleCase && run.sampleFrequency))
    return true;
  const std::string index0 = run.model.add({"i32 0"});
  const std::string added =
      index0.empty() ? std::string()
                     : run.model.add({"i32 " + std::to_string(nextOutputId), "!\"SV_Coverage\"", "i8 5",
                                      "i8 14", index0, "i8 0", "i32 1", "i8 1", "i32 -1", "i8 -1", "null"});
  if (added.empty()) return false;
  outputs.push_back(added);
  if (run.signatures[1] == "null") {
    run.signatures[1] = run.model.add(outputs);
    if (run.signatures[1].empty()) return false;
  } else {
    run.model.set(run.signatures[1], outputs);
  }
  run.coverageOutputId = nextOutputId;
  run.coverageOutputAdded = true;
  return true;
}

bool forcedCoverageSignature(ForcedCoverageRun& run) {
  const ForcedCoverageOptions& o = run.options;
  if (o.conservative && !run.inputs.empty() && !compactInputs(run)) return false;
  for (const std::string& node : run.inputs)
    if (!walkElement(run, node)) return false;
  if (contains(run.module, "@dx.op.evalCentroid.")) run.centroid = true;
  if (run.sampleFrequency && !(run.polygonMode() && o.sampleShadingAllowed)) return false;
  if (o.countOcclusion && run.sampleFrequency) return false;
  if (!o.occlusionVariantRequested && run.fullSampleCase && o.clipDistanceCount > 0 && !run.sampleFrequency)
    return false;
  if (!run.polygonMode()) return true;

  if (!addPolygonInputs(run)) return false;
  if (!coverageOutput(run)) return false;
  if (run.signatures[0] == "null") {
    run.signatures[0] = run.model.add(run.inputs);
    if (run.signatures[0].empty()) return false;
  } else {
    run.model.set(run.signatures[0], run.inputs);
  }
  if (run.entry[kEntrySignatures] == "null") {
    run.entry[kEntrySignatures] = run.model.add(run.signatures);
    if (run.entry[kEntrySignatures].empty()) return false;
    run.model.set(run.entryPoints[0], run.entry);
  } else {
    run.model.set(run.entry[kEntrySignatures], run.signatures);
  }
  return true;
}

}  // namespace orq::ddi

namespace orq::ddi {

namespace {

constexpr uint32_t kRecordHeaderBytes = 16;
constexpr uint32_t kRecordCapacityOffset = 4;

// ORQ_ProjectionRecords at the UAV id after the largest one.
bool addRecordBuffer(ForcedCoverageRun& run, uint32_t& id) {
  ModuleResources resources;
  if (!readResources(MetadataIndex(run.model), resources) ||
      !addDriverUavs(run.model, resources, run.entry[kEntryResources], {{"ORQ_ProjectionRecords", -15}}, id))
    return false;
  run.model.set(run.entryPoints[0], run.entry);
  return true;
}

}  // namespace

bool projectionRecords(ForcedCoverageRun& run) {
  uint32_t id = 0;
  if (!addRecordBuffer(run, id)) return false;
  defineTypeOnce(run.types, run.module, "%dx.types.Handle", "{ i8* }");
  defineTypeOnce(run.types, run.module, "%struct.RWByteAddressBuffer", "{ i32 }");
  defineTypeOnce(run.types, run.module, "%dx.types.ResRet.i32", "{ i32, i32, i32, i32, i32 }");
  if (run.minor < 6) {
    if (!declareOnce(run.declarations, run.module, "@dx.op.createHandle",
                     "%dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) nounwind readonly"))
      return false;
    run.recordHandle = run.value("call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 " +
                                 std::to_string(id) + ", i32 0, i1 false)");
  } else {
    defineTypeOnce(run.types, run.module, "%dx.types.ResBind", "{ i32, i32, i32, i8 }");
    defineTypeOnce(run.types, run.module, "%dx.types.ResourceProperties", "{ i32, i32 }");
    if (!declareOnce(run.declarations, run.module, "@dx.op.createHandleFromBinding",
                     "%dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1) "
                     "nounwind readnone") ||
        !declareOnce(
            run.declarations, run.module, "@dx.op.annotateHandle",
            "%dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties) "
            "nounwind readnone"))
      return false;
    const std::string raw = run.value(
        "call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 "
        "-15, "
        "i8 1 }, i32 0, i1 false)");
    run.recordHandle = run.value("call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle " +
                                 raw + ", %dx.types.ResourceProperties { i32 4107, i32 0 })");
  }
  const bool declared =
      run.minor < 2
          ? declareOnce(run.declarations, run.module, "@dx.op.bufferLoad.i32",
                        "%dx.types.ResRet.i32 @dx.op.bufferLoad.i32(i32, %dx.types.Handle, i32, i32) "
                        "nounwind readonly")
          : declareOnce(
                run.declarations, run.module, "@dx.op.rawBufferLoad.i32",
                "%dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32) "
                "nounwind readonly");
  if (!declared) return false;
  // A key at or past the capacity names a record the geometry stage never
  // wrote, and a record past 4 GiB cannot be addressed: either covers
  // nothing. The bound is checked in 64 bits, so the address cannot wrap.
  const std::string key = run.fetch("i32", run.recordKeyId, 0);
  const std::string capacity = run.load(std::to_string(kRecordCapacityOffset));
  const uint64_t recordBytes = 3ull * run.options.plan->cornerBytes;
  const std::string end = run.binary(
      "add", "i64",
      run.binary("mul", "i64", run.value("zext i32 " + key + " to i64"), std::to_string(recordBytes)),
      std::to_string(kRecordHeaderBytes + recordBytes));
  run.recordValid = run.binary("and", "i1", run.binary("icmp ult", "i32", key, capacity),
                               run.binary("icmp ule", "i64", end, "4294967296"));
  const std::string index = run.value("select i1 " + run.recordValid + ", i32 " + key + ", i32 0");
  run.recordBase =
      run.binary("add", "i32", run.binary("mul", "i32", index, std::to_string(recordBytes & 0xFFFFFFFFu)),
                 std::to_string(kRecordHeaderBytes));
  return true;
}

}  // namespace orq::ddi
