// The stand-in compiler's work on LLVM 14: every operation builds its own
// LLVMContext, so concurrent calls share nothing.
#include "sim/dxcompiler/dxil-backend.h"

#include <llvm/AsmParser/Parser.h>
#include <llvm/Bitcode/BitcodeReader.h>
#include <llvm/Bitcode/BitcodeWriter.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/DiagnosticInfo.h>
#include <llvm/IR/DiagnosticPrinter.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/IR/Verifier.h>
#include <llvm/Linker/Linker.h>
#include <llvm/Passes/PassBuilder.h>
#include <llvm/Support/Error.h>
#include <llvm/Support/ErrorHandling.h>
#include <llvm/Support/MemoryBuffer.h>
#include <llvm/Support/SourceMgr.h>
#include <llvm/Support/raw_ostream.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>

namespace orq::sim::dxc {
namespace {

// An LLVM context that keeps its errors for the caller. Without a handler
// LLVM prints an error (a linker's clash of two definitions, say) and ends the
// process, which a compiler inside the driver must never do.
struct Context {
  // An LLVM module must not outlive its context, so callers declare the Context before their
  // module and the module is destroyed first.
  llvm::LLVMContext llvm;
  std::string errors;

  // The callback receives the address of this object's own string, so a Context has to stay where
  // it was constructed.
  Context() { llvm.setDiagnosticHandlerCallBack(&keep, &errors); }
  static void keep(const llvm::DiagnosticInfo& info, void* errors) {
    // Warnings and remarks are dropped; errors gather in one string, joined by "; ".
    if (info.getSeverity() != llvm::DS_Error) return;
    auto& text = *static_cast<std::string*>(errors);
    llvm::raw_string_ostream out(text);
    if (!text.empty()) out << "; ";
    llvm::DiagnosticPrinterRawOStream printer(out);
    info.print(printer);
  }
};

// The array bound of 5 counts the terminator, so a code of another length does not compile. The
// first letter lands in the lowest byte: "DXBC" becomes 0x43425844. Going through uint8_t keeps a
// negative char from spreading its sign bits.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
         std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}

constexpr std::uint32_t kDxbc = fourcc("DXBC");
constexpr std::uint32_t kDxil = fourcc("DXIL");
// 4 MiB. writeContainer applies it before it builds the parts; nothing limits the size of a
// container being read.
constexpr std::uint64_t kMaxContainer = 4u << 20;

// Copies instead of casting, because offsets in a container need not be aligned. There is no
// bounds check here: the caller must have shown that at + 4 fits in the span.
std::uint32_t readU32(Bytes b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  std::memcpy(b, &v, 4);
  out.insert(out.end(), b, b + 4);
}

// The bytes stay empty, so a failed outcome never carries a partial result.
Outcome failure(std::int32_t status, std::string message) {
  Outcome o;
  o.status = status;
  o.errors = std::move(message);
  return o;
}

// The data is a view into the container that was read, so a Part is valid only as long as the
// caller's input bytes.
struct Part {
  std::uint32_t code;
  Bytes data;
};

/// Reads the part table; every size is checked in 64-bit arithmetic.
std::optional<std::vector<Part>> readContainer(Bytes in, std::string& why) {
  // The header takes 32 bytes: the code at 0, 16 digest bytes, a word at 20, the total size at 24
  // and the part count at 28. The length test must come first, since readU32 does not check.
  if (in.size() < 32 || readU32(in, 0) != kDxbc) return why = "not a DXBC container", std::nullopt;
  // The match must be exact, so trailing bytes after a container are refused as well as a
  // truncated one.
  if (readU32(in, 24) != in.size()) return why = "container size field differs from its length", std::nullopt;
  const std::uint64_t count = readU32(in, 28);
  // Dividing the room left by the entry size proves that the offset table fits before the loop
  // reads it. A 40-byte input can declare at most two parts.
  if (count > (in.size() - 32) / 4) return why = "part count exceeds the container", std::nullopt;
  std::vector<Part> parts;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t offset = readU32(in, 32 + 4 * i);
    // A part may not begin inside the header or the offset table, and its own 8-byte header (code,
    // size) must fit before the size is read below.
    if (offset < 32 + 4 * count || offset + 8 > in.size())
      return why = "part offset out of range", std::nullopt;
    const std::uint64_t size = readU32(in, offset + 4);
    // The subtraction cannot wrap, because the test above has established offset + 8 <= in.size().
    if (size > in.size() - offset - 8) return why = "part size out of range", std::nullopt;
    // A repeated code is kept as a second entry here; validate is what refuses duplicates.
    parts.push_back({readU32(in, offset), in.subspan(offset + 8, size)});
  }
  return parts;
}

