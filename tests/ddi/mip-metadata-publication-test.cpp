// Pipeline publication of a pixel shader that tests the residency of a load
// through a root descriptor: on a host whose root signatures ask for
// residency emulation, the host receives the emulated variant, which reads
// the buffer's residency map, and the pipeline is created.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "oracle/dxil-fixtures.h"
#include "tests/ddi/assembled-container.h"
#include "tests/ddi/pipeline-fixture.h"

namespace orq::ddi::test {
namespace {

constexpr std::uint32_t kPublishShader = 0x10013;
constexpr UINT kRootParameterSrv = 3;

bool holds(const Bytes& bytes, std::string_view text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

TEST_F(PipelineTest, AShaderThatReadsResidencyIsPublishedEmulated) {
  start(kBaseA | kCapAWideNativeViews);
  RootParameter view{};
  view.type = kRootParameterSrv;
  view.descriptor = {0, 0, 0};
  RootSignature* root = rootSignature({1, &view, 0, nullptr, 0});
  ASSERT_NE(root, nullptr);
  ASSERT_NE(root->hostFeatures, 0u);
  const Bytes vertex = assembledContainer(oracle::dxilFixture("bench-vertex"));
  const Bytes pixel = assembledContainer(oracle::dxilFixture("residency-pixel"));
  ASSERT_FALSE(vertex.empty());
  ASSERT_FALSE(pixel.empty());
  host->clearLog();
  ASSERT_NE(
      pipeline(graphicsArgs(root, shader(ShaderStage::Vertex, vertex), shader(ShaderStage::Pixel, pixel))),
      nullptr);
  bool emulated = false, native = false;
  for (const auto& call : host->calls(kPublishShader)) {
    emulated = emulated || holds(call.request, "ORQ_SparseRootMap");
    native = native || call.request == pixel;
  }
  EXPECT_TRUE(emulated) << "the host received no variant that reads the residency map";
  EXPECT_FALSE(native) << "the host received the shader as the application gave it";
}

}  // namespace
}  // namespace orq::ddi::test
