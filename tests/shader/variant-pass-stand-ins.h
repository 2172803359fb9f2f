// Stand-ins for the module passes the variant builder routes to, for tests
// that prove the routing before (and independently of) the passes
// themselves. Each stand-in logs its call with the arguments that the route
// chose, then, as the script says, declines, applies with an empty output,
// or applies with the text unchanged (so the result still assembles).
#pragma once

#include "driver/shader/shader-variant-passes.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orq::test {

/// What the stand-ins do and what they were called with.
struct PassScript {
  std::set<std::string, std::less<>> declining;  // return false
  std::set<std::string, std::less<>> empty;      // return true with an empty output
  // The scalar answers from here down to pruned are handed out through the passes' reference or
  // pointer parameters. The lambdas read them before standIn takes the mutex, so set them while no
  // pass is running.
  std::uint32_t queryBits = 0;
  bool required = false;  // transcendental special values and mesh output rows
  bool lockAdded = false;
  bool hasNodeShaders = false;
  bool needsSharing = false;
  bool helpers = false;
  bool needsFinalize = false;
  bool sampleFrequency = false;
  std::uint32_t row = 0;
  std::uint32_t pruned = 0;
  /// While set, every stand-in waits before it answers.
  std::atomic<bool> held{false};

  std::mutex mutex;
  // One entry per call in the order in which the calls got the mutex, joined by "; ", for example
  // "legalizeRawGather; specializeRasterSampleCount(4)".
  std::string log;
  // Counts declined calls as well, since standIn increments it before it looks at the script.
  int calls = 0;

  void reset() {
    std::lock_guard lock(mutex);
    declining.clear();
    empty.clear();
    queryBits = row = pruned = 0;
    required = lockAdded = hasNodeShaders = needsSharing = helpers = needsFinalize = sampleFrequency = false;
    held = false;
    log.clear();
    calls = 0;
  }
};

inline PassScript& passScript() {
  static PassScript script;
  return script;
}

/// Logs "name(arguments)" ("name" alone without arguments) and answers as
/// scripted.
inline bool standIn(std::string_view name, const std::string& arguments, std::string_view text,
                    std::string& out) {
  PassScript& s = passScript();
  while (s.held) std::this_thread::yield();
  out.clear();
  std::lock_guard lock(s.mutex);
  ++s.calls;
  if (!s.log.empty()) s.log += "; ";
  s.log += name;
  if (!arguments.empty()) s.log += "(" + arguments + ")";
  // Logging is already done at this point, so a declined call still shows in the log with its
  // arguments.
  if (s.declining.count(name)) return false;
  // The verdict is true either way; only the output differs. A name in empty leaves out as cleared
  // above, other names get a copy of the input text.
  if (!s.empty.count(name)) out.assign(text);
  return true;
}

// Keeps the order of the list and puts one space between names: {"a", true}, {"b", false}, {"c",
// true} gives "a c". With no flag set the result is empty, and callers test for that before they
// add a separating space.
inline std::string flagList(std::initializer_list<std::pair<const char*, bool>> flags) {
  std::string text;
  for (const auto& [name, set] : flags) {
    if (!set) continue;
    if (!text.empty()) text += ' ';
    text += name;
  }
  return text;
}

// Logs the enumerator's number, not its name, so an expected log string has to be built from the
// same number or through this function.
inline std::string stageArgument(ShaderStage stage) {
  return "stage=" + std::to_string(std::uint32_t(stage));
}

/// A string literal as a template argument.
struct PassName {
  // The member is public and the array is held by value, which C++20 requires of a class used as a
  // template parameter type. Zero-filling the tail makes equal names equal template arguments.
  char text[48] = {};
  template <std::size_t N>
  constexpr PassName(const char (&name)[N]) {
    // N includes the terminating zero, so a name may have up to 47 characters. A longer one stops
    // the build here.
    static_assert(N <= sizeof text);
    std::copy_n(name, N, text);
  }
};

// Gives each pass that takes just text and output a function of its own, with the name fixed at
// compile time, since that signature leaves no argument to carry the name.
template <PassName name>
bool textStandIn(std::string_view text, std::string& out) {
  return standIn(name.text, "", text, out);
}