/// The bitcode of a DXIL program, checked against the program's own sizes.
std::optional<Bytes> programBitcode(Bytes program, std::string& why) {
  // The program header is 24 bytes: shader model word, size in words, the DXIL code, DXIL version,
  // bitcode offset, bitcode size.
  if (program.size() < 24 || readU32(program, 8) != kDxil)
    return why = "DXIL program header missing", std::nullopt;
  const std::uint64_t words = readU32(program, 4);
  const std::uint64_t offset = readU32(program, 16);
  const std::uint64_t size = readU32(program, 20);
  // The declared size may be smaller than the part but not larger. The product is formed in 64
  // bits, so a huge word count cannot wrap to a small one.
  if (words * 4 > program.size()) return why = "DXIL program size exceeds its part", std::nullopt;
  // The offset counts from the DXIL code at byte 8, not from the start of the program. The
  // smallest value, 16, therefore points at byte 24, just past the header.
  if (offset < 16 || 8 + offset + size > program.size())
    return why = "DXIL bitcode out of range", std::nullopt;
  return program.subspan(8 + offset, size);
}

bool isBitcode(Bytes in) {
  return in.size() >= 4 && in[0] == 'B' && in[1] == 'C' && in[2] == 0xC0 && in[3] == 0xDE;
}

/// The bitcode inside a container, or the input itself when it is bitcode.
std::optional<Bytes> moduleBitcode(Bytes in, std::string& why, std::int32_t& status) {
  // Bare bitcode passes straight through, leaving status and why untouched.
  if (isBitcode(in)) return in;
  // Set before parsing, so that a failure in readContainer or in programBitcode reports a
  // malformed container. The status changes below only when the loop has found no DXIL part at
  // all.
  status = kStatusMalformedContainer;
  auto parts = readContainer(in, why);
  if (!parts) return std::nullopt;
  for (const auto& p : *parts)
    if (p.code == kDxil) return programBitcode(p.data, why);
  status = kStatusMissingDxil;
  why = "container has no DXIL part";
  return std::nullopt;
}

/// LLVM's bitcode reader ends the process on some malformed input instead
/// of returning an error. The real compiler answers such input with a
/// failure status, so the stand-in turns those fatal errors into exceptions
/// that end only the operation. What the reader had allocated is leaked.
struct LlvmFatalError {
  std::string reason;
};

// If a fatal error handler returns, LLVM goes on to end the process, so throwing is the way to get
// control back to parseBitcode.
[[noreturn]] void throwFatalError(void*, const char* reason, bool) {
  throw LlvmFatalError{reason ? reason : ""};
}

std::unique_ptr<llvm::Module> parseBitcode(Bytes bc, llvm::LLVMContext& ctx, std::string& why) {
  // LLVM holds one fatal error handler for the whole process. The static initialiser installs it
  // once, even when several threads make the first call together.
  static const bool handlerInstalled = [] {
    llvm::install_fatal_error_handler(throwFatalError);
    return true;
  }();
  (void)handlerInstalled;
  // A view without a copy. parseBitcodeFile reads the whole module before it returns, so the input
  // bytes are needed only during the call.
  llvm::StringRef ref(reinterpret_cast<const char*>(bc.data()), bc.size());
  try {
    auto m = llvm::parseBitcodeFile(llvm::MemoryBufferRef(ref, "dxil"), ctx);
    if (!m) {
      // toString consumes the error; an LLVM Error that is dropped without being handled aborts in
      // checked builds.
      why = llvm::toString(m.takeError());
      return nullptr;
    }
    return std::move(*m);
  } catch (const LlvmFatalError& e) {
    why = e.reason;
    return nullptr;
  }
}

