// Runs the fixture "reduction-sample" and the shaders made from it on the
// shader interpreter: thread t reads case t (its coordinates, LOD,
// derivatives and clamp), samples the texture at t1 through the sampler at
// s0 and writes the four components and the status. After a rewrite the
// run also binds the static sampler's companions, the view's metadata
// record and the rows of ORQ_BorderFlag where the rewritten shader reads
// them.
#pragma once

#include "driver/dxil/passes/mip-metadata-border.h"
#include "driver/dxil/passes/mip-metadata.h"
#include "oracle/reference-sampler.h"
#include "oracle/shader-interpreter.h"
#include "tests/dxil/mip-metadata-sampler-state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace orq::samplerun {

inline constexpr std::uint32_t kThreads = 64;
inline constexpr std::uint32_t kCaseBytes = 64;
inline constexpr std::uint32_t kResultBytes = 32;
// Companions of one companion group.
inline constexpr std::uint32_t kHostValue = 4;
// The static sampler's first companion register: twice its index.
inline constexpr std::int32_t kCompanion = 2;
// The view's component mapping word when it maps every component to itself.
inline constexpr std::uint32_t kIdentityMapping = 0 | 1 << 3 | 2 << 6 | 3 << 9;
inline constexpr std::uint32_t kRgba32Float = 2;

// One case of the fixture: what thread t reads.
struct Operands {
  float coordinates[4] = {};
  float lod = 0;
  float ddx[3] = {}, ddy[3] = {};
  float clamp = 0;
};
static_assert(sizeof(Operands) <= kCaseBytes);

// The range of the fixture's texture, t1 of space 0 under parameter 0.
inline ddi::MipDescriptorRange textureRange(std::int32_t unclampedSpace = -1) {
  ddi::MipDescriptorRange r{};
  r.parameter = 0;
  r.space = 0;
  r.baseRegister = 1;
  r.count = 1;
  r.stride = 16;
  r.unclampedSpace = unclampedSpace;
  return r;
}

// The record the root signature's reader makes for the fixture's static
// sampler (s0 of space 0), with these emulation flags.
inline ddi::FeedbackStaticSampler staticRecord(const D3D12_SAMPLER_DESC2& s, std::uint32_t flags) {
  ddi::FeedbackStaticSampler r{};
  r.binding = 0;  // space 0, register 0
  r.packedState = samplerstate::packedState(s);
  r.mipLodBias = std::bit_cast<std::uint32_t>(s.MipLODBias);
  r.minLod = s.MinLOD;
  r.maxLod = s.MaxLOD;
  r.index = kCompanion;
  r.flags = flags;
  return r;
}

// The view's metadata record as the descriptor code writes it.
inline std::vector<std::uint8_t> viewRecord(const oracle::TextureView& view) {
  std::vector<std::uint8_t> bytes(16, 0);
  const float clamp = std::round(std::max(view.minLodClamp, 0.0f) * 256) / 256;
  const std::uint32_t words[4] = {std::bit_cast<std::uint32_t>(clamp), view.mips(), kIdentityMapping,
                                  kRgba32Float};
  std::memcpy(bytes.data(), words, 16);
  return bytes;
}

