// What a DXIL library exports, read from the runtime data of its container
// without disassembling it: function names, shader kinds, the functions each
// one calls, and the library's subobject names.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace orq {

struct ShaderLibraryFunction {
  std::string name;  // as the library exports it; never empty
  std::string unmangledName;
  std::uint32_t shaderKind = 0;
  std::vector<std::string> dependencies;
};

struct ShaderLibraryMetadata {
  std::vector<ShaderLibraryFunction> functions;
  std::set<std::string, std::less<>> subobjectNames;
};

/// Shader kinds of the function table: plain library functions, and the
/// ray-tracing shaders from ray generation to callable.
inline constexpr std::uint32_t kPlainFunctionKind = 6;
inline constexpr std::uint32_t kIntersectionKind = 8, kAnyHitKind = 9;
inline constexpr bool raytracingShaderKind(std::uint32_t kind) {
  return kind >= 7 && kind <= 12;
}

/// Reads the runtime data of a DXBC container, every offset checked against
/// its buffer; false, leaving `out` as it was, for malformed or missing data.
bool readShaderLibraryMetadata(const void* container, std::uint64_t bytes, ShaderLibraryMetadata& out);

/// True when some function of the library calls other functions.
bool externalLibraryDependencies(const ShaderLibraryMetadata& metadata);

}  // namespace orq