/// Text or bitcode to a verified module.
std::unique_ptr<llvm::Module> parseModule(Bytes in, llvm::LLVMContext& ctx, std::string& why) {
  std::unique_ptr<llvm::Module> m;
  // The four magic bytes alone decide the reader: whatever lacks them is parsed as assembly text.
  if (isBitcode(in)) {
    m = parseBitcode(in, ctx, why);
  } else {
    llvm::SMDiagnostic diag;
    llvm::StringRef ref(reinterpret_cast<const char*>(in.data()), in.size());
    m = llvm::parseAssemblyString(ref, diag, ctx);
    if (!m) {
      llvm::raw_string_ostream os(why);
      // The last argument turns colours off, so no terminal escape codes end up in the message.
      diag.print("module", os, false);
    }
  }
  if (!m) return nullptr;
  llvm::raw_string_ostream os(why);
  // verifyModule returns true when the module is broken and has then written its findings to why.
  if (llvm::verifyModule(*m, &os)) return nullptr;
  return m;
}

std::vector<std::uint8_t> writeBitcode(const llvm::Module& m) {
  llvm::SmallVector<char, 0> buffer;
  llvm::raw_svector_ostream os(buffer);
  llvm::WriteBitcodeToFile(m, os);
  return {buffer.begin(), buffer.end()};
}

// An absent node, an index past the end and an operand that is not an integer all give nullopt, so
// callers can chain lookups without checks. The value is sign-extended: an i8 holding 200 reads as
// -56, an i1 true as -1.
std::optional<std::int64_t> intOperand(const llvm::MDNode* node, unsigned i) {
  if (!node || i >= node->getNumOperands()) return std::nullopt;
  auto* c = llvm::mdconst::dyn_extract_or_null<llvm::ConstantInt>(node->getOperand(i));
  if (!c) return std::nullopt;
  return c->getSExtValue();
}

// A "null" operand in the metadata, a missing operand and one of another kind all come back as
// nullptr, which intOperand and this function accept in turn.
const llvm::MDNode* nodeOperand(const llvm::MDNode* node, unsigned i) {
  if (!node || i >= node->getNumOperands()) return nullptr;
  return llvm::dyn_cast_or_null<llvm::MDNode>(node->getOperand(i).get());
}

// Later operands are ignored: a module with several entry points is described by the first.
const llvm::MDNode* firstNamedOperand(const llvm::Module& m, const char* name) {
  auto* md = m.getNamedMetadata(name);
  return md && md->getNumOperands() ? md->getOperand(0) : nullptr;
}

struct ShaderModel {
  std::uint32_t kind;
  std::uint32_t major;
  std::uint32_t minor;
};

// The numbers go into the upper half of the program header's first word. An unknown prefix gives
// nullopt, which link also uses to test whether a profile is usable.
std::optional<std::uint32_t> shaderKind(llvm::StringRef prefix) {
  static const std::map<std::string, std::uint32_t, std::less<>> kinds{
      {"ps", 0}, {"vs", 1}, {"gs", 2}, {"hs", 3}, {"ds", 4}, {"cs", 5}, {"lib", 6}, {"ms", 13}, {"as", 14}};
  auto it = kinds.find(prefix);
  if (it == kinds.end()) return std::nullopt;
  return it->second;
}

// Expects a node of the form {"ps", i32 6, i32 2}; a missing piece or an unknown prefix makes the
// whole model invalid.
std::optional<ShaderModel> moduleShaderModel(const llvm::Module& m) {
  auto* sm = firstNamedOperand(m, "dx.shaderModel");
  if (!sm || sm->getNumOperands() < 3) return std::nullopt;
  auto* name = llvm::dyn_cast<llvm::MDString>(sm->getOperand(0));
  auto major = intOperand(sm, 1), minor = intOperand(sm, 2);
  if (!name || !major || !minor) return std::nullopt;
  auto kind = shaderKind(name->getString());
  if (!kind) return std::nullopt;
  // Four bits each, because writeContainer packs minor into bits 0 to 3 and major into bits 4 to 7
  // of one word.
  return ShaderModel{*kind, std::uint32_t(*major) & 15, std::uint32_t(*minor) & 15};
}

