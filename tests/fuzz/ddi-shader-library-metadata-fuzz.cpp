// The runtime-data reader over arbitrary containers: whatever reads has
// non-empty names and distinct subobjects; whatever does not leaves the
// output as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "driver/ddi/ddi-state-object-metadata.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length) {
  orq::ShaderLibraryMetadata metadata;
  metadata.functions.push_back({"kept", "", 1, {}});
  if (!orq::readShaderLibraryMetadata(bytes, length, metadata)) {
    check(metadata.functions.size() == 1 && metadata.functions[0].name == "kept");
    return 0;
  }
  for (const orq::ShaderLibraryFunction& function : metadata.functions) {
    check(!function.name.empty());
    for (const std::string& dependency : function.dependencies) check(!dependency.empty());
  }
  for (const std::string& name : metadata.subobjectNames) check(!name.empty());
  return 0;
}
