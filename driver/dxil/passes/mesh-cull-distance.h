// Cull distances of mesh shaders, which the host does not cull by: the
// distances become an ordinary attribute and the shader culls its own
// primitives through SV_CullPrimitive.
#pragma once

#include <string>
#include <string_view>

#include "driver/dxil/shader-stage.h"

namespace orq::ddi {

/// On a mesh shader (`stage` Mesh): renames its SV_CullDistance outputs to
/// the attribute `name`, records the sign of every distance and the indices
/// of every primitive in group-shared memory, and after a group barrier at
/// the end writes SV_CullPrimitive for each primitive: culled when, for one
/// distance, all its vertices lie on the negative side, or when the shader
/// culled it itself. On a pixel shader (`stage` Pixel): renames its
/// SV_CullDistance inputs the same way so that both signatures link. False,
/// with `out` empty, when the shader has no cull distance or a form the pass
/// does not take.
bool projectMeshCullDistanceModule(std::string_view module, ShaderStage stage, std::string_view name,
                                   std::string& out);

}  // namespace orq::ddi