/// The system value a signature element declares, from its semantic kind.
std::uint32_t systemValue(std::int64_t semanticKind) {
  static constexpr std::uint32_t table[] = {0,  6,  8,  1,  4,  5, 2, 3, 0, 0,  7,  0, 10, 9,  66, 70,
                                            64, 65, 68, 67, 69, 0, 0, 0, 0, 11, 12, 0, 23, 24, 25};
  // The sign is tested before the cast, which would turn -1 into a huge index. Kind 3 gives 1 and
  // kind 16 gives 64; kinds past the table give 0, as an ordinary semantic does.
  return semanticKind >= 0 && std::size_t(semanticKind) < std::size(table) ? table[semanticKind] : 0;
}

/// The register component type of a signature element, from its DXIL type.
std::uint32_t componentType(std::int64_t dxilType) {
  static constexpr std::uint32_t table[] = {0, 1, 5, 4, 2, 1, 8, 7, 6, 3, 9, 6, 6, 3, 3, 9, 9};
  // Same guard as in systemValue. DXIL type 9 gives 3 and type 5 gives 1.
  return dxilType >= 0 && std::size_t(dxilType) < std::size(table) ? table[dxilType] : 0;
}

/// The minimum precision the compiler records for a 16-bit element of a
/// module whose low precision is not native (shader flag 0x20 without
/// 0x800000): float 16, signed 16 or unsigned 16.
std::uint32_t minimumPrecision(std::int64_t dxilType, std::uint64_t shaderFlags) {
  // With flags 0x20 a type 8 element gets 1; with 0x800020 the same element gets 0, since its 16
  // bits are then real ones.
  if (!(shaderFlags & 0x20) || (shaderFlags & 0x800000)) return 0;
  switch (dxilType) {
    case 2:
      return 4;
    case 3:
      return 5;
    case 8:
      return 1;
    default:
      return 0;
  }
}

/// The output stream of an element: tag 0 of its extended properties.
std::uint32_t elementStream(const llvm::MDNode* properties) {
  if (!properties) return 0;
  // Properties alternate tag and value; testing i + 1 leaves out a last tag without a value. A tag
  // that is not an integer is nullopt, which never compares equal to 0.
  for (unsigned i = 0; i + 1 < properties->getNumOperands(); i += 2)
    if (intOperand(properties, i) == 0) return std::uint32_t(intOperand(properties, i + 1).value_or(0));
  return 0;
}

/// An ISG1/OSG1/PSG1 part from one signature list of the entry metadata.
std::vector<std::uint8_t> signaturePart(const llvm::MDNode* list, std::uint64_t shaderFlags) {
  // The fields of one 32-byte record. They are written out one by one below, so the padding of
  // this struct does not matter.
  struct Element {
    std::uint32_t stream, nameOffset, index, systemValue, type, reg;
    std::uint8_t mask;
    std::uint32_t minPrecision;
  };
  std::vector<Element> elements;
  // Runs parallel to elements: names[i] belongs to elements[i], so both must be appended together.
  std::vector<std::string> names;
  if (list) {
    for (const auto& op : list->operands()) {
      auto* e = llvm::dyn_cast_or_null<llvm::MDNode>(op.get());
      // Operands 0 to 9 are required; operand 10, the extended properties, may be absent because
      // nodeOperand then gives nullptr.
      if (!e || e->getNumOperands() < 10) continue;
      auto* name = llvm::dyn_cast<llvm::MDString>(e->getOperand(1));
      const auto type = intOperand(e, 2).value_or(0), kind = intOperand(e, 3).value_or(0);
      const auto rows = intOperand(e, 6).value_or(1), cols = intOperand(e, 7).value_or(1);
      const auto startRow = intOperand(e, 8).value_or(0), startCol = intOperand(e, 9).value_or(0);
      auto* indices = nodeOperand(e, 4);
      // One record per row: an element of 3 rows starting at row 2 yields registers 2, 3 and 4.
      // The limit of 64 bounds the output whatever row count the metadata claims.
      for (std::int64_t r = 0; r < rows && r < 64; ++r) {
        names.push_back(name ? name->getString().str() : std::string());
        Element el{};
        // Each row has its own semantic index in the list; where that is missing, the row number
        // stands in.
        el.index = std::uint32_t(intOperand(indices, unsigned(r)).value_or(r));
        el.systemValue = systemValue(kind);
        el.type = componentType(type);
        // A negative start row marks an element without a register, which the part expresses as
        // all ones.
        el.reg = startRow < 0 ? 0xFFFFFFFFu : std::uint32_t(startRow + r);
        // One bit per component: 2 columns from column 1 give ((1 << 2) - 1) << 1 = 6, the y and z
        // bits. The two masks keep the shifts small for any metadata value.
        el.mask = std::uint8_t(((1u << (cols & 7)) - 1) << (startCol & 3));
        el.stream = elementStream(nodeOperand(e, 10));
        el.minPrecision = minimumPrecision(type, shaderFlags);
        elements.push_back(el);
      }
    }
  }
  std::vector<std::uint8_t> out;
  putU32(out, std::uint32_t(elements.size()));
  // Byte offset of the first record, right after the two header words.
  putU32(out, 8);
  std::string strings;
  // Name offsets count from the start of the part data: with two elements the strings begin at 8 +
  // 2 * 32 = 72.
  const std::uint32_t stringBase = 8 + 32 * std::uint32_t(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto& el = elements[i];
    putU32(out, el.stream);
    // Must be computed before the name is appended, since the current length of strings is where
    // this name will start.
    putU32(out, stringBase + std::uint32_t(strings.size()));
    strings += names[i];
    strings.push_back('\0');
    putU32(out, el.index);
    putU32(out, el.systemValue);
    putU32(out, el.type);
    putU32(out, el.reg);
    out.push_back(el.mask);
    // Three zero bytes fill the mask up to a word, which keeps the record at the 32 bytes that
    // stringBase assumes.
    out.push_back(0);
    out.push_back(0);
    out.push_back(0);
    putU32(out, el.minPrecision);
  }
  // The names follow the last record, and zero bytes then bring the part to a multiple of four.
  out.insert(out.end(), strings.begin(), strings.end());
  while (out.size() % 4) out.push_back(0);
  return out;
}

