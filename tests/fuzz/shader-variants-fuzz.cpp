// Whole containers through the variant builder end to end: the compiler's
// disassembly, the passes of one variant kind, the optimiser, assembly and
// validation, outside the caches so that every input is built. The stage
// is the one the container's program names; the kind and its parameter
// follow from a hash of the whole input, so that a mutation anywhere may
// ask for another kind and every seed keeps one. A variant the builder
// produces is empty (the shader needs no change) or a container whose parts
// lie inside it, with a program; a refusal leaves nothing.
//
// The mutator leaves the container's header, its part table, every part's
// fourcc and size and the whole program part as they are and changes every
// other byte in place: the program's bitcode is the compiler's input, not
// the driver's, and LLVM's reader trusts what a mangled bitcode record says.
// The part headers stay so that no other part can turn into the program on a
// later round, which would let the real program mutate. What the driver
// reads itself (signatures, state and runtime-data parts, root signatures)
// is what mutates.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "driver/shader/shader-container.h"
#include "driver/shader/shader-variant-builder.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {

using namespace orq::ddi;

constexpr std::uint32_t kMaxContainer = 4u << 20;
// The part count ends the container's header; each part has a fourcc and a
// size in front.
constexpr std::size_t kPartCountOffset = kContainerHeaderSize - 4;
constexpr std::size_t kPartHeaderSize = 8;
constexpr std::uint32_t kParameters[] = {0, 1, 3, 4, 5, 16};

std::uint64_t inputHash(const std::uint8_t* data, std::size_t size) {
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001B3ull;
  return hash;
}

// The stage of the container's program, by its kind word; libraries and
// unknown kinds are asked for as compute, as their callers do.
orq::ShaderStage programStage(const std::vector<std::uint8_t>& container) {
  const std::uint8_t* part = nullptr;
  std::size_t size = 0;
  if (!containerPart(container, kFourCCDxil, part, size) || size < 4) return orq::ShaderStage::Compute;
  struct {
    std::uint32_t kind;
    orq::ShaderStage stage;
  } constexpr kStages[] = {{0, orq::ShaderStage::Pixel},         {1, orq::ShaderStage::Vertex},
                           {2, orq::ShaderStage::Geometry},      {3, orq::ShaderStage::Hull},
                           {4, orq::ShaderStage::Domain},        {13, orq::ShaderStage::Mesh},
                           {14, orq::ShaderStage::Amplification}};
  const std::uint32_t kind = readU32(part, 0) >> 16;
  for (const auto& s : kStages)
    if (s.kind == kind) return s.stage;
  return orq::ShaderStage::Compute;
}

// Mutates [begin, end) of the input in place, its length kept.
void mutateSpan(std::uint8_t* data, std::size_t begin, std::size_t end) {
  if (end > begin) LLVMFuzzerMutate(data + begin, end - begin, end - begin);
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int) {
  const std::span<const std::uint8_t> container(data, size);
  const std::uint8_t* part = nullptr;
  std::size_t partSize = 0;
  // Not a container with a program: anything goes.
  if (!containerPart(container, kFourCCDxil, part, partSize) || size < kContainerHeaderSize)
    return LLVMFuzzerMutate(data, size, maxSize);
  const std::size_t partCount = readU32(data, kPartCountOffset);
  const std::size_t table = kContainerHeaderSize + 4 * partCount;
  if (table > size) return size;
  // What stays: the header with the table, each part's header, the program.
  std::vector<std::pair<std::size_t, std::size_t>> kept{{0, table}};
  for (std::size_t i = 0; i < partCount; ++i) {
    const std::size_t at = readU32(data, kContainerHeaderSize + 4 * i);
    if (at < size) kept.emplace_back(at, std::min(size, at + kPartHeaderSize));
  }
  const std::size_t program = std::size_t(part - data);
  kept.emplace_back(program, program + partSize);
  std::sort(kept.begin(), kept.end());
  std::size_t from = 0;
  for (const auto& [begin, end] : kept) {
    mutateSpan(data, from, begin);
    from = std::max(from, end);
  }
  mutateSpan(data, from, size);
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxContainer) return 0;
  const std::vector<std::uint8_t> container(data, data + size);
  const std::uint64_t hash = inputHash(data, size);
  const auto kind = ModuleVariant(hash % (std::uint32_t(ModuleVariant::MeshCullDistance) + 1));
  const std::uint32_t parameter = kParameters[(hash >> 8) % std::size(kParameters)];
  VariantRequest request = containerVariant(container, programStage(container), kind, parameter);
  bool definitive = false;
  request.definitive = &definitive;
  std::vector<std::uint8_t> out;
  std::uint32_t flags = 0;
  bool validated = false;
  const bool produced = shaderModuleVariantImpl(request, out, flags, validated, builtVariantPasses());
  if (!produced && !out.empty()) __builtin_trap();
  // Produced without bytes: the shader needs no change for that kind.
  if (out.empty()) return 0;
  bool hasDxil = false;
  if (!containerPartsValid(out, hasDxil) || !hasDxil) __builtin_trap();
  return 0;
}
