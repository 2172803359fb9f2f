// The shader compiler's published COM interfaces as its Linux build exposes
// them: class and interface ids, vtable order and the Linux types, so that the
// real libdxcompiler.so or the stand-in can sit beside the driver.
//
// The compiler's Linux build differs from the DirectX headers' COM basics:
// AddRef/Release return unsigned long (64-bit on LP64), BOOL is a 1-byte bool,
// and IUnknown has no virtual destructor. The declarations therefore live in
// their own namespace with their own base and never mix with <unknwn.h>.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orq::dxc {

/// A class or interface id, laid out like the platform's GUID.
struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];

  friend constexpr bool operator==(const Guid& a, const Guid& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.data4[i] != b.data4[i]) return false;
    return true;
  }
};

using Hresult = std::int32_t;    // "signed int" in the compiler's build
using RefCount = unsigned long;  // ULONG of the compiler's build

/// `DxcCreateInstance`(class id, interface id, out object); the guids travel
/// by reference (a pointer in the ABI) and there is no calling-convention
/// keyword on Linux.
using DxcCreateInstanceProc = Hresult (*)(const Guid& clsid, const Guid& iid, void** object);

inline constexpr Guid CLSID_DxcCompiler{
    0x73e22d93, 0xe6ce, 0x47f3, {0xb5, 0xbf, 0xf0, 0x66, 0x4f, 0x39, 0xc1, 0xb0}};
inline constexpr Guid CLSID_DxcLinker{
    0xef6a8087, 0xb0ea, 0x4d56, {0x9e, 0x45, 0xd0, 0x7e, 0x1a, 0x8b, 0x78, 0x06}};
inline constexpr Guid CLSID_DxcUtils{
    0x6245d6af, 0x66e0, 0x48fd, {0x80, 0xb4, 0x4d, 0x27, 0x17, 0x96, 0x74, 0x8c}};
inline constexpr Guid CLSID_DxcLibrary = CLSID_DxcUtils;
inline constexpr Guid CLSID_DxcValidator{
    0x8ca3e215, 0xf728, 0x4cf3, {0x8c, 0xdd, 0x88, 0xaf, 0x91, 0x75, 0x87, 0xa1}};
inline constexpr Guid CLSID_DxcAssembler{
    0xd728db68, 0xf903, 0x4f80, {0x94, 0xcd, 0xdc, 0xcf, 0x76, 0xec, 0x71, 0x51}};
inline constexpr Guid CLSID_DxcOptimizer{
    0xae2cd79f, 0xcc22, 0x453f, {0x9b, 0x6b, 0xb1, 0x24, 0xe7, 0xa5, 0x20, 0x4c}};
inline constexpr Guid CLSID_DxcContainerBuilder{
    0x94134294, 0x411f, 0x4574, {0xb4, 0xd0, 0x87, 0x41, 0xe2, 0x52, 0x40, 0xd2}};

