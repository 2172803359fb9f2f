// Shader ingress: containers kept, bare programs wrapped through the
// stand-in assembler, everything else refused.
#include "driver/shader/shader-ingress.h"
#include "driver/shader/shader-compiler-bridge.h"
#include "driver/shader/shader-runtime-cache.h"
#include "oracle/test-corpus.h"
#include "tests/shader/shader-test-support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

namespace orq::ddi {
namespace {

using test::assembleText;
using test::CompilerFixture;

// A small pixel shader with one input and one output element, so that its container carries
// signatures. Tests assemble it for a known good container and cut the program out of that.
constexpr std::string_view kPixelModule = R"(
define void @main() {
  ret void
}
!dx.version = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 0}
!1 = !{!"ps", i32 6, i32 0}
!2 = !{void ()* @main, !"main", !3, null, null}
!3 = !{!4, !6, null}
!4 = !{!5}
!5 = !{i32 0, !"TEXCOORD", i8 9, i8 0, !7, i8 2, i32 1, i8 4, i32 0, i8 0, null}
!6 = !{!8}
!7 = !{i32 0}
!8 = !{i32 0, !"SV_Target", i8 9, i8 16, !7, i8 0, i32 1, i8 4, i32 0, i8 0, null}
)";

// A library module: its entry point record has no function and an empty name, unlike the pixel
// module above. It serves the test of the RDAT part.
constexpr std::string_view kLibraryModule = R"(
define void @hit() {
  ret void
}
!dx.version = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 3}
!1 = !{!"lib", i32 6, i32 3}
!2 = !{null, !"", null, null, null}
)";

const std::uint32_t* words(const std::vector<std::uint8_t>& bytes) {
  // A view, not a copy, so the vector must outlive the pointer. The ingress call that takes no
  // size has to rely on the lengths written in the data itself, which is why the malformed-length
  // tests matter.
  return reinterpret_cast<const std::uint32_t*>(bytes.data());
}

class ShaderIngress : public CompilerFixture {
 protected:
  // The test framework builds a new fixture for each test, so a result cached by one test is not
  // served to another.
  ShaderVariantCache cache{std::uint64_t(1) << 30};
};

TEST_F(ShaderIngress, ContainersWithDxilAreKeptByteForByte) {
  auto container = assembleText(kPixelModule);
  std::vector<std::uint8_t> out;
  ASSERT_EQ(shaderDxilImpl(words(container), nullptr, ShaderStage::Pixel, out), S_OK);
  EXPECT_EQ(out, container);
}

TEST_F(ShaderIngress, MalformedContainersAreInvalid) {
  const auto good = assembleText(kPixelModule);
  // Byte 24 holds the total size, 28 the part count and 32 the first part offset. The header is 32
  // bytes, so 31 is one too small. 0x40000000 parts times 4 bytes per offset wraps to 0 in 32
  // bits, so the table check must not be fooled by that product. An offset of size - 7 leaves 7
  // bytes where a part header needs 8.
  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t value;
  } const cases[] = {
      {"size below the header", 24, 31},
      {"size above 4 MiB", 24, kMaxContainerSize + 1},
      {"part count past the offset table", 28, 0x40000000},
      {"part offset past the end", 32, std::uint32_t(good.size() - 7)},
      {"part offset far past the end", 32, 0xFFFFFFF0u},
  };
  for (const auto& c : cases) {
    // Each case starts from a new copy, so the changed field is the only reason for the refusal.
    auto bad = good;
    std::memcpy(bad.data() + c.at, &c.value, 4);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(shaderDxilImpl(words(bad), nullptr, ShaderStage::Pixel, out), E_INVALIDARG) << c.what;
  }
  // A part whose size reaches past the end.
  auto bad = good;
  const std::uint32_t offset = readU32(bad.data(), 32);
  const std::uint32_t huge = std::uint32_t(bad.size());
  // The part size follows the four-byte code. A part that starts after the header cannot be as
  // long as the whole container, so this size must run past the end.
  std::memcpy(bad.data() + offset + 4, &huge, 4);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(shaderDxilImpl(words(bad), nullptr, ShaderStage::Pixel, out), E_INVALIDARG);
}

