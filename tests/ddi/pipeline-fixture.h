// A device on the simulated host and runtime with the pipeline objects
// tests make: root signatures, shaders, state objects and pipelines in
// runtime memory, destroyed in reverse order at the end, after which the
// host must hold nothing the test made.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-shaders-objects.h"
#include "driver/ddi/ddi-shaders-pipeline.h"
#include "driver/ddi/ddi-shaders-root.h"
#include "driver/ddi/ddi-shaders-state.h"
#include "sim/host/host-fixture.h"
#include "sim/runtime/runtime-harness.h"
#include "tests/ddi/host-objects.h"

namespace orq::ddi::test {

inline constexpr std::uint64_t bit(unsigned n) {
  return std::uint64_t(1) << n;
}

// Capabilities that open build 101 and view instancing.
inline constexpr std::uint64_t kBaseA = kRequiredCapabilitiesA | 0x400 | bit(11);
inline constexpr std::uint64_t kBaseB = kRequiredCapabilitiesB;
inline constexpr std::uint32_t kBuild = 101;

inline constexpr std::uint32_t kDxil = fourCC('D', 'X', 'I', 'L');
inline constexpr std::uint32_t kPsv0 = fourCC('P', 'S', 'V', '0');

// A DXBC container of the given parts, as the tests write it.
inline Bytes container(const std::vector<std::pair<std::uint32_t, Bytes>>& parts) {
  std::uint32_t size = 32 + 4 * std::uint32_t(parts.size());
  for (const auto& part : parts) size += 8 + std::uint32_t(part.second.size());
  Bytes out(32, 0);
  std::memcpy(out.data(), "DXBC", 4);
  auto put = [&](std::uint32_t value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), p, p + 4);
  };
  std::memcpy(out.data() + 24, &size, 4);
  const std::uint32_t count = std::uint32_t(parts.size());
  std::memcpy(out.data() + 28, &count, 4);
  std::uint32_t offset = 32 + 4 * count;
  for (const auto& part : parts) {
    put(offset);
    offset += 8 + std::uint32_t(part.second.size());
  }
  for (const auto& part : parts) {
    put(part.first);
    put(std::uint32_t(part.second.size()));
    out.insert(out.end(), part.second.begin(), part.second.end());
  }
  return out;
}

// A shader container whose DXIL part is told apart by its seed.
inline Bytes shaderContainer(std::uint32_t seed) {
  Bytes program(8);
  std::memcpy(program.data(), &seed, 4);
  return container({{kDxil, program}});
}

// A geometry shader container whose PSV0 part names its output topology.
inline Bytes geometryContainer(std::uint32_t seed, std::uint32_t outputTopology) {
  Bytes psv(4 + 16, 0);
  const std::uint32_t infoSize = 16;
  std::memcpy(psv.data(), &infoSize, 4);
  std::memcpy(psv.data() + 8, &outputTopology, 4);  // the second word of the runtime information
  Bytes program(8);
  std::memcpy(program.data(), &seed, 4);
  return container({{kPsv0, psv}, {kDxil, program}});
}

// A command list open for recording, without a pool.
struct OpenList : CommandList {
  explicit OpenList(Device* device, std::uint32_t type = kDirectList) : CommandList(device, 0, type) {
    closed = false;
  }
};

// A solid, uncullled rasterizer that clips depth.
inline RasterizerDescription0102 solid() {
  RasterizerDescription0102 d{};
  d.fillMode = 3;
  d.cullMode = 1;
  d.depthClipEnable = TRUE;
  return d;
}

class PipelineTest : public sim::HostServiceTest {
 protected:
  void SetUp() override {
    HostServiceTest::SetUp();
    start(kBaseA, kBaseB);
  }

  void TearDown() override {
    finish();
    HostServiceTest::TearDown();
  }

  // A fresh runtime and device on a host with these capability words.
  void start(std::uint64_t a, std::uint64_t b = kBaseB) {
    finish();
    host->clearFailures();
    host->setCapabilities(a, b);
    harness = std::make_unique<sim::RuntimeHarness>();
    ASSERT_EQ(harness->open(&ddi::openAdapter), S_OK);
    sim::RuntimeDevice* runtimeDevice = nullptr;
    ASSERT_EQ(harness->createDevice(kBuild, runtimeDevice), S_OK);
    device = static_cast<Device*>(runtimeDevice->memory);
  }