inline constexpr Guid IID_IUnknown{
    0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

/// Code pages of blobs: 0 unknown (binary), 65001 UTF-8.
inline constexpr std::uint32_t kCodePageBinary = 0;
inline constexpr std::uint32_t kCodePageUtf8 = 65001;

struct DxcBuffer {
  const void* Ptr;
  std::size_t Size;
  std::uint32_t Encoding;
};

struct DxcDefine {
  const wchar_t* Name;
  const wchar_t* Value;
};

/// DXC_OUT_KIND.
enum DxcOutKind : std::uint32_t {
  DXC_OUT_NONE = 0,
  DXC_OUT_OBJECT = 1,
  DXC_OUT_ERRORS = 2,
  DXC_OUT_PDB = 3,
  DXC_OUT_SHADER_HASH = 4,
  DXC_OUT_DISASSEMBLY = 5,
  DXC_OUT_HLSL = 6,
  DXC_OUT_TEXT = 7,
  DXC_OUT_REFLECTION = 8,
  DXC_OUT_ROOT_SIGNATURE = 9,
  DXC_OUT_EXTRA_OUTPUTS = 10,
};

/// The three IUnknown slots of the compiler's build, without a destructor.
struct IDxcUnknown {
  static constexpr Guid iid = IID_IUnknown;
  virtual Hresult QueryInterface(const Guid& iid, void** object) = 0;
  virtual RefCount AddRef() = 0;
  virtual RefCount Release() = 0;
};

// Interfaces the driver never calls through; only their pointers travel.
struct IMalloc;
struct IStream;
struct IDxcIncludeHandler;
struct IDxcOptimizerPass;

struct IDxcBlob : IDxcUnknown {
  static constexpr Guid iid{0x8ba5fb08, 0x5195, 0x40e2, {0xac, 0x58, 0x0d, 0x98, 0x9c, 0x3a, 0x01, 0x02}};
  virtual void* GetBufferPointer() = 0;
  virtual std::size_t GetBufferSize() = 0;
};

struct IDxcBlobEncoding : IDxcBlob {
  static constexpr Guid iid{0x7241d424, 0x2646, 0x4191, {0x97, 0xc0, 0x98, 0xe9, 0x6e, 0x42, 0xfc, 0x68}};
  /// `known` is the build's 1-byte BOOL.
  virtual Hresult GetEncoding(bool* known, std::uint32_t* codePage) = 0;
};

struct IDxcBlobWide : IDxcBlobEncoding {
  static constexpr Guid iid{0xa3f84eab, 0x0faa, 0x497e, {0xa3, 0x9c, 0xee, 0x6e, 0xd6, 0x0b, 0x2d, 0x84}};
  virtual const wchar_t* GetStringPointer() = 0;
  virtual std::size_t GetStringLength() = 0;
};

struct IDxcBlobUtf8 : IDxcBlobEncoding {
  static constexpr Guid iid{0x3da636c9, 0xba71, 0x4024, {0xa3, 0x01, 0x30, 0xcb, 0xf1, 0x25, 0x30, 0x5b}};
  virtual const char* GetStringPointer() = 0;
  /// Length without the terminating NUL.
  virtual std::size_t GetStringLength() = 0;
};

struct IDxcOperationResult : IDxcUnknown {
  static constexpr Guid iid{0xcedb484a, 0xd4e9, 0x445a, {0xb9, 0x91, 0xca, 0x21, 0xca, 0x15, 0x7d, 0xc2}};
  virtual Hresult GetStatus(Hresult* status) = 0;
  virtual Hresult GetResult(IDxcBlob** result) = 0;
  virtual Hresult GetErrorBuffer(IDxcBlobEncoding** errors) = 0;
};

struct IDxcResult : IDxcOperationResult {
  static constexpr Guid iid{0x58346cda, 0xdde7, 0x4497, {0x94, 0x61, 0x6f, 0x87, 0xaf, 0x5e, 0x06, 0x59}};
  virtual bool HasOutput(DxcOutKind kind) = 0;
  virtual Hresult GetOutput(DxcOutKind kind, const Guid& iid, void** object, IDxcBlobWide** name) = 0;
  virtual std::uint32_t GetNumOutputs() = 0;
  virtual DxcOutKind GetOutputByIndex(std::uint32_t index) = 0;
  virtual DxcOutKind PrimaryOutput() = 0;
};

struct IDxcCompiler : IDxcUnknown {
  static constexpr Guid iid{0x8c210bf3, 0x011f, 0x4422, {0x8d, 0x70, 0x6f, 0x9a, 0xcb, 0x8d, 0xb6, 0x17}};
  virtual Hresult Compile(IDxcBlob* source, const wchar_t* name, const wchar_t* entry, const wchar_t* profile,
                          const wchar_t** args, std::uint32_t argCount, const DxcDefine* defines,
                          std::uint32_t defineCount, IDxcIncludeHandler* includes,
                          IDxcOperationResult** result) = 0;
  virtual Hresult Preprocess(IDxcBlob* source, const wchar_t* name, const wchar_t** args,
                             std::uint32_t argCount, const DxcDefine* defines, std::uint32_t defineCount,
                             IDxcIncludeHandler* includes, IDxcOperationResult** result) = 0;
  virtual Hresult Disassemble(IDxcBlob* source, IDxcBlobEncoding** text) = 0;
};

struct IDxcCompiler3 : IDxcUnknown {
  static constexpr Guid iid{0x228b4687, 0x5a6a, 0x4730, {0x90, 0x0c, 0x97, 0x02, 0xb2, 0x20, 0x3f, 0x54}};
  virtual Hresult Compile(const DxcBuffer* source, const wchar_t** args, std::uint32_t argCount,
                          IDxcIncludeHandler* includes, const Guid& iid, void** result) = 0;
  virtual Hresult Disassemble(const DxcBuffer* object, const Guid& iid, void** result) = 0;
};

struct IDxcLinker : IDxcUnknown {
  static constexpr Guid iid{0xf1b5be2a, 0x62dd, 0x4327, {0xa1, 0xc2, 0x42, 0xac, 0x1e, 0x1e, 0x78, 0xe6}};
  virtual Hresult RegisterLibrary(const wchar_t* name, IDxcBlob* library) = 0;
  virtual Hresult Link(const wchar_t* entry, const wchar_t* profile, const wchar_t* const* libraryNames,
                       std::uint32_t libraryCount, const wchar_t* const* args, std::uint32_t argCount,
                       IDxcOperationResult** result) = 0;
};

struct IDxcUtils : IDxcUnknown {
  static constexpr Guid iid{0x4605c4cb, 0x2019, 0x492a, {0xad, 0xa4, 0x65, 0xf2, 0x0b, 0xb7, 0xd6, 0x7f}};
  virtual Hresult CreateBlobFromBlob(IDxcBlob* blob, std::uint32_t offset, std::uint32_t length,
                                     IDxcBlob** result) = 0;
  virtual Hresult CreateBlobFromPinned(const void* data, std::uint32_t size, std::uint32_t codePage,
                                       IDxcBlobEncoding** result) = 0;
  virtual Hresult MoveToBlob(const void* data, IMalloc* allocator, std::uint32_t size, std::uint32_t codePage,
                             IDxcBlobEncoding** result) = 0;
  virtual Hresult CreateBlob(const void* data, std::uint32_t size, std::uint32_t codePage,
                             IDxcBlobEncoding** result) = 0;
  virtual Hresult LoadFile(const wchar_t* fileName, std::uint32_t* codePage, IDxcBlobEncoding** result) = 0;
  virtual Hresult CreateReadOnlyStreamFromBlob(IDxcBlob* blob, IStream** stream) = 0;
  virtual Hresult CreateDefaultIncludeHandler(IDxcIncludeHandler** result) = 0;
  virtual Hresult GetBlobAsUtf8(IDxcBlob* blob, IDxcBlobUtf8** result) = 0;
  virtual Hresult GetBlobAsWide(IDxcBlob* blob, IDxcBlobWide** result) = 0;
  virtual Hresult GetDxilContainerPart(const DxcBuffer* shader, std::uint32_t part, void** data,
                                       std::uint32_t* size) = 0;
  virtual Hresult CreateReflection(const DxcBuffer* data, const Guid& iid, void** result) = 0;
  virtual Hresult BuildArguments(const wchar_t* sourceName, const wchar_t* entryPoint, const wchar_t* profile,
                                 const wchar_t** args, std::uint32_t argCount, const DxcDefine* defines,
                                 std::uint32_t defineCount, void** result) = 0;
  virtual Hresult GetPDBContents(IDxcBlob* pdb, IDxcBlob** hash, IDxcBlob** container) = 0;
};

struct IDxcValidator : IDxcUnknown {
  static constexpr Guid iid{0xa6e82bd2, 0x1fd7, 0x4826, {0x98, 0x11, 0x28, 0x57, 0xe7, 0x97, 0xf4, 0x9a}};
  /// Flags: 0 default, 1 in-place edit, 2 root signature only, 4 module only.
  virtual Hresult Validate(IDxcBlob* shader, std::uint32_t flags, IDxcOperationResult** result) = 0;
};

struct IDxcAssembler : IDxcUnknown {
  static constexpr Guid iid{0x091f7a26, 0x1c1f, 0x4948, {0x90, 0x4b, 0xe6, 0xe3, 0xa8, 0xa7, 0x71, 0xd5}};
  virtual Hresult AssembleToContainer(IDxcBlob* shader, IDxcOperationResult** result) = 0;
};

struct IDxcOptimizer : IDxcUnknown {
  static constexpr Guid iid{0x25740e2e, 0x9cba, 0x401b, {0x91, 0x19, 0x4f, 0xb4, 0x2f, 0x39, 0xf2, 0x70}};
  virtual Hresult GetAvailablePassCount(std::uint32_t* count) = 0;
  virtual Hresult GetAvailablePass(std::uint32_t index, IDxcOptimizerPass** pass) = 0;
  /// `text` may be null when no textual output is wanted.
  virtual Hresult RunOptimizer(IDxcBlob* blob, const wchar_t** options, std::uint32_t optionCount,
                               IDxcBlob** module, IDxcBlobEncoding** text) = 0;
};

}  // namespace orq::dxc
