// A compute pipeline whose comparison samplers the host cannot border as
// D3D12 does, made through the device table: a root signature with
// descriptor tables, root views and static samplers, shader-visible heaps
// whose samplers carry border colours, the pipeline, and its release. The
// host must receive the emulated shader, and that shader, run on the host's
// sampler over the records the descriptor code wrote into the heaps, must
// give D3D12's results; once released, the host holds nothing of it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "driver/ddi/ddi-shaders-pipeline.h"
#include "driver/ddi/ddi-shaders-root.h"
#include "driver/shader/shader-compiler-bridge.h"
#include "oracle/dxil-fixtures.h"
#include "oracle/shader-interpreter.h"
#include "protocol/device-records.h"
#include "tests/ddi/assembled-container.h"
#include "tests/ddi/device-table.h"
#include "tests/ddi/host-objects.h"
#include "tests/ddi/mip-metadata-table-run.h"
#include "tests/ddi/resource-fixture.h"

namespace orq::ddi::test {
namespace {

using oracle::HostSamplerProfile;
using oracle::ShaderResourceClass;

// Sampler records of 24 bytes asked for, 40-byte view and sampler metadata,
// and sampler ranges whose state the shader emulates; no unclamped views.
constexpr std::uint64_t kSamplerHostA = kBaseA | bit(16) | bit(17) | bit(18) | bit(21) | bit(48);
constexpr std::uint32_t kBuild = 99;
constexpr std::uint32_t kR32Float = 41;
constexpr UINT kRootSrv = 3, kRootUav = 4;
constexpr UINT kRangeSrv = 0, kRangeSampler = 3;
// The shader's sampler table holds 512 samplers.
constexpr UINT kSamplerTableSize = 512;

std::string narrow(const std::wstring& wide) {
  std::string out;
  for (wchar_t c : wide) out.push_back(char(c));
  return out;
}

class MipMetadataScenarioTest : public ResourceTest {};

TEST_F(MipMetadataScenarioTest, BorderColourSamplersReachTheHostEmulated) {
  open(kSamplerHostA, kBaseB, kBuild);
  std::vector<void*> entries;
  ASSERT_EQ(harness->fillTable(kTableDevice, kDeviceTableBytes, entries), S_OK);
  const DeviceTable table(entries);
  Device* d = device();

  // Comparison samplers with the border colours the host has and lacks,
  // each with every comparison function; border addressing on both axes.
  const float kColours[][4] = {{0, 0, 0, 1}, {0, 0, 0, 0}, {1, 1, 1, 1}, {0.25f, 0.5f, 0.75f, 1}};
  std::vector<D3D12_SAMPLER_DESC2> samplers;
  for (const auto& colour : kColours)
    for (std::uint32_t function = 1; function <= 8; ++function) {
      D3D12_SAMPLER_DESC2 s{};
      s.Filter = D3D12_FILTER_COMPARISON_MIN_MAG_MIP_LINEAR;
      s.AddressU = s.AddressV = s.AddressW = D3D12_TEXTURE_ADDRESS_MODE_BORDER;
      s.MaxAnisotropy = 1;
      s.ComparisonFunc = D3D12_COMPARISON_FUNC(function);
      s.MaxLOD = 16;
      std::memcpy(s.FloatBorderColor, colour, sizeof colour);
      samplers.push_back(s);
    }

  // Root signature: the view table (t0-t1), the sampler table (s0-s511),
  // the case buffer (t0, space 1) and the results (u0) as root views, and
  // static samplers the shader does not read, one of them direct.
  const RootDescriptorRange viewRange = {kRangeSrv, 2, 0, 0, 0, 0};
  const RootDescriptorRange samplerRange = {kRangeSampler, kSamplerTableSize, 0, 0, 0, 0};
  RootParameter parameters[4] = {};
  parameters[0].type = kRootParameterTable;
  parameters[0].table = {1, &viewRange};
  parameters[1].type = kRootParameterTable;
  parameters[1].table = {1, &samplerRange};
  parameters[2].type = kRootSrv;
  parameters[2].descriptor = {0, 1, 0};
  parameters[3].type = kRootUav;
  parameters[3].descriptor = {0, 0, 0};
  StaticSampler statics[2] = {};
  statics[0] = {0x15, 4, 4, 4, 0.0f, 1, 0, 1, 0.0f, 16.0f, 0, 2, 0};
  statics[1] = {0x00, 1, 1, 1, 0.0f, 1, 0, 0, 0.0f, 8.0f, 1, 2, 0};
  const RootSignatureDescription11 description = {4, parameters, 2, statics, 0};
  CreateRootSignatureArgs rootArgs{};
  rootArgs.version = kRootSignatureVersion11;
  rootArgs.description11 = &description;
  void* rootMemory = harness->allocateObject(table.rootSize()(d, &rootArgs));
  ASSERT_EQ(table.createRoot()(d, &rootArgs, rootMemory), S_OK);
  keep([this, destroy = table.destroyRoot(), rootMemory] { destroy(device(), rootMemory); });
  const auto* root = static_cast<const RootSignature*>(rootMemory);
  ASSERT_NE(root->hostFeatures, 0u) << "the host asks for no emulation";

  // Shader-visible heaps: two views of one depth texture and the samplers.
  auto descriptors = [&](std::uint32_t type, std::uint32_t count) {
    const CreateDescriptorHeapArgs args = {type, count, 0, kDescriptorHeapShaderVisible};
    void* memory = harness->allocateObject(table.heapSize()(d, &args));
    EXPECT_EQ(table.createHeap()(d, &args, memory), S_OK);
    keep([this, destroy = table.destroyHeap(), memory] { destroy(device(), memory); });
    return static_cast<DescriptorHeap*>(memory);
  };
  DescriptorHeap* views = descriptors(0, 2);
  DescriptorHeap* samplerHeap = descriptors(1, std::uint32_t(samplers.size()));
  ASSERT_EQ(views->metadataStride, 40u);
  ASSERT_EQ(samplerHeap->metadataStride, 40u);
  Resource* texture = committed(textureArgs(kR32Float, 4, 4, 1)).resource;
  ASSERT_NE(texture, nullptr);
  for (std::uint32_t i = 0; i < 2; ++i) {
    ShaderResourceViewArgs args = {};
    args.resource = texture;
    args.format = kR32Float;
    args.dimension = kViewTexture2D;
    args.componentMapping = 0x1688;
    args.texture2D = {0, 0, 1, 1, 0, 0};
    table.srv()(d, &args, table.cpuStart()(d, views) + SIZE_T(i) * views->stride);
  }
  for (std::uint32_t i = 0; i < samplers.size(); ++i) {
    CreateSamplerArgs0096 args = {};
    std::memcpy(&args.description, &samplers[i], sizeof args.description);
    table.sampler()(d, &args, table.cpuStart()(d, samplerHeap) + SIZE_T(i) * samplerHeap->stride);
  }

  // The pipeline.
  const std::string& text = oracle::dxilFixture("comparison-border");
  const std::vector<std::uint8_t> code = assembledContainer(text);
  ASSERT_FALSE(code.empty());
  CreateShaderArgs shaderArgs{};
  shaderArgs.shaderCode = reinterpret_cast<const UINT*>(code.data());
  void* shaderMemory = harness->allocateObject(table.shaderSize()(d, &shaderArgs));
  table.createCompute()(d, &shaderArgs, shaderMemory);
  keep([this, destroy = table.destroyShader(), shaderMemory] { destroy(device(), shaderMemory); });
  host->clearLog();
  CreatePipelineArgs0099 pipelineArgs{};
  pipelineArgs.rootSignature = rootMemory;
  pipelineArgs.computeShader = shaderMemory;
  void* pipelineMemory = harness->allocateObject(table.pipelineSize()(d, &pipelineArgs));
  ASSERT_EQ(table.createPipeline()(d, &pipelineArgs, pipelineMemory, nullptr), S_OK);
  keep([this, destroy = table.destroyPipeline(), pipelineMemory] { destroy(device(), pipelineMemory); });

  const auto published = host->calls(std::uint32_t(DeviceOperation::kPublishShaderObject));
  ASSERT_EQ(published.size(), 1u);
  EXPECT_NE(published[0].request, code) << "the host received the shader as the application gave it";
  std::wstring received;
  ASSERT_EQ(shaderDisassemblyText(published[0].request, received), S_OK);
  ASSERT_EQ(host->calls(std::uint32_t(DeviceOperation::kCreateComputePipeline)).size(), 1u);

  // The received shader on the host's sampler, over the heaps' records,
  // against the application's shader on D3D12's.
  oracle::Texture depth = depthRamp();
  const float kReferences[] = {0.25f, 0.6f, 1.5f, -0.5f};
  std::vector<float> cases;
  for (std::uint32_t t = 0; t < kGroup; ++t) {
    cases.push_back(kEdgePositions[t % 8] / 4);
    cases.push_back(kEdgePositions[(t * 3 + t / 8) % 8] / 4);
    cases.push_back(kReferences[(t / 8) % 4]);
    cases.push_back(std::bit_cast<float>(t / 32));
  }
  TableRun shaderRun;
  shaderRun.text = text;
  shaderRun.cases = words(cases);
  shaderRun.textures.assign(2, oracle::TextureView{&depth});
  shaderRun.samplers = samplers;
  shaderRun.viewRecords.assign(views->metadata(0), views->metadata(0) + 2 * 40);
  shaderRun.samplerRecords.assign(samplerHeap->metadata(0), samplerHeap->metadata(0) + samplers.size() * 40);
  auto run = [&](const std::string& module, const HostSamplerProfile& profile, bool withRecords) {
    shaderRun.text = module;
    return shaderRun.run(profile, withRecords);
  };
  const std::vector<std::uint8_t> expected = run(text, HostSamplerProfile::d3d12(), false);
  const std::vector<std::uint8_t> unaided = run(text, HostSamplerProfile::host(), false);
  const std::vector<std::uint8_t> corrected = run(narrow(received), HostSamplerProfile::host(), true);
  std::uint32_t hostDiffers = 0;
  for (std::uint32_t s = 0; s < samplers.size(); ++s)
    for (std::uint32_t t = 0; t < kGroup; ++t) {
      const std::size_t at = s * kGroup + t;
      const float want = floatAt(expected, at), got = floatAt(corrected, at);
      hostDiffers += want != floatAt(unaided, at);
      EXPECT_TRUE(std::fabs(want - got) <= 1e-6f || oracle::withinFilterTolerance(want, got, 1.0f))
          << "sampler " << s << ", case " << t << ": D3D12 " << want << ", the host's shader " << got;
    }
  EXPECT_GT(hostDiffers, 0u) << "the host alone already borders every sample";

  // Released, the host holds nothing but the shader objects its cache keeps
  // for the device, and nothing at all once the device is gone.
  release(false);
  EXPECT_EQ(hostObjectsBeyondCache(host->leakedObjects(), device()->transport.cachedShaderObjects()),
            std::vector<std::string>{});
  harness.reset();  // the fixture then finds the host empty
}

}  // namespace
}  // namespace orq::ddi::test