  // Destroys what the test made and checks that the host holds none of it.
  void finish() {
    while (!destroyers.empty()) {
      destroyers.back()();
      destroyers.pop_back();
    }
    if (harness) {
      EXPECT_EQ(hostObjectsBeyondCache(host->leakedObjects(), device->transport.cachedShaderObjects()),
                std::vector<std::string>{});
    }
    harness.reset();
    device = nullptr;
  }

  template <class T>
  T* allocate() {
    return static_cast<T*>(harness->allocateObject(sizeof(T)));
  }

  RootSignature* rootSignature(const RootSignatureDescription11& description, HRESULT expected = S_OK) {
    CreateRootSignatureArgs args{};
    args.version = kRootSignatureVersion11;
    args.description11 = &description;
    EXPECT_EQ(rootSignatureSize(device, &args), sizeof(RootSignature));
    auto* memory = harness->allocateObject(sizeof(RootSignature));
    EXPECT_EQ(createRootSignature(device, &args, memory), expected);
    if (expected != S_OK) return nullptr;
    destroyers.push_back([this, memory] { destroyRootSignature(device, memory); });
    return static_cast<RootSignature*>(memory);
  }
  RootSignature* emptyRootSignature() { return rootSignature({}); }

  Shader* shader(ShaderStage stage, const Bytes& code, const std::vector<SignatureEntry>& outputs = {}) {
    CreateShaderArgs args{};
    args.shaderCode = reinterpret_cast<const UINT*>(code.data());
    args.signatures.output = outputs.data();
    args.signatures.outputCount = UINT(outputs.size());
    auto* memory = harness->allocateObject(kShaderBytes);
    using Create = void (*)(Device*, const void*, void*);
    static constexpr Create creates[kStageSlots] = {
        createVertexShader, createFragmentShader, createComputeShader, createGeometryShader,
        createHullShader,   createDomainShader,   createMeshShader,    createAmplificationShader};
    creates[std::size_t(stage)](device, &args, memory);
    destroyers.push_back([this, memory] { destroyShader(device, memory); });
    return static_cast<Shader*>(memory);
  }

  BlendState* blendState(const BlendDescription& description = {}) {
    auto* memory = harness->allocateObject(blendStateSize(device, &description));
    createBlendState(device, &description, memory);
    return static_cast<BlendState*>(memory);
  }
  DepthStencilState* depthState(const DepthStencilDescription0095& description = {}) {
    auto* memory = harness->allocateObject(depthStateSize95(device, &description));
    createDepthState95(device, &description, memory);
    return static_cast<DepthStencilState*>(memory);
  }
  RasterizerState* rasterizerState(const RasterizerDescription0102& description = solid()) {
    auto* memory = harness->allocateObject(rasterizerStateSize102(device, &description));
    createRasterizerState102(device, &description, memory);
    return static_cast<RasterizerState*>(memory);
  }

  // Graphics arguments with default states, one render target and the
  // given stages.
  CreatePipelineArgs0099 graphicsArgs(RootSignature* root, Shader* vertex, Shader* pixel) {
    CreatePipelineArgs0099 args{};
    args.rootSignature = root;
    args.vertexShader = vertex;
    args.pixelShader = pixel;
    args.blendState = blendState();
    args.depthStencilState = depthState();
    args.rasterizerState = rasterizerState();
    args.sampleMask = 0xFFFFFFFF;
    args.topologyType = 3;
    args.renderTargetCount = 1;
    args.renderTargetFormats[0] = 28;
    args.sampleCount = 1;
    return args;
  }

  Pipeline* pipeline(const CreatePipelineArgs0099& args, HRESULT expected = S_OK,
                     const PipelineVariants& variants = builtPipelineVariants()) {
    auto* memory = harness->allocateObject(pipelineSize99(device, &args));
    const HRESULT hr = createPipelineImpl(device, &args, memory, args.flags, variants);
    EXPECT_EQ(hr, expected);
    if (FAILED(hr)) return nullptr;
    destroyers.push_back([this, memory] { destroyPipeline(device, memory); });
    return static_cast<Pipeline*>(memory);
  }

  std::unique_ptr<sim::RuntimeHarness> harness;
  Device* device = nullptr;
  std::vector<std::function<void()>> destroyers;
};

}  // namespace orq::ddi::test
