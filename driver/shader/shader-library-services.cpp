// Libraries and programs for state objects, on ingress, the compiler bridge
// and the variant builder. Every size comes from the application's
// containers and is checked before it is used.
#include "driver/shader/shader-library-services.h"

#include "driver/dxil/module-queries.h"
#include "driver/dxil/module-text.h"
#include "driver/shader/shader-compiler-bridge.h"
#include "driver/shader/shader-ingress.h"
#include "driver/shader/shader-signatures.h"
#include "driver/shader/shader-variant-builder.h"

#include <climits>
#include <string_view>

namespace orq::ddi {

using namespace orq::dxc;

namespace {

// These services prepare shader libraries and single programs for state objects. Code enters
// through `shaderDxilImpl`; libraries are then inspected or rewritten as module variants, or
// joined by the DXC linker, while a program is read for its stage, outputs and entry name. The
// `kResult` bits are tested in the flags that a variant build reports beside its bytes, and those
// flags count even when no new bytes were produced. The functions that rewrite a library in place
// replace it only after a variant was built.
constexpr std::uint32_t kResultInspected = 0x40000000;
constexpr std::uint32_t kResultNeedsSharing = 0x80000000;
constexpr std::uint32_t kResultNodeShaders = 0x20000000;
constexpr std::uint32_t kShaderKindLibrary = 6;
constexpr std::uint32_t kMaxProgramOutputs = 128;

// False means that `out` holds no replacement, not that the library is bad: callers keep the
// original and look at `flags` to learn whether it was inspected.
bool libraryVariant(const std::vector<std::uint8_t>& library, ModuleVariant kind, std::uint32_t parameter,
                    std::vector<std::uint8_t>& out, std::uint32_t& flags) {
  return shaderModuleVariant(containerVariant(library, ShaderStage::Compute, kind, parameter), out, flags);
}

/// The minor shader-model version of a library the linker accepts: a whole
/// valid container of 32..4 MiB with exactly one DXIL part holding a
/// shader-model 6 library.
std::optional<std::uint32_t> linkableLibraryMinor(const std::vector<std::uint8_t>* library) {
  if (!library) return std::nullopt;
  bool hasDxil = false;
  if (!containerPartsValid(*library, hasDxil) || !hasDxil) return std::nullopt;
  std::optional<std::uint32_t> minor;
  int programs = 0;
  for (const ContainerPart& part : containerParts(*library)) {
    if (part.code != kFourCCDxil) continue;
    // A second DXIL part is refused because the linker's input would be ambiguous, and the size
    // test ensures that the version word can be read.
    if (++programs > 1 || part.data.size() < kDxilProgramHeaderSize) return std::nullopt;
    const std::uint32_t version = readU32(part.data.data(), 0);
    // Kind and major version must say a shader-model 6 library.
    if ((version & 0xFFFF00F0u) != (kShaderKindLibrary << 16 | 0x60)) return std::nullopt;
    // The version word holds the shader kind in its upper half, the major version in bits 4 to 7
    // and the minor in bits 0 to 3. For example 0x00060068 masks to 0x00060060, a shader-model 6
    // library, and yields minor 8.
    minor = version & 0xF;
  }
  return minor;
}

}  // namespace

HRESULT shaderLibraryDxil(const std::uint32_t* code, std::vector<std::uint8_t>& out, bool* needsSharing,
                          bool* hasNodeShaders) {
  // Libraries come without create-shader arguments, so ingress admits only DXIL here.
  if (HRESULT hr = shaderDxilImpl(code, nullptr, ShaderStage::Compute, out); FAILED(hr)) return hr;
  std::vector<std::uint8_t> variant;
  std::uint32_t flags = 0;
  if (libraryVariant(out, ModuleVariant::WorkGraphLibrary, 0, variant, flags)) out = std::move(variant);
  // A caller that asks neither question accepts a library that could not be inspected. For the
  // others the missing inspected bit is an error, since a false answer would be indistinguishable
  // from a real one; `out` already holds the library by then.
  if (!needsSharing && !hasNodeShaders) return S_OK;
  if (!(flags & kResultInspected)) return E_FAIL;
  if (needsSharing) *needsSharing = flags & kResultNeedsSharing;
  if (hasNodeShaders) *hasNodeShaders = flags & kResultNodeShaders;
  return S_OK;
}

bool shaderLibraryLinkVariant(const std::vector<const std::vector<std::uint8_t>*>& libraries,
                              const wchar_t* exports, std::vector<std::uint8_t>& out) {
  // `out` is cleared before the inputs are examined, so it must not be one of `libraries`. It is
  // assigned only after the last check, so it stays empty on every false return.
  out.clear();
  if (!exports || !*exports || libraries.empty() || libraries.size() > 0xFFFFFFFFu) return false;
  std::uint32_t minor = 0;
  for (const auto* library : libraries) {
    const auto libraryMinor = linkableLibraryMinor(library);
    if (!libraryMinor) return false;
    // The target profile must cover the newest input: libraries of minor 3 and 6 are linked as
    // lib_6_6.
    minor = std::max(minor, *libraryMinor);
  }
  const std::wstring profile = L"lib_6_" + std::to_wstring(minor);

  const DxcCreateInstanceProc factory = assemblerFactory();
  DxcRef<IDxcUtils> utils;
  DxcRef<IDxcLinker> linker;
  if (FAILED(createCompilerObject(factory, CLSID_DxcUtils, utils)) ||
      FAILED(createCompilerObject(factory, CLSID_DxcLinker, linker)))
    return false;

  std::vector<std::wstring> names;
  names.reserve(libraries.size());
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    const auto& library = *libraries[i];
    DxcRef<IDxcBlobEncoding> blob;
    if (FAILED(
            utils->CreateBlob(library.data(), std::uint32_t(library.size()), kCodePageBinary, blob.put())) ||
        !blob)
      return false;
    // Names come from the index (orq0, orq1 and so on), so each library registers under a
    // different one, even if the same container is passed twice.
    names.push_back(L"orq" + std::to_wstring(i));
    if (FAILED(linker->RegisterLibrary(names.back().c_str(), blob.get()))) return false;
  }
  // The pointers refer to the strings inside `names`, so they are gathered once it is complete,
  // and it must stay untouched until Link returns.
  std::vector<const wchar_t*> namePointers;
  namePointers.reserve(names.size());
  for (const auto& name : names) namePointers.push_back(name.c_str());
  const wchar_t* const arguments[] = {L"-exports", exports};

