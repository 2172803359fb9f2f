// Facts a container or a root-signature blob states outright, read without
// the shader compiler: the attachment outputs a pixel shader writes, the
// tessellator output primitive of a hull shader, and the register spaces a
// root signature leaves free for unclamped-view bindings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orq::ddi {

/// Bits of the removable attachment outputs a pixel shader writes.
inline constexpr std::uint32_t kWritesDepth = 1;
inline constexpr std::uint32_t kWritesStencilRef = 2;

/// Whether the "OSG1" part of the container answers; `bits` then says which
/// of depth (SV_Depth and its conservative forms) and SV_StencilRef the
/// shader writes.
bool shaderAttachmentOutputs(const void* code, std::uint32_t size, std::uint32_t& bits);

/// The tessellator output primitive of a hull shader, 0 when unknown.
std::uint32_t shaderTessellationOutputPrimitive(const std::vector<std::uint8_t>& container);

}  // namespace orq::ddi

namespace orq {

/// One register space per descriptor range of a root-signature blob: for
/// every shader-resource-view range a space that neither the blob nor an
/// earlier range uses, counting down from 0xFFFFFFEF; 0xFFFFFFFF for the
/// other ranges. False for a malformed blob or when the spaces run out.
bool unclampedViewBindingSpaces(const void* rootSignatureBlob, std::size_t size,
                                std::vector<std::uint32_t>& spaces);

}  // namespace orq
