// The stand-in shader compiler's objects behind DxcCreateInstance: utility,
// compiler (disassembly), assembler, optimiser, validator and linker, with
// their blobs and operation results. Every call is logged and can be made to
// fail through the switches of dxcompiler-control.h; objects are counted.
#include "platform/dxc/dxc-interfaces.h"
#include "sim/dxcompiler/dxcompiler-control.h"
#include "sim/dxcompiler/dxil-backend.h"
#include "sim/dxcompiler/hlsl-compile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// Hands out small COM-style objects that log each entered call, act on the failure switch armed
// for it, and otherwise pass the work to the backend functions that compile, assemble,
// disassemble, validate, optimise and link. A method first calls enter(), which opens the call
// scope, appends to the log and picks the switch; the backend's Outcome then usually goes through
// finish(), which turns status, bytes and error text into an operation result. Logs and switches
// live in one mutex-guarded Control, while the live-object count and scope hooks are separate
// atomics. Objects start with one reference owned by their creator, and each pointer handed out
// carries its own.
#define ORQ_DXC_EXPORT extern "C" __attribute__((visibility("default")))

namespace orq::sim::dxc {
namespace {

using namespace orq::dxc;

// The failure codes have the top bit set and so are negative as an Hresult, which is what the `<
// 0` and `>= 0` tests below rely on.
constexpr Hresult kOk = 0;
constexpr Hresult kNoInterface = static_cast<Hresult>(0x80004002);
constexpr Hresult kPointer = static_cast<Hresult>(0x80004003);
constexpr Hresult kClassNotAvailable = static_cast<Hresult>(0x80040111);

// A default Fault changes nothing. `code` matters for the return and status kinds, `size` for the
// result-size kind alone.
struct Fault {
  std::uint32_t kind = ORQ_DXC_FAULT_NONE;
  Hresult code = 0;
  std::uint64_t size = 0;
};

// Every field is read and written under `mutex`. The lock is held just for the bookkeeping, not
// while a backend function runs.
struct Control {
  std::mutex mutex;
  // std::less<> lets armedFault look up a plain C string without building a std::string for it.
  std::map<std::string, Fault, std::less<>> faults;
  std::uint64_t calls = 0;  // since the last reset
  // The largest value stands for no armed position, since the call counter does not get that far
  // in practice.
  std::uint64_t failAt = UINT64_MAX;
  Fault failAtFault;
  std::string log;
  std::string skipped;
  std::string optimizerRuns;
  std::string compileRuns;
  // Holds one slot per line of compileRuns, left empty when the run compiled nothing, so that both
  // share the same numbering.
  std::vector<std::string> compiledSources;  // by compile run
};

// The static is built on first use, so calls made while other globals are still being constructed
// find it ready.
Control& control() {
  static Control c;
  return c;
}

// Counts across resets: orqDxcReset leaves it alone, because objects made before a reset are still
// alive after it.
std::atomic<long> liveObjects{0};
std::atomic<void (*)()> scopeOpens{nullptr};
std::atomic<void (*)()> scopeCloses{nullptr};

/// The switch armed for one call, held for the call's duration: while it
/// lives, the test's scope hooks say that the thread runs inside the
/// compiler.
Fault armedFault(const char* call);

struct Call : Fault {
  // Takes `closes` once, so the destructor calls the hook that was set at the start even if a test
  // swaps hooks during the call. `opens` runs before armedFault, which puts the log's own string
  // growth inside the scope too.
  explicit Call(const char* call) : closes(scopeCloses.load()) {
    if (auto opens = scopeOpens.load(); opens && closes) opens();
    static_cast<Fault&>(*this) = armedFault(call);
  }
  // Methods declare their Call ahead of their other locals, so it is destroyed after them and
  // their memory is freed while the scope is still open. Keep that order when adding a method.
  ~Call() {
    if (closes) closes();
  }
  // A copy would run `closes` twice for one `opens`. enter() can still return a Call by value
  // because C++17 builds it directly in the caller's variable.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  void (*closes)();
};

// Logs the call before choosing a switch, so a call that is made to fail still shows in the log
// and still takes up a position.
Fault armedFault(const char* call) {
  auto& c = control();
  std::lock_guard lock(c.mutex);
  c.log += call;
  c.log += '\n';
  // The counter moves on at every call, so a position fires at most once between resets. After a
  // reset, index 2 hits the third logged call; an index already passed does not match. Even a
  // switch of kind NONE at this position hides a named one.
  if (c.calls++ == c.failAt) return c.failAtFault;
  auto it = c.faults.find(call);
  return it == c.faults.end() ? Fault{} : it->second;
}

/// Logs the call and returns the switch armed for it, scoped to the call.
Call enter(const char* call) {
  return Call(call);
}

// Returns the full length whatever was copied, so a caller can ask with a null buffer first and
// then allocate. No terminator is written; with capacity 4, "abcdef" yields "abcd" and the return
// value 6.
std::size_t copyOut(const std::string& s, char* out, std::size_t capacity) {
  if (out && capacity) std::memcpy(out, s.data(), std::min(capacity, s.size()));
  return s.size();
}

/// Reference counting and QueryInterface over one interface chain, most
/// derived first.
template <class Interface, class... Bases>
class Object : public Interface {
 public:
  Object() { liveObjects.fetch_add(1, std::memory_order_relaxed); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  // Must stay virtual: Release deletes through this template class, and derived classes own blobs
  // and buffers that their destructors free.
  virtual ~Object() { liveObjects.fetch_sub(1, std::memory_order_relaxed); }

  // Accepts the interface's own id or that of a listed base and answers with the same pointer for
  // each, which works because the bases form a single inheritance chain. A new interface must be
  // added to the class's template list to be found here. An unknown id sets the output to null and
  // leaves the count unchanged.
  Hresult QueryInterface(const Guid& iid, void** object) override {
    if (!object) return kPointer;
    if (iid == Interface::iid || ((iid == Bases::iid) || ...)) {
      AddRef();
      *object = static_cast<Interface*>(this);
      return kOk;
    }
    *object = nullptr;
    return kNoInterface;
  }
  RefCount AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  RefCount Release() override {
    // The release half publishes this thread's writes and the acquire half lets the last owner see
    // those of the others before the object is deleted.
    const RefCount left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 private:
  // Starts at one for the creator, who must either hand that reference on or release it after a
  // QueryInterface.
  std::atomic<RefCount> refs_{1};
};

/// Every blob is a UTF-8-capable blob; a NUL always follows the data so that
/// text blobs can be read as C strings.
class Blob final : public Object<IDxcBlobUtf8, IDxcBlobEncoding, IDxcBlob, IDxcUnknown> {
 public:
  // Copies the bytes, so the blob does not depend on the caller's buffer afterwards. Reserving
  // size + 1 keeps the added NUL from forcing a second allocation.
  Blob(const std::uint8_t* data, std::size_t size, std::uint32_t codePage, std::size_t stringLength)
      : codePage_(codePage), stringLength_(stringLength) {
    data_.reserve(size + 1);
    data_.assign(data, data + size);
    data_.push_back(0);
  }
  void* GetBufferPointer() override { return data_.data(); }
  // Leaves out the NUL added by the constructor: a blob made from 5 bytes stores 6 and reports 5.
  std::size_t GetBufferSize() override { return data_.size() - 1; }
  Hresult GetEncoding(bool* known, std::uint32_t* codePage) override {
    auto f = enter("Blob.GetEncoding");
    if (f.kind == ORQ_DXC_FAULT_RETURN) return f.code;
    // Binary blobs report their encoding as unknown. Either output pointer may be null if the
    // caller does not want that value.
    if (known) *known = codePage_ != kCodePageBinary;
    if (codePage) *codePage = codePage_;
    return kOk;
  }
  const char* GetStringPointer() override { return reinterpret_cast<const char*>(data_.data()); }
  std::size_t GetStringLength() override { return stringLength_; }

 private:
  std::vector<std::uint8_t> data_;
  std::uint32_t codePage_;
  std::size_t stringLength_;
};

/// A new blob, or null when memory runs out.
Blob* newBlob(const std::uint8_t* data, std::size_t size, std::uint32_t codePage) {
  return new (std::nothrow) Blob(data, size, codePage, size);
}

/// The result blob of an operation, shaped by a result-size switch.
Blob* resultBlob(std::vector<std::uint8_t> bytes, const Fault& fault, std::uint32_t codePage) {
  // Cuts or pads the real bytes to the wanted size: "hello" becomes "hel" for size 3, gains three
  // blanks for size 8 and is empty for size 0.
  if (fault.kind == ORQ_DXC_FAULT_RESULT_SIZE) bytes.resize(fault.size, ' ');
  return newBlob(bytes.data(), bytes.size(), codePage);
}

class OperationResult final : public Object<IDxcResult, IDxcOperationResult, IDxcUnknown> {
 public:
  // Takes over the caller's reference to both blobs without adding one, and the destructor gives
  // them back. Either may be null.
  OperationResult(Hresult status, Blob* result, Blob* errors)
      : status_(status), result_(result), errors_(errors) {}
  ~OperationResult() override {
    if (result_) result_->Release();
    if (errors_) errors_->Release();
  }
  Hresult GetStatus(Hresult* status) override {
    auto f = enter("Result.GetStatus");
    if (f.kind == ORQ_DXC_FAULT_RETURN) return f.code;
    if (!status) return kPointer;
    *status = status_;
    return kOk;
  }
  Hresult GetResult(IDxcBlob** result) override {
    auto f = enter("Result.GetResult");
    if (f.kind == ORQ_DXC_FAULT_RETURN) return f.code;
    if (!result) return kPointer;
    *result = f.kind == ORQ_DXC_FAULT_NULL_RESULT ? nullptr : share(result_);
    return kOk;
  }
  Hresult GetErrorBuffer(IDxcBlobEncoding** errors) override {
    // The switch is not consulted here or in GetOutput; the variable keeps the call scope open
    // until the method returns.
    const auto scope = enter("Result.GetErrorBuffer");
    if (!errors) return kPointer;
    *errors = share(errors_);
    return kOk;
  }
  bool HasOutput(DxcOutKind kind) override {
    return (kind == DXC_OUT_OBJECT && result_) || (kind == DXC_OUT_ERRORS && errors_);
  }
  Hresult GetOutput(DxcOutKind kind, const Guid& iid, void** object, IDxcBlobWide** name) override {
    const auto scope = enter("Result.GetOutput");
    if (!object) return kPointer;
    *object = nullptr;
    if (name) *name = nullptr;
    // Only the object and error outputs exist. Other kinds, and outputs this result lacks, give
    // the standard invalid-argument code 0x80070057, with `*object` already null.
    Blob* blob = kind == DXC_OUT_OBJECT ? result_ : kind == DXC_OUT_ERRORS ? errors_ : nullptr;
    if (!blob) return static_cast<Hresult>(0x80070057);
    return blob->QueryInterface(iid, object);
  }
  std::uint32_t GetNumOutputs() override { return (result_ ? 1 : 0) + (errors_ ? 1 : 0); }
  // Outputs are numbered without gaps, the object first. With both blobs, 0 is the object and 1
  // the errors; with errors alone, index 0 fails the first test, is below the count of 1 and gives
  // the errors; with neither, the count is 0 and the answer is none.
  DxcOutKind GetOutputByIndex(std::uint32_t index) override {
    if (index == 0 && result_) return DXC_OUT_OBJECT;
    if (index < GetNumOutputs()) return DXC_OUT_ERRORS;
    return DXC_OUT_NONE;
  }
  DxcOutKind PrimaryOutput() override { return DXC_OUT_OBJECT; }

 private:
  static Blob* share(Blob* blob) {
    if (blob) blob->AddRef();
    return blob;
  }
  Hresult status_;
  Blob* result_;
  Blob* errors_;
};

/// Wraps an outcome into an operation result under the call's switch.
Hresult finish(Outcome outcome, const Fault& fault, std::uint32_t codePage, IDxcOperationResult** result) {
  if (!result) return kPointer;
  *result = nullptr;
  if (fault.kind == ORQ_DXC_FAULT_RETURN) return fault.code;
  if (fault.kind == ORQ_DXC_FAULT_NULL_RESULT) return kOk;
  if (fault.kind == ORQ_DXC_FAULT_STATUS) outcome.status = fault.code;
  Blob* blob = nullptr;
  // A failed operation carries no result blob. The switch kind is tested as well, so that a status
  // switch with a non-negative code also yields none.
  if (outcome.status >= 0 && fault.kind != ORQ_DXC_FAULT_STATUS) {
    blob = resultBlob(std::move(outcome.bytes), fault, codePage);
    if (!blob) return kStatusOutOfMemory;
  }
  Blob* errors = nullptr;
  // Error text is attached whatever the status, so messages from a successful operation are kept
  // too.
  if (!outcome.errors.empty()) {
    errors = newBlob(reinterpret_cast<const std::uint8_t*>(outcome.errors.data()), outcome.errors.size(),
                     kCodePageUtf8);
  }
  auto* r = new (std::nothrow) OperationResult(outcome.status, blob, errors);
  if (!r) {
    // The blobs pass to the result only once it has been built, so on this path they are still
    // owned here and must be released.
    if (blob) blob->Release();
    if (errors) errors->Release();
    return kStatusOutOfMemory;
  }
  *result = r;
  return kOk;
}

// A null blob or null buffer becomes an empty range, leaving it to the backend function to judge
// empty input.
Bytes bytesOf(IDxcBlob* blob) {
  if (!blob || !blob->GetBufferPointer()) return {};
  return {static_cast<const std::uint8_t*>(blob->GetBufferPointer()), blob->GetBufferSize()};
}

// Keeps ASCII and turns other characters into '?', which is enough for option and entry names. A
// null pointer gives an empty string.
std::string narrow(const wchar_t* s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(*s < 0x80 ? char(*s) : '?');
  return out;
}

class Utils final : public Object<IDxcUtils, IDxcUnknown> {
 public:
  Hresult CreateBlobFromBlob(IDxcBlob* blob, std::uint32_t offset, std::uint32_t length,
                             IDxcBlob** result) override {
    auto f = enter("Utils.CreateBlobFromBlob");
    if (!result) return kPointer;
    *result = nullptr;
    if (f.kind == ORQ_DXC_FAULT_RETURN) return f.code;
    auto in = bytesOf(blob);
    // The sum is formed in 64 bits because it could wrap in 32: offset 0xFFFFFFFF with length 2
    // would come out as 1 and pass the check.
    if (!blob || std::uint64_t(offset) + length > in.size()) return kStatusInvalidArg;
    *result = newBlob(in.data() + offset, length, kCodePageBinary);
    return *result ? kOk : kStatusOutOfMemory;
  }
  Hresult CreateBlobFromPinned(const void* data, std::uint32_t size, std::uint32_t codePage,
                               IDxcBlobEncoding** result) override {
    return create("Utils.CreateBlobFromPinned", data, size, codePage, result);
  }
  Hresult MoveToBlob(const void* data, IMalloc*, std::uint32_t size, std::uint32_t codePage,
                     IDxcBlobEncoding** result) override {
    return create("Utils.MoveToBlob", data, size, codePage, result);
  }
  Hresult CreateBlob(const void* data, std::uint32_t size, std::uint32_t codePage,
                     IDxcBlobEncoding** result) override {
    return create("Utils.CreateBlob", data, size, codePage, result);
  }
  Hresult LoadFile(const wchar_t*, std::uint32_t*, IDxcBlobEncoding**) override {
    // Unsupported methods of this class still enter the log and report "not implemented", leaving
    // their output parameters untouched.
    const auto scope = enter("Utils.LoadFile");
    return kStatusNotImpl;
  }
  Hresult CreateReadOnlyStreamFromBlob(IDxcBlob*, IStream**) override {
    const auto scope = enter("Utils.CreateReadOnlyStreamFromBlob");
    return kStatusNotImpl;
  }
  Hresult CreateDefaultIncludeHandler(IDxcIncludeHandler**) override {
    const auto scope = enter("Utils.CreateDefaultIncludeHandler");
    return kStatusNotImpl;
  }
  // Converts nothing: the bytes are copied as they are and labelled UTF-8, whatever code page the
  // source had.
  Hresult GetBlobAsUtf8(IDxcBlob* blob, IDxcBlobUtf8** result) override {
    auto f = enter("Utils.GetBlobAsUtf8");
    if (!result) return kPointer;
    *result = nullptr;
    if (f.kind == ORQ_DXC_FAULT_RETURN) return f.code;
    if (f.kind == ORQ_DXC_FAULT_NULL_RESULT) return kOk;
    if (!blob) return kStatusInvalidArg;
    auto in = bytesOf(blob);
    std::size_t length = in.size();
    // Drops one trailing NUL at most, so the four bytes of "abc" with its terminator give length
    // 3.
    if (length && in[length - 1] == 0) --length;  // a stored terminator is not part of the string
    // Unlike resultBlob, this switch can only shorten the text; the minimum keeps the copy within
    // the source bytes.
    if (f.kind == ORQ_DXC_FAULT_RESULT_SIZE) length = std::min<std::uint64_t>(length, f.size);
    *result = new (std::nothrow) Blob(in.data(), length, kCodePageUtf8, length);
    return *result ? kOk : kStatusOutOfMemory;
  }
  Hresult GetBlobAsWide(IDxcBlob*, IDxcBlobWide**) override {
    const auto scope = enter("Utils.GetBlobAsWide");
    return kStatusNotImpl;
  }
  Hresult GetDxilContainerPart(const DxcBuffer* shader, std::uint32_t part, void** data,
                               std::uint32_t* size) override {
    auto f = enter("Utils.GetDxilContainerPart");
    if (f.kind == ORQ_DXC_FAULT_RETURN) return f.code;
    if (!shader || !shader->Ptr || !data || !size) return kStatusInvalidArg;
    Bytes found;
    // The part is handed out as a bare pointer and size with no blob around it, so the caller has
    // no reference to release.
    if (!containerPart({static_cast<const std::uint8_t*>(shader->Ptr), shader->Size}, part, found))
      return kStatusMissingDxil;
    *data = const_cast<std::uint8_t*>(found.data());
    *size = std::uint32_t(found.size());
    return kOk;
  }
  Hresult CreateReflection(const DxcBuffer*, const Guid&, void**) override {
    const auto scope = enter("Utils.CreateReflection");
    return kStatusNotImpl;
  }
  Hresult BuildArguments(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t**, std::uint32_t,
                         const DxcDefine*, std::uint32_t, void**) override {
    const auto scope = enter("Utils.BuildArguments");
    return kStatusNotImpl;
  }
  Hresult GetPDBContents(IDxcBlob*, IDxcBlob**, IDxcBlob**) override {
    const auto scope = enter("Utils.GetPDBContents");
    return kStatusNotImpl;
  }

 private:
  // Shared by the three creation methods, which differ only in the name they log and are switched
  // by. The data is copied in each case, and a null pointer is accepted only with size 0.
  static Hresult create(const char* call, const void* data, std::uint32_t size, std::uint32_t codePage,
                        IDxcBlobEncoding** result) {
    auto f = enter(call);
    if (!result) return kPointer;
    *result = nullptr;
    if (f.kind == ORQ_DXC_FAULT_RETURN) return f.code;
    if (f.kind == ORQ_DXC_FAULT_NULL_RESULT) return kOk;
    if (!data && size) return kPointer;
    *result = newBlob(static_cast<const std::uint8_t*>(data), size, codePage);
    return *result ? kOk : kStatusOutOfMemory;
  }
};

/// Disassembly into a text blob, shared by both compiler interfaces.
Hresult disassembleInto(const Fault& f, Bytes input, Blob*& text) {
  text = nullptr;
  // Disassembly has no operation result that could carry a status, so a status switch acts like a
  // return switch here. `text` stays null on every path but full success.
  if (f.kind == ORQ_DXC_FAULT_RETURN || f.kind == ORQ_DXC_FAULT_STATUS) return f.code;
  if (f.kind == ORQ_DXC_FAULT_NULL_RESULT) return kOk;
  auto outcome = disassemble(input);
  if (outcome.status < 0) return outcome.status;
  text = resultBlob(std::move(outcome.bytes), f, kCodePageUtf8);
  return text ? kOk : kStatusOutOfMemory;
}

class Compiler final : public Object<IDxcCompiler, IDxcUnknown> {
 public:
  Hresult Compile(IDxcBlob*, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t**, std::uint32_t,
                  const DxcDefine*, std::uint32_t, IDxcIncludeHandler*,
                  IDxcOperationResult** result) override {
    const auto scope = enter("Compiler.Compile");
    if (result) *result = nullptr;
    return kStatusNotImpl;
  }
  Hresult Preprocess(IDxcBlob*, const wchar_t*, const wchar_t**, std::uint32_t, const DxcDefine*,
                     std::uint32_t, IDxcIncludeHandler*, IDxcOperationResult** result) override {
    const auto scope = enter("Compiler.Preprocess");
    if (result) *result = nullptr;
    return kStatusNotImpl;
  }
  Hresult Disassemble(IDxcBlob* source, IDxcBlobEncoding** text) override {
    auto f = enter("Compiler.Disassemble");
    if (!text) return kPointer;
    *text = nullptr;
    // Tested before the switch is applied, so a null source gives the invalid-argument code even
    // when a failure is armed.
    if (!source) return kStatusInvalidArg;
    Blob* blob = nullptr;
    Hresult hr = disassembleInto(f, bytesOf(source), blob);
    *text = blob;
    return hr;
  }
};

class Compiler3 final : public Object<IDxcCompiler3, IDxcUnknown> {
 public:
  /// HLSL source only; include handlers are not supported (the driver's
  /// generated text includes nothing).
  Hresult Compile(const DxcBuffer* source, const wchar_t** args, std::uint32_t argCount,
                  IDxcIncludeHandler* includes, const Guid& iid, void** result) override {
    auto f = enter("Compiler3.Compile");
    if (!result) return kPointer;
    *result = nullptr;
    // Calls rejected here appear in the call log but not among the compile runs, so the two can
    // differ in number.
    if (!source || (!source->Ptr && source->Size) || (argCount && !args) || includes)
      return kStatusInvalidArg;
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < argCount; ++i) names.push_back(narrow(args[i]));
    std::size_t run = 0;
    {
      auto& c = control();
      std::lock_guard lock(c.mutex);
      // Joins the arguments with blanks and ends the line: "-T" and "cs_6_0" are logged as "-T
      // cs_6_0".
      for (std::size_t i = 0; i < names.size(); ++i) c.compileRuns += (i ? " " : "") + names[i];
      c.compileRuns += '\n';
      run = c.compiledSources.size();
      // Reserves the slot in the same locked step as the log line, so run numbers match even when
      // threads compile at once or this run goes on to fail.
      c.compiledSources.emplace_back();
    }
    if (f.kind == ORQ_DXC_FAULT_RETURN) return f.code;
    Outcome outcome;
    std::string checked;
    // The status and null-result switches skip the compilation, as finish builds their outcome
    // from the switch alone. The stored source then stays empty.
    if (f.kind == ORQ_DXC_FAULT_NONE || f.kind == ORQ_DXC_FAULT_RESULT_SIZE)
      outcome = compileHlsl({static_cast<const char*>(source->Ptr), source->Size}, names, &checked);
    {
      auto& c = control();
      std::lock_guard lock(c.mutex);
      // The lock was given up during the compilation, so a reset may have emptied the list
      // meanwhile; without the test this would write past its end.
      if (run < c.compiledSources.size()) c.compiledSources[run] = std::move(checked);
    }
    IDxcOperationResult* operation = nullptr;
    Hresult hr = finish(std::move(outcome), f, kCodePageBinary, &operation);
    // A null operation with a good code comes from the null-result switch and is passed on as
    // success without an object.
    if (hr < 0 || !operation) return hr;
    // QueryInterface adds the caller's reference and Release drops the one from finish. If the id
    // is unknown, that Release destroys the result and the caller is left with null.
    hr = operation->QueryInterface(iid, result);
    operation->Release();
    return hr;
  }
  Hresult Disassemble(const DxcBuffer* object, const Guid& iid, void** result) override {
    auto f = enter("Compiler3.Disassemble");
    if (!result) return kPointer;
    *result = nullptr;
    if (!object || !object->Ptr) return kStatusInvalidArg;
    Blob* blob = nullptr;
    Hresult hr = disassembleInto(f, {static_cast<const std::uint8_t*>(object->Ptr), object->Size}, blob);
    if (hr < 0 || !blob) return hr;
    // Built directly instead of through finish, because disassembleInto has already applied the
    // switch and a second pass would apply it twice.
    auto* r = new (std::nothrow) OperationResult(kOk, blob, nullptr);
    if (!r) {
      blob->Release();
      return kStatusOutOfMemory;
    }
    hr = r->QueryInterface(iid, result);
    r->Release();
    return hr;
  }
};

class Assembler final : public Object<IDxcAssembler, IDxcUnknown> {
 public:
  Hresult AssembleToContainer(IDxcBlob* shader, IDxcOperationResult** result) override {
    auto f = enter("Assembler.AssembleToContainer");
    if (!shader) return kStatusInvalidArg;
    // Returns before any assembly is done. The comma expression clears the output and then yields
    // the switch's code.
    if (f.kind == ORQ_DXC_FAULT_RETURN) return result ? (*result = nullptr, f.code) : kPointer;
    return finish(f.kind == ORQ_DXC_FAULT_STATUS ? Outcome{} : assemble(bytesOf(shader)), f, kCodePageBinary,
                  result);
  }
};

class Validator final : public Object<IDxcValidator, IDxcUnknown> {
 public:
  Hresult Validate(IDxcBlob* shader, std::uint32_t, IDxcOperationResult** result) override {
    auto f = enter("Validator.Validate");
    if (!shader) return kStatusInvalidArg;
    if (f.kind == ORQ_DXC_FAULT_RETURN) return result ? (*result = nullptr, f.code) : kPointer;
    Outcome outcome = f.kind == ORQ_DXC_FAULT_STATUS ? Outcome{} : validate(bytesOf(shader));
    // Only an unswitched pass ends here. With a null-result or result-size switch a pass goes on
    // to finish, which can then return no object or a blob of the wanted size.
    if (outcome.status >= 0 && f.kind == ORQ_DXC_FAULT_NONE) {
      // A passing validation has no result blob of its own.
      if (!result) return kPointer;
      *result = new (std::nothrow) OperationResult(kOk, nullptr, nullptr);
      return *result ? kOk : kStatusOutOfMemory;
    }
    return finish(std::move(outcome), f, kCodePageBinary, result);
  }
};

class Optimizer final : public Object<IDxcOptimizer, IDxcUnknown> {
 public:
  Hresult GetAvailablePassCount(std::uint32_t* count) override {
    const auto scope = enter("Optimizer.GetAvailablePassCount");
    // Reports no passes, in line with GetAvailablePass, which rejects every index. RunOptimizer
    // takes its options by name and needs neither.
    if (!count) return kPointer;
    *count = 0;
    return kOk;
  }
  Hresult GetAvailablePass(std::uint32_t, IDxcOptimizerPass** pass) override {
    const auto scope = enter("Optimizer.GetAvailablePass");
    if (pass) *pass = nullptr;
    return kStatusInvalidArg;
  }
  Hresult RunOptimizer(IDxcBlob* blob, const wchar_t** options, std::uint32_t optionCount, IDxcBlob** module,
                       IDxcBlobEncoding** text) override {
    auto f = enter("Optimizer.RunOptimizer");
    if (module) *module = nullptr;
    if (text) *text = nullptr;
    // The optimiser hands back blobs directly and has no status object, so both kinds of failure
    // become the return value.
    if (f.kind == ORQ_DXC_FAULT_RETURN || f.kind == ORQ_DXC_FAULT_STATUS) return f.code;
    if (!blob || (optionCount && !options)) return kStatusInvalidArg;
    if (f.kind == ORQ_DXC_FAULT_NULL_RESULT) return kOk;
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < optionCount; ++i) names.push_back(narrow(options[i]));
    std::vector<std::string> skipped;
    std::string printed;
    auto outcome = optimize(bytesOf(blob), names, text ? &printed : nullptr, skipped);
    {
      auto& c = control();
      std::lock_guard lock(c.mutex);
      // Logged before the outcome is checked, so a run that fails in the optimiser is recorded as
      // well.
      for (const auto& s : skipped) c.skipped += s + '\n';
      for (std::size_t i = 0; i < names.size(); ++i) c.optimizerRuns += (i ? " " : "") + names[i];
      c.optimizerRuns += '\n';
    }
    if (outcome.status < 0) return outcome.status;
    Blob* bitcode = nullptr;
    if (module) {
      // Held in a local until the text blob exists too, so a caller who gets an out-of-memory code
      // finds both outputs null. The result-size switch shapes this blob, not the text.
      bitcode = resultBlob(std::move(outcome.bytes), f, kCodePageBinary);
      if (!bitcode) return kStatusOutOfMemory;
    }
    if (text) {
      *text = newBlob(reinterpret_cast<const std::uint8_t*>(printed.data()), printed.size(), kCodePageUtf8);
      if (!*text) {
        if (bitcode) bitcode->Release();
        return kStatusOutOfMemory;
      }
    }
    if (module) *module = bitcode;
    return kOk;
  }
};

class Linker final : public Object<IDxcLinker, IDxcUnknown> {
 public:
  Hresult RegisterLibrary(const wchar_t* name, IDxcBlob* library) override {
    auto f = enter("Linker.RegisterLibrary");
    if (f.kind == ORQ_DXC_FAULT_RETURN) return f.code;
    if (!name || !library) return kStatusInvalidArg;
    auto in = bytesOf(library);
    // Keeps a copy, so the caller may release its blob before linking. A name already registered
    // is refused and the first library stays in place.
    if (!libraries_.emplace(name, std::vector<std::uint8_t>(in.begin(), in.end())).second)
      return kStatusInvalidArg;
    return kOk;
  }
  Hresult Link(const wchar_t* entry, const wchar_t* profile, const wchar_t* const* libraryNames,
               std::uint32_t libraryCount, const wchar_t* const* args, std::uint32_t argCount,
               IDxcOperationResult** result) override {
    auto f = enter("Linker.Link");
    if (f.kind == ORQ_DXC_FAULT_RETURN) return result ? (*result = nullptr, f.code) : kPointer;
    if ((libraryCount && !libraryNames) || (argCount && !args)) return kStatusInvalidArg;
    std::vector<Bytes> inputs;
    Outcome outcome;
    // Stops at the first name that is null or not registered. That failure is reported through the
    // operation result with its error text, not as this method's return value.
    for (std::uint32_t i = 0; i < libraryCount && outcome.status >= 0; ++i) {
      auto it = libraryNames[i] ? libraries_.find(libraryNames[i]) : libraries_.end();
      if (it == libraries_.end()) {
        outcome.status = kStatusInvalidArg;
        outcome.errors = "library not registered";
      } else {
        inputs.emplace_back(it->second);
      }
    }
    std::vector<std::string> exports;
    if (entry && *entry) exports.push_back(narrow(entry));
    // The bound i + 1 < argCount means a final "-exports" without a value is ignored. The inner
    // ++i consumes the value, so it is not itself read as an option.
    for (std::uint32_t i = 0; i + 1 < argCount; ++i) {
      if (narrow(args[i]) != "-exports") continue;
      std::string list = narrow(args[++i]);
      // Splits at ';' or ',' and skips empty pieces: "a;b,,c" gives a, b and c. At the last piece
      // find_first_of returns npos, the minimum turns that into the list's size, and `at` then
      // moves one past it, which ends the loop.
      for (std::size_t at = 0; at <= list.size();) {
        const auto end = std::min(list.find_first_of(";,", at), list.size());
        if (end > at) exports.push_back(list.substr(at, end - at));
        at = end + 1;
      }
    }
    // link replaces the whole outcome, so it must not run after a failed lookup, whose status and
    // message would be lost.
    if (outcome.status >= 0 && f.kind != ORQ_DXC_FAULT_STATUS)
      outcome = link(inputs, narrow(profile), exports);
    return finish(std::move(outcome), f, kCodePageBinary, result);
  }

