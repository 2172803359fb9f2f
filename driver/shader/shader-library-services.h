// The services state objects use for DXIL libraries and programs: ingress of
// a library with its work-graph inspection, linking libraries restricted to
// chosen exports, the work-graph sharing and 64-bit-atomic rewrites of a
// library in place, and ingress of a program with its stage, outputs and
// entry-point name.
#pragma once

#include "driver/shader/shader-container.h"
#include "protocol/device-records.h"

#include <wsl/winadapter.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orq::ddi {

/// A library as the driver keeps it, doubles legalized when they can be.
/// With either bool asked for, the work-graph inspection must have run
/// (E_FAIL otherwise).
HRESULT shaderLibraryDxil(const std::uint32_t* code, std::vector<std::uint8_t>& out, bool* needsSharing,
                          bool* hasNodeShaders);

/// The libraries linked into one library that keeps only `exports` (the
/// compiler's "-exports" syntax); false with `out` empty on any failure.
bool shaderLibraryLinkVariant(const std::vector<const std::vector<std::uint8_t>*>& libraries,
                              const wchar_t* exports, std::vector<std::uint8_t>& out);
/// One library restricted to `exports`.
bool shaderLibraryExportVariant(const std::vector<std::uint8_t>& library, const wchar_t* exports,
                                std::vector<std::uint8_t>& out);

/// Rewrites the work-graph record sharing of a library in place; S_OK when
/// the sharing pass ran, whether or not it changed anything.
HRESULT projectWorkGraphLibrary(std::vector<std::uint8_t>& library);

/// Rewrites the 64-bit atomics of a ray-tracing library in place; true only
/// when the lock binding was added.
bool projectRaytracingAtomic64Library(std::vector<std::uint8_t>& library);

/// A program as the driver keeps it, with its stage, its output signature
/// and, when asked for, its entry point's name.
HRESULT shaderProgramDxil(const std::uint32_t* code, ShaderStage& stage, std::vector<std::uint8_t>& dxil,
                          std::vector<ShaderOutputWire>& outputs, std::string* entryName);

}  // namespace orq::ddi
