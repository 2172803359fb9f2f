// Patch-topology replay: a hull variant per control-point count, built once
// however many lists on however many threads draw with it, retried after a
// transient failure and never after a definitive one; bundles carry their
// pipelines and topologies over to the executing list.
#include <atomic>
#include <thread>

#include "driver/ddi/ddi-shaders-patch.h"
#include "tests/ddi/scripted-variants.h"

namespace orq::ddi::test {
namespace {

// The control-point count the scripted hull shader declares; a draw with this count uses the
// pipeline's own hull shader and needs no variant.
constexpr std::uint32_t kDeclaredPoints = 3;
// Direct3D numbers its patch-list topologies in sequence, so 1 control point gives 33 and 32 give
// 64.
constexpr std::uint32_t patchList(std::uint32_t points) {
  return 32 + points;
}

// Hull variants counted per control-point count; the first `transient`
// attempts of a count fail without being final.
class PatchVariants : public ScriptedVariants {
 public:
  PatchVariants() {
    hullCount = kDeclaredPoints;
    builds = {"hullInputCountVariant"};
  }
  bool hullInputCountVariant(const Bytes& hull, std::uint32_t points, Bytes& out,
                             bool* definitive) const override {
    // fetch_add returns the count before this attempt, so with transient[4] = 2 attempts 0 and 1
    // fail and attempt 2 builds. Counting comes before any failure, so refused attempts show in
    // the totals too.
    const int attempt = attempts[points].fetch_add(1);
    if (attempt < transient[points] || points == definitiveFailure) {
      out.clear();
      // Only the count chosen as definitiveFailure is reported as final; a caller may pass null
      // when it does not ask.
      if (definitive) *definitive = points == definitiveFailure;
      return false;
    }
    return ScriptedVariants::hullInputCountVariant(hull, points, out, definitive);
  }
  // Mutable because the override is const, and atomic because several drawing threads may ask at
  // once. Index 0 stays unused, as counts run from 1 to 32.
  mutable std::atomic<int> attempts[33] = {};
  int transient[33] = {};
  // Zero matches no control-point count, so by default nothing fails for good.
  std::uint32_t definitiveFailure = 0;
};

class PatchTest : public PipelineTest {
 protected:
  // Draws made later still count their builds in `variants`, so it must outlive every draw with
  // the returned pipeline.
  Pipeline* tessellated(const PatchVariants& variants) {
    CreatePipelineArgs0099 args =
        graphicsArgs(emptyRootSignature(), shader(ShaderStage::Vertex, shaderContainer(1)),
                     shader(ShaderStage::Pixel, shaderContainer(2)));
    args.hullShader = shader(ShaderStage::Hull, shaderContainer(3));
    args.domainShader = shader(ShaderStage::Domain, shaderContainer(4));
    args.topologyType = 4;
    return pipeline(args, S_OK, variants);
  }
  // Counts the host calls since the log was last cleared, refused ones included, whose fourth
  // argument is this control-point count.
  std::size_t registrations(std::uint32_t points) {
    std::size_t n = 0;
    for (const auto& call : host->calls(0x1002B)) n += call.args[3] == points;
    return n;
  }
};

TEST_F(PatchTest, OneBuildPerCountWhileThreadsDraw) {
  PatchVariants variants;
  Pipeline* pipeline = tessellated(variants);
  ASSERT_NE(pipeline->patch, nullptr);
  EXPECT_EQ(pipeline->patch->hullInputCount, kDeclaredPoints);
  // Drops the calls made while creating the pipeline, so the totals compared at the end cover only
  // the draws.
  host->clearLog();

  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread records on its own list; the pipeline and its variants are what the threads
      // contend for.
      OpenList list(device);
      setPipeline(&list, pipeline);
      for (int round = 0; round < 50; ++round) {
        // The last entry walks through counts 1 to 8, shifted by thread, so different threads
        // reach a new count first.
        for (std::uint32_t points : {4u, 5u, kDeclaredPoints, 32u, std::uint32_t(1 + (round + t) % 8)}) {
          bindPatchTopology(list, patchList(points));
          preparePatchDraw(list);
        }
        bindPatchTopology(list, 4);  // a triangle list
        preparePatchDraw(list);
      }
      EXPECT_EQ(list.latchedResult, S_OK);
      // Three hundred prepared draws with one pipeline leave a single kept state, not one per
      // draw.
      EXPECT_EQ(list.keptPatchStates.size(), 1u);
    });
  for (std::thread& thread : threads) thread.join();

