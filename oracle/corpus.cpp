// Listing and reading the shared corpora, and the container layout: a
// 32-byte header ("DXBC", digest, version, total size, part count), a table
// of part offsets, and parts of {code, size, data}; a DXIL part holds the
// program header {version, size in words, "DXIL", DXIL version, bitcode
// offset from the magic, bitcode size} before its bitcode.
#include "oracle/corpus.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "oracle/llvm-oracle.h"

namespace orq::oracle {
namespace {

namespace fs = std::filesystem;

// What differs between the two corpora: the folder under the corpus directory, the extension a
// file needs to be listed, and the words for the message in corpusAbsence.
struct CorpusInfo {
  const char* folder;
  const char* extension;
  const char* what;
};

CorpusInfo info(Corpus corpus) {
  return corpus == Corpus::Modules ? CorpusInfo{"dxil", ".ll", "DXIL module corpus"}
                                   : CorpusInfo{"containers", ".dxil", "container corpus"};
}

// fourCC puts the first character in the low byte, so the code compares directly with a word that
// readU32 copies on a little-endian host.
constexpr std::uint32_t kDxbc = fourCC("DXBC");
constexpr size_t kContainerHeader = 32;
constexpr size_t kProgramHeader = 24;
constexpr size_t kBitcodeHeaderAt = 8;  // the "DXIL" magic within the program

// Copies instead of casting, because a part may start at an offset that is not a multiple of 4.
// There is no bounds check: callers must first prove that at + 4 fits in bytes.
std::uint32_t readU32(std::span<const std::uint8_t> bytes, size_t at) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

std::runtime_error readError(const fs::path& path, const std::string& error) {
  return std::runtime_error(path.string() + ": " + error);
}

}  // namespace

// lexically_normal folds ".." by text alone and does not touch the disk, so the path can be built,
// and named in a message, when the folder is absent.
fs::path corpusDirectory(Corpus corpus) {
  return (fs::path(ORQ_SHARED_DIR) / "corpus" / info(corpus).folder).lexically_normal();
}

std::vector<fs::path> corpusFiles(Corpus corpus) {
  std::vector<fs::path> files;
  std::error_code error;
  // With the error_code overload a folder that cannot be opened gives an empty range instead of an
  // exception.
  for (const fs::directory_entry& entry : fs::directory_iterator(corpusDirectory(corpus), error))
    if (entry.path().extension() == info(corpus).extension) files.push_back(entry.path());
  // Directory order is unspecified; sorting gives callers the same sequence on each run.
  std::sort(files.begin(), files.end());
  return files;
}

std::string corpusAbsence(Corpus corpus) {
  CorpusInfo corpusInfo = info(corpus);
  return std::string("no ") + corpusInfo.what + " (*" + corpusInfo.extension + ") under " +
         corpusDirectory(corpus).string();
}

bool corpusRequired() {
  const char* value = std::getenv("ORQ_REQUIRE_CORPUS");
  // Only the exact value "1" counts; unset, empty or "true" all give false.
  return value && std::string_view(value) == "1";
}

bool readFile(const fs::path& path, std::string& bytes, std::string& error) {
  bytes.clear();
  error.clear();
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  char buffer[1 << 16];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  // errno is saved before fclose, which may overwrite it. On POSIX systems a directory can open
  // for reading and fail only here, at the first read.
  int failure = std::ferror(file) ? errno : 0;
  std::fclose(file);
  if (failure) {
    error = std::strerror(failure);
    // Drops what was read before the error, so a failed read does not leave half a file in bytes.
    bytes.clear();
    return false;
  }
  return true;
}

std::string readText(const fs::path& path) {
  std::string text, error;
  if (!readFile(path, text, error)) throw readError(path, error);
  return text;
}

std::vector<std::uint8_t> readBytes(const fs::path& path) {
  std::string text = readText(path);
  return {text.begin(), text.end()};
}

// Checks each offset and size before slicing. The returned spans point into container, so its
// bytes must outlive them.
std::optional<std::vector<ContainerPart>> containerParts(std::span<const std::uint8_t> container) {
  if (container.size() < kContainerHeader || readU32(container, 0) != kDxbc ||
      readU32(container, 24) != container.size())
    return std::nullopt;
  const std::uint64_t count = readU32(container, 28);
  // Each table entry takes 4 bytes, so a 40-byte container can list at most (40 - 32) / 4 = 2
  // parts. This bound keeps the table reads below inside the container.
  if (count > (container.size() - kContainerHeader) / 4) return std::nullopt;
  const std::uint64_t partsStart = kContainerHeader + 4 * count;
  std::vector<ContainerPart> parts;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = readU32(container, kContainerHeader + 4 * i);
    // A part may not start inside the header or table, and its 8-byte part header must fit. The
    // sum is done in 64 bits, so a large offset cannot wrap.
    if (at < partsStart || at + 8 > container.size()) return std::nullopt;
    const std::uint64_t size = readU32(container, at + 4);
    // The subtraction cannot underflow, since at + 8 was just checked. In a 100-byte container a
    // part at 60 may hold up to 32 bytes.
    if (size > container.size() - at - 8) return std::nullopt;
    parts.push_back({readU32(container, at), container.subspan(at + 8, size)});
  }
  return parts;
}

std::optional<std::span<const std::uint8_t>> containerPart(std::span<const std::uint8_t> container,
                                                           std::uint32_t code) {
  // The whole table is checked first, so a malformed entry fails the lookup even when the wanted
  // part comes before it.
  std::optional<std::vector<ContainerPart>> parts = containerParts(container);
  if (!parts) return std::nullopt;
  for (const ContainerPart& part : *parts)
    if (part.code == code) return part.data;
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> programBitcode(std::span<const std::uint8_t> program) {
  if (program.size() < kProgramHeader || readU32(program, kBitcodeHeaderAt) != kDxilPart) return std::nullopt;
  const std::uint64_t words = readU32(program, 4);
  const std::uint64_t offset = readU32(program, 16);
  const std::uint64_t size = readU32(program, 20);
  // The offset counts from the magic at byte 8, so 24 - 8 = 16 is the smallest one that clears the
  // header. With 10 words (40 bytes), offset 16 leaves room for 16 bytes of bitcode: 8 + 16 + 16 =
  // 40.
  if (words * 4 > program.size() || offset < kProgramHeader - kBitcodeHeaderAt ||
      kBitcodeHeaderAt + offset + size > words * 4)
    return std::nullopt;
  return program.subspan(kBitcodeHeaderAt + offset, size);
}

std::string containerModuleText(const std::filesystem::path& path) {
  // Must stay alive until the text is printed: program and bitcode are views into it.
  std::vector<std::uint8_t> container = readBytes(path);
  std::optional<std::span<const std::uint8_t>> program = containerPart(container, kDxilPart);
  std::optional<std::span<const std::uint8_t>> bitcode = program ? programBitcode(*program) : std::nullopt;
  if (!bitcode) throw readError(path, "no DXIL program in the container");
  std::string text;
  // An empty diagnostic means success; any other text becomes the reason in the exception.
  std::string diagnostic = bitcodeModuleText(*bitcode, text);
  if (!diagnostic.empty()) throw readError(path, diagnostic);
  return text;
}

std::vector<CorpusModule> corpusModuleTexts() {
  std::vector<CorpusModule> modules;
  for (const fs::path& path : corpusFiles(Corpus::Modules))
    modules.push_back({path.filename().string(), readText(path)});
  for (const fs::path& path : corpusFiles(Corpus::Containers))
    modules.push_back({path.filename().string(), containerModuleText(path)});
  return modules;
}

}  // namespace orq::oracle
