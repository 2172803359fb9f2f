// The state of one run of the forced triangle coverage pass, shared by its
// frame, its signature steps, its coverage arithmetic and its body rewrite.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "driver/dxil/dxil-operands.h"
#include "driver/dxil/dxil-ops.h"
#include "driver/dxil/ir-builder.h"
#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/raster-passes.h"

namespace orq::ddi {

/// The standard 16-sample pattern in 1/16 pixel, x and y.
inline constexpr int kStandardPattern[16][2] = {{1, 1},  {-1, -3}, {-3, 2}, {4, -1}, {-5, -2}, {2, 5},
                                                {5, 3},  {3, -5},  {-2, 6}, {0, -7}, {-4, -6}, {-6, 4},
                                                {-8, 0}, {7, -4},  {6, 7},  {-7, -8}};

/// Two i32 sample offsets in 1/16 pixel, as value names or constants.
struct Offsets {
  std::string x = "0", y = "0";
};

/// A plane: its value at polygon vertex 0 and its derivatives along x and y.
struct Plane {
  std::string value, dx, dy;
};

struct ForcedCoverageRun {
  // The request.
  std::string_view module;
  ForcedCoverageOptions options;
  bool& sampleFrequency;

  // Derived from the request.
  std::uint32_t effectiveSampleCount = 16;
  std::uint32_t maxVertices = 0;  // n
  std::uint32_t pointRows = 0;
  std::uint32_t clipRows = 0;  // conservative: the rows of the clip planes
  bool conservativeClip() const { return options.conservative && options.clipDistanceCount > 0; }
  bool patternSampling = false, singleSampleCase = false, fullSampleCase = false;
  bool polygonMode() const { return !options.rasterValuePrefix.empty(); }

  // The module as read, and the run's one set of edits: every step reads
  // the metadata as the edits leave it and the lines as the module has them.
  ModuleText model;
  std::optional<ModuleEdits> edits;
  // Conservative mode: the input reads that name a renumbered element, by
  // line, as they read once renumbered.
  std::map<size_t, std::string> renumbered;
  EntryPoint entry;
  EntrySignatures signatures;
  std::vector<std::string> inputs;  // the input list's element nodes
  std::uint32_t minor = 0;

  // What the signature steps found and added.
  std::map<std::uint32_t, std::uint32_t> interpolation;  // input id -> mode before the rewrite
  std::uint32_t positionId = kNoId;
  std::uint32_t positionInterpolation = numberOf(Interpolation::noPerspective);
  std::uint32_t frontFaceId = kNoId;
  std::uint32_t sampleIndexId = kNoId;
  bool centroid = false;
  std::uint32_t nextId = 0, nextRow = 0;
  std::uint32_t firstPolygonId = 0;
  std::uint32_t recordKeyId = kNoId;
  std::map<std::uint32_t, const RasterSidecarField*> bound;  // polygon input id -> record field
  std::uint32_t coverageOutputId = kNoId;
  bool coverageOutputAdded = false;
  // Conservative mode: half attributes carried as float.
  std::set<std::uint32_t> widened;  // input ids

  // The emitted code.
  std::string prefix;  // the value prefix
  std::string code;    // the entry code
  // Names the added values and writes their lines: into the entry code, or
  // into a rewritten line while the body rewrite redirects it. Made once
  // the prefix is known.
  std::optional<NumberedEmitter> emit;
  std::set<std::string> used;  // dx.op functions the added code calls (callees)
  std::string words[4];        // the packed sample-offset words

  // Values of the coverage code the body rewrite reads.
  std::string pixelPosition[2], origin[2];
  std::string depthCentre, reciprocalWCentre;
  Plane depthPlane, reciprocalWPlane;
  std::string coverageMask = "0";
  std::string nothingCovered;
  std::string vertexCount;
  std::string overlap;        // conservative: the grown pixel square meets the polygon
  std::string innerCoverage;  // conservative: i32, the square lies wholly inside
  std::string inputCoverage;  // the host's coverage, when the emulation read it
  std::string recordHandle, recordBase;
  std::string recordValid;  // the record key names a record that was written
  std::string sampleIndex;  // the adjusted sample index, with sampleFrequency
  std::string sampleBase;   // the first sample this invocation stands for
  Offsets sampleOffsets, centroidOffsets;

  // The occlusion count: the i32* slots of the pixel's visible samples and
  // of whether it is still alive, read at every return; both empty when
  // depth and stencil are tested before the shader.
  std::string visibleSlot, aliveSlot;
  bool occlusionSlots() const { return !visibleSlot.empty(); }

  ForcedCoverageRun(std::string_view text, const ForcedCoverageOptions& o, bool& frequency)
      : module(text), options(o), sampleFrequency(frequency) {}

  /// Begins the run's edits, once the module is read.
  ModuleEdits& beginEdits() { return edits.emplace(model); }
  /// Line n of the module with its input element renumbered.
  const std::string& lineAt(size_t n) const {
    auto found = renumbered.find(n);
    return found == renumbered.end() ? model.lines[n] : found->second;
  }
  /// Notes that the added code calls the operation's function.
  void use(DxilOp op, std::string_view overload) { used.insert(dxilCallee(op, overload)); }
  /// A polygon value: component `column` of input element `id`, as "float"
  /// or "i32".
  std::string fetch(std::string_view type, std::uint32_t id, std::uint32_t column);
  /// The i32 at byte `address` of ORQ_ProjectionRecords.
  std::string load(const std::string& address);
  /// Plane evaluated at the pixel position moved by offsets in 1/16 pixel.
  std::string planeValue(const Plane& plane, const Offsets& offsets);
  /// The offsets of sample `index` (an i32 value or constant).
  Offsets offsetsOf(const std::string& index);
};

/// The input walk and the polygon inputs: reads every input element, changes
/// interpolation and widths as the emulation needs, adds the polygon rows
/// and writes the signature back. False rejects the module.
bool forcedCoverageSignature(ForcedCoverageRun& run);
/// Whether the operation reads an input element, which it names in the
/// element role.
bool isInputRead(DxilOp op);
/// Matches a call of one of the input-reading operations.
bool matchInputRead(std::string_view line, DxilCall& call);
/// Declares ORQ_ProjectionRecords and appends the code that finds the
/// primitive's record. False rejects the module.
bool projectionRecords(ForcedCoverageRun& run);
/// The coverage code of polygon mode, appended to the entry code.
void forcedCoverageArithmetic(ForcedCoverageRun& run);
/// Rewrites the shader's reads of position, coverage, sample and
/// interpolated values; `changed` says whether any line changed. False
/// rejects the module.
bool forcedCoverageBody(ForcedCoverageRun& run, bool& changed);

}  // namespace orq::ddi
