// Variant builders with scripted answers: a builder named in `builds`
// produces a fresh container, every other one declines definitively. Each
// call is logged by name, so a test sees which rung of the ladder asked.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/ddi/pipeline-fixture.h"

namespace orq::ddi::test {

// Replaces the shader-rewriting builders in pipeline tests, so that a test chooses which rewrites
// succeed without real shader code. The public fields are the script: query methods return them as
// they are, and builder methods pass their own name to answer(), which logs it, looks it up in
// `builds` and fills or clears the output. The overrides are const, so the log, the seed and the
// recorded requests are mutable and are written under one mutex. The script fields are set without
// that lock, so they must be in place before any builder can run.
class ScriptedVariants : public PipelineVariants {
 public:
  std::set<std::string> builds;
  bool coverage = false;
  bool clipDistance = false;
  bool waveOps = false;
  std::uint32_t hullCount = 0;
  std::uint32_t tessellationPrimitive = 0;

  // Returns a copy made under the lock, so a test can walk it while builders still add entries.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // True for a builder that was asked and declined, too; success is not recorded.
  bool asked(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const std::string& call : calls_)
      if (call == name) return true;
    return false;
  }
  std::vector<ForcedCoverageRequest> coverageRequests() const {
    std::lock_guard lock(mutex_);
    return coverageRequests_;
  }

  // These queries ignore the shader bytes and leave no entry in the log.
  bool writesCoverage(const Bytes&) const override { return coverage; }
  bool writesClipDistance(const Bytes&) const override { return clipDistance; }
  bool usesWaveOps(const Bytes&) const override { return waveOps; }
  std::uint32_t hullInputCount(const Bytes&) const override { return hullCount; }
  std::uint32_t tessellationOutputPrimitive(const Bytes&) const override { return tessellationPrimitive; }