 private:
  std::map<std::wstring, std::vector<std::uint8_t>, std::less<>> libraries_;
};

// A new object has count 1, a successful QueryInterface makes it 2 and the Release leaves the
// caller's 1. If the interface is not supported, the Release brings it to 0 and deletes the
// object.
template <class T, class Interface = T>
Hresult make(const Guid& iid, void** object) {
  auto* o = new (std::nothrow) T();
  if (!o) return kStatusOutOfMemory;
  Hresult hr = o->QueryInterface(iid, object);
  o->Release();
  return hr;
}

}  // namespace
}  // namespace orq::sim::dxc

using namespace orq::sim::dxc;

ORQ_DXC_EXPORT orq::dxc::Hresult DxcCreateInstance(const orq::dxc::Guid& clsid, const orq::dxc::Guid& iid,
                                                   void** object) {
  using namespace orq::dxc;
  // A null output pointer is refused before the call is logged, so it takes up no position for
  // orqDxcFailCallAt.
  if (!object) return kPointer;
  *object = nullptr;
  const char* call = clsid == CLSID_DxcUtils       ? "Create.Utils"
                     : clsid == CLSID_DxcCompiler  ? "Create.Compiler"
                     : clsid == CLSID_DxcAssembler ? "Create.Assembler"
                     : clsid == CLSID_DxcOptimizer ? "Create.Optimizer"
                     : clsid == CLSID_DxcValidator ? "Create.Validator"
                     : clsid == CLSID_DxcLinker    ? "Create.Linker"
                                                   : "Create.Unknown";
  // Only the return and null-result kinds have an effect on creation; with other kinds the object
  // is made as usual.
  auto f = enter(call);
  if (f.kind == ORQ_DXC_FAULT_RETURN) return f.code;
  if (f.kind == ORQ_DXC_FAULT_NULL_RESULT) return kOk;
  if (clsid == CLSID_DxcUtils) return make<Utils>(iid, object);
  if (clsid == CLSID_DxcCompiler)
    return iid == IDxcCompiler3::iid ? make<Compiler3>(iid, object) : make<Compiler>(iid, object);
  if (clsid == CLSID_DxcAssembler) return make<Assembler>(iid, object);
  if (clsid == CLSID_DxcOptimizer) return make<Optimizer>(iid, object);
  if (clsid == CLSID_DxcValidator) return make<Validator>(iid, object);
  if (clsid == CLSID_DxcLinker) return make<Linker>(iid, object);
  return kClassNotAvailable;
}

