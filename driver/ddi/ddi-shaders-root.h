// Root signatures: the blob the runtime's description flattens into, which
// is all the host and the shader code see of it, and the host object made
// from it.
#pragma once

#include <cstdint>

#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-pipeline-variants.h"

namespace orq::ddi {

/// A root signature: its blob, the host object made from it, and the
/// host's feature word for it.
struct RootSignature {
  Device* device = nullptr;
  std::uint64_t hostHandle = 0;
  Bytes blob;
  std::uint32_t hostFeatures = 0;  // the host's feature bits for this root signature
};

}  // namespace orq::ddi
