// View instancing for a host that runs one pipeline per view: each view's
// shaders see their view index as a constant, the application's own layer
// and viewport indices travel between stages as ordinary elements, and the
// last stage before the rasterizer routes each view to its layer and
// viewport.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dxil/module-edits.h"
#include "driver/dxil/module-views.h"
#include "driver/dxil/shader-stage.h"
#include "protocol/device-records.h"

namespace orq::ddi {

/// Replaces every view-index read by the constant `viewIndex`, drops its
/// declaration, clears the view-index shader flag and rewrites the view-ID
/// state into the form of a shader that does not depend on the view.
/// Clears `out`; false when the module reads no view index, is not of
/// `stage`, or a read, the flags or the view-ID state are malformed.
bool specializeViewIdModule(std::string_view module, ShaderStage stage, std::uint32_t viewIndex,
                            std::string& out);

/// Turns the SV_RenderTargetArrayIndex and SV_ViewportArrayIndex elements of
/// the input (mask bit 0) and output (bit 1) signatures into ordinary
/// elements named prefix + "_LAYER" and prefix + "_VIEWPORT"; with `order`,
/// renumbers the outputs to follow a neighbour's row order (row * 16 +
/// component mask, per row). `found` gets bit 0 and bit 1 for each kind
/// turned. Clears `out`; true with `out` empty when nothing changed; false
/// for a bad mask or prefix, malformed signatures, or an order that does not
/// match the outputs.
bool projectViewLinkageModule(std::string_view module, std::uint32_t mask, std::string_view prefix,
                              std::string& out, std::uint32_t* found,
                              const std::vector<std::uint32_t>* order);

/// Makes the last stage before the rasterizer (vertex, geometry, domain or
/// mesh) write SV_RenderTargetArrayIndex and SV_ViewportArrayIndex as its own
/// index plus the view's offset when that is below the bound count read from
/// ORQ_ViewRouting, else 0; keeps the application's values where stream
/// output captures them and, by `pixelReads`, for the pixel shader under
/// `pixelPrefix`. A rasterized stream of 0xFFFFFFFF copies the module.
/// Clears `out`; false when the module cannot be routed.
bool projectViewRoutingModule(std::string_view module, ShaderStage stage,
                              const ViewInstanceLocationWire& location, std::uint32_t rasterizedStream,
                              std::uint32_t pixelReads, std::string_view pixelPrefix,
                              const StreamOutputWire* streamOutput, std::string& out);

/// Recomputes shader flag 0x200 (a viewport or render-target array index is
/// written before the rasterizer, or read by a later pre-raster stage) from
/// the signatures as the edits leave them, writing the entry's properties
/// node; `entry` holds the items of the entry node `entryNode`, whose
/// properties item is replaced (and the node written) when the entry had
/// none. `metadata` gives the shader model and the validator version. False,
/// with the reason declined, when they, a signature or the properties do not
/// read.
bool refreshViewArrayIndexFlag(ModuleEdits& edits, const MetadataIndex& metadata,
                               const std::string& entryNode, std::vector<std::string>& entry,
                               const std::vector<std::string>& signatures);

}  // namespace orq::ddi
