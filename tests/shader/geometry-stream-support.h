// What the generated geometry stage's suites share: small upstream and
// pixel stages compiled by the stand-in compiler, their signatures read
// back, and the stage's text for one request.
#pragma once

#include "driver/shader/shader-generated-compilation.h"
#include "driver/shader/shader-geometry-stream-internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orq::test {

inline std::vector<std::uint8_t> compileStage(std::string_view hlsl, std::wstring const& profile,
                                              bool enable16 = false) {
  auto const blob =
      ddi::compileGeneratedShader(ddi::assemblerFactory(), hlsl, profile, true, enable16, false);
  EXPECT_TRUE(blob) << hlsl;
  if (!blob) return {};
  auto const* p = static_cast<std::uint8_t const*>(blob->GetBufferPointer());
  return {p, p + blob->GetBufferSize()};
}

/// A vertex shader whose output structure holds `members`.
inline std::vector<std::uint8_t> vertexShader(std::string_view members) {
  return compileStage(
      "struct VOut {\n" + std::string(members) + "};\nVOut main() { VOut o = (VOut)0; return o; }\n",
      L"vs_6_0");
}

/// A pixel shader reading `inputs`.
inline std::vector<std::uint8_t> pixelShader(std::string_view inputs) {
  return compileStage("float4 main(" + std::string(inputs) + ") : SV_Target { return float4(0, 0, 0, 1); }\n",
                      L"ps_6_0");
}

inline std::vector<ddi::SignatureField> fields(std::vector<std::uint8_t> const& container, std::uint32_t part,
                                               bool dropPrimitiveIds = false) {
  std::vector<ddi::SignatureField> out;
  EXPECT_TRUE(ddi::signature(container, part, out, dropPrimitiveIds, false, true, false));
  return out;
}

inline ddi::SignatureField const* named(std::vector<ddi::SignatureField> const& list, std::string_view name,
                                        std::uint32_t index = 0) {
  for (ddi::SignatureField const& f : list)
    if (ddi::sameName(f.semanticName, name) && f.semanticIndex == index) return &f;
  return nullptr;
}

/// The written text, empty when the writer refuses.
inline std::string textOf(ddi::GeometryStreamRequest const& r) {
  ddi::GeometryStreamText text;
  return ddi::writeGeometryStream(r, text) ? text.hlsl : std::string();
}

/// The module row order of a container's outputs as the caller passes it.
inline std::vector<std::uint32_t> outputOrder(std::vector<std::uint8_t> const& container) {
  std::vector<std::uint32_t> order;
  for (ddi::SignatureField const& f : fields(container, ddi::kFourCCOsg1))
    order.push_back(f.registerIndex * 16 + f.mask);
  return order;
}

}  // namespace orq::test
