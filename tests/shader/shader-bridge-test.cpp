// The bridge to the shader compiler, against the stand-in libdxcompiler.so
// beside the test.
#include "driver/shader/shader-compiler-bridge.h"
#include "oracle/llvm-oracle.h"
#include "oracle/test-corpus.h"
#include "tests/shader/shader-test-support.h"

#include <gtest/gtest.h>

#include <cwchar>

namespace orq::ddi {
namespace {

using test::CompilerFixture;

/// The first container of the corpus; empty, with the test skipped or
/// failed, without the corpus.
std::vector<std::uint8_t> firstCorpusContainer() {
  auto files = oracle::testCorpus(oracle::Corpus::Containers);
  return files.empty() ? std::vector<std::uint8_t>{} : oracle::readBytes(files.front());
}

// The library name replaces whatever follows the last slash, so "/orq_umd12.so" in the root
// directory still gives "/libdxcompiler.so". A null path, or one with no slash, names no directory
// and gives an empty string.
TEST(ShaderCompilerLoading, CompilerPathIsBesideTheDriver) {
  EXPECT_EQ(detail::compilerPathBeside("/usr/lib/orq/orq_umd12.so"), "/usr/lib/orq/libdxcompiler.so");
  EXPECT_EQ(detail::compilerPathBeside("/orq_umd12.so"), "/libdxcompiler.so");
  EXPECT_EQ(detail::compilerPathBeside("orq_umd12.so"), "");
  EXPECT_EQ(detail::compilerPathBeside(nullptr), "");
}

TEST(ShaderCompilerLoading, FactoryIsFoundBesideTheTest) {
  EXPECT_NE(assemblerFactory(), nullptr);
}

TEST(ShaderCompilerLoadingDeathTest, PathWithoutSlashLeavesTheCompilerUnloadedForTheProcess) {
  // The threadsafe style runs the test binary again for the child. A plain fork would inherit the
  // parent's load state, and the one-time load could already be settled with the real path.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process whose first load sees a path without "/": that outcome
  // holds for every later call, even where the real path would work.
  EXPECT_EXIT(
      {
        bool const unloaded =
            detail::loadFactoryOnce("orq_umd12.so") == nullptr && assemblerFactory() == nullptr;
        std::wstring text;
        bool const refused = shaderDisassemblyText({1, 2, 3}, text) == E_NOTIMPL;
        std::exit(unloaded && refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Four accepted codes are each paired with a refused neighbour: 0x80AA0008 sits just below
// 0x80AA0009, and 0x80AA0015 just above 0x80AA0014. 0x80AA000D is refused although it lies between
// two accepted codes, so a single range check from the lowest to the highest would be wrong.
// General failures such as E_FAIL and E_OUTOFMEMORY are not definitive, nor is success.
TEST(ShaderCompilerFailures, DefinitiveCodesAreTheCompilersOwnRejections) {
  struct Case {
    std::uint32_t hr;
    bool definitive;
  } const cases[] = {
      {0x80AA0009, true},  {0x80AA000E, true},  {0x80AA0014, true},  {0x80AA001F, true},
      {0x80AA0008, false}, {0x80AA000D, false}, {0x80AA0015, false}, {0x80AA001E, false},
      {0x80004005, false}, {0x8007000E, false}, {0x80004001, false}, {0x00000000, false},
  };
  // The codes are stored unsigned because values from 0x80000000 up do not fit a signed 32-bit
  // integer inside a braced initializer; the cast restores the signed HRESULT.
  for (const auto& c : cases)
    EXPECT_EQ(isDefinitiveCompilerFailure(HRESULT(c.hr)), c.definitive) << std::hex << c.hr;
}

TEST(ShaderCompilerOptions, ListsAreRunsOfOneTable) {
  // Copying each entry into a wstring makes the checks below compare text, where the raw table
  // entries would compare as pointers.
  auto names = [](OptimizerOptions list) {
    std::vector<std::wstring> out;
    for (std::uint32_t i = 0; i < list.count; ++i) out.emplace_back(list.options[i]);
    return out;
  };
  using V = std::vector<std::wstring>;
  EXPECT_EQ(names(kOptimizerListA), (V{L"-viewid-state", L"-hlsl-dxilemit"}));
  EXPECT_EQ(names(kOptimizerListATail), (V{L"-hlsl-dxilemit"}));
  EXPECT_EQ(names(kOptimizerListD), (V{L"-always-inline", L"-strip-dead-prototypes", L"-hlsl-dxilemit"}));
  EXPECT_EQ(names(kOptimizerListF),
            (V{L"-loop-rotate", L"-instcombine", L"-simplifycfg", L"-strip-dead-prototypes", L"-viewid-state",
               L"-hlsl-dxilfinalize", L"-hlsl-dxilemit"}));
  EXPECT_EQ(names(kOptimizerListH), (V{L"-mem2reg", L"-strip-dead-prototypes", L"-viewid-state",
                                       L"-hlsl-dxilfinalize", L"-hlsl-dxilemit"}));
  // Text alone cannot show that a list lies inside the shared table. List H has five entries and
  // ends just before index 34, so it must start at index 29; inserting or removing a table entry
  // ahead of it shifts that position.
  EXPECT_EQ(kOptimizerListH.options + kOptimizerListH.count, kOptimizerOptionTable + 34);
}

// 65001 is the UTF-8 code page, and flags 8 and 128 ask for invalid characters to be an error in
// the two directions. Most calls here spoil one argument of an otherwise good call, and a result
// of 0 is the refusal.
TEST(ShaderTextConversion, RefusesAnythingButStrictUtf8) {
  wchar_t wide[8];
  char narrow[8];
  EXPECT_EQ(MultiByteToWideChar(65001, 0, "abc", 3, wide, 8), 0);
  EXPECT_EQ(MultiByteToWideChar(1252, 8, "abc", 3, wide, 8), 0);
  EXPECT_EQ(MultiByteToWideChar(65001, 8, nullptr, 3, wide, 8), 0);
  // Only -1 stands for text that ends at its terminator; other negative lengths are refused.
  EXPECT_EQ(MultiByteToWideChar(65001, 8, "abc", -2, wide, 8), 0);
  EXPECT_EQ(MultiByteToWideChar(65001, 8, "abc", 3, wide, -1), 0);
  EXPECT_EQ(MultiByteToWideChar(65001, 8, "\xC3", 1, wide, 8), 0) << "incomplete sequence";
  // Output that is too small gives 0, not a shortened result, so a caller cannot mistake a cut
  // string for a whole one.
  EXPECT_EQ(MultiByteToWideChar(65001, 8, "abcd", 4, wide, 2), 0) << "output does not fit";
  EXPECT_EQ(WideCharToMultiByte(65001, 0, L"abc", 3, narrow, 8, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(1252, 128, L"abc", 3, narrow, 8, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(65001, 128, nullptr, 3, narrow, 8, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(65001, 128, L"abc", 3, narrow, -1, nullptr, nullptr), 0);
}

TEST(ShaderTextConversion, MeasuresConvertsAndKeepsTheTerminatorOfNulTerminatedText) {
  const char* text = "a\xC3\xA9z";  // a, e-acute, z
  // An output size of 0 only measures. The four bytes hold three characters, since e-acute takes
  // two bytes; with length -1 the terminator is counted too, which gives 4.
  EXPECT_EQ(MultiByteToWideChar(65001, 8, text, 4, nullptr, 0), 3);
  EXPECT_EQ(MultiByteToWideChar(65001, 8, text, -1, nullptr, 0), 4);
  // The buffer starts filled with 'x' so that a terminator which is counted but never written
  // would show up in the comparison.
  wchar_t wide[4] = {L'x', L'x', L'x', L'x'};
  ASSERT_EQ(MultiByteToWideChar(65001, 8, text, -1, wide, 4), 4);
  // The explicit length 4 keeps the terminator in the expected string; building it from the
  // literal alone would stop at the first NUL.
  EXPECT_EQ(std::wstring(wide, 4), std::wstring(L"a\u00E9z\0", 4));

  EXPECT_EQ(WideCharToMultiByte(65001, 128, wide, 3, nullptr, 0, nullptr, nullptr), 4);
  char narrow[5] = {'x', 'x', 'x', 'x', 'x'};
  ASSERT_EQ(WideCharToMultiByte(65001, 128, wide, -1, narrow, 5, nullptr, nullptr), 5);
  EXPECT_EQ(std::string(narrow, 5), std::string("a\xC3\xA9z\0", 5));
}

class ShaderDisassembly : public CompilerFixture {
 protected:
  /// Disassembles `container` through the bridge's blob helper.
  HRESULT disassemble(const std::vector<std::uint8_t>& container, DxcRef<dxc::IDxcBlobEncoding>& text) {
    auto factory = assemblerFactory();
    DxcRef<dxc::IDxcUtils> utils;
    DxcRef<dxc::IDxcCompiler> compiler;
    EXPECT_EQ(createCompilerObject(factory, dxc::CLSID_DxcUtils, utils), S_OK);
    EXPECT_EQ(createCompilerObject(factory, dxc::CLSID_DxcCompiler, compiler), S_OK);
    DxcRef<dxc::IDxcBlobEncoding> blob;
    EXPECT_EQ(utils->CreateBlob(container.data(), std::uint32_t(container.size()), 0, blob.put()), S_OK);
    return disassembleShaderBlob(*compiler, *blob, text);
  }
};

TEST_F(ShaderDisassembly, SixtyFourMebibytesIsTheBound) {
  auto container = firstCorpusContainer();
  // A skip or fatal failure raised inside the helper ends only the helper, so each test has to
  // return by itself when it gets no bytes.
  if (container.empty()) return;
  DxcRef<dxc::IDxcBlobEncoding> text;
  // The bound is inclusive: a result of exactly 64 MiB, 67108864 bytes, is accepted, and one byte
  // more turns a successful call into E_FAIL with no text handed out.
  fault("Compiler.Disassemble", ORQ_DXC_FAULT_RESULT_SIZE, 0, kMaxDisassemblySize);
  ASSERT_EQ(disassemble(container, text), S_OK);
  EXPECT_EQ(text->GetBufferSize(), kMaxDisassemblySize);

  DxcRef<dxc::IDxcBlobEncoding> over;
  fault("Compiler.Disassemble", ORQ_DXC_FAULT_RESULT_SIZE, 0, kMaxDisassemblySize + 1);
  EXPECT_EQ(disassemble(container, over), E_FAIL);
  EXPECT_FALSE(over);
  // An empty or null result is also E_FAIL even though the call itself reported success, while a
  // failure code from the compiler is passed on unchanged.
  fault("Compiler.Disassemble", ORQ_DXC_FAULT_RESULT_SIZE, 0, 0);
  EXPECT_EQ(disassemble(container, over), E_FAIL);
  fault("Compiler.Disassemble", ORQ_DXC_FAULT_NULL_RESULT);
  EXPECT_EQ(disassemble(container, over), E_FAIL);
  fault("Compiler.Disassemble", ORQ_DXC_FAULT_RETURN, std::int32_t(0x80AA0013));
  EXPECT_EQ(disassemble(container, over), HRESULT(0x80AA0013));
}

TEST_F(ShaderDisassembly, TextOfARealContainerVerifies) {
  auto container = firstCorpusContainer();
  if (container.empty()) return;
  std::wstring wide;
  ASSERT_EQ(shaderDisassemblyText(container, wide), S_OK);
  // The first call measures and the second must fill exactly that many bytes. The wide length is
  // passed explicitly, so no terminator is counted and none ends up in the text given to the
  // verifier.
  std::string text(std::size_t(WideCharToMultiByte(65001, 128, wide.data(), int(wide.size()), nullptr, 0,
                                                   nullptr, nullptr)),
                   '\0');
  ASSERT_EQ(WideCharToMultiByte(65001, 128, wide.data(), int(wide.size()), text.data(), int(text.size()),
                                nullptr, nullptr),
            int(text.size()));
  EXPECT_EQ(oracle::verifyModuleText(text), "");
}

TEST_F(ShaderDisassembly, EveryFailingStepReleasesWhatItCreated) {
  auto container = firstCorpusContainer();
  if (container.empty()) return;
  // The cases follow the order of the steps: create the utils, create the compiler, wrap the
  // bytes, disassemble, convert to UTF-8. The later a step fails, the more objects already exist
  // and must be released. Failure codes come through as they are, and a success without a usable
  // result becomes E_FAIL.
  struct Case {
    const char* call;
    std::uint32_t kind;
    std::int32_t code;
    HRESULT expected;
  } const cases[] = {
      {"Create.Utils", ORQ_DXC_FAULT_RETURN, std::int32_t(0x8007000E), E_OUTOFMEMORY},
      {"Create.Compiler", ORQ_DXC_FAULT_NULL_RESULT, 0, E_FAIL},
      {"Utils.CreateBlob", ORQ_DXC_FAULT_RETURN, std::int32_t(0x80004005), E_FAIL},
      {"Utils.CreateBlob", ORQ_DXC_FAULT_NULL_RESULT, 0, E_FAIL},
      {"Compiler.Disassemble", ORQ_DXC_FAULT_RETURN, std::int32_t(0x80AA0009), HRESULT(0x80AA0009)},
      {"Utils.GetBlobAsUtf8", ORQ_DXC_FAULT_RETURN, std::int32_t(0x80004005), E_FAIL},
      {"Utils.GetBlobAsUtf8", ORQ_DXC_FAULT_NULL_RESULT, 0, E_FAIL},
      {"Utils.GetBlobAsUtf8", ORQ_DXC_FAULT_RESULT_SIZE, 0, E_FAIL},
  };
  // Each case is compared with this starting count, not with zero, so objects that were alive
  // before the loop do not count as leaks.
  const long live = orqDxcLiveObjects();
  for (const auto& c : cases) {
    orqDxcReset();
    fault(c.call, c.kind, c.code);
    // Starting with old text shows that a failure clears the output, so a caller never reads the
    // result of an earlier call.
    std::wstring text = L"stale";
    EXPECT_EQ(shaderDisassemblyText(container, text), c.expected) << c.call;
    EXPECT_TRUE(text.empty()) << c.call;
    EXPECT_EQ(orqDxcLiveObjects(), live) << c.call;
  }
  std::wstring text;
  orqDxcReset();
  // Empty input and input one byte over the container limit are both refused as invalid arguments.
  EXPECT_EQ(shaderDisassemblyText({}, text), E_INVALIDARG);
  EXPECT_EQ(shaderDisassemblyText(std::vector<std::uint8_t>(kMaxContainerSize + 1), text), E_INVALIDARG);
}

TEST_F(ShaderDisassembly, ValidationReportsOnlyDefinitiveStatuses) {
  auto container = firstCorpusContainer();
  if (container.empty()) return;
  auto factory = assemblerFactory();
  DxcRef<dxc::IDxcUtils> utils;
  ASSERT_EQ(createCompilerObject(factory, dxc::CLSID_DxcUtils, utils), S_OK);
  DxcRef<dxc::IDxcBlobEncoding> blob;
  ASSERT_EQ(utils->CreateBlob(container.data(), std::uint32_t(container.size()), 0, blob.put()), S_OK);

  // The return value and the status must be read together: true comes with 0, false with a
  // definitive code is a rejection, and false with 0 means no verdict was reached. The odd
  // starting value shows that success writes the status too.
  std::int32_t status = 123;
  EXPECT_TRUE(validateShaderContainer(factory, blob.get(), &status));
  EXPECT_EQ(status, 0);
  fault("Validator.Validate", ORQ_DXC_FAULT_STATUS, std::int32_t(0x80AA0013));
  EXPECT_FALSE(validateShaderContainer(factory, blob.get(), &status));
  EXPECT_EQ(std::uint32_t(status), 0x80AA0013u);
  // The status still holds 0x80AA0013 from the call before, so reading 0 afterwards shows that it
  // was overwritten and not just left alone.
  fault("Validator.Validate", ORQ_DXC_FAULT_STATUS, std::int32_t(0x8007000E));
  EXPECT_FALSE(validateShaderContainer(factory, blob.get(), &status));
  EXPECT_EQ(status, 0) << "a transient status is not reported";
  // 0x80AA0009 would be definitive as a validation status, but here it is the return code of the
  // call itself, which says nothing about the container.
  fault("Validator.Validate", ORQ_DXC_FAULT_RETURN, std::int32_t(0x80AA0009));
  EXPECT_FALSE(validateShaderContainer(factory, blob.get(), &status));
  EXPECT_EQ(status, 0) << "a failed call gives no status";

  orqDxcReset();
  // A container whose program header is broken is a definitive rejection.
  auto broken = container;
  const std::uint8_t* dxil = nullptr;
  std::size_t size = 0;
  ASSERT_TRUE(containerPart(broken, kFourCCDxil, dxil, size));
  // The part is only readable through the returned pointer, so its offset is used to write into
  // the vector. Byte 8 of the program is the first byte of the magic, after the version and length
  // words; flipping it leaves the part table intact.
  broken[std::size_t(dxil - broken.data()) + 8] ^= 0xFF;  // the program's magic
  DxcRef<dxc::IDxcBlobEncoding> brokenBlob;
  ASSERT_EQ(utils->CreateBlob(broken.data(), std::uint32_t(broken.size()), 0, brokenBlob.put()), S_OK);
  EXPECT_FALSE(validateShaderContainer(factory, brokenBlob.get(), &status));
  EXPECT_TRUE(isDefinitiveCompilerFailure(status)) << std::hex << status;
}

}  // namespace
}  // namespace orq::ddi
