// The answers of the DDI's format queries, which the D3D12 headers of the
// platform do not declare: the bits of the format-support answer (the
// runtime's DDI bits, not the API's D3D12_FORMAT_SUPPORT1) and the DXGI
// formats newer than the installed headers.
#pragma once

#include <cstdint>

#include "wsl/winadapter.h"
// (the platform's COM basics come first)
#include "dxgiformat.h"

namespace orq::ddi {

// A DXGI format the installed headers do not declare yet.
inline constexpr DXGI_FORMAT kDxgiFormatA4B4G4R4Unorm = DXGI_FORMAT(191);

// Bits of the format-support answer of the device's format query.
inline constexpr std::uint32_t kDdiFormatMultisampleRenderTarget = 0x8;
inline constexpr std::uint32_t kDdiFormatDecoderOutput = 0x20;
inline constexpr std::uint32_t kDdiFormatVideoProcessorOutput = 0x40;
inline constexpr std::uint32_t kDdiFormatVideoProcessorInput = 0x80;
inline constexpr std::uint32_t kDdiFormatVideoEncoder = 0x1000;
inline constexpr std::uint32_t kDdiFormatTiled = 0x10000;
// The answer for a format the device refuses outright.
inline constexpr std::uint32_t kDdiFormatNotSupported = 0x80000000;

}  // namespace orq::ddi