std::vector<std::uint8_t> containerOf(
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>& parts) {
  // 32 header bytes, 4 per table entry, then 8 plus the data for each part. A single 8-byte part
  // gives 32 + 4 + 8 + 8 = 52.
  std::uint64_t total = 32 + 4 * parts.size();
  for (const auto& p : parts) total += 8 + p.second.size();
  std::vector<std::uint8_t> out;
  out.reserve(total);
  putU32(out, kDxbc);
  // The digest field stays zero; readContainer does not look at it.
  out.insert(out.end(), 16, 0);
  putU32(out, 1);
  putU32(out, std::uint32_t(total));
  putU32(out, std::uint32_t(parts.size()));
  // This loop predicts where the next one will write, so both must walk the parts in the same
  // order with the same 8-byte headers.
  std::uint64_t offset = 32 + 4 * parts.size();
  for (const auto& p : parts) {
    putU32(out, std::uint32_t(offset));
    offset += 8 + p.second.size();
  }
  for (const auto& p : parts) {
    putU32(out, p.first);
    putU32(out, std::uint32_t(p.second.size()));
    out.insert(out.end(), p.second.begin(), p.second.end());
  }
  return out;
}

/// The container of a verified module.
Outcome writeContainer(const llvm::Module& m) {
  auto sm = moduleShaderModel(m);
  if (!sm) return failure(kStatusBadMetadata, "module has no valid dx.shaderModel");
  auto bitcode = writeBitcode(m);
  // Used when the module has no dx.version: shader model minor 3 gives 0x103. A dx.version record
  // of {1, 2} replaces it with 0x102.
  std::uint32_t dxilVersion = 0x100 | sm->minor;
  if (auto* v = firstNamedOperand(m, "dx.version"))
    dxilVersion = std::uint32_t(intOperand(v, 0).value_or(1) << 8 | intOperand(v, 1).value_or(0));

  std::vector<std::uint8_t> program;
  // The 24-byte header plus the bitcode rounded up to whole words: 101 bytes of bitcode become
  // 104, so the program is 128 bytes.
  const std::uint64_t programSize = 24 + (bitcode.size() + 3) / 4 * 4;
  if (programSize + 512 > kMaxContainer)
    return failure(kStatusInvalidArg, "module too large for a container");
  // Pixel shader model 6.2 packs to 0x62 and vertex 6.0 to 0x10060. validate compares the bits
  // from 16 up with the module's own kind.
  putU32(program, sm->minor | sm->major << 4 | sm->kind << 16);
  putU32(program, std::uint32_t(programSize / 4));
  putU32(program, kDxil);
  putU32(program, dxilVersion);
  // Counted from the DXIL code at byte 8, so 16 leads to byte 24, where the bitcode is inserted
  // below.
  putU32(program, 16);
  // The exact size, without the padding that the resize adds afterwards.
  putU32(program, std::uint32_t(bitcode.size()));
  program.insert(program.end(), bitcode.begin(), bitcode.end());
  program.resize(programSize, 0);

  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> parts;
  std::uint64_t features = 0;
  // Kind 6 is a library, which gets neither signature parts nor PSV0.
  if (sm->kind != 6) {
    // In an entry node, operand 2 holds the three signature lists and operand 4 the tagged
    // properties. If there is no entry, every lookup yields nullptr and the signature parts are
    // written with zero elements.
    auto* entry = firstNamedOperand(m, "dx.entryPoints");
    auto* signatures = nodeOperand(entry, 2);
    if (auto* props = nodeOperand(entry, 4))
      for (unsigned i = 0; i + 1 < props->getNumOperands(); i += 2)
        if (intOperand(props, i) == 0) features = intOperand(props, i + 1).value_or(0);
    parts.emplace_back(fourcc("ISG1"), signaturePart(nodeOperand(signatures, 0), features));
    parts.emplace_back(fourcc("OSG1"), signaturePart(nodeOperand(signatures, 1), features));
    // Only hull, domain and mesh shaders have the third list.
    if (sm->kind == 3 || sm->kind == 4 || sm->kind == 13)
      parts.emplace_back(fourcc("PSG1"), signaturePart(nodeOperand(signatures, 2), features));
    // Pipeline-state validation data: a 24-byte runtime-info block, zeroed.
    std::vector<std::uint8_t> psv;
    putU32(psv, 24);
    psv.resize(4 + 24, 0);
    parts.emplace_back(fourcc("PSV0"), std::move(psv));
  }
  std::vector<std::uint8_t> sfi(8);
  std::memcpy(sfi.data(), &features, 8);
  parts.emplace_back(fourcc("SFI0"), std::move(sfi));
  // Runtime data: an empty table set.
  std::vector<std::uint8_t> rdat;
  putU32(rdat, 0x10);
  putU32(rdat, 0);
  parts.emplace_back(fourcc("RDAT"), std::move(rdat));
  parts.emplace_back(kDxil, std::move(program));

  Outcome o;
  o.bytes = containerOf(parts);
  return o;
}

