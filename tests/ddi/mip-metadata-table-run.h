// A table shader of the mip-metadata tests: one group of cases per
// sampler, run on the shader interpreter over textures and samplers by
// register, with the view and sampler tables' metadata records after the
// pass, so a test compares D3D12's results with the host's.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/dxil/passes/mip-metadata-border.h"
#include "oracle/shader-interpreter.h"

namespace orq::ddi::test {

inline constexpr std::uint32_t kGroup = 64;  // threads per group, one case each
// Samplers of the fixture "sample-level-table", and so the companions of
// one companion group.
inline constexpr std::uint32_t kTable = 16;
inline constexpr std::uint32_t kViewParameter = 0;
inline constexpr std::uint32_t kSamplerParameter = 1;
// Positions in texels of a 4x4 texture: inside, straddling each edge and
// outside by up to two texels, whole eighths so that snapping to 1/256
// changes nothing.
inline constexpr float kEdgePositions[] = {0.5f, 2.25f, 3.875f, 0.125f, -0.25f, 4.5f, -1.5f, 5.75f};

inline std::vector<std::uint8_t> words(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

inline float floatAt(const std::vector<std::uint8_t>& bytes, std::size_t index) {
  float f;
  std::memcpy(&f, bytes.data() + index * 4, 4);
  return f;
}

// A 4x4 depth texture whose texels rise from 1/32 in steps of 1/16, row by
// row.
inline oracle::Texture depthRamp() {
  oracle::Texture depth({oracle::TextureKind::texture2D, 4, 4});
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 4; ++x) {
      const float value = float(y * 4 + x) / 16 + 1.0f / 32;
      depth.fill({0, 0, x, y, 0, 0}, {std::bit_cast<std::uint32_t>(value), 0, 0, 0});
    }
  return depth;
}

// A sampler the rewritten shader reads beside the table's: a companion, at
// its space and register.
struct Companion {
  std::int32_t space;
  std::uint32_t registerIndex;
  D3D12_SAMPLER_DESC2 state;
};

// One run of a table shader: the cases, the textures by register, the
// samplers by register and, after the pass, the two tables' records (the
// samplers' where there are any), the companions and the rows of
// ORQ_BorderFlag (where there are any).
struct TableRun {
  std::string text;
  std::vector<std::uint8_t> cases;
  std::vector<oracle::TextureView> textures;
  std::vector<D3D12_SAMPLER_DESC2> samplers;
  std::vector<std::uint8_t> viewRecords, samplerRecords;
  std::vector<Companion> companions;
  std::vector<std::uint8_t> borderFlag;
  std::uint32_t outputWords = 1;

  std::vector<std::uint8_t> run(const oracle::HostSamplerProfile& profile, bool withRecords) const {
    oracle::ShaderInterpreter interpreter;
    interpreter.setHostProfile(profile);
    std::vector<std::uint8_t> in = cases;
    std::vector<std::uint8_t> out(samplers.size() * kGroup * outputWords * 4, 0xEE);
    interpreter.bind({oracle::ShaderResourceClass::srv, 1, 0, &in, 0});
    interpreter.bind({oracle::ShaderResourceClass::uav, 0, 0, &out, 0});
    for (std::uint32_t t = 0; t < textures.size(); ++t) {
      oracle::ShaderBinding texture{oracle::ShaderResourceClass::srv, 0, t, nullptr, 0};
      texture.view = textures[t];
      interpreter.bind(texture);
    }
    for (std::uint32_t s = 0; s < samplers.size(); ++s) {
      oracle::ShaderBinding sampler{oracle::ShaderResourceClass::sampler, 0, s, nullptr, 0};
      sampler.sampler = &samplers[s];
      interpreter.bind(sampler);
    }
    std::vector<std::uint8_t> views = viewRecords, records = samplerRecords, flag = borderFlag;
    if (withRecords) {
      const auto metadataSpace = std::uint32_t(mip::kMetadataSpace);
      interpreter.bind({oracle::ShaderResourceClass::srv, metadataSpace, kViewParameter, &views, 0});
      if (!records.empty())
        interpreter.bind({oracle::ShaderResourceClass::srv, metadataSpace, kSamplerParameter, &records, 0});
      for (const Companion& c : companions) {
        oracle::ShaderBinding sampler{oracle::ShaderResourceClass::sampler, std::uint32_t(c.space),
                                      c.registerIndex, nullptr, 0};
        sampler.sampler = &c.state;
        interpreter.bind(sampler);
      }
      if (!flag.empty())
        interpreter.bind(
            {oracle::ShaderResourceClass::cbuffer, std::uint32_t(mip::kBorderSpace), 0, &flag, 0});
    }
    EXPECT_EQ(interpreter.load(text), "");
    EXPECT_EQ(interpreter.dispatch(std::uint32_t(samplers.size()), 1, 1), "");
    return out;
  }
};

}  // namespace orq::ddi::test