// Setting a name again replaces its switch, and the NONE kind removes it. The name is copied into
// the map, so the caller's string need not live on.
ORQ_DXC_EXPORT void orqDxcSetFault(const char* call, std::uint32_t kind, std::int32_t code,
                                   std::uint64_t size) {
  if (!call) return;
  auto& c = control();
  std::lock_guard lock(c.mutex);
  if (kind == ORQ_DXC_FAULT_NONE)
    c.faults.erase(std::string(call));
  else
    c.faults[call] = Fault{kind, code, size};
}

ORQ_DXC_EXPORT void orqDxcFailCallAt(std::uint64_t index, std::uint32_t kind, std::int32_t code) {
  auto& c = control();
  std::lock_guard lock(c.mutex);
  c.failAt = index;
  // Only one position can be armed at a time. The size is fixed at 0, so a result-size switch
  // armed this way yields an empty blob.
  c.failAtFault = Fault{kind, code, 0};
}

ORQ_DXC_EXPORT void orqDxcSetCallScope(void (*opens)(), void (*closes)()) {
  // Cleared first and set last: a call that reads it in between finds null and runs neither hook.
  // A null `opens` also drops `closes`, so the pair is set or removed together.
  scopeCloses.store(nullptr);
  scopeOpens.store(opens);
  scopeCloses.store(opens ? closes : nullptr);
}

