// The corpus reader: listing, reading files, container parts and program
// bitcode, and the rule that turns a missing corpus into a skip or, in CI, a
// failure.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "oracle/corpus.h"
#include "oracle/test-corpus.h"

namespace orq::oracle {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Least significant byte first, whatever the host's byte order: 0x60 is appended as 60 00 00 00.
void appendU32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(value >> (8 * i)));
}

// Overwrites four bytes in place in the same order as appendU32. It neither grows the vector nor
// checks bounds, so at + 4 must not exceed bytes.size().
void putU32(Bytes& bytes, size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = std::uint8_t(value >> (8 * i));
}

// A DXIL program around `bitcode`: pixel shader 6.0, bitcode right after the
// header.
Bytes program(const Bytes& bitcode) {
  Bytes out;
  appendU32(out, 0x60);
  // The program's length in 32-bit words, rounded up so that it matches the padded size below.
  // Nine bytes of bitcode give (24 + 9 + 3) / 4 = 9 words, 36 bytes.
  appendU32(out, std::uint32_t((24 + bitcode.size() + 3) / 4));
  appendU32(out, kDxilPart);
  appendU32(out, 0x100);
  // The bitcode offset counts from the magic at byte 8, not from the start of the program: 8 + 16
  // = 24, the first byte after the header.
  appendU32(out, 16);
  // The exact byte count, without the padding, so a reader can tell bitcode from filler.
  appendU32(out, std::uint32_t(bitcode.size()));
  out.insert(out.end(), bitcode.begin(), bitcode.end());
  out.resize((out.size() + 3) / 4 * 4, 0);
  return out;
}

