// Ingress of application shader code. The code pointer comes from the
// application: every size it states is checked in 64-bit arithmetic against
// the sizes that contain it before a byte past the fixed headers is read.
#include "driver/shader/shader-ingress.h"

#include "common/entry-guard.h"
#include "driver/shader/shader-compiler-bridge.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace orq::ddi {
namespace {

// The code here turns a caller's code pointer into a container with a DXIL part. `shaderDxilImpl`
// classifies the words: a container that already has DXIL is copied, while a bare program goes to
// `cachedShaderIngress`, whose cache lookup calls `buildIngress` through a callback. That builder
// always ends in either the assembler's own container or `wrapDxilProgram`. A `definitive` flag
// travels back with the result, so that an outcome caused by a missing or failing compiler is told
// apart from one that will not change.
constexpr std::uint32_t kMaxProgramWords = 1u << 20;
constexpr std::uint32_t kMinProgramSize = kDxilProgramHeaderSize;

/// Parts of the assembler's container that the wrapped container keeps.
constexpr std::uint32_t kKeptParts[] = {kFourCCIsg1, kFourCCOsg1, kFourCCPsg1, kFourCCIsgn,
                                        kFourCCOsgn, kFourCCPsgn, kFourCCSfi0, kFourCCPsv0};

// The runtime data part is kept for libraries only. The assembler's DXIL part is on neither list,
// which matters because `wrapDxilProgram` appends its own and the container must not end up with
// two.
bool keptPart(std::uint32_t code, bool library) {
  return std::find(std::begin(kKeptParts), std::end(kKeptParts), code) != std::end(kKeptParts) ||
         (library && code == kFourCCRdat);
}

/// The outcome of the ingress builder.
struct IngressBuild {
  // The defaults serve the early returns: a program rejected before any wrapping is invalid and
  // not definitive.
  HRESULT hr = E_INVALIDARG;
  bool definitive = false;
};

/// Wraps a program through the assembler: the assembler's container when
/// it carries the program's bitcode unchanged, else its signature and
/// feature parts around the program as given; the program alone when the
/// compiler is missing or fails.
IngressBuild buildIngress(std::span<const std::uint8_t> program, std::vector<std::uint8_t>& out) {
  IngressBuild b;
  out.clear();
  // The upper bound leaves room for the 44 bytes of the smallest wrapping, so a program that
  // passes can at least be wrapped alone.
  if (program.size() < kMinProgramSize || program.size() > kMaxWrappedProgramSize) return b;
  const auto header = readDxilProgram(program);
  if (!header) return b;

  // The fallback wraps the program with no other parts. The caller's claim counts only if the
  // wrapping itself succeeded, so a failed wrap is never definitive.
  auto alone = [&](bool definitive) {
    b.hr = wrapDxilProgram(program, {}, out);
    b.definitive = definitive && SUCCEEDED(b.hr);
    return b;
  };

  // A header that states no bitcode gives the assembler nothing to work on, so the program takes
  // the same path as when no compiler is found.
  const dxc::DxcCreateInstanceProc factory = header->bitcodeSize ? assemblerFactory() : nullptr;
  if (!factory) return alone(false);

  DxcRef<dxc::IDxcUtils> utils;
  DxcRef<dxc::IDxcAssembler> assembler;
  if (FAILED(createCompilerObject(factory, dxc::CLSID_DxcUtils, utils)) ||
      FAILED(createCompilerObject(factory, dxc::CLSID_DxcAssembler, assembler)))
    return alone(false);
  DxcRef<dxc::IDxcBlobEncoding> bitcode;
  if (FAILED(utils->CreateBlob(header->bitcode.data(), header->bitcodeSize, dxc::kCodePageBinary,
                               bitcode.put())) ||
      !bitcode)
    return alone(false);
  DxcRef<dxc::IDxcOperationResult> result;
  if (FAILED(assembler->AssembleToContainer(bitcode.get(), result.put())) || !result) return alone(false);
  dxc::Hresult status = 0;
  if (FAILED(result->GetStatus(&status))) return alone(false);
  // Here the assembler ran and gave a verdict, unlike the failed calls above. Only a status
  // classed as definitive, or E_FAIL, lets the bare wrapping count as final; any other status
  // leaves it open to another attempt.
  if (FAILED(status)) return alone(isDefinitiveCompilerFailure(status) || status == E_FAIL);
  DxcRef<dxc::IDxcBlob> assembled;
  if (FAILED(result->GetResult(assembled.put())) || !assembled || !assembled->GetBufferPointer())
    return alone(false);

  const std::span<const std::uint8_t> container(
      static_cast<const std::uint8_t*>(assembled->GetBufferPointer()), assembled->GetBufferSize());
  bool hasDxil = false;
  // The assembler's output passes the same structural checks as foreign data before its parts are
  // located and compared.
  if (!containerPartsValid(container, hasDxil) || !hasDxil) return alone(false);
  const std::uint8_t* dxil = nullptr;
  std::size_t dxilSize = 0;
  if (!containerPart(container, kFourCCDxil, dxil, dxilSize)) return alone(false);
  const auto assembledProgram = readDxilProgram({dxil, dxilSize});
  if (!assembledProgram) return alone(false);

  // Equal bitcode, in length and bytes, means the assembler changed nothing in the code, so its
  // whole container can stand for the program. Otherwise only its describing parts are borrowed
  // and the program bytes stay as the application gave them.
  if (std::ranges::equal(assembledProgram->bitcode, header->bitcode)) {
    out.assign(container.begin(), container.end());
    b.hr = S_OK;
    b.definitive = true;
    return b;
  }
  const bool library = header->shaderKind() == 6;
  std::vector<ContainerPart> kept;
  for (const auto& part : containerParts(container))
    if (keptPart(part.code, library)) kept.push_back(part);
  b.hr = wrapDxilProgram(program, kept, out);
  b.definitive = SUCCEEDED(b.hr);
  return b;
}

/// The checks of a bare program's header against its stated size.
bool bareProgramFits(const std::uint32_t* code, std::uint64_t size) {
  // The bitcode offset counts from byte 8, where the DXIL magic stands. For a program of 20 words,
  // size is 80: an offset of 16 puts the bitcode at byte 24 and leaves at most 80 - 16 - 8 = 56
  // bytes. The offset is tested first so that the last subtraction cannot wrap; the caller
  // guarantees at least six words, so `size - 8` cannot either.
  const std::uint64_t offset = code[4];
  const std::uint64_t bitcodeSize = code[5];
  return offset >= 16 && offset <= size - 8 && bitcodeSize <= size - offset - 8;
}

}  // namespace

