// A sampler a mip-metadata test runs its shader through, described once for
// the driver's descriptor code (which writes its metadata record) and for the
// reference sampler (which answers the shader before the pass), and the
// descriptor ranges of such tests.
#pragma once

#include <cmath>
#include <cstdint>

#include "driver/dxil/passes/mip-metadata.h"
#include "oracle/reference-sampler.h"

namespace orq::ddi::test {

struct SamplerCase {
  const char* name;
  D3D12_FILTER filter;
  D3D12_TEXTURE_ADDRESS_MODE u, v;
  float bias = 0, minLod = 0, maxLod = 16;
  std::uint32_t anisotropy = 1;

  D3D12_SAMPLER_DESC description() const {
    D3D12_SAMPLER_DESC d = {};
    d.Filter = filter;
    d.AddressU = u;
    d.AddressW = D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
    d.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
    return withCaseState(d);
  }
  D3D12_SAMPLER_DESC2 reference() const { return withCaseState(oracle::samplerDescription(filter, u)); }

 private:
  // The state both descriptions take from the case alike.
  template <class Description>
  Description withCaseState(Description d) const {
    d.AddressV = v;
    d.MipLODBias = bias;
    d.MaxAnisotropy = anisotropy;
    d.MinLOD = minLod;
    d.MaxLOD = maxLod;
    return d;
  }
};

/// The range of one descriptor of 40-byte metadata records at register 0 of
/// space 0, under root parameter `parameter`, whose record is slot `slot` of
/// the table.
inline MipDescriptorRange singleDescriptorRange(std::uint32_t parameter, std::uint32_t slot = 0) {
  MipDescriptorRange range{};
  range.parameter = parameter;
  range.count = 1;
  range.offset = slot;
  range.stride = 40;
  range.unclampedSpace = -1;
  return range;
}

/// The range of the sampler of the tests' shaders.
inline MipDescriptorRange samplerRange(std::uint32_t parameter) {
  MipDescriptorRange range = singleDescriptorRange(parameter);
  range.sampler = 1;
  return range;
}

/// Whether two derivatives, in texels or over a square texture, are nearly
/// parallel: D3D12 leaves the footprint of such a pair to the
/// implementation, anywhere between the longer derivative and the ellipse
/// both span, so a test that holds a LOD exactly leaves them out.
inline bool derivativesNearlyParallel(const double x[2], const double y[2]) {
  const double lengths = std::hypot(x[0], x[1]) * std::hypot(y[0], y[1]);
  return lengths > 0 && std::fabs(x[0] * y[1] - x[1] * y[0]) < 0.02 * lengths;
}

}  // namespace orq::ddi::test
