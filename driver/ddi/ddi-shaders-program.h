// Generic programs: a state object's shaders and pipeline subobjects made
// into an ordinary pipeline.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-pipeline-variants.h"
#include "driver/ddi/ddi-shaders-pipeline.h"
#include "driver/ddi/ddi-shaders-root.h"
#include "protocol/device-records.h"

namespace orq::ddi {

/// One shader of a generic program as the state-object code extracts it.
struct ProgramShader {
  std::uint32_t stage = 0;
  Bytes dxil;
  std::vector<ShaderOutputWire> outputs;
};

struct ProgramSubobject {
  std::uint32_t type;
  const void* description;
};

struct GenericProgramDescription {
  std::uint32_t subobjectCount;
  const ProgramSubobject* const* subobjects;
};

HRESULT createGenericProgramPipeline(Device* device, const GenericProgramDescription& program,
                                     const ProgramShader* const (&shaders)[kStageSlots],
                                     RootSignature* rootSignature, std::uint32_t nodeMask,
                                     std::shared_ptr<Pipeline>& out);

}  // namespace orq::ddi