HRESULT wrapDxilProgram(std::span<const std::uint8_t> program, const std::vector<ContainerPart>& kept,
                        std::vector<std::uint8_t>& out) {
  // `out` is emptied before the inputs are read, so neither `program` nor a kept part may point
  // into it.
  out.clear();
  // The 44 bytes are the 32-byte header, the DXIL part's offset entry and its 8-byte part header.
  // With a 100-byte program and one kept part of 12 bytes, the total is 100 + 4 + 44 + 12 + 8 =
  // 168.
  std::uint64_t total = std::uint64_t(program.size()) + 4 * std::uint64_t(kept.size()) + 44;
  for (const auto& part : kept) {
    // The limit keeps a part's size plus its 8-byte header within 32 bits.
    if (part.data.size() > 0xFFFFFFF7u) return E_INVALIDARG;
    total += part.data.size() + 8;
  }
  if (total > kMaxContainerSize) return E_INVALIDARG;

  out.reserve(total);
  appendU32(out, kFourCCDxbc);
  out.insert(out.end(), 16, 0);  // digest: the driver leaves it zero
  appendU32(out, 1);             // version 1.0
  appendU32(out, std::uint32_t(total));
  appendU32(out, std::uint32_t(kept.size() + 1));
  // The first part starts right after the offset table, which has one entry more than `kept` for
  // the DXIL part. In the 168-byte example the kept part lies at 40 and the DXIL part at 60.
  std::uint64_t offset = kContainerHeaderSize + 4 * (kept.size() + 1);
  for (const auto& part : kept) {
    appendU32(out, std::uint32_t(offset));
    offset += 8 + part.data.size();
  }
  appendU32(out, std::uint32_t(offset));
  for (const auto& part : kept) {
    appendU32(out, part.code);
    appendU32(out, std::uint32_t(part.data.size()));
    out.insert(out.end(), part.data.begin(), part.data.end());
  }
  appendU32(out, kFourCCDxil);
  appendU32(out, std::uint32_t(program.size()));
  out.insert(out.end(), program.begin(), program.end());
  return S_OK;
}