TEST_F(ShaderIngress, ContainerSizeBoundIsFourMebibytes) {
  auto program = test::bareProgram({});
  // The second total is 4 over the limit, not 1, so it stays a multiple of four and the limit is
  // the only rule it breaks.
  for (std::uint32_t total : {kMaxContainerSize, kMaxContainerSize + 4}) {
    // One "DXIL" part padded out to the total.
    std::vector<std::uint8_t> c;
    appendU32(c, kFourCCDxbc);
    c.insert(c.end(), 16, 0);
    appendU32(c, 1);
    appendU32(c, total);
    appendU32(c, 1);
    appendU32(c, 36);
    appendU32(c, kFourCCDxil);
    // The payload starts at byte 44: 32 of header, 4 for the one offset and 8 of part header. The
    // part therefore claims total - 44 bytes, far more than the 24-byte program inside it, and
    // that padding is accepted.
    appendU32(c, total - 44);
    c.insert(c.end(), program.begin(), program.end());
    c.resize(total, 0);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(shaderDxilImpl(words(c), nullptr, ShaderStage::Pixel, out),
              total == kMaxContainerSize ? S_OK : E_INVALIDARG);
  }
}

TEST_F(ShaderIngress, UntranslatedBytecodeIsRefused) {
  CreateShaderArgs args{};
  std::vector<std::uint8_t> out;
  // A shader-model 5 token stream: version token, then the length in tokens.
  const std::uint32_t tokens[] = {0x00050040, 4, 0x0100003E, 0};
  args.shaderCode = tokens;
  // The two entry points refuse the same bytecode differently: shaderDxil answers E_NOTIMPL, and
  // shaderDxilImpl answers E_INVALIDARG. Callers that tell these apart depend on it.
  EXPECT_EQ(shaderDxil(args, ShaderStage::Pixel, out), E_NOTIMPL);
  EXPECT_EQ(shaderDxilImpl(tokens, nullptr, ShaderStage::Compute, out), E_INVALIDARG);

  // A container without DXIL.
  std::vector<std::uint8_t> c;
  appendU32(c, kFourCCDxbc);
  c.insert(c.end(), 16, 0);
  appendU32(c, 1);
  // The container is well formed, with 36 bytes of header and offset table plus an empty 8-byte
  // part making 44, so the lack of a DXIL part is the only reason to refuse it.
  appendU32(c, 44);
  appendU32(c, 1);
  appendU32(c, 36);
  appendU32(c, fourCC('S', 'H', 'E', 'X'));
  appendU32(c, 0);
  args.shaderCode = words(c);
  EXPECT_EQ(shaderDxil(args, ShaderStage::Pixel, out), E_NOTIMPL);
  EXPECT_EQ(shaderDxilImpl(words(c), nullptr, ShaderStage::Compute, out), E_INVALIDARG);
  EXPECT_EQ(shaderDxilImpl(nullptr, nullptr, ShaderStage::Compute, out), E_INVALIDARG);
  EXPECT_EQ(test::compilerLog(), "") << "refused code never reaches the compiler";
}

TEST_F(ShaderIngress, BareProgramHeadersAreChecked) {
  const auto good = test::bareProgram(std::vector<std::uint8_t>(8, 0));
  // The good program is 32 bytes: a 24-byte header and 8 of bitcode. Byte 4 holds the length in
  // words, so 5 words cannot cover the 6-word header. The bitcode offset at byte 16 counts from
  // the magic at byte 8, so the smallest valid value is 16. A bitcode size of 9 would end at 8 +
  // 16 + 9 = 33, one byte past the end.
  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t value;
  } const cases[] = {
      {"length of 5 words", 4, 5},
      {"length of one word", 4, 1},
      {"length above 4 MiB", 4, (1u << 20) + 1},
      {"no DXIL magic", 8, 0x12345678},
      {"bitcode offset below 16", 16, 12},
      {"bitcode offset past the end", 16, std::uint32_t(good.size())},
      {"bitcode past the end", 20, 9},
  };
  for (const auto& c : cases) {
    auto bad = good;
    std::memcpy(bad.data() + c.at, &c.value, 4);
    std::vector<std::uint8_t> out;
    EXPECT_EQ(shaderDxilImpl(words(bad), nullptr, ShaderStage::Compute, out), E_INVALIDARG) << c.what;
  }
}

