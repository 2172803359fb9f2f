// A table shader of the mip-metadata tests: one group of cases per
// sampler, run on the shader interpreter over textures and samplers by
// register, with the view and sampler tables' metadata records after the
// pass, so a test compares D3D12's results with the host's.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "oracle/shader-interpreter.h"

namespace orq::ddi::test {

inline constexpr std::uint32_t kGroup = 64;  // threads per group, one case each
inline constexpr std::uint32_t kViewParameter = 0;
inline constexpr std::uint32_t kSamplerParameter = 1;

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

// One run of a table shader: the cases, the textures by register, the
// samplers by register and, after the pass, the two tables' records.
struct TableRun {
  std::string text;
  std::vector<std::uint8_t> cases;
  std::vector<oracle::TextureView> textures;
  std::vector<D3D12_SAMPLER_DESC2> samplers;
  std::vector<std::uint8_t> viewRecords, samplerRecords;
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
    std::vector<std::uint8_t> views = viewRecords, records = samplerRecords;
    if (withRecords) {
      interpreter.bind({oracle::ShaderResourceClass::srv, std::uint32_t(-3), kViewParameter, &views, 0});
      interpreter.bind({oracle::ShaderResourceClass::srv, std::uint32_t(-3), kSamplerParameter, &records, 0});
    }
    EXPECT_EQ(interpreter.load(text), "");
    EXPECT_EQ(interpreter.dispatch(std::uint32_t(samplers.size()), 1, 1), "");
    return out;
  }
};

}  // namespace orq::ddi::test
