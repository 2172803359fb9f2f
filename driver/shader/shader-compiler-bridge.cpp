// Loading the shader compiler beside the driver and the few operations every
// user of it shares.
#include "driver/shader/shader-compiler-bridge.h"

#include "common/convert-unicode.h"
#include "common/entry-guard.h"
#include "driver/shader/shader-container.h"

#include <dlfcn.h>

#include <climits>
#include <cstring>
#include <cwchar>
#include <new>

namespace orq::ddi {

using namespace orq::dxc;

// Finds the shader compiler library next to the driver, loads it once per process, and uses its
// factory to validate containers and to disassemble them into wide text. The driver's own path
// leads to the library path and then to the factory, from which the operations create their
// compiler objects. The UTF conversions at the end follow the Win32 calling pattern of measuring
// first and converting second. The option table is flat, with its groups back to back: B starts at
// index 2 and C at 7, so adding or removing an option shifts the start of every later group.
const wchar_t* const kOptimizerOptionTable[34] = {
    // A
    L"-viewid-state",
    L"-hlsl-dxilemit",
    // B
    L"-always-inline",
    L"-globaldce",
    L"-strip-dead-prototypes",
    L"-viewid-state",
    L"-hlsl-dxilemit",
    // C
    L"-always-inline",
    L"-hlsl-dxilemit",
    // D
    L"-always-inline",
    L"-strip-dead-prototypes",
    L"-hlsl-dxilemit",
    // E
    L"-strip-dead-prototypes",
    L"-viewid-state",
    L"-hlsl-dxilfinalize",
    L"-hlsl-dxilemit",
    // F
    L"-loop-rotate",
    L"-instcombine",
    L"-simplifycfg",
    L"-strip-dead-prototypes",
    L"-viewid-state",
    L"-hlsl-dxilfinalize",
    L"-hlsl-dxilemit",
    // G
    L"-always-inline",
    L"-globaldce",
    L"-strip-dead-prototypes",
    L"-viewid-state",
    L"-hlsl-dxilfinalize",
    L"-hlsl-dxilemit",
    // H
    L"-mem2reg",
    L"-strip-dead-prototypes",
    L"-viewid-state",
    L"-hlsl-dxilfinalize",
    L"-hlsl-dxilemit",
};

namespace detail {

// Keeps everything up to and including the last slash, so "/opt/a/driver.so" gives
// "/opt/a/libdxcompiler.so". A null path or one without a slash gives an empty string, which the
// loader treats as failure instead of letting dlopen search by bare name.
std::string compilerPathBeside(const char* driverPath) {
  if (!driverPath) return {};
  const char* slash = std::strrchr(driverPath, '/');
  if (!slash) return {};
  std::string path(driverPath, std::size_t(slash - driverPath) + 1);
  path += "libdxcompiler.so";
  return path;
}

namespace {

DxcCreateInstanceProc openShaderCompilerLibrary(const char* driverPath) {
  const std::string path = compilerPathBeside(driverPath);
  if (path.empty()) return nullptr;
  // The handle is never closed: the factory and every object it makes live
  // as long as the process.
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (!handle) return nullptr;
  return reinterpret_cast<DxcCreateInstanceProc>(dlsym(handle, "DxcCreateInstance"));
}

}  // namespace

// Only the first call's path matters: the static keeps that result, null included, so a failed
// load is not retried and later paths are ignored. Catching inside the initializer matters, since
// an exception leaving it would keep the static uninitialized and make the next call try again.
DxcCreateInstanceProc loadFactoryOnce(const char* driverPath) {
  static const DxcCreateInstanceProc factory = [driverPath]() noexcept -> DxcCreateInstanceProc {
    try {
      return openShaderCompilerLibrary(driverPath);
    } catch (...) {
      return nullptr;
    }
  }();
  return factory;
}

// Asks the loader which object contains a static variable of this code, which gives the path of
// the driver itself rather than of the host program. The string belongs to the loader and must not
// be freed.
const char* driverObjectPath() {
  static const char moduleAnchor = 0;
  Dl_info info{};
  if (!dladdr(&moduleAnchor, &info) || !info.dli_fname) return nullptr;
  return info.dli_fname;
}

}  // namespace detail

DxcCreateInstanceProc assemblerFactory() {
  return detail::loadFactoryOnce(detail::driverObjectPath());
}

// Replaces the caller's text only on success; a missing, empty or oversized result becomes E_FAIL
// even when the compiler reported success.
HRESULT disassembleShaderBlob(IDxcCompiler& compiler, IDxcBlob& container, DxcRef<IDxcBlobEncoding>& text) {
  DxcRef<IDxcBlobEncoding> result;
  HRESULT const hr = compiler.Disassemble(&container, result.put());
  if (FAILED(hr)) return hr;
  if (!result || !result->GetBufferPointer()) return E_FAIL;
  const std::size_t size = result->GetBufferSize();
  if (size == 0 || size > kMaxDisassemblySize) return E_FAIL;
  text = std::move(result);
  return S_OK;
}

// False with a status of 0 means that no definitive verdict was reached, for instance because the
// validator could not be created. A nonzero status is set only for a failure that counts as
// definitive, so callers should read it together with the return value.
bool validateShaderContainer(DxcCreateInstanceProc factory, IDxcBlob* container, std::int32_t* status) {
  if (status) *status = 0;
  DxcRef<IDxcValidator> validator;
  if (FAILED(createCompilerObject(factory, CLSID_DxcValidator, validator))) return false;
  DxcRef<IDxcOperationResult> result;
  if (FAILED(validator->Validate(container, 0, result.put())) || !result) return false;
  Hresult operationStatus = 0;
  if (FAILED(result->GetStatus(&operationStatus))) return false;
  if (SUCCEEDED(operationStatus)) return true;
  if (status && isDefinitiveCompilerFailure(operationStatus)) *status = operationStatus;
  return false;
}

// The text is empty after any failure, including one in the second conversion, when the string has
// already been resized.
HRESULT shaderDisassemblyText(const std::vector<std::uint8_t>& container, std::wstring& text) {
  text.clear();
  HRESULT const result = guardedEntry([&]() -> HRESULT {
    DxcCreateInstanceProc const factory = assemblerFactory();
    if (!factory) return E_NOTIMPL;
    if (container.empty() || container.size() > kMaxContainerSize) return E_INVALIDARG;

    DxcRef<IDxcUtils> utils;
    if (HRESULT hr = createCompilerObject(factory, CLSID_DxcUtils, utils); FAILED(hr)) return hr;
    DxcRef<IDxcCompiler> compiler;
    if (HRESULT hr = createCompilerObject(factory, CLSID_DxcCompiler, compiler); FAILED(hr)) return hr;

    DxcRef<IDxcBlobEncoding> blob;
    if (HRESULT hr =
            utils->CreateBlob(container.data(), std::uint32_t(container.size()), kCodePageBinary, blob.put());
        FAILED(hr))
      return hr;
    if (!blob) return E_FAIL;
    DxcRef<IDxcBlobEncoding> disassembly;
    if (HRESULT hr = disassembleShaderBlob(*compiler, *blob, disassembly); FAILED(hr)) return hr;

    DxcRef<IDxcBlobUtf8> utf8;
    if (HRESULT hr = utils->GetBlobAsUtf8(disassembly.get(), utf8.put()); FAILED(hr)) return hr;
    if (!utf8 || !utf8->GetStringPointer()) return E_FAIL;
    const std::size_t length = utf8->GetStringLength();
    // The conversion below takes its length as an int, so a longer text would be cut or turn
    // negative in the cast.
    if (length == 0 || length > std::size_t(INT_MAX)) return E_FAIL;

    // The first call measures and the second fills. The explicit length means no terminator is
    // counted, and the two counts must agree.
    int const units =
        MultiByteToWideChar(kCodePageUtf8, 8, utf8->GetStringPointer(), int(length), nullptr, 0);
    if (units <= 0) return E_INVALIDARG;
    text.resize(std::size_t(units));
    int const converted =
        MultiByteToWideChar(kCodePageUtf8, 8, utf8->GetStringPointer(), int(length), text.data(), units);
    return converted == units ? S_OK : E_INVALIDARG;
  });
  if (FAILED(result)) text.clear();
  return result;
}

// Returns 0 for any code page or flags other than the one supported pair. With a source length of
// -1 the terminator is converted too: "abc" is read as 4 bytes.
int MultiByteToWideChar(std::uint32_t codePage, std::uint32_t flags, const char* src, int srcLength,
                        wchar_t* dst, int dstCount) {
  if (codePage != kCodePageUtf8 || flags != 8 || !src || srcLength < -1 || dstCount < 0) return 0;
  const std::size_t bytes = srcLength == -1 ? std::strlen(src) + 1 : std::size_t(srcLength);
  // A zero output count measures, as the Win32 function does.
  wchar_t* const out = dstCount ? dst : nullptr;
  // The capacity is passed in bytes, hence the multiplication, whereas the caller's count is in
  // wide characters.
  return int(convertUnicode("UTF-8", "WCHAR_T", src, bytes, out, std::size_t(dstCount) * sizeof(wchar_t),
                            sizeof(wchar_t)));
}

// The mirror of the function above, with its own single accepted flags value. Here the source
// length is in wide characters and the output capacity in bytes. The last two parameters are
// ignored, so a caller's bool is never written.
int WideCharToMultiByte(std::uint32_t codePage, std::uint32_t flags, const wchar_t* src, int srcLength,
                        char* dst, int dstBytes, const char*, bool*) {
  if (codePage != kCodePageUtf8 || flags != 128 || !src || srcLength < -1 || dstBytes < 0) return 0;
  const std::size_t units = srcLength == -1 ? std::wcslen(src) + 1 : std::size_t(srcLength);
  char* const out = dstBytes ? dst : nullptr;
  return int(convertUnicode("WCHAR_T", "UTF-8", src, units * sizeof(wchar_t), out, std::size_t(dstBytes), 1));
}

}  // namespace orq::ddi
