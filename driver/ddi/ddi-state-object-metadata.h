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

/// Reads the runtime data of a DXBC container, every offset checked against
/// its buffer; false, leaving `out` as it was, for malformed or missing data.
bool readShaderLibraryMetadata(const void* container, std::uint64_t bytes, ShaderLibraryMetadata& out);

/// True when some function of the library calls other functions.
bool externalLibraryDependencies(const ShaderLibraryMetadata& metadata);

}  // namespace orq
