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
inline constexpr std::uint32_t kDdiFormatShaderSample = 0x1;
inline constexpr std::uint32_t kDdiFormatRenderTarget = 0x2;
inline constexpr std::uint32_t kDdiFormatBlendable = 0x4;
inline constexpr std::uint32_t kDdiFormatMultisampleRenderTarget = 0x8;
inline constexpr std::uint32_t kDdiFormatMultisampleLoad = 0x10;
inline constexpr std::uint32_t kDdiFormatDecoderOutput = 0x20;
inline constexpr std::uint32_t kDdiFormatVideoProcessorOutput = 0x40;
inline constexpr std::uint32_t kDdiFormatVideoProcessorInput = 0x80;
inline constexpr std::uint32_t kDdiFormatUavWrites = 0x100;
inline constexpr std::uint32_t kDdiFormatLogicOp = 0x400;
inline constexpr std::uint32_t kDdiFormatVideoEncoder = 0x1000;
// What a format rendered into textures answers.
inline constexpr std::uint32_t kDdiFormatTextureTarget = 0x2000;
// What a format the host has a format of its own for answers.
inline constexpr std::uint32_t kDdiFormatHostNative = 0x4000;
inline constexpr std::uint32_t kDdiFormatTiled = 0x10000;
// The two bits a format with typed UAV loads answers.
inline constexpr std::uint32_t kDdiFormatTypedUavLoad = 0x20200;
// The answer for a format the device refuses outright.
inline constexpr std::uint32_t kDdiFormatNotSupported = 0x80000000;

}  // namespace orq::ddi
