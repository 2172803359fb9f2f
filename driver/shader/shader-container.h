// DXBC containers as the driver reads and writes them, the DXIL program
// header, and the shader stage enumeration with its tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "driver/dxil/shader-stage.h"

namespace orq::ddi {

/// D3D12_SHADER_VISIBILITY of each stage, indexed by `ShaderStage`.
inline constexpr std::uint32_t stageVisibility[kShaderStageCount] = {1, 5, 0, 4, 2, 3, 7, 6};

/// The stage of a DXIL shader kind (program version bits 16-31); kinds 6 to
/// 12 (libraries and ray-tracing shaders) are not stages.
std::optional<ShaderStage> shaderKindStage(std::uint32_t kind);

constexpr std::uint32_t fourCC(char a, char b, char c, char d) {
  return std::uint32_t(std::uint8_t(a)) | std::uint32_t(std::uint8_t(b)) << 8 |
         std::uint32_t(std::uint8_t(c)) << 16 | std::uint32_t(std::uint8_t(d)) << 24;
}

inline constexpr std::uint32_t kFourCCDxbc = fourCC('D', 'X', 'B', 'C');
inline constexpr std::uint32_t kFourCCDxil = fourCC('D', 'X', 'I', 'L');
inline constexpr std::uint32_t kFourCCIsg1 = fourCC('I', 'S', 'G', '1');
inline constexpr std::uint32_t kFourCCOsg1 = fourCC('O', 'S', 'G', '1');
inline constexpr std::uint32_t kFourCCPsg1 = fourCC('P', 'S', 'G', '1');
inline constexpr std::uint32_t kFourCCIsgn = fourCC('I', 'S', 'G', 'N');
inline constexpr std::uint32_t kFourCCOsgn = fourCC('O', 'S', 'G', 'N');
inline constexpr std::uint32_t kFourCCPsgn = fourCC('P', 'S', 'G', 'N');
inline constexpr std::uint32_t kFourCCPsv0 = fourCC('P', 'S', 'V', '0');
inline constexpr std::uint32_t kFourCCSfi0 = fourCC('S', 'F', 'I', '0');
inline constexpr std::uint32_t kFourCCRdat = fourCC('R', 'D', 'A', 'T');

/// Containers the driver accepts, caches or sends are at most 4 MiB.
inline constexpr std::uint32_t kMaxContainerSize = 4u << 20;
/// The fixed header of a container: magic, digest, version, size, count.
inline constexpr std::uint32_t kContainerHeaderSize = 32;
/// The header of a DXIL program: version, size, magic, DXIL version,
/// bitcode offset (from the magic field), bitcode size.
inline constexpr std::uint32_t kDxilProgramHeaderSize = 24;

/// Little-endian u32 at `at`; the caller has checked the bounds.
inline std::uint32_t readU32(const std::uint8_t* bytes, std::size_t at) {
  return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
         std::uint32_t(bytes[at + 3]) << 24;
}

/// Appends a little-endian u32.
void appendU32(std::vector<std::uint8_t>& out, std::uint32_t value);

/// One part of a container, as found by the lookup rules.
struct ContainerPart {
  std::uint32_t code;
  std::span<const std::uint8_t> data;
};

/// Finds the first part with `fourcc`. The container must be at least 32
/// bytes, start with "DXBC" and carry its own length in its size field; the
/// part count must fit the offset table; the walk ends (the part is absent)
/// at the first part whose header or data would reach past the end.
bool containerPart(std::span<const std::uint8_t> container, std::uint32_t fourcc, const std::uint8_t*& data,
                   std::size_t& size);
bool containerPart(const std::vector<std::uint8_t>& container, std::uint32_t fourcc,
                   const std::uint8_t*& data, std::size_t& size);

/// The fields of a DXIL program header, with the bitcode checked to lie
/// inside the program.
struct DxilProgram {
  std::uint32_t version;  // bits 0-3 minor, 4-7 major, 16-31 shader kind
  std::uint32_t sizeInWords;
  std::uint32_t dxilVersion;
  std::uint32_t bitcodeOffset;  // from the magic field
  std::uint32_t bitcodeSize;
  std::span<const std::uint8_t> bitcode;

  std::uint32_t shaderKind() const { return version >> 16; }
  std::uint32_t major() const { return (version >> 4) & 15; }
  std::uint32_t minor() const { return version & 15; }
};

/// Reads a DXIL program (the data of a "DXIL" part or a bare program):
/// at least 24 bytes, magic "DXIL", bitcode offset >= 16, and the bitcode
/// inside the given bytes.
std::optional<DxilProgram> readDxilProgram(std::span<const std::uint8_t> program);

/// True when every part of the container lies inside it (the full walk of
/// the part table, not stopping at a wanted part) and the size lies in
/// 32..4 MiB. `hasDxil` says whether a "DXIL" part was seen.
bool containerPartsValid(std::span<const std::uint8_t> container, bool& hasDxil);

/// The parts of a valid container in table order; empty when invalid.
std::vector<ContainerPart> containerParts(std::span<const std::uint8_t> container);

}  // namespace orq::ddi