/// The new-pass-manager pipeline element of a standard option name.
std::optional<std::string> standardPass(const std::string& option) {
  // The pipeline is parsed at module level, so function and loop passes need their nesting spelled
  // out.
  static const std::map<std::string, std::string, std::less<>> passes{
      {"-always-inline", "always-inline"},
      {"-globaldce", "globaldce"},
      {"-strip-dead-prototypes", "strip-dead-prototypes"},
      {"-mem2reg", "function(mem2reg)"},
      {"-instcombine", "function(instcombine)"},
      {"-simplifycfg", "function(simplifycfg)"},
      {"-loop-rotate", "function(loop(loop-rotate))"},
      {"-dce", "function(dce)"},
      {"-adce", "function(adce)"},
      {"-sroa", "function(sroa)"},
      {"-gvn", "function(gvn)"},
  };
  auto it = passes.find(option);
  if (it == passes.end()) return std::nullopt;
  return it->second;
}

// Prefix tests, rfind at position 0 matching only the start. optimize asks standardPass first, so
// a name listed there is run and not skipped.
bool isCompilerOwnPass(const std::string& option) {
  return option.rfind("-hlsl-", 0) == 0 || option.rfind("-dxil-", 0) == 0 || option == "-viewid-state" ||
         option.rfind("-opt-", 0) == 0;
}

