// The bridge to the shader compiler, libdxcompiler.so, loaded at run time
// from the driver's own directory: the factory, owning references to its
// objects, disassembly and validation helpers, the optimiser option lists,
// the rule for definitive failures and the driver's own text conversions.
#pragma once

#include "platform/dxc/dxc-interfaces.h"

#include <wsl/winadapter.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#define ORQ_SHADER_HIDDEN __attribute__((visibility("hidden")))

namespace orq::ddi {

/// An owning reference to a compiler object: released when it goes out of
/// scope, so every early return releases what an operation created.
template <class T>
class DxcRef {
 public:
  DxcRef() = default;
  explicit DxcRef(T* object) : object_(object) {}
  DxcRef(DxcRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  DxcRef& operator=(DxcRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  DxcRef(const DxcRef&) = delete;
  DxcRef& operator=(const DxcRef&) = delete;
  ~DxcRef() { reset(); }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

  /// Releases the held object and takes `object`.
  void reset(T* object = nullptr) {
    if (object_) object_->Release();
    object_ = object;
  }
  /// The address for an out parameter; releases what was held first.
  T** put() {
    reset();
    return &object_;
  }

 private:
  T* object_ = nullptr;
};

/// The factory of the compiler beside the driver, or null when it could not
/// be loaded. The first call loads it; that outcome holds for the process.
dxc::DxcCreateInstanceProc assemblerFactory();

/// Creates a compiler object of `clsid` as `T`. A failed creation returns its
/// HRESULT, a null object E_FAIL.
template <class T>
HRESULT createCompilerObject(dxc::DxcCreateInstanceProc factory, const dxc::Guid& clsid, DxcRef<T>& object) {
  if (!factory) return E_NOTIMPL;
  void* created = nullptr;
  HRESULT const hr = factory(clsid, T::iid, &created);
  object.reset(static_cast<T*>(created));
  if (FAILED(hr)) {
    object.reset();
    return hr;
  }
  return object ? S_OK : E_FAIL;
}

/// The largest disassembly the driver accepts (64 MiB).
inline constexpr std::size_t kMaxDisassemblySize = std::size_t(64) << 20;

/// Disassembles a container; `text` receives the result (replacing what it
/// held). A failure HRESULT is returned as is; no result, an empty buffer or
/// one above 64 MiB give E_FAIL.
HRESULT disassembleShaderBlob(dxc::IDxcCompiler& compiler, dxc::IDxcBlob& container,
                              DxcRef<dxc::IDxcBlobEncoding>& text);

/// Validates a container with flags 0. True when the status is a success;
/// a definitive failure status is also written to `status` (0 on entry).
/// Creation or call failures give false without a status.
bool validateShaderContainer(dxc::DxcCreateInstanceProc factory, dxc::IDxcBlob* container,
                             std::int32_t* status);

/// The container's LLVM assembly as wide text.
HRESULT shaderDisassemblyText(const std::vector<std::uint8_t>& container, std::wstring& text);

/// True for the compiler's codes that say the input itself is unacceptable:
/// 0x80AA0009, 0x80AA000E to 0x80AA0014, 0x80AA001F. Every other failure is
/// transient.
constexpr bool isDefinitiveCompilerFailure(HRESULT hr) {
  const auto u = static_cast<std::uint32_t>(hr);
  return u == 0x80AA0009u || (u >= 0x80AA000Eu && u <= 0x80AA0014u) || u == 0x80AA001Fu;
}

/// An optimiser option list: a run of the option table.
struct OptimizerOptions {
  const wchar_t* const* options;
  std::uint32_t count;
};

/// The option table, lists A, B, C, D, E, F, G and H back to back.
extern const wchar_t* const kOptimizerOptionTable[34];

inline constexpr OptimizerOptions kOptimizerListA{kOptimizerOptionTable + 0, 2};
inline constexpr OptimizerOptions kOptimizerListATail{kOptimizerOptionTable + 1, 1};
inline constexpr OptimizerOptions kOptimizerListB{kOptimizerOptionTable + 2, 5};
inline constexpr OptimizerOptions kOptimizerListC{kOptimizerOptionTable + 7, 2};
inline constexpr OptimizerOptions kOptimizerListD{kOptimizerOptionTable + 9, 3};
inline constexpr OptimizerOptions kOptimizerListE{kOptimizerOptionTable + 12, 4};
inline constexpr OptimizerOptions kOptimizerListF{kOptimizerOptionTable + 16, 7};
inline constexpr OptimizerOptions kOptimizerListG{kOptimizerOptionTable + 23, 6};
inline constexpr OptimizerOptions kOptimizerListH{kOptimizerOptionTable + 29, 5};

/// The driver's UTF-8 to wide conversion with the Win32 arguments: only code
/// page 65001 with flags 8 (MB_ERR_INVALID_CHARS); a length of -1 takes the
/// NUL-terminated string with its NUL. Returns the units written (or needed
/// with a null destination), 0 on any error. Hidden and namespaced, so the
/// compiler never binds its own symbols of that name to these.
ORQ_SHADER_HIDDEN int MultiByteToWideChar(std::uint32_t codePage, std::uint32_t flags, const char* src,
                                          int srcLength, wchar_t* dst, int dstCount);

/// The wide to UTF-8 conversion: only code page 65001 with flags 128
/// (WC_ERR_INVALID_CHARS); the default-character arguments are ignored.
ORQ_SHADER_HIDDEN int WideCharToMultiByte(std::uint32_t codePage, std::uint32_t flags, const wchar_t* src,
                                          int srcLength, char* dst, int dstBytes, const char* defaultChar,
                                          bool* usedDefault);

namespace detail {

/// The path of "libdxcompiler.so" in the directory of `driverPath`, or ""
/// when the path has no "/".
std::string compilerPathBeside(const char* driverPath);

/// The one-time load behind `assemblerFactory`: the first call of the
/// process loads the compiler beside `driverPath` and fixes the outcome.
dxc::DxcCreateInstanceProc loadFactoryOnce(const char* driverPath);

/// The path of the shared object that holds the driver's code.
const char* driverObjectPath();

}  // namespace detail

}  // namespace orq::ddi