// A texture of that kind, side and mips, with distinct random texels in
// every mip.
inline oracle::Texture randomTexture(std::mt19937& random, oracle::TextureKind kind, std::uint32_t size,
                                     std::uint32_t mips) {
  oracle::TextureDescription d;
  d.kind = kind;
  d.width = size;
  d.height = kind == oracle::TextureKind::texture1D || kind == oracle::TextureKind::texture1DArray ? 1 : size;
  d.depth = kind == oracle::TextureKind::texture3D ? size : 1;
  d.arraySize = kind == oracle::TextureKind::textureCube        ? 6
                : kind == oracle::TextureKind::textureCubeArray ? 12
                : kind == oracle::TextureKind::texture2DArray || kind == oracle::TextureKind::texture1DArray
                    ? 3
                    : 1;
  d.mipLevels = mips;
  oracle::Texture texture(d);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  for (std::uint32_t mip = 0; mip < mips; ++mip)
    for (std::uint32_t slice = 0; slice < d.arraySize; ++slice)
      for (std::uint32_t z = 0; z < texture.depth(mip); ++z)
        for (std::uint32_t y = 0; y < texture.height(mip); ++y)
          for (std::uint32_t x = 0; x < texture.width(mip); ++x) {
            oracle::Texel t;
            for (std::uint32_t& c : t) c = std::bit_cast<std::uint32_t>(value(random));
            texture.fill({mip, slice, x, y, z, 0}, t);
          }
  return texture;
}

// What one dispatch binds beside the cases: the view and the sampler, and
// where given the companions (from kCompanion on), the view's record and
// ORQ_BorderFlag's rows, and any further bindings.
struct SampleBindings {
  oracle::TextureView view;
  const D3D12_SAMPLER_DESC2* sampler = nullptr;
  std::vector<D3D12_SAMPLER_DESC2> companions;
  std::vector<std::uint8_t> viewRecord, borderFlag;
  std::vector<oracle::ShaderBinding> extra;
};

// One group of the shader over the cases, on the host's sampler or on
// D3D12's: the words every thread wrote.
inline std::vector<std::uint8_t> runSamples(const std::string& text, const std::vector<Operands>& cases,
                                            const SampleBindings& b, bool host) {
  std::vector<std::uint8_t> input(kThreads * kCaseBytes, 0);
  for (std::size_t i = 0; i < cases.size(); ++i)
    std::memcpy(input.data() + i * kCaseBytes, &cases[i], sizeof(Operands));
  std::vector<std::uint8_t> out(kThreads * kResultBytes, 0xEE);
  std::vector<std::uint8_t> record = b.viewRecord, flag = b.borderFlag;
  oracle::ShaderInterpreter interpreter;
  if (host) interpreter.setHostProfile(oracle::HostSamplerProfile::host());
  interpreter.bind({oracle::ShaderResourceClass::srv, 0, 0, &input, 0});
  interpreter.bind({oracle::ShaderResourceClass::uav, 0, 0, &out, 0});
  oracle::ShaderBinding texture{oracle::ShaderResourceClass::srv, 0, 1};
  texture.view = b.view;
  interpreter.bind(texture);
  oracle::ShaderBinding sampler{oracle::ShaderResourceClass::sampler, 0, 0};
  sampler.sampler = b.sampler;
  interpreter.bind(sampler);
  for (std::uint32_t k = 0; k < b.companions.size(); ++k) {
    oracle::ShaderBinding companion{oracle::ShaderResourceClass::sampler,
                                    std::uint32_t(ddi::mip::kStaticCompanionSpace), kCompanion + k};
    companion.sampler = &b.companions[k];
    interpreter.bind(companion);
  }
  if (!record.empty())
    interpreter.bind(
        {oracle::ShaderResourceClass::srv, std::uint32_t(ddi::mip::kMetadataSpace), 0, &record, 0});
  if (!flag.empty())
    interpreter.bind(
        {oracle::ShaderResourceClass::cbuffer, std::uint32_t(ddi::mip::kBorderSpace), 0, &flag, 0});
  for (const oracle::ShaderBinding& binding : b.extra) interpreter.bind(binding);
  EXPECT_EQ(interpreter.load(text), "");
  EXPECT_EQ(interpreter.dispatch(1, 1, 1), "");
  return out;
}

// Word w that thread t wrote.
inline std::uint32_t resultWord(const std::vector<std::uint8_t>& written, std::size_t thread,
                                std::size_t word) {
  std::uint32_t w = 0;
  std::memcpy(&w, written.data() + thread * kResultBytes + word * 4, 4);
  return w;
}

}  // namespace orq::samplerun