HRESULT cachedShaderIngress(ShaderVariantCache& cache, const std::uint32_t* code, std::uint32_t size,
                            ShaderStage stage, const CreateShaderArgs* args, bool isContainer,
                            std::vector<std::uint8_t>& out) {
  (void)isContainer;
  // The driver does not translate shader-model 5 bytecode or DXBC without
  // DXIL: that answer is never definitive, so nothing about it is cached.
  if (args) return E_NOTIMPL;
  if (!code) return E_INVALIDARG;
  const std::span<const std::uint8_t> program(reinterpret_cast<const std::uint8_t*>(code), size);

  // The build result lives outside the callback because the cache reports only success or failure;
  // the exact HRESULT is read from here afterwards.
  IngressBuild built;
  auto build = [&](bool* definitive) {
    built = buildIngress(program, out);
    if (definitive) *definitive = built.definitive;
    return SUCCEEDED(built.hr);
  };
  HRESULT const result = guardedEntry([&]() -> HRESULT {
    std::string key;
    try {
      // The try block covers the key alone. Running out of memory later, in the build or the
      // cache, is left to `guardedEntry`.
      key = shaderVariantCacheKey(code, size, stage, ModuleVariant::ShaderIngress, 0, nullptr, nullptr,
                                  nullptr, {});
    } catch (const std::bad_alloc&) {
      // Without a key the program is still wrapped, only not cached.
      build(nullptr);
      return built.hr;
    }
    std::uint32_t resultFlags = 0;
    bool readsTexels = false, validated = false, definitive = false;
    bool const produced = cachedShaderVariant(cache, key, ModuleVariant::ShaderIngress, out, resultFlags,
                                              nullptr, readsTexels, validated, build, &definitive, nullptr);
    if (produced) return S_OK;
    // If the callback never ran, `built.hr` still holds its initial E_INVALIDARG. The second
    // operand covers a build that succeeded while the cache call still returned false.
    return FAILED(built.hr) ? built.hr : E_INVALIDARG;
  });
  if (FAILED(result)) out.clear();
  return result;
}

HRESULT cachedShaderIngress(const std::uint32_t* code, std::uint32_t size, ShaderStage stage,
                            const CreateShaderArgs* args, bool isContainer, std::vector<std::uint8_t>& out) {
  return cachedShaderIngress(ShaderVariantCache::instance(), code, size, stage, args, isContainer, out);
}

HRESULT shaderDxilImpl(const std::uint32_t* code, const CreateShaderArgs* args, ShaderStage stage,
                       std::vector<std::uint8_t>& out) {
  if (!code) return E_INVALIDARG;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(code);
  if (code[0] == kFourCCDxbc) {
    const std::uint64_t size = code[6];
    // The lower bound also makes the later `size - 8` and `size - kContainerHeaderSize` free of
    // wrapping.
    if (size < kContainerHeaderSize || size > kMaxContainerSize) return E_INVALIDARG;
    const std::uint64_t count = code[7];
    // The offset table must fit behind the header: a container of 100 bytes can list at most (100
    // - 32) / 4 = 17 parts.
    if (count > (size - kContainerHeaderSize) / 4) return E_INVALIDARG;
    bool hasDxil = false;
    // The loop does not stop at the first DXIL part, because the container is kept whole and later
    // code walks all of its parts. Each offset is checked before the part header is read, and each
    // size against what remains after that header.
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t offset = readU32(bytes, kContainerHeaderSize + 4 * i);
      if (offset > size - 8) return E_INVALIDARG;
      const std::uint64_t partSize = readU32(bytes, offset + 4);
      if (partSize > size - offset - 8) return E_INVALIDARG;
      hasDxil |= readU32(bytes, offset) == kFourCCDxil;
    }
    if (hasDxil)
      return guardedEntry([&] {
        out.assign(bytes, bytes + size);
        return S_OK;
      });
    if (!args) return E_INVALIDARG;
    return cachedShaderIngress(code, std::uint32_t(size), stage, args, true, out);
  }

  // A bare program states its length in words in its second word. Two is the least that covers the
  // words already read, and the maximum of 2^20 words keeps the byte size at 4 MiB.
  const std::uint64_t words = code[1];
  if (words < 2 || words > kMaxProgramWords) return E_INVALIDARG;
  const std::uint64_t size = 4 * words;
  // More than five words are required so that words 2, 4 and 5, read here and in
  // `bareProgramFits`, lie inside the stated size.
  if (words > 5 && code[2] == kFourCCDxil) {
    if (!bareProgramFits(code, size)) return E_INVALIDARG;
    // The arguments are dropped even if the caller passed some, because `cachedShaderIngress`
    // answers E_NOTIMPL whenever it receives them.
    return cachedShaderIngress(code, std::uint32_t(size), stage, nullptr, false, out);
  }
  if (!args) return E_INVALIDARG;
  return cachedShaderIngress(code, std::uint32_t(size), stage, args, false, out);
}

HRESULT shaderDxil(const CreateShaderArgs& args, ShaderStage stage, std::vector<std::uint8_t>& out) {
  return shaderDxilImpl(args.shaderCode, &args, stage, out);
}

}  // namespace orq::ddi