TEST_F(ShaderIngress, EmptyBitcodeIsWrappedAloneWithGoldenBytes) {
  // With no bitcode the program is just its 24-byte header. The total of 68 is 32 of header, 4 of
  // offset table, 8 of part header and these 24 bytes.
  auto program = test::bareProgram({});
  std::vector<std::uint8_t> out;
  ASSERT_EQ(cachedShaderIngress(cache, words(program), std::uint32_t(program.size()), ShaderStage::Compute,
                                nullptr, false, out),
            S_OK);
  std::vector<std::uint8_t> expected = {
      'D', 'X', 'B', 'C', 0,   0,   0,   0,   0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // magic, zero digest
      1,   0,   0,   0,   68,  0,   0,   0,   1,  0, 0, 0,                          // version, size, count
      36,  0,   0,   0,   'D', 'X', 'I', 'L', 24, 0, 0, 0,                          // offset, part header
  };
  expected.insert(expected.end(), program.begin(), program.end());
  EXPECT_EQ(out, expected);
  EXPECT_EQ(test::compilerLog(), "") << "nothing to assemble";
}

TEST_F(ShaderIngress, RebuiltContainersHaveGoldenBytes) {
  const std::vector<std::uint8_t> program = test::bareProgram({});
  const std::uint8_t sfi[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::uint8_t isg[4] = {9, 9, 9, 9};
  // Kept parts stay in the order given and the program goes last. With three offsets the first
  // part starts at 32 + 12 = 44; ISG1 takes 8 + 4 bytes, so SFI0 starts at 56, and its 8 + 8 bytes
  // put DXIL at 72.
  std::vector<ContainerPart> kept = {{kFourCCIsg1, isg}, {kFourCCSfi0, sfi}};
  std::vector<std::uint8_t> out;
  ASSERT_EQ(wrapDxilProgram(program, kept, out), S_OK);
  // clang-format off
  std::vector<std::uint8_t> expected = {
      'D', 'X', 'B', 'C', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
      104, 0, 0, 0, 3, 0, 0, 0,                  // size 24 + 44 + 2 * 4 + 12 + 16, three parts
      44, 0, 0, 0, 56, 0, 0, 0, 72, 0, 0, 0,     // offsets
      'I', 'S', 'G', '1', 4, 0, 0, 0, 9, 9, 9, 9,
      'S', 'F', 'I', '0', 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8,
      'D', 'X', 'I', 'L', 24, 0, 0, 0,
  };
  // clang-format on

  expected.insert(expected.end(), program.begin(), program.end());
  EXPECT_EQ(out, expected);
}

TEST_F(ShaderIngress, UnchangedBitcodeKeepsTheAssembledContainer) {
  auto assembled = assembleText(kPixelModule);
  // The program comes from a container the assembler wrote itself, so assembling it again gives
  // the same bitcode and the whole container can be used, not just some of its parts.
  auto program = test::partOf(assembled, kFourCCDxil);
  std::vector<std::uint8_t> out;
  ASSERT_EQ(cachedShaderIngress(cache, words(program), std::uint32_t(program.size()), ShaderStage::Pixel,
                                nullptr, false, out),
            S_OK);
  EXPECT_EQ(out, assembled);
}

TEST_F(ShaderIngress, RewrittenBitcodeKeepsSignaturePartsAroundTheGivenProgram) {
  auto files = oracle::testCorpus(oracle::Corpus::Containers);
  if (files.empty()) return;
  // Real bitcode comes back from the stand-in rewritten, so the parts are
  // taken over and the program stays as given.
  auto program = test::partOf(oracle::readBytes(files.front()), kFourCCDxil);
  ASSERT_FALSE(program.empty());
  std::vector<std::uint8_t> out;
  ASSERT_EQ(cachedShaderIngress(cache, words(program), std::uint32_t(program.size()), ShaderStage::Compute,
                                nullptr, false, out),
            S_OK);
  const auto codes = test::partCodes(out);
  ASSERT_FALSE(codes.empty());
  // The program is placed after the parts taken over, as when a container is rebuilt directly.
  EXPECT_EQ(codes.back(), kFourCCDxil);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), kFourCCRdat), 0) << "RDAT is kept only for libraries";
  EXPECT_NE(std::count(codes.begin(), codes.end(), kFourCCSfi0), 0);
  EXPECT_EQ(test::partOf(out, kFourCCDxil), program);
  // Bytes 4 to 19 are the digest. It is left zero because a digest made for the assembler's own
  // container would not describe this mix of its parts and the given program.
  EXPECT_TRUE(std::all_of(out.begin() + 4, out.begin() + 20, [](std::uint8_t b) { return b == 0; }));
}