  DxcRef<IDxcOperationResult> result;
  // A library target has no single entry point, hence the null entry name; the export list selects
  // what the result offers.
  if (FAILED(linker->Link(nullptr, profile.c_str(), namePointers.data(), std::uint32_t(namePointers.size()),
                          arguments, 2, result.put())) ||
      !result)
    return false;
  Hresult status = 0;
  // A successful Link call says only that the linker ran. Whether linking worked is in the
  // operation's own status.
  if (FAILED(result->GetStatus(&status)) || FAILED(status)) return false;
  DxcRef<IDxcBlob> linked;
  if (FAILED(result->GetResult(linked.put())) || !linked || !linked->GetBufferPointer()) return false;
  const std::uint64_t size = linked->GetBufferSize();
  if (size < kContainerHeaderSize || size > kMaxContainerSize) return false;
  // The linked container must pass validation before its bytes are copied out, so a result the
  // validator rejects counts as a failed link.
  if (!validateShaderContainer(factory, linked.get(), nullptr)) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(linked->GetBufferPointer());
  out.assign(bytes, bytes + size);
  return true;
}

bool shaderLibraryExportVariant(const std::vector<std::uint8_t>& library, const wchar_t* exports,
                                std::vector<std::uint8_t>& out) {
  return shaderLibraryLinkVariant({&library}, exports, out);
}

HRESULT projectWorkGraphLibrary(std::vector<std::uint8_t>& library) {
  std::vector<std::uint8_t> variant;
  std::uint32_t flags = 0;
  // No variant is not an error: an inspected library stays as it was and the call succeeds. Only a
  // missing inspected bit fails.
  if (libraryVariant(library, ModuleVariant::WorkGraphSharing, 0, variant, flags))
    library = std::move(variant);
  return (flags & kResultInspected) ? S_OK : E_FAIL;
}