// A container of the parts in order, laid out as the compiler writes it.
Bytes container(const std::vector<std::pair<std::uint32_t, Bytes>>& parts) {
  // Magic, digest, version, total size and part count, then the offsets.
  constexpr size_t kTotalSizeAt = 24, kPartCountAt = 28, kOffsetsAt = 32;
  // Tracks where the next part will start. The first one follows the offset table, so two parts
  // begin at 32 + 4 * 2 = 40.
  size_t at = kOffsetsAt + 4 * parts.size();
  Bytes out(at, 0);
  putU32(out, 0, fourCC("DXBC"));
  putU32(out, kPartCountAt, std::uint32_t(parts.size()));
  for (size_t n = 0; n < parts.size(); ++n) {
    putU32(out, kOffsetsAt + 4 * n, std::uint32_t(at));
    // Each part has an 8-byte header, its code and its size, before the data. This must agree with
    // what the second loop appends, or the offsets point to the wrong places.
    at += 8 + parts[n].second.size();
  }
  for (const auto& [code, data] : parts) {
    appendU32(out, code);
    appendU32(out, std::uint32_t(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  // Written last, when the full length is known. The digest and version stay zero.
  putU32(out, kTotalSizeAt, std::uint32_t(out.size()));
  return out;
}

// Nine bytes, deliberately not a multiple of four, so program() has to pad and the tests can see
// whether the padding leaks into the bitcode.
const Bytes kBitcode = {'B', 'C', 0xC0, 0xDE, 1, 2, 3, 4, 5};

TEST(ContainerParts, FindsEachPartAndRefusesTablesThatDoNotFit) {
  const Bytes features = {1, 0, 0, 0, 0, 0, 0, 0};
  // Comes to 100 bytes: the table ends at 40, the first part's header is at 40 with its size at 44
  // and data at 48, and the second part starts at 56 with 36 bytes of data from 64. The offsets in
  // the cases below rely on this layout.
  const Bytes valid = container({{fourCC("SFI0"), features}, {kDxilPart, program(kBitcode)}});
  std::optional<std::vector<ContainerPart>> parts = containerParts(valid);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].code, fourCC("SFI0"));
  EXPECT_EQ(Bytes((*parts)[0].data.begin(), (*parts)[0].data.end()), features);
  std::optional<std::span<const std::uint8_t>> dxil = containerPart(valid, kDxilPart);
  ASSERT_TRUE(dxil);
  EXPECT_EQ(Bytes(dxil->begin(), dxil->end()), program(kBitcode));
  EXPECT_FALSE(containerPart(valid, fourCC("PSV0")));
  // No parts is still a valid container: the result holds an empty list, which differs from
  // nullopt.
  EXPECT_TRUE(containerParts(container({})));

  struct Case {
    const char* what;
    size_t at;  // where a word is replaced; SIZE_MAX: the bytes are cut to `value`
    std::uint32_t value;
  };
  // Each case breaks one field of a valid container. Two values are large enough to defeat 32-bit
  // sums: a size of 0xFFFFFFF0 added to the data's start at 48 wraps to 32, which would look in
  // range. The part header case puts the second part at 96, where its 8 bytes would end at 104 of
  // 100.
  const Case cases[] = {
      {"shorter than the header", SIZE_MAX, 31},
      {"cut after the header", SIZE_MAX, 40},
      {"another magic", 0, fourCC("DXBD")},
      {"total size past the bytes", 24, std::uint32_t(valid.size() + 1)},
      {"total size short of the bytes", 24, std::uint32_t(valid.size() - 1)},
      {"more parts than the table holds", 28, 0xFFFFFFFF},
      {"a part inside the offset table", 32, 36},
      {"a part header past the end", 36, std::uint32_t(valid.size() - 4)},
      {"a part past the end", 44, 0xFFFFFFF0},
  };
  for (const Case& c : cases) {
    Bytes bytes = valid;
    if (c.at == SIZE_MAX)
      bytes.resize(c.value);
    else
      putU32(bytes, c.at, c.value);
    EXPECT_FALSE(containerParts(bytes)) << c.what;
    EXPECT_FALSE(containerPart(bytes, kDxilPart)) << c.what;
  }
}

TEST(ProgramBitcode, IsWhereTheProgramHeaderSays) {
  const Bytes valid = program(kBitcode);
  std::optional<std::span<const std::uint8_t>> bitcode = programBitcode(valid);
  ASSERT_TRUE(bitcode);
  EXPECT_EQ(Bytes(bitcode->begin(), bitcode->end()), kBitcode);

  struct Case {
    const char* what;
    size_t at;
    std::uint32_t value;
  };
  // The valid program is 36 bytes. Ten words claim 40, and an offset of 15 starts the bitcode at
  // byte 23, inside the 24-byte header. In 32 bits, 8 + 0xFFFFFFFF wraps to 7, and with the 9
  // bytes of bitcode that would seem to fit.
  const Case cases[] = {
      {"another magic", 8, fourCC("DXBC")},
      {"more words than the part", 4, std::uint32_t(valid.size() / 4 + 1)},
      {"bitcode inside its header", 16, 15},
      {"bitcode past the program", 20, std::uint32_t(valid.size())},
      {"an offset that would wrap", 16, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    Bytes bytes = valid;
    putU32(bytes, c.at, c.value);
    EXPECT_FALSE(programBitcode(bytes)) << c.what;
  }
  // One byte less than the 24-byte header, so the last field cannot be read whole.
  EXPECT_FALSE(programBitcode(Bytes(valid.begin(), valid.begin() + 23)));
}

TEST(ReadFile, ReadsEveryByteOrSaysWhyNot) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("orq-corpus-reader-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The explicit length keeps the bytes after the embedded NUL. The CR LF pair and 0xFF would show
  // up any text translation on the way.
  const std::string bytes("a\r\n\0b\xFF", 6);
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // it is read.
  std::ofstream(dir / "file", std::ios::binary) << bytes;
  // Both start non-empty to prove that readFile overwrites them: success clears the error, and
  // failure clears the content left by the read before.
  std::string read = "stale", error = "stale";
  EXPECT_TRUE(readFile(dir / "file", read, error));
  EXPECT_EQ(read, bytes);
  EXPECT_EQ(error, "");
  EXPECT_EQ(readBytes(dir / "file"), Bytes(bytes.begin(), bytes.end()));

  EXPECT_FALSE(readFile(dir / "missing", read, error));
  EXPECT_EQ(read, "");
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  EXPECT_FALSE(readFile(dir, read, error));
  EXPECT_NE(error.find("directory"), std::string::npos) << error;
  EXPECT_THROW(readText(dir / "missing"), std::runtime_error);
  fs::remove_all(dir);
}

TEST(CorpusFiles, AreTheCorpusKindOnlyInNameOrder) {
  for (Corpus corpus : {Corpus::Modules, Corpus::Containers}) {
    std::vector<fs::path> files = testCorpus(corpus);
    // Leaves the whole test, not just this pass of the loop.
    if (files.empty()) return;
    const char* extension = corpus == Corpus::Modules ? ".ll" : ".dxil";
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
    for (const fs::path& file : files) {
      EXPECT_EQ(file.extension(), extension) << file;
      // Comparing the parent also rules out files from subdirectories.
      EXPECT_EQ(file.parent_path(), corpusDirectory(corpus)) << file;
    }
  }
}

// What reportMissingCorpus records with ORQ_REQUIRE_CORPUS set to `value`
// (nullptr: unset).
std::vector<testing::TestPartResult> reportedWith(const char* value) {
  const char* saved = std::getenv("ORQ_REQUIRE_CORPUS");
  // Copied because setenv and unsetenv may invalidate the pointer from getenv. The optional keeps
  // an unset variable apart from an empty one, so the caller's environment is restored exactly.
  std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  if (value)
    setenv("ORQ_REQUIRE_CORPUS", value, 1);
  else
    unsetenv("ORQ_REQUIRE_CORPUS");
  testing::TestPartResultArray results;
  {
    // While this object lives, results go to the array instead of the running test, so an expected
    // failure or skip doesn't count against it. The inner scope ends the interception before the
    // array is read.
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    reportMissingCorpus(Corpus::Containers);
  }
  if (previous)
    setenv("ORQ_REQUIRE_CORPUS", previous->c_str(), 1);
  else
    unsetenv("ORQ_REQUIRE_CORPUS");
  std::vector<testing::TestPartResult> reported;
  for (int i = 0; i < results.size(); ++i) reported.push_back(results.GetTestPartResult(i));
  return reported;
}

TEST(MissingCorpus, SkipsInADeveloperBuildAndFailsWhereRequired) {
  struct Case {
    const char* value;
    testing::TestPartResult::Type type;
  };
  // Unset, empty and "0" all mean the corpus is optional; "1" makes its absence a failure, and a
  // non-fatal one.
  const Case cases[] = {
      {nullptr, testing::TestPartResult::kSkip},
      {"0", testing::TestPartResult::kSkip},
      {"", testing::TestPartResult::kSkip},
      {"1", testing::TestPartResult::kNonFatalFailure},
  };
  for (const Case& c : cases) {
    const char* what = c.value ? c.value : "unset";
    std::vector<testing::TestPartResult> results = reportedWith(c.value);
    // Fatal, because the lines below index the first result.
    ASSERT_EQ(results.size(), 1u) << what;
    EXPECT_EQ(results[0].type(), c.type) << what;
    EXPECT_NE(std::string(results[0].message()).find(corpusAbsence(Corpus::Containers)), std::string::npos)
        << results[0].message();
  }
  EXPECT_NE(corpusAbsence(Corpus::Modules).find(corpusDirectory(Corpus::Modules).string()),
            std::string::npos);
}

}  // namespace
}  // namespace orq::oracle