// Leaves the live-object count and the scope hooks as they are. Setting the counter to 0 makes
// positions count from here.
ORQ_DXC_EXPORT void orqDxcReset() {
  auto& c = control();
  std::lock_guard lock(c.mutex);
  c.faults.clear();
  c.calls = 0;
  c.failAt = UINT64_MAX;
  c.log.clear();
  c.skipped.clear();
  c.optimizerRuns.clear();
  c.compileRuns.clear();
  c.compiledSources.clear();
}

ORQ_DXC_EXPORT long orqDxcLiveObjects() {
  return liveObjects.load();
}

ORQ_DXC_EXPORT std::size_t orqDxcCallLog(char* out, std::size_t capacity) {
  auto& c = control();
  std::lock_guard lock(c.mutex);
  return copyOut(c.log, out, capacity);
}

ORQ_DXC_EXPORT std::size_t orqDxcOptimizerRuns(char* out, std::size_t capacity) {
  auto& c = control();
  std::lock_guard lock(c.mutex);
  return copyOut(c.optimizerRuns, out, capacity);
}

ORQ_DXC_EXPORT std::size_t orqDxcSkippedPasses(char* out, std::size_t capacity) {
  auto& c = control();
  std::lock_guard lock(c.mutex);
  return copyOut(c.skipped, out, capacity);
}

ORQ_DXC_EXPORT std::size_t orqDxcCompileRuns(char* out, std::size_t capacity) {
  auto& c = control();
  std::lock_guard lock(c.mutex);
  return copyOut(c.compileRuns, out, capacity);
}

ORQ_DXC_EXPORT std::size_t orqDxcCompiledSource(std::size_t run, char* out, std::size_t capacity) {
  auto& c = control();
  std::lock_guard lock(c.mutex);
  // An unknown run and a run that compiled nothing both return 0, so a caller has to count the
  // lines of orqDxcCompileRuns to tell them apart.
  if (run >= c.compiledSources.size()) return 0;
  return copyOut(c.compiledSources[run], out, capacity);
}
