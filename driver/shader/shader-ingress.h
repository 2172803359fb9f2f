// Shader ingress: the bytes the runtime hands over become the one form the
// driver keeps, a DXBC container with a DXIL part. Containers with DXIL are
// kept byte for byte, bare DXIL programs are wrapped (once per process and,
// across runs, once per driver build), anything else is refused.
#pragma once

#include "driver/shader/shader-container.h"
#include "driver/shader/shader-variant-cache.h"
#include "platform/ddi/ddi-shader-records.h"

#include <cstdint>
#include <vector>

namespace orq::ddi {

/// The largest bare program that still fits a container with its smallest
/// wrapping (header, one offset, one part header: 44 bytes).
inline constexpr std::uint32_t kMaxWrappedProgramSize = kMaxContainerSize - 44;

/// Ingress of the code of a create-shader DDI call.
HRESULT shaderDxil(const CreateShaderArgs& args, ShaderStage stage, std::vector<std::uint8_t>& out);

/// Classifies `code` and produces the container in `out`. Callers without
/// create-shader arguments (state-object libraries and programs) pass null
/// and stage compute, which admits only DXIL. E_INVALIDARG for malformed
/// code, E_NOTIMPL for bytecode the driver does not translate.
HRESULT shaderDxilImpl(const std::uint32_t* code, const CreateShaderArgs* args, ShaderStage stage,
                       std::vector<std::uint8_t>& out);

/// The cached path of everything that is not already a container with DXIL:
/// a bare program (no arguments) is wrapped through both shader caches;
/// code that comes with create-shader arguments is not translated.
HRESULT cachedShaderIngress(const std::uint32_t* code, std::uint32_t size, ShaderStage stage,
                            const CreateShaderArgs* args, bool isContainer, std::vector<std::uint8_t>& out);
HRESULT cachedShaderIngress(ShaderVariantCache& cache, const std::uint32_t* code, std::uint32_t size,
                            ShaderStage stage, const CreateShaderArgs* args, bool isContainer,
                            std::vector<std::uint8_t>& out);

/// Wraps a bare program into a container: the kept parts in their order,
/// then a "DXIL" part holding the program as given; zero digest. E_INVALIDARG
/// when a part or the total does not fit a container.
HRESULT wrapDxilProgram(std::span<const std::uint8_t> program, const std::vector<ContainerPart>& kept,
                        std::vector<std::uint8_t>& out);

}  // namespace orq::ddi
