// Compilation of the HLSL emulation stages the driver writes at pipeline
// creation: one compiler run per text, profile and option set in a process,
// none at all once the runtime's persistent cache holds the result.
#pragma once

#include "driver/shader/shader-compiler-bridge.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orq::ddi {

/// The largest object a generated shader may compile to (4 MiB).
inline constexpr std::size_t kMaxGeneratedObjectSize = std::size_t(4) << 20;

/// Compiles `hlsl` (entry point "main") for `profile` through the process
/// shader variant cache and the calling thread's persistent-cache scope.
/// `validate` clear adds "-Vd"; the other two flags add
/// "-enable-16bit-types" and "-pack-optimized". Returns the object as a
/// blob the caller owns, or null when the text does not compile (nothing is
/// cached then, so the next request compiles again). `factory` must not be
/// null.
DxcRef<dxc::IDxcBlob> compileGeneratedShader(dxc::DxcCreateInstanceProc factory, std::string_view hlsl,
                                             const std::wstring& profile, bool validate,
                                             bool enable16BitTypes, bool packOptimized);

/// The empty pixel shader bound when conservative rasterization is emulated
/// without one: compiled once per process and kept. False when the compiler
/// is missing or refuses it (the next call tries again).
bool shaderConservativeEmptyFragment(std::vector<std::uint8_t>& out);

}  // namespace orq::ddi
