// The pieces of border-colour and comparison emulation that the sampler
// sections share: the run-time enables of ORQ_BorderFlag, the companion
// samplers of descriptor samplers, the residency status of a re-sample,
// tests of the view's format and the view's component mapping.
#pragma once

#include "driver/dxil/passes/mip-metadata-internal.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orq::ddi::mip {

/// Where the driver's border resources lie: ORQ_BorderFlag at register 0 and
/// the companions of descriptor samplers in space -4, those of static
/// samplers in space -13.
inline constexpr std::int32_t kBorderSpace = -4;
inline constexpr std::int32_t kStaticCompanionSpace = -13;
/// A descriptor sampler's second companion group lies this many groups
/// past its first.
inline constexpr std::uint32_t kSecondCompanionGroup = 66;

/// The DXGI formats whose views the border emulation treats apart: stencil
/// views, and the integer formats whose border values are clamped.
inline constexpr std::initializer_list<std::uint32_t> kStencilFormats = {DXGI_FORMAT_X32_TYPELESS_G8X24_UINT,
                                                                         DXGI_FORMAT_X24_TYPELESS_G8_UINT};
inline constexpr std::initializer_list<std::uint32_t> kUnsigned8Formats = {
    DXGI_FORMAT_R8G8B8A8_UINT, DXGI_FORMAT_R8G8_UINT, DXGI_FORMAT_R8_UINT,
    DXGI_FORMAT_X32_TYPELESS_G8X24_UINT, DXGI_FORMAT_X24_TYPELESS_G8_UINT};
inline constexpr std::initializer_list<std::uint32_t> kUnsigned16Formats = {
    DXGI_FORMAT_R16G16B16A16_UINT, DXGI_FORMAT_R16G16_UINT, DXGI_FORMAT_R16_UINT};
inline constexpr std::initializer_list<std::uint32_t> kSigned8Formats = {
    DXGI_FORMAT_R8G8B8A8_SINT, DXGI_FORMAT_R8G8_SINT, DXGI_FORMAT_R8_SINT};
inline constexpr std::initializer_list<std::uint32_t> kSigned16Formats = {
    DXGI_FORMAT_R16G16B16A16_SINT, DXGI_FORMAT_R16G16_SINT, DXGI_FORMAT_R16_SINT};
inline constexpr std::initializer_list<std::uint32_t> kUnsigned10Formats = {DXGI_FORMAT_R10G10B10A2_UINT};
/// The UNORM depth formats whose comparison reference is saturated.
inline constexpr std::uint32_t kR16Unorm = DXGI_FORMAT_R16_UNORM;
inline constexpr std::uint32_t kR24UnormX8 = DXGI_FORMAT_R24_UNORM_X8_TYPELESS;

/// Word `word` of row 0 of ORQ_BorderFlag (0 the border enables, 1 the
/// offset of unclamped heap views), as an i32; the buffer takes the next
/// constant-buffer id on its first use. "" with nothing emitted when no id
/// is left.
std::string loadBorderFlag(Pass& pass, SiteEmitter& emit, std::uint32_t word);

/// Component `component` of a sample result of `returnType`; for the status
/// component the i1 of its checkAccessFullyMapped.
std::string emitResidencyStatusCheck(Pass& pass, SiteEmitter& emit, std::string_view returnType,
                                     std::string_view value, std::uint32_t component);

/// An i1: the format value is one of `formats` ("false" for none).
std::string formatIsOneOf(SiteEmitter& emit, std::string_view format,
                          std::initializer_list<std::uint32_t> formats);

/// The handle of the companion of a descriptor sampler in group `group`:
/// register group * N + `samplerIndex` of space -4, in the range of the N
/// companions the group holds (N the pass's companion count). "" when the
/// range cannot be bound.
std::string borderCompanionHandle(Pass& pass, SiteEmitter& emit, std::uint32_t group,
                                  std::string_view samplerIndex, std::string_view samplerType);

/// The component a three-bit D3D12 shader component-mapping code picks of
/// four values of `type`: codes 0 to 3 that value, 5 one, any other zero.
std::string applyComponentMapping(SiteEmitter& emit, const std::array<std::string, 4>& components,
                                  std::string_view code, std::string_view type);

}  // namespace orq::ddi::mip