/// Every pass of the builder stood in.
inline const ddi::VariantPasses& standInPasses() {
  using namespace orq::ddi;
  // The table is built once, on first use, and stays constant. Tests change behaviour through
  // passScript(), never by replacing entries, so a reference to the table can be kept for the
  // whole run.
  static const VariantPasses passes = [] {
    VariantPasses p;
    p.instrumentQuery = [](std::string_view text, ShaderStage stage, std::string& out, std::uint32_t* bits,
                           bool undiscarded, bool vertices, std::string_view coverage, std::string_view mask,
                           std::string_view alive, bool sparse, bool mesh, bool raster,
                           const StreamOutputWire* so, bool meshCull) {
      // The three strings are joined only to see whether one of them is non-empty. The log then
      // shows the flag "names", without telling which was given or what it contains.
      std::string names = std::string(coverage) + std::string(mask) + std::string(alive);
      std::string args = stageArgument(stage);
      std::string flags = flagList({{"undiscarded", undiscarded},
                                    {"vertices", vertices},
                                    {"sparse", sparse},
                                    {"mesh", mesh},
                                    {"raster", raster},
                                    {"streamOutput", so != nullptr},
                                    {"meshCull", meshCull},
                                    {"names", !names.empty()}});
      if (!flags.empty()) args += " " + flags;
      // The caller may pass null for bits. The value is written before the verdict, so it reaches
      // the caller even when the pass is scripted to decline.
      if (bits) *bits = passScript().queryBits;
      return standIn("instrumentQuery", args, text, out);
    };
    p.projectFixedDepthBias = textStandIn<"projectFixedDepthBias">;
    p.projectForcedTriangleCoverage =
        [](std::string_view text, std::string_view prefix, bool sampleShading, std::uint32_t clipDistances,
           bool quad, bool driverPattern, bool frontFace, std::string& out, bool& sampleFrequency,
           bool broadcast, bool discardAll, bool conservative, std::uint32_t samples, bool occlusion,
           bool occlusionVariant, bool early, const RasterSidecarPlan* plan) {
          // An empty prefix is logged as "intrinsic" so that this route stays visible in the log.
          // A call with no prefix, two clip distances, four samples and quad set reads "intrinsic
          // clip=2 samples=4 quad".
          std::string args = prefix.empty() ? "intrinsic" : std::string(prefix);
          std::string flags = flagList({{"sampleShading", sampleShading},
                                        {"quad", quad},
                                        {"driverPattern", driverPattern},
                                        {"frontFace", frontFace},
                                        {"broadcast", broadcast},
                                        {"discardAll", discardAll},
                                        {"conservative", conservative},
                                        {"occlusion", occlusion},
                                        {"occlusionVariant", occlusionVariant},
                                        {"early", early},
                                        {"plan", plan != nullptr}});
          args += " clip=" + std::to_string(clipDistances) + " samples=" + std::to_string(samples);
          if (!flags.empty()) args += " " + flags;
          sampleFrequency = passScript().sampleFrequency;
          return standIn("projectForcedTriangleCoverage", args, text, out);
        };
    p.projectLineCoverage = [](std::string_view text, std::string_view endpoint, bool maskCoverage,
                               bool scaleAlpha, std::string& out) {
      // With an empty endpoint and a flag set, the entry keeps the separating space:
      // "projectLineCoverage( mask)". Expected strings have to include it.
      std::string args = std::string(endpoint);
      std::string flags = flagList({{"mask", maskCoverage}, {"scale", scaleAlpha}});
      if (!flags.empty()) args += " " + flags;
      return standIn("projectLineCoverage", args, text, out);
    };
    p.specializeRasterSampleCount = [](std::string_view text, std::uint32_t count, std::string& out) {
      return standIn("specializeRasterSampleCount", std::to_string(count), text, out);
    };
    p.hoistInputDerivative = textStandIn<"hoistInputDerivative">;
    p.legalizeLegacyHalf = textStandIn<"legalizeLegacyHalf">;
    p.projectIntegerAttachment = [](std::string_view text, std::uint32_t codes, std::string& out) {
      return standIn("projectIntegerAttachment", std::to_string(codes), text, out);
    };
    // The projection list is neither filled nor logged, so a caller gets back the vector it passed
    // in. Only the final option appears, as 1 or 0.
    p.projectRasterInput = [](std::string_view text, std::vector<RasterInputProjection>&, std::string& out,
                              bool option) {
      return standIn("projectRasterInput", option ? "1" : "0", text, out);
    };
    p.projectViewLinkage = [](std::string_view text, std::uint32_t mask, std::string_view prefix,
                              std::string& out, std::uint32_t* found,
                              const std::vector<std::uint32_t>* order) {
      // The mask is logged in decimal and followed by a space even when the prefix is empty.
      std::string args = std::to_string(mask) + " " + std::string(prefix);
      std::string flags = flagList({{"found", found != nullptr}, {"order", order != nullptr}});
      if (!flags.empty()) args += " " + flags;
      // A fixed answer that depends neither on the mask nor on the script. Tests that check what
      // follows from the found views have to expect 3.
      if (found) *found = 3;
      return standIn("projectViewLinkage", args, text, out);
    };
    p.projectViewRouting = [](std::string_view text, ShaderStage stage,
                              const ViewInstanceLocationWire& location, std::uint32_t stream,
                              std::uint32_t downstream, std::string_view name, const StreamOutputWire* so,
                              std::string& out) {
      // Of the location only the viewport is logged; its other contents do not influence the
      // entry.
      std::string args = stageArgument(stage) + " viewport=" + std::to_string(location.viewport) +
                         " stream=" + std::to_string(stream) + " downstream=" + std::to_string(downstream) +
                         " " + std::string(name) + (so ? " streamOutput" : "");
      return standIn("projectViewRouting", args, text, out);
    };
    p.pruneAttachmentOutput = [](std::string_view text, std::uint32_t mask, std::string& out,
                                 std::uint32_t& pruned) {
      pruned = passScript().pruned;
      return standIn("pruneAttachmentOutput", std::to_string(mask), text, out);
    };
    p.pruneDualSource = textStandIn<"pruneDualSource">;
    p.rasterInputProjectionPlan = [](std::string_view text, std::vector<RasterInputProjection>&,
                                     std::vector<RasterInputInterpolation>&, bool first, bool second) {
      // This pass has no output text, so a local string satisfies standIn and is dropped. Listing
      // the pass in empty therefore changes nothing that the caller can see, while declining still
      // does. Both vectors are left as they came.
      std::string out;
      return standIn("rasterInputProjectionPlan", flagList({{"first", first}, {"second", second}}), text,
                     out);
    };
    p.rebindRasterInput = [](std::string_view text, const std::vector<RasterInputProjection>&,
                             std::string& out) { return standIn("rebindRasterInput", "", text, out); };
    p.specializeViewId = [](std::string_view text, ShaderStage stage, std::uint32_t view, std::string& out) {
      return standIn("specializeViewId", stageArgument(stage) + " view=" + std::to_string(view), text, out);
    };
    p.composeGeometryProjection = [](std::string_view text, std::string_view projection, std::string& out) {
      // The projection's text is not copied into the log. The word "projection" stands for a text
      // that contains "define"; otherwise the entry is the bare pass name.
      return standIn("composeGeometryProjection",
                     projection.find("define") != std::string_view::npos ? "projection" : "", text, out);
    };
    p.markStreamOutput = [](std::string_view text, std::string& out, std::uint32_t& row) {
      row = passScript().row;
      return standIn("markStreamOutput", "", text, out);
    };
    p.projectCullDistance = [](std::string_view text, ShaderStage stage, std::string_view cull,
                               std::string_view clip, std::string& out, std::uint32_t mode) {
      // Both names are logged with a space after them even if empty, so an empty cull or clip name
      // leaves two spaces in a row.
      return standIn("projectCullDistance",
                     stageArgument(stage) + " " + std::string(cull) + " " + std::string(clip) +
                         " mode=" + std::to_string(mode),
                     text, out);
    };
    p.projectDomainInputRows = textStandIn<"projectDomainInputRows">;
    p.projectHullInputCount = [](std::string_view text, std::uint32_t count, std::string& out) {
      return standIn("projectHullInputCount", std::to_string(count), text, out);
    };
    p.projectMeshCullDistance = [](std::string_view text, ShaderStage stage, std::string_view name,
                                   std::string& out) {
      return standIn("projectMeshCullDistance", stageArgument(stage) + " " + std::string(name), text, out);
    };
    p.projectMeshOutputRows = [](std::string_view text, std::string& out, bool& needed) {
      // Shares the script field required with legalizeTranscendentalSpecialValues, so a test that
      // sets it changes the answer of both passes.
      needed = passScript().required;
      return standIn("projectMeshOutputRows", "", text, out);
    };
    p.projectStreamOutputInstance = textStandIn<"projectStreamOutputInstance">;
    p.legalizeDoubleArithmetic = textStandIn<"legalizeDoubleArithmetic">;
    p.legalizePreservedArithmetic = [](std::string_view text, std::string& out, bool& mul, bool& add) {
      // Both results are reported as true regardless of the script, also when the pass declines.
      mul = add = true;
      return standIn("legalizePreservedArithmetic", "", text, out);
    };
    p.legalizePreservedDivisionMad = textStandIn<"legalizePreservedDivisionMad">;
    p.guardBandPosition = textStandIn<"guardBandPosition">;
    p.legalizeComputeLod = [](std::string_view text, const std::vector<std::uint64_t>& samplers,
                              std::string& out) {
      // Only the number of samplers is logged. Two routes that pass different samplers but the
      // same number of them give the same entry.
      return standIn("legalizeComputeLod", std::to_string(samplers.size()), text, out);
    };
    p.legalizeEmptyWaveReadFirst = textStandIn<"legalizeEmptyWaveReadFirst">;
    p.legalizeIntegerDivision = textStandIn<"legalizeIntegerDivision">;
    p.legalizeIntegerIntrinsics = textStandIn<"legalizeIntegerIntrinsics">;
    p.legalizeLegacyRovLoop = textStandIn<"legalizeLegacyRovLoop">;
    p.legalizeRawGather = textStandIn<"legalizeRawGather">;
    p.legalizeSampleHelper = textStandIn<"legalizeSampleHelper">;
    p.legalizeTextureOffsets = textStandIn<"legalizeTextureOffsets">;
    p.legalizeTranscendentalSpecialValues = [](std::string_view text, std::string& out, bool& required) {
      required = passScript().required;
      return standIn("legalizeTranscendentalSpecialValues", "", text, out);
    };
    p.scalarizeRawBuffer = textStandIn<"scalarizeRawBuffer">;
    p.inspectWorkGraphLibrary = [](std::string_view text, bool& hasNodeShaders, bool& needsSharing) {
      // An inspection with two answers and no output text. Both flags are filled in before the
      // verdict, so they carry the script's values even when the call returns false.
      hasNodeShaders = passScript().hasNodeShaders;
      needsSharing = passScript().needsSharing;
      std::string out;
      return standIn("inspectWorkGraphLibrary", "", text, out);
    };
    p.legalizeAtomic64 = [](std::string_view text, ShaderStage stage, std::string& out, bool& lockAdded) {
      lockAdded = passScript().lockAdded;
      return standIn("legalizeAtomic64", stageArgument(stage), text, out);
    };
    p.legalizeWorkGraphSharing = [](std::string_view text, std::string& out, bool& helpers) {
      helpers = passScript().helpers;
      return standIn("legalizeWorkGraphSharing", "", text, out);
    };
    p.legalizeMipMetadata = [](std::string_view text, const std::vector<MipDescriptorRange>& ranges,
                               const std::vector<std::uint64_t>& direct,
                               const std::vector<FeedbackStaticSampler>* feedback, std::uint32_t host,
                               std::string& out, bool& needsFinalize) {
      needsFinalize = passScript().needsFinalize;
      // The lists are logged by size and feedback by presence, for example "ranges=2 direct=0
      // feedback host=1".
      return standIn("legalizeMipMetadata",
                     "ranges=" + std::to_string(ranges.size()) + " direct=" + std::to_string(direct.size()) +
                         (feedback ? " feedback" : "") + " host=" + std::to_string(host),
                     text, out);
    };
    return p;
  }();
  return passes;
}

}  // namespace orq::test