// An empty string means success; otherwise the text says why the pipeline did not parse, and the
// module has not been changed.
std::string runPasses(llvm::Module& m, const std::string& pipeline) {
  // The managers refer to one another, and this order of declaration makes them be destroyed
  // outermost first, as LLVM requires.
  llvm::LoopAnalysisManager lam;
  llvm::FunctionAnalysisManager fam;
  llvm::CGSCCAnalysisManager cgam;
  llvm::ModuleAnalysisManager mam;
  llvm::PassBuilder pb;
  pb.registerModuleAnalyses(mam);
  pb.registerCGSCCAnalyses(cgam);
  pb.registerFunctionAnalyses(fam);
  pb.registerLoopAnalyses(lam);
  // Lets passes at one level reach analyses of another; it must happen before the pipeline runs.
  pb.crossRegisterProxies(lam, fam, cgam, mam);
  llvm::ModulePassManager mpm;
  if (auto err = pb.parsePassPipeline(mpm, pipeline)) return llvm::toString(std::move(err));
  mpm.run(m, mam);
  return {};
}

std::string moduleText(const llvm::Module& m) {
  std::string text;
  llvm::raw_string_ostream os(text);
  m.print(os, nullptr);
  os.flush();
  return text;
}

}  // namespace

// On success data is a view into the caller's container; on failure it is left as it was.
bool containerPart(Bytes container, std::uint32_t code, Bytes& data) {
  std::string why;
  auto parts = readContainer(container, why);
  if (!parts) return false;
  for (const auto& p : *parts)
    if (p.code == code) return data = p.data, true;
  return false;
}

Outcome disassemble(Bytes input) {
  std::string why;
  std::int32_t status = kStatusMalformedContainer;
  auto bc = moduleBitcode(input, why, status);
  if (!bc) return failure(status, why);
  Context context;
  llvm::LLVMContext& ctx = context.llvm;
  // Loads without running the verifier, so a module that parses but would not verify can still be
  // printed.
  auto m = parseBitcode(*bc, ctx, why);
  if (!m) return failure(kStatusIrVerification, why);
  std::string text = moduleText(*m);
  Outcome o;
  o.bytes.assign(text.begin(), text.end());
  return o;
}

Outcome assemble(Bytes input) {
  Context context;
  llvm::LLVMContext& ctx = context.llvm;
  std::string why;
  auto m = parseModule(input, ctx, why);
  if (!m) return failure(kStatusIrVerification, why);
  return writeContainer(*m);
}

Outcome optimize(Bytes input, const std::vector<std::string>& options, std::string* text,
                 std::vector<std::string>& skipped) {
  Context context;
  llvm::LLVMContext& ctx = context.llvm;
  std::string why;
  std::unique_ptr<llvm::Module> m;
  // Containers are recognised by their code here because moduleBitcode would answer assembly text
  // with a container error; text and bare bitcode go to parseModule directly.
  if (!isBitcode(input) && input.size() >= 4 && readU32(input, 0) == kDxbc) {
    std::int32_t status = kStatusMalformedContainer;
    auto bc = moduleBitcode(input, why, status);
    if (!bc) return failure(status, why);
    m = parseModule(*bc, ctx, why);
  } else {
    m = parseModule(input, ctx, why);
  }
  if (!m) return failure(kStatusIrVerification, why);
  std::string pipeline;
  // The options are all sorted before a pass runs. For example -mem2reg, -dxil-x, -globaldce
  // builds "function(mem2reg),globaldce" and records the middle one as skipped.
  for (const auto& option : options) {
    if (auto pass = standardPass(option)) {
      pipeline += pipeline.empty() ? "" : ",";
      pipeline += *pass;
    } else if (isCompilerOwnPass(option)) {
      skipped.push_back(option);
    } else {
      return failure(kStatusInvalidArg, "unknown optimiser option " + option);
    }
  }
  // Without passes the module is still as parseModule verified it, so it needs no second check.
  if (!pipeline.empty()) {
    if (auto err = runPasses(*m, pipeline); !err.empty()) return failure(kStatusInvalidArg, err);
    llvm::raw_string_ostream os(why);
    if (llvm::verifyModule(*m, &os)) return failure(kStatusIrVerification, why);
  }
  if (text) *text = moduleText(*m);
  Outcome o;
  o.bytes = writeBitcode(*m);
  return o;
}