  bool mipMetadata(const Bytes&, ShaderStage, const Bytes&, std::uint32_t, const MipMetadataHost&,
                   Bytes& out) const override {
    return answer("mipMetadata", out);
  }
  bool computeLod(const Bytes&, const Bytes&, Bytes& out) const override { return answer("computeLod", out); }
  HRESULT integerAttachment(const Bytes&, const GraphicsPipelineDescription&, Bytes& out) const override {
    // S_FALSE is itself a success code, so SUCCEEDED() cannot tell a decline from a build.
    return answer("integerAttachment", out) ? S_OK : S_FALSE;
  }
  HRESULT viewInstance(const ViewInstanceRequest& request, Bytes& out) const override {
    // The optional value is written even when the builder then declines.
    if (request.reportedValue) *request.reportedValue = 0;
    return answer("viewInstance", out) ? S_OK : S_FALSE;
  }
  bool sampleBroadcast(const Bytes&, bool, bool, Bytes& out) const override {
    return answer("sampleBroadcast", out);
  }
  bool aliasedLineCoverage(const Bytes&, bool, bool, Bytes& out) const override {
    return answer("aliasedLineCoverage", out);
  }
  bool guardBand(const Bytes&, Bytes& out) const override { return answer("guardBand", out); }
  bool dualSource(const Bytes&, Bytes& out) const override { return answer("dualSource", out); }
  bool rasterSampleCount(const Bytes&, std::uint32_t, Bytes& out) const override {
    return answer("rasterSampleCount", out);
  }
  bool fixedDepthBias(const Bytes&, Bytes& out) const override { return answer("fixedDepthBias", out); }
  bool domainInputRows(const Bytes&, Bytes& out) const override { return answer("domainInputRows", out); }
  bool streamOutputInstance(const Bytes&, Bytes& out) const override {
    return answer("streamOutputInstance", out);
  }
  bool streamOutputMarker(const Bytes&, Bytes& out, ShaderOutputWire& marker) const override {
    // The marker is overwritten whether or not a container is built. Only its stream number
    // survives, read before the assignment takes place.
    marker = {0, 9, 1, marker.stream};
    return answer("streamOutputMarker", out);
  }
  bool streamOutputCapture(const Bytes&, const StreamOutputWire&, Bytes& out,
                           std::uint32_t& captureCount) const override {
    captureCount = 0;
    return answer("streamOutputCapture", out);
  }
  bool hullInputCountVariant(const Bytes&, std::uint32_t, Bytes& out, bool* definitive) const override {
    // Marks the answer as final in both outcomes, if the caller asked to know.
    if (definitive) *definitive = true;
    return answer("hullInputCountVariant", out);
  }
  bool meshCullDistance(const Bytes&, const Bytes*, Bytes& meshOut, Bytes& pixelOut) const override {
    // An empty pixel output accompanies the mesh shader even on success.
    pixelOut.clear();
    return answer("meshCullDistance", meshOut);
  }
  bool cullDistance(const Bytes&, ShaderStage, const Bytes*, const Bytes*, const Bytes*, const Bytes*,
                    std::uint32_t, CullDistanceStages& out) const override {
    // Every stage is reset first, so geometry is the only one that can hold a container.
    out = {};
    return answer("cullDistance", out.geometry);
  }
  bool geometryDistanceLinkage(const Bytes&, const Bytes&, Bytes& vertexOut,
                               Bytes& geometryOut) const override {
    // Two outputs count as one call, hence no logging the second time. They get different
    // containers, for example seeds 0x5001 and 0x5002 on a fresh object. After a decline the
    // second output is not touched.
    return answer("geometryDistanceLinkage", vertexOut) &&
           answer("geometryDistanceLinkage", geometryOut, false);
  }
  bool rasterBarycentrics(const Bytes&, const Bytes&, std::uint32_t, Bytes& geometryOut,
                          Bytes& pixelOut) const override {
    return answer("rasterBarycentrics", geometryOut) && answer("rasterBarycentrics", pixelOut, false);
  }
  bool tessellationPassthrough(const Bytes&, const Bytes&, Bytes& geometryOut, ShaderOutputWire*,
                               const Bytes*, Bytes* domainOut) const override {
    if (domainOut) domainOut->clear();
    return answer("tessellationPassthrough", geometryOut);
  }
  bool forcedCoverageStages(const ForcedCoverageRequest& request, ForcedCoverageStages& out) const override {
    {
      // The lock ends with this block because answer() takes the same non-recursive mutex; holding
      // it any longer would deadlock.
      std::lock_guard lock(mutex_);
      coverageRequests_.push_back(request);
    }
    out = {};
    return answer("forcedCoverageStages", out.geometry) && answer("forcedCoverageStages", out.pixel, false);
  }
  bool conservativeEmptyFragment(Bytes& out) const override {
    return answer("conservativeEmptyFragment", out);
  }
  bool lineGeometry(const Bytes&, const Bytes*, bool, float, std::uint32_t mode, bool, Bytes& geometryOut,
                    Bytes& pixelOut) const override {
    {
      std::lock_guard lock(mutex_);
      // The mode is noted before the answer, so declined attempts appear here as well.
      lineModes.push_back(mode);
    }
    // Without coverage (mode 0) the line builder leaves the pixel shader.
    if (!answer("lineGeometry", geometryOut)) return false;
    if (mode == 0) {
      pixelOut.clear();
      return true;
    }
    return answer("lineGeometry", pixelOut, false);
  }

  // Written under the lock but read directly by tests, so it should be read only once the builders
  // have finished.
  mutable std::vector<std::uint32_t> lineModes;

 protected:
  // A fresh container when the builder is scripted to produce.
  bool answer(const char* name, Bytes& out, bool log = true) const {
    std::lock_guard lock(mutex_);
    // Logging comes before the lookup, so a declined builder is on record too.
    if (log) calls_.push_back(name);
    if (!builds.count(name)) {
      out.clear();
      return false;
    }
    // The seed advances with each container, so every one is built from a different number,
    // starting at 0x5001.
    out = shaderContainer(++seed_);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  mutable std::vector<ForcedCoverageRequest> coverageRequests_;
  mutable std::uint32_t seed_ = 0x5000;
};

}  // namespace orq::ddi::test
