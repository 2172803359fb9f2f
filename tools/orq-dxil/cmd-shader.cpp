// Subcommands over shader containers, through the driver's bridge to
// whichever libdxcompiler.so sits beside the tool: assemble module text into
// a container, disassemble a container, list a container's parts.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/shader/shader-compiler-bridge.h"
#include "driver/shader/shader-container.h"
#include "tools/orq-dxil/command.h"

namespace orq::tools {
namespace {

using namespace orq::ddi;

// Converts between module text and shader containers, and describes a container's contents.
// Assembling drives the compiler's objects directly, while disassembling goes through the bridge
// after the container's structure has been checked. Listing needs no compiler: it walks the parts,
// decodes the program header and signatures itself, and collects the text in one string before
// writing it. The small helpers turn raw codes, types and masks into printable words for that
// listing.
dxc::DxcCreateInstanceProc compilerOrComplain() {
  auto factory = assemblerFactory();
  if (!factory) std::fprintf(stderr, "orq-dxil: no libdxcompiler.so beside the tool\n");
  return factory;
}

/// The compiler's error text of a failed operation, when it has one.
std::string errorText(dxc::IDxcOperationResult& result) {
  DxcRef<dxc::IDxcBlobEncoding> errors;
  if (FAILED(result.GetErrorBuffer(errors.put())) || !errors || !errors->GetBufferPointer()) return {};
  return {static_cast<const char*>(errors->GetBufferPointer()), errors->GetBufferSize()};
}

int runAssemble(const std::vector<std::string>& args) {
  if (args.size() != 3 || args[1] != "-o") return usageError("assemble");
  std::string text;
  if (!readFile(args[0], text)) return kExitFailure;
  // CreateBlob is given the size as 32 bits, so a longer text would be cut short by the cast
  // below.
  if (text.size() > 0xFFFFFFFFu) {
    std::fprintf(stderr, "orq-dxil: %s: too large\n", args[0].c_str());
    return kExitFailure;
  }
  auto factory = compilerOrComplain();
  if (!factory) return kExitFailure;
  DxcRef<dxc::IDxcUtils> utils;
  DxcRef<dxc::IDxcAssembler> assembler;
  DxcRef<dxc::IDxcBlobEncoding> blob;
  DxcRef<dxc::IDxcOperationResult> result;
  // From here each step runs only if the one before succeeded. hr therefore keeps the first
  // failure, and the objects of later steps are never used while unset.
  HRESULT hr = createCompilerObject(factory, dxc::CLSID_DxcUtils, utils);
  if (SUCCEEDED(hr)) hr = createCompilerObject(factory, dxc::CLSID_DxcAssembler, assembler);
  if (SUCCEEDED(hr))
    hr = utils->CreateBlob(text.data(), std::uint32_t(text.size()), dxc::kCodePageUtf8, blob.put());
  if (SUCCEEDED(hr)) hr = assembler->AssembleToContainer(blob.get(), result.put());
  // A call that succeeds without giving a result object is turned into a failure, because
  // GetStatus below would otherwise go through a null pointer.
  if (SUCCEEDED(hr) && !result) hr = E_FAIL;
  // hr tells whether the calls worked, status whether the text assembled. Both must succeed, and
  // the message shows hr if that failed, otherwise status.
  dxc::Hresult status = 0;
  if (SUCCEEDED(hr)) hr = result->GetStatus(&status);
  if (FAILED(hr) || FAILED(status)) {
    std::string why = result ? errorText(*result) : std::string();
    std::fprintf(stderr, "orq-dxil: %s: assembly failed (0x%08" PRIX32 ")%s%s\n", args[0].c_str(),
                 std::uint32_t(FAILED(hr) ? hr : status), why.empty() ? "" : ": ", why.c_str());
    return kExitFailure;
  }
  DxcRef<dxc::IDxcBlob> container;
  if (FAILED(result->GetResult(container.put())) || !container || !container->GetBufferPointer()) {
    std::fprintf(stderr, "orq-dxil: %s: the assembler gave no container\n", args[0].c_str());
    return kExitFailure;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(container->GetBufferPointer());
  return writeBytes(args[2], {bytes, container->GetBufferSize()}) ? kExitOk : kExitFailure;
}

int runDisassemble(const std::vector<std::string>& args) {
  if (args.size() != 1) return usageError("disassemble");
  std::vector<std::uint8_t> container;
  if (!readBytes(args[0], container)) return kExitFailure;
  // What is wrong with the container is said in words before the compiler
  // is asked, as the container command says it.
  bool hasDxil = false;
  if (!containerPartsValid(container, hasDxil)) {
    std::fprintf(stderr, "orq-dxil: %s: not a valid DXBC container\n", args[0].c_str());
    return kExitFailure;
  }
  if (!hasDxil) {
    std::fprintf(stderr, "orq-dxil: %s: the container holds no DXIL program\n", args[0].c_str());
    return kExitFailure;
  }
  // Called for its check and message alone; the factory is not handed to shaderDisassemblyText.
  if (!compilerOrComplain()) return kExitFailure;
  std::wstring wide;
  HRESULT hr = shaderDisassemblyText(container, wide);
  if (FAILED(hr)) {
    std::fprintf(stderr, "orq-dxil: %s: the compiler could not disassemble its program (0x%08" PRIX32 ")\n",
                 args[0].c_str(), std::uint32_t(hr));
    return kExitFailure;
  }
  // The first call has no buffer and only returns the size needed; the second fills a string of
  // that size and must return the same count. The length is passed explicitly, so no terminator is
  // counted. A count of zero or less is an error, which includes an empty disassembly.
  const int bytes =
      WideCharToMultiByte(65001, 128, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(std::size_t(bytes > 0 ? bytes : 0), '\0');
  if (bytes <= 0 || WideCharToMultiByte(65001, 128, wide.data(), int(wide.size()), text.data(), bytes,
                                        nullptr, nullptr) != bytes) {
    std::fprintf(stderr, "orq-dxil: %s: the disassembly is not valid text\n", args[0].c_str());
    return kExitFailure;
  }
  return writeOutput(text) ? kExitOk : kExitFailure;
}

// Reads the code from its lowest byte up, as the characters lie in a little-endian file:
// 0x4C495844 gives 44 58 49 4C, "DXIL". Bytes outside printable ASCII become "?", so the listing
// stays readable.
std::string fourccName(std::uint32_t code) {
  std::string name;
  for (int i = 0; i < 4; ++i) {
    const char c = char(code >> (8 * i));
    name += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return name;
}

const char* componentTypeName(std::uint32_t type) {
  // The position in the table is the type's value, so the order must not change: 3 gives "float",
  // and 10, one past the end, gives "?".
  static const char* const names[] = {"unknown", "uint",    "int",    "float", "uint16",
                                      "int16",   "float16", "uint64", "int64", "double"};
  return type < std::size(names) ? names[type] : "?";
}

// The lowest bit is x. A mask of 5 has bits 0 and 2 set and gives "x_z_".
std::string maskText(std::uint8_t mask) {
  std::string text;
  for (int i = 0; i < 4; ++i) text += (mask >> i & 1) ? "xyzw"[i] : '_';
  return text;
}

/// Prints the elements of an ISG1, OSG1 or PSG1 part; false when the part
/// does not hold what its header states.
bool printSignature(std::span<const std::uint8_t> part, std::string& out) {
  // The header takes 8 bytes: the element count, then the offset of the first element from the
  // start of the part. Both refusals come before the loop, so a false return leaves out untouched.
  if (part.size() < 8) return false;
  const std::uint64_t count = readU32(part.data(), 0);
  const std::uint64_t first = readU32(part.data(), 4);
  // The offset is compared with the size before it is subtracted, or the unsigned difference would
  // wrap. Elements take 32 bytes: in a part of 100 bytes with first at 8, (100 - 8) / 32 = 2 fit,
  // so a count of 3 is refused.
  if (first < 8 || first > part.size() || count > (part.size() - first) / 32) return false;
  char line[256];
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* e = part.data() + first + 32 * i;
    const std::uint64_t nameAt = readU32(e, 4);
    std::string name;
    // Name offsets count from the start of the part, not from the element. One that lies outside
    // leaves the name empty and the element is still printed.
    if (nameAt < part.size()) {
      const auto* begin = reinterpret_cast<const char*>(part.data() + nameAt);
      // The scan is bounded by the end of the part, since the name may lack a terminator.
      name.assign(begin, strnlen(begin, part.size() - nameAt));
    }
    std::snprintf(line, sizeof line,
                  "    %-20s index %-3" PRIu32 " register %-4" PRId32 " mask %s system value %-3" PRIu32
                  " %s stream %" PRIu32 " min precision %" PRIu32 "\n",
                  name.c_str(), readU32(e, 8), std::int32_t(readU32(e, 20)), maskText(e[24]).c_str(),
                  readU32(e, 12), componentTypeName(readU32(e, 16)), readU32(e, 0), readU32(e, 28));
    out += line;
  }
  return true;
}

int runContainer(const std::vector<std::string>& args) {
  if (args.size() != 1) return usageError("container");
  std::vector<std::uint8_t> container;
  if (!readBytes(args[0], container)) return kExitFailure;
  bool hasDxil = false;
  if (!containerPartsValid(container, hasDxil)) {
    std::fprintf(stderr, "orq-dxil: %s: not a valid DXBC container\n", args[0].c_str());
    return kExitFailure;
  }
  std::string out;
  char line[256];
  const auto parts = containerParts(container);
  std::snprintf(line, sizeof line, "container: %zu bytes, %zu parts\n", container.size(), parts.size());
  out += line;
  // Cleared by a malformed part without ending the walk, so the remaining parts are still listed.
  bool ok = true;
  for (const auto& part : parts) {
    // The offset printed is that of the part's 8-byte header, which lies just before its data:
    // data at byte 44 is shown as 36. The subtraction relies on part.data pointing into container.
    std::snprintf(line, sizeof line, "  %s at %zu, %zu bytes\n", fourccName(part.code).c_str(),
                  std::size_t(part.data.data() - container.data() - 8), part.data.size());
    out += line;
    if (part.code == kFourCCDxil) {
      auto program = readDxilProgram(part.data);
      if (!program) {
        out += "    malformed program header\n";
        ok = false;
        continue;
      }
      const auto stage = shaderKindStage(program->shaderKind());
      // Kind 6 is printed as "lib" before stage is looked at, and stage is dereferenced only when
      // it holds a value. The DXIL version has its minor number in the low byte: 0x105 prints as
      // 1.5.
      std::snprintf(line, sizeof line,
                    "    program: kind %" PRIu32 " (%s) shader model %" PRIu32 ".%" PRIu32 ", %" PRIu32
                    " words, DXIL %" PRIu32 ".%" PRIu32 ", bitcode at %" PRIu32 ", %" PRIu32 " bytes\n",
                    program->shaderKind(),
                    program->shaderKind() == 6 ? "lib"
                    : stage                    ? stageInfo[std::uint32_t(*stage)].name
                                               : "other",
                    program->major(), program->minor(), program->sizeInWords, program->dxilVersion >> 8,
                    program->dxilVersion & 0xFF, program->bitcodeOffset, program->bitcodeSize);
      out += line;
    } else if (part.code == kFourCCIsg1 || part.code == kFourCCOsg1 || part.code == kFourCCPsg1) {
      if (!printSignature(part.data, out)) {
        out += "    malformed signature\n";
        ok = false;
      }
    }
  }
  // Only a remark here: unlike disassemble, listing a container without a program succeeds.
  if (!hasDxil) out += "  no DXIL part\n";
  // writeOutput comes first so that the listing is written even when a malformed part makes the
  // command fail.
  return writeOutput(out) && ok ? kExitOk : kExitFailure;
}

// The registrations run in order as this constant is initialised, and && stops at the first that
// returns false.
[[maybe_unused]] const bool registered =
    registerCommand(
        {"assemble", "FILE.ll -o FILE.dxil", "assemble module text into a container", runAssemble}) &&
    registerCommand({"disassemble", "FILE.dxil", "print the module text of a container", runDisassemble}) &&
    registerCommand(
        {"container", "FILE.dxil", "list a container's parts, program and signatures", runContainer});

}  // namespace
}  // namespace orq::tools