Outcome validate(Bytes input) {
  std::string why;
  auto parts = readContainer(input, why);
  if (!parts) return failure(kStatusMalformedContainer, why);
  std::set<std::uint32_t> seen;
  const Part* dxil = nullptr;
  for (const auto& p : *parts) {
    // insert reports false in second when the code was already there.
    if (!seen.insert(p.code).second) return failure(kStatusMalformedContainer, "duplicate part");
    // Points into parts, which must not change while dxil is in use.
    if (p.code == kDxil) dxil = &p;
  }
  if (!dxil) return failure(kStatusMissingDxil, "container has no DXIL part");
  auto bc = programBitcode(dxil->data, why);
  if (!bc) return failure(kStatusMalformedContainer, why);
  Context context;
  llvm::LLVMContext& ctx = context.llvm;
  auto m = parseModule(*bc, ctx, why);
  if (!m) return failure(kStatusIrVerification, why);
  auto sm = moduleShaderModel(*m);
  if (!sm) return failure(kStatusBadMetadata, "module has no valid dx.shaderModel");
  // Only the shader kind is compared, not the major and minor version.
  if ((readU32(dxil->data, 0) >> 16) != sm->kind)
    return failure(kStatusBadMetadata, "program header disagrees with the shader model");
  return {};
}

Outcome link(const std::vector<Bytes>& libraries, const std::string& profile,
             const std::vector<std::string>& exports) {
  if (libraries.empty()) return failure(kStatusInvalidArg, "nothing to link");
  Context context;
  // LLVM can link only modules of the same context, so one context serves all the libraries.
  llvm::LLVMContext& ctx = context.llvm;
  std::unique_ptr<llvm::Module> linked;
  for (auto lib : libraries) {
    std::string why;
    std::int32_t status = kStatusMalformedContainer;
    auto bc = moduleBitcode(lib, why, status);
    if (!bc) return failure(status, why);
    auto m = parseModule(*bc, ctx, why);
    if (!m) return failure(kStatusIrVerification, why);
    // The first library becomes the destination and its version records are the ones that remain.
    if (!linked) {
      linked = std::move(m);
      continue;
    }
    // One copy of the module-wide version records; entry lists concatenate.
    for (const char* name : {"dx.shaderModel", "dx.version", "dx.valver"})
      if (auto* md = m->getNamedMetadata(name)) m->eraseNamedMetadata(md);
    // Returns true on failure and consumes the source module either way. The reason arrives
    // through Context::keep, not through why.
    if (llvm::Linker::linkModules(*linked, std::move(m)))
      return failure(kStatusIrVerification, context.errors.empty() ? "link failed" : context.errors);
  }
  if (!exports.empty()) {
    std::set<std::string, std::less<>> keep(exports.begin(), exports.end());
    // An internal function that nothing kept refers to can be removed by globaldce; helpers still
    // in use survive as internal ones. Declarations are passed over because internal linkage needs
    // a body.
    for (auto& f : *linked)
      if (!f.isDeclaration() && !keep.count(f.getName())) f.setLinkage(llvm::GlobalValue::InternalLinkage);
    if (auto err = runPasses(*linked, "globaldce"); !err.empty()) return failure(kStatusInvalidArg, err);
  }
  // The profile ("lib_6_3", "ps_6_0") becomes the shader model.
  const auto sep = profile.find('_');
  // The size test covers the digits read at sep + 1 and sep + 3: "lib_6_3" has sep 3 and exactly 7
  // characters. A profile of another shape leaves the first library's shader model in place.
  if (sep != std::string::npos && profile.size() >= sep + 4 && shaderKind(profile.substr(0, sep))) {
    auto* i32 = llvm::Type::getInt32Ty(ctx);
    llvm::Metadata* ops[] = {
        llvm::MDString::get(ctx, profile.substr(0, sep)),
        llvm::ConstantAsMetadata::get(llvm::ConstantInt::get(i32, profile[sep + 1] - '0')),
        llvm::ConstantAsMetadata::get(llvm::ConstantInt::get(i32, profile[sep + 3] - '0'))};
    // The old record goes first, since addOperand would otherwise append a second one and readers
    // take the first.
    if (auto* md = linked->getNamedMetadata("dx.shaderModel")) linked->eraseNamedMetadata(md);
    linked->getOrInsertNamedMetadata("dx.shaderModel")->addOperand(llvm::MDNode::get(ctx, ops));
  }
  std::string why;
  llvm::raw_string_ostream os(why);
  // Repeated because linking, linkage changes and the new metadata all came after the libraries
  // were verified one by one.
  if (llvm::verifyModule(*linked, &os)) return failure(kStatusIrVerification, why);
  return writeContainer(*linked);
}

}  // namespace orq::sim::dxc