bool projectRaytracingAtomic64Library(std::vector<std::uint8_t>& library) {
  const auto features = shaderFeatureFlags(library);
  // The feature flags are a cheap filter: a library that does not declare 64-bit integer
  // operations is left alone without building a variant.
  if (!features || !(*features & kFeatureInt64Ops)) return false;
  std::vector<std::uint8_t> variant;
  std::uint32_t flags = 0;
  // A variant that comes back with no flags set is discarded, and the library stays as it was.
  if (!libraryVariant(library, ModuleVariant::Atomic64, 1, variant, flags) || flags == 0) return false;
  library = std::move(variant);
  return true;
}

HRESULT shaderProgramDxil(const std::uint32_t* code, ShaderStage& stage, std::vector<std::uint8_t>& dxil,
                          std::vector<ShaderOutputWire>& outputs, std::string* entryName) {
  // The real stage is unknown until the program is read, so ingress gets Compute as for libraries;
  // it does not limit which kinds are accepted.
  if (HRESULT hr = shaderDxilImpl(code, nullptr, ShaderStage::Compute, dxil); FAILED(hr)) return hr;
  bool hasDxil = false;
  if (!containerPartsValid(dxil, hasDxil)) return E_INVALIDARG;
  const std::uint8_t* program = nullptr;
  std::size_t programSize = 0;
  // Ingress copies containers after checking only part bounds, so the program part may still be
  // too short for the version word read next.
  if (!containerPart(dxil, kFourCCDxil, program, programSize) || programSize < 4) return E_INVALIDARG;
  const std::uint32_t kind = readU32(program, 0) >> 16;
  // The shader kind is the upper half of the version word. Kinds from 15 up, and those without a
  // matching stage, are reported as not implemented rather than malformed.
  const auto programStage = kind < 15 ? shaderKindStage(kind) : std::nullopt;
  if (!programStage) return E_NOTIMPL;
  stage = *programStage;

  outputs.clear();
  SignatureTable signature;
  switch (signature.read(dxil, kFourCCOsg1)) {
    // A program without an output signature is valid and succeeds with `outputs` empty, whereas a
    // damaged signature is refused.
    case SignatureRead::absent:
      break;
    case SignatureRead::tooSmall:
    case SignatureRead::badTable:
      return E_INVALIDARG;
    case SignatureRead::ok:
      if (signature.size() > kMaxProgramOutputs) return E_INVALIDARG;
      outputs.reserve(signature.size());
      for (std::uint32_t i = 0; i < signature.size(); ++i) {
        const SignatureElement e = signature.element(i);
        // Only the low four bits, one per register component, are kept of the mask.
        outputs.push_back({e.systemValue, e.registerIndex, e.mask & 0xFu, e.stream});
      }
      break;
  }

  // Disassembling is needed for the name alone, so callers that pass null skip it. `stage`, `dxil`
  // and `outputs` are already written here and keep their values if a later step fails.
  if (!entryName) return S_OK;
  std::wstring wide;
  if (HRESULT hr = shaderDisassemblyText(dxil, wide); FAILED(hr)) return hr;
  // WideCharToMultiByte takes its lengths as int, so a longer text could not be passed without
  // truncation.
  if (wide.size() >= std::size_t(INT_MAX)) return E_INVALIDARG;
  const int length = int(wide.size());
  // The first call has no buffer and only returns the byte count. With an explicit length no
  // terminator is counted, so `text` gets exactly the converted bytes, and the second call must
  // write that same number.
  const int bytes =
      WideCharToMultiByte(kCodePageUtf8, 128, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return E_INVALIDARG;
  std::string text(std::size_t(bytes), '\0');
  if (WideCharToMultiByte(kCodePageUtf8, 128, wide.data(), length, text.data(), bytes, nullptr, nullptr) !=
      bytes)
    return E_INVALIDARG;
  return shaderEntryPointName(text, *entryName) ? S_OK : E_INVALIDARG;
}

}  // namespace orq::ddi