TEST_F(ShaderIngress, LibrariesKeepRuntimeData) {
  auto assembled = assembleText(kLibraryModule);
  auto program = test::partOf(assembled, kFourCCDxil);
  // Change the program's padding-free header word so the bitcode differs
  // from what the assembler writes back: append one zero byte of bitcode.
  auto bitcode = std::vector<std::uint8_t>(program.begin() + 24, program.end());
  bitcode.insert(bitcode.end(), {0, 0, 0, 0});
  auto longer = test::bareProgram(bitcode, 6);
  std::vector<std::uint8_t> out;
  ASSERT_EQ(cachedShaderIngress(cache, words(longer), std::uint32_t(longer.size()), ShaderStage::Compute,
                                nullptr, false, out),
            S_OK);
  const auto codes = test::partCodes(out);
  EXPECT_NE(std::count(codes.begin(), codes.end(), kFourCCRdat), 0);
  // The assembler supplies only the surrounding parts; the program in the output is the longer one
  // that was passed in.
  EXPECT_EQ(test::partOf(out, kFourCCDxil), longer);
}

TEST_F(ShaderIngress, CompilerFailuresWrapTheProgramAloneAndOnlyDefinitiveOnesAreKept) {
  auto assembled = assembleText(kPixelModule);
  auto program = test::partOf(assembled, kFourCCDxil);
  std::vector<std::uint8_t> alone;
  // The expected fallback, with no kept parts. It differs from the assembled container, so
  // comparing with both shows which path produced an output.
  ASSERT_EQ(wrapDxilProgram(program, {}, alone), S_OK);

  // Where a code arrives matters as much as its value: 0x80AA0009 returned by the assemble call is
  // transient, but as the status of a finished result it is definitive. The rule for statuses is
  // wider here than isDefinitiveCompilerFailure, since 0x80004005 is kept as well; running out of
  // memory is still transient.
  struct Case {
    const char* call;
    std::uint32_t kind;
    std::int32_t code;
    bool definitive;
  } const cases[] = {
      {"Create.Assembler", ORQ_DXC_FAULT_RETURN, std::int32_t(0x8007000E), false},
      {"Utils.CreateBlob", ORQ_DXC_FAULT_NULL_RESULT, 0, false},
      {"Assembler.AssembleToContainer", ORQ_DXC_FAULT_RETURN, std::int32_t(0x80AA0009), false},
      {"Result.GetStatus", ORQ_DXC_FAULT_RETURN, std::int32_t(0x80004005), false},
      {"Result.GetResult", ORQ_DXC_FAULT_NULL_RESULT, 0, false},
      {"Assembler.AssembleToContainer", ORQ_DXC_FAULT_RESULT_SIZE, 0, false},
      {"Assembler.AssembleToContainer", ORQ_DXC_FAULT_STATUS, std::int32_t(0x8007000E), false},
      {"Assembler.AssembleToContainer", ORQ_DXC_FAULT_STATUS, std::int32_t(0x80AA0009), true},
      {"Assembler.AssembleToContainer", ORQ_DXC_FAULT_STATUS, std::int32_t(0x80004005), true},
  };
  for (const auto& c : cases) {
    // Each case gets its own cache; with a shared one, a definitive outcome kept for this program
    // would be served to the cases after it.
    ShaderVariantCache fresh{std::uint64_t(1) << 30};
    auto wrap = [&](std::vector<std::uint8_t>& out) {
      return cachedShaderIngress(fresh, words(program), std::uint32_t(program.size()), ShaderStage::Pixel,
                                 nullptr, false, out);
    };
    orqDxcReset();
    fault(c.call, c.kind, c.code);
    std::vector<std::uint8_t> out;
    // A compiler failure does not reach the caller as an error: the call succeeds and gives the
    // program wrapped alone.
    ASSERT_EQ(wrap(out), S_OK) << c.call;
    EXPECT_EQ(out, alone) << c.call;
    // Clears the fault and the log, so a second build would succeed and the log afterwards covers
    // the second call only.
    orqDxcReset();
    ASSERT_EQ(wrap(out), S_OK) << c.call;
    // A definitive outcome is served from the cache; a transient one is
    // built again, now successfully.
    EXPECT_EQ(out, c.definitive ? alone : assembled) << c.call;
    // The log confirms where the second answer came from: no assemble call means the cache, and a
    // call means the program was built again.
    EXPECT_EQ(test::compilerLog().find("AssembleToContainer") == std::string::npos, c.definitive) << c.call;
  }
}