  for (std::uint32_t points = 1; points <= 32; ++points) {
    // Counts 1 to 8 and 32 are drawn. Without the declared 3 that leaves eight variants, each
    // built once; 9 to 31 must stay untouched.
    const bool drawn = points == 4 || points == 5 || points == 32 || points <= 8;
    const int builds = points == kDeclaredPoints || !drawn ? 0 : 1;
    EXPECT_EQ(variants.attempts[points].load(), builds) << points << " control points";
    EXPECT_EQ(registrations(points), std::size_t(builds)) << points << " control points";
  }
  EXPECT_EQ(host->calls(0x10013).size(), host->calls(0x1002B).size()) << "one hull shader per registration";
}

TEST_F(PatchTest, TransientFailuresAreRetriedDefinitiveOnesAreNot) {
  PatchVariants variants;
  variants.transient[4] = 2;
  variants.definitiveFailure = 6;
  Pipeline* pipeline = tessellated(variants);
  OpenList list(device);
  setPipeline(&list, pipeline);
  for (int draw = 0; draw < 5; ++draw)
    for (std::uint32_t points : {4u, 6u}) {
      bindPatchTopology(list, patchList(points));
      preparePatchDraw(list);
    }
  // Draws one and two fail, the third builds, and the last two reuse the result.
  EXPECT_EQ(variants.attempts[4].load(), 3) << "two transient failures, then the build";
  EXPECT_EQ(registrations(4), 1u);
  EXPECT_EQ(variants.attempts[6].load(), 1) << "a definitive failure is final";
  EXPECT_EQ(registrations(6), 0u);

  // A host that runs out of memory registering is asked again.
  host->failOperation(0x1002B, {E_OUTOFMEMORY});
  bindPatchTopology(list, patchList(7));
  preparePatchDraw(list);
  preparePatchDraw(list);
  // The second draw builds again as well as registering again, so a variant whose registration
  // failed is not kept.
  EXPECT_EQ(variants.attempts[7].load(), 2);
  EXPECT_EQ(registrations(7), 2u);
}

TEST_F(PatchTest, BundlesCarryTheirPipelinesOver) {
  PatchVariants variants;
  Pipeline* pipeline = tessellated(variants);
  OpenList bundle(device);
  bundle.type = 1;
  setPipeline(&bundle, pipeline);
  // Topology and draw go straight into the stream, without preparing a patch draw, so the variant
  // for 5 points is first built during the replay.
  bundle.stream.IASetPrimitiveTopology(patchList(5));
  bundle.stream.DrawInstanced(3, 1, 0, 0);

  OpenList list(device);
  replayPatchTopology(list, bundle);
  EXPECT_EQ(list.patchState, pipeline->patch) << "the bundle's pipeline stays bound";
  EXPECT_EQ(list.topology, patchList(5));
  EXPECT_EQ(variants.attempts[5].load(), 1);

  // A bundle without patch states only carries its topology.
  OpenList plain(device), target(device);
  plain.topology = 4;
  replayPatchTopology(target, plain);
  EXPECT_EQ(target.topology, 4u);

  // A last record claiming more bytes than remain.
  OpenList broken(device);
  // The pipeline gives the list a patch state; without one the replay would only carry the
  // topology over and not reach the bad record.
  setPipeline(&broken, pipeline);
  std::uint8_t* record = broken.stream.DrawInstanced(3, 1, 0, 0);
  const std::uint64_t header = commandHeader(kOpDrawInstanced, 64);
  std::memcpy(record, &header, 8);
  EXPECT_THROW(replayPatchTopology(list, broken), std::length_error);
  OpenList shortPipeline(device);
  setPipeline(&shortPipeline, pipeline);
  // Here the header's 24 bytes are all present, but 16 bytes after the header are too few for a
  // pipeline record, which must be refused as well.
  std::uint8_t* wide = shortPipeline.stream.reserveBytes(24);
  const std::uint64_t wideHeader = commandHeader(kOpSetPipelineState, 24);
  std::memcpy(wide, &wideHeader, 8);
  std::memset(wide + 8, 0, 16);
  EXPECT_THROW(replayPatchTopology(list, shortPipeline), std::length_error);
}

}  // namespace
}  // namespace orq::ddi::test
