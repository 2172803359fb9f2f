// Small HLSL stages compiled by the stand-in compiler for the suites of the
// generated stages: their signatures are what the tests feed on.
#pragma once

#include "driver/shader/shader-generated-compilation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orq::test {

/// The container of `hlsl` compiled for `profile`; empty, with the test
/// failed, when the compiler refuses it.
inline std::vector<std::uint8_t> compileStage(std::string_view hlsl, const std::wstring& profile,
                                              bool enable16 = false) {
  const auto blob =
      ddi::compileGeneratedShader(ddi::assemblerFactory(), hlsl, profile, true, enable16, false);
  EXPECT_TRUE(blob) << hlsl;
  if (!blob) return {};
  const auto* p = static_cast<const std::uint8_t*>(blob->GetBufferPointer());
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

}  // namespace orq::test
