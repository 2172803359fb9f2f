// The real inputs that others wrote: DXIL modules in text form under
// ../shared/corpus/dxil and compiled containers under
// ../shared/corpus/containers. One reader lists and reads them for tests,
// benchmarks and tools, and finds a container's DXIL program without the
// driver's own container code, so that it can judge that code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orq::oracle {

/// The two corpora.
enum class Corpus {
  Modules,     // "dxil": *.ll module texts
  Containers,  // "containers": *.dxil containers
};

/// The folder of a corpus under the shared directory.
std::filesystem::path corpusDirectory(Corpus corpus);

/// The corpus's files, sorted by name; empty when the folder is absent or
/// holds none.
std::vector<std::filesystem::path> corpusFiles(Corpus corpus);

/// Why the corpus's files cannot be listed, e.g. "no DXIL module corpus
/// (*.ll) under /work/shared/corpus/dxil".
std::string corpusAbsence(Corpus corpus);

/// True when the environment sets ORQ_REQUIRE_CORPUS=1 (CI does): a missing
/// corpus is then a failure instead of a reason to skip.
bool corpusRequired();

/// Reads a whole file into `bytes`. On failure returns false with the
/// system's reason in `error` ("No such file or directory", "Is a
/// directory").
bool readFile(const std::filesystem::path& path, std::string& bytes, std::string& error);

/// A corpus file's text or bytes. These are for tests: a file that cannot be
/// read throws std::runtime_error ("PATH: reason"), which fails the test.
std::string readText(const std::filesystem::path& path);
std::vector<std::uint8_t> readBytes(const std::filesystem::path& path);

/// Four-character codes of container parts, as they are stored.
constexpr std::uint32_t fourCC(const char (&code)[5]) {
  return std::uint32_t(std::uint8_t(code[0])) | std::uint32_t(std::uint8_t(code[1])) << 8 |
         std::uint32_t(std::uint8_t(code[2])) << 16 | std::uint32_t(std::uint8_t(code[3])) << 24;
}
constexpr std::uint32_t kDxilPart = fourCC("DXIL");

/// One part of a container: its code and its data (without the part header).
struct ContainerPart {
  std::uint32_t code = 0;
  std::span<const std::uint8_t> data;
};

/// The parts of a DXBC container in table order; nullopt when the header,
/// the stated size or the part table does not fit the bytes.
std::optional<std::vector<ContainerPart>> containerParts(std::span<const std::uint8_t> container);

/// The data of the first part with `code`; nullopt when the container is
/// malformed or has no such part.
std::optional<std::span<const std::uint8_t>> containerPart(std::span<const std::uint8_t> container,
                                                           std::uint32_t code);

/// The bitcode of a DXIL program (the data of a DXIL part), checked against
/// the program's own header; nullopt when the header does not hold.
std::optional<std::span<const std::uint8_t>> programBitcode(std::span<const std::uint8_t> program);

/// One module of the corpus as text.
struct CorpusModule {
  std::string name;  // the file name
  std::string text;
};

/// A container's DXIL program as LLVM 14 reads its bitcode and prints it.
/// Throws std::runtime_error when the file cannot be read or holds no
/// program LLVM 14 reads.
std::string containerModuleText(const std::filesystem::path& path);

/// Every module of both corpora as text: each *.ll file as written, then
/// each container's DXIL program as LLVM 14 reads its bitcode and prints it.
/// Throws std::runtime_error when a file cannot be read or a container holds
/// no program LLVM 14 reads.
std::vector<CorpusModule> corpusModuleTexts();

}  // namespace orq::oracle