/// Ingress in a process whose compiler could not be loaded.
bool wrapsAloneWithoutCompiler() {
  // A path without a slash settles the one-time load as failed for the whole process, so this
  // function belongs in a child process of its own.
  if (detail::loadFactoryOnce("orq_umd12.so") != nullptr) return false;
  // The bitcode must not be empty, because an empty program skips the assembler anyway and would
  // not exercise the missing compiler.
  auto program = test::bareProgram(std::vector<std::uint8_t>(16, 0x42));
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> alone;
  if (shaderDxilImpl(words(program), nullptr, ShaderStage::Pixel, out) != S_OK) return false;
  if (wrapDxilProgram(program, {}, alone) != S_OK || out != alone) return false;
  // Without a compiler nothing can be validated, and that has to count as not validated, not as a
  // pass.
  return !validateCachedShader(out.data(), std::uint32_t(out.size()));
}

TEST(ShaderIngressDeathTest, WithoutACompilerProgramsAreWrappedAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code, and the threadsafe style starts it afresh, so a
  // compiler loaded in the parent is not carried over.
  EXPECT_EXIT(std::exit(wrapsAloneWithoutCompiler() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(ShaderIngress, EveryCorpusContainerIsKeptAndItsProgramWraps) {
  auto files = oracle::testCorpus(oracle::Corpus::Containers);
  if (files.empty()) return;
  for (const auto& file : files) {
    auto container = oracle::readBytes(file);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(shaderDxilImpl(words(container), nullptr, ShaderStage::Compute, out), S_OK) << file;
    EXPECT_EQ(out, container) << file;

    // The second half sends the bare program from the same file through ingress. Whichever parts
    // are placed around it, the program must come back unchanged and the container must pass the
    // check used for cached shaders.
    auto program = test::partOf(container, kFourCCDxil);
    ASSERT_TRUE(readDxilProgram(program)) << file;
    ASSERT_EQ(shaderDxilImpl(words(program), nullptr, ShaderStage::Compute, out), S_OK) << file;
    EXPECT_EQ(test::partOf(out, kFourCCDxil), program) << file;
    EXPECT_TRUE(validCachedShaderContainer(out.data(), std::uint32_t(out.size()))) << file;
  }
}

}  // namespace
}  // namespace orq::ddi
