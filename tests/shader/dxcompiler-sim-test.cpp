// The stand-in compiler's optimiser, validator and linker, which the variant
// builder and the library services rely on, and its thread safety.
#include "driver/shader/shader-compiler-bridge.h"
#include "oracle/llvm-oracle.h"
#include "tests/shader/shader-test-support.h"

#include <gtest/gtest.h>

#include <thread>

namespace orq::ddi {
namespace {

using test::CompilerFixture;

constexpr std::string_view kInlineModule = R"(
define internal void @helper() #0 {
  ret void
}
declare void @unused()
define void @main() {
  call void @helper()
  ret void
}
attributes #0 = { alwaysinline }
!dx.version = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 0}
!1 = !{!"cs", i32 6, i32 0}
!2 = !{void ()* @main, !"main", null, null, null}
)";

// A non-null callee is called but only declared, so the module depends on another library to
// define it. For example, ("exported", "shared") defines @exported, which calls @shared, and ends
// with a bare declaration of @shared.
std::string libraryModule(const char* function, const char* callee) {
  std::string text = "define void @" + std::string(function) + "() {\n";
  if (callee) text += "  call void @" + std::string(callee) + "()\n";
  text += "  ret void\n}\n";
  if (callee) text += "declare void @" + std::string(callee) + "()\n";
  text += R"(!dx.version = !{!0}
!dx.shaderModel = !{!1}
!dx.entryPoints = !{!2}
!0 = !{i32 1, i32 3}
!1 = !{!"lib", i32 6, i32 3}
!2 = !{null, !"", null, null, null}
)";
  return text;
}

class StandInCompiler : public CompilerFixture {
 protected:
  dxc::DxcCreateInstanceProc factory = assemblerFactory();
  DxcRef<dxc::IDxcUtils> utils;

  void SetUp() override {
    CompilerFixture::SetUp();
    ASSERT_EQ(createCompilerObject(factory, dxc::CLSID_DxcUtils, utils), S_OK);
  }
  void TearDown() override {
    // The blob factory is released before the base fixture tears down, the reverse of the order in
    // SetUp.
    utils.reset();
    CompilerFixture::TearDown();
  }
  // The default code page, 65001, is UTF-8 for module text; containers pass 0 because they are
  // binary. A failed creation is recorded without stopping the test, since a fatal assertion
  // cannot be used in a function that returns a value.
  DxcRef<dxc::IDxcBlobEncoding> blob(std::string_view bytes, std::uint32_t codePage = 65001) {
    DxcRef<dxc::IDxcBlobEncoding> b;
    EXPECT_EQ(utils->CreateBlob(bytes.data(), std::uint32_t(bytes.size()), codePage, b.put()), S_OK);
    return b;
  }
  // Copies by the buffer's stated size, so zero bytes do not cut the result short. The blob must
  // not be null.
  std::string text(dxc::IDxcBlob* b) {
    return {static_cast<const char*>(b->GetBufferPointer()), b->GetBufferSize()};
  }
  std::string assemble(std::string_view module) {
    const auto container = test::assembleText(module);
    return {container.begin(), container.end()};
  }
  // The first call only asks for the length, and the second fills a string of that size.
  std::string skippedPasses() {
    std::string s(orqDxcSkippedPasses(nullptr, 0), '\0');
    orqDxcSkippedPasses(s.data(), s.size());
    return s;
  }
};

TEST_F(StandInCompiler, OptimiserRunsStandardPassesAndSkipsItsOwn) {
  DxcRef<dxc::IDxcOptimizer> optimizer;
  ASSERT_EQ(createCompilerObject(factory, dxc::CLSID_DxcOptimizer, optimizer), S_OK);
  auto source = blob(kInlineModule);
  DxcRef<dxc::IDxcBlob> module;
  DxcRef<dxc::IDxcBlobEncoding> printed;
  ASSERT_EQ(optimizer->RunOptimizer(source.get(), const_cast<const wchar_t**>(kOptimizerListB.options),
                                    kOptimizerListB.count, module.put(), printed.put()),
            S_OK);
  ASSERT_TRUE(module && printed);
  const std::string out = text(printed.get());
  // The helper is internal and marked alwaysinline, so once its single call is inlined nothing
  // refers to it and its definition can go.
  EXPECT_EQ(out.find("@helper"), std::string::npos) << "inlined and removed";
  EXPECT_EQ(out.find("@unused"), std::string::npos) << "dead prototype stripped";
  EXPECT_EQ(oracle::verifyModuleText(out), "");
  EXPECT_EQ(skippedPasses(), "-viewid-state\n-hlsl-dxilemit\n");

  // The optimised bitcode assembles into a container that validates.
  DxcRef<dxc::IDxcAssembler> assembler;
  ASSERT_EQ(createCompilerObject(factory, dxc::CLSID_DxcAssembler, assembler), S_OK);
  DxcRef<dxc::IDxcOperationResult> result;
  ASSERT_EQ(assembler->AssembleToContainer(module.get(), result.put()), S_OK);
  DxcRef<dxc::IDxcBlob> container;
  ASSERT_EQ(result->GetResult(container.put()), S_OK);
  EXPECT_TRUE(validateShaderContainer(factory, container.get(), nullptr));

  // An unrecognised pass must fail the run, unlike the two above, which are skipped and recorded.
  const wchar_t* unknown[] = {L"-no-such-pass"};
  EXPECT_TRUE(FAILED(optimizer->RunOptimizer(source.get(), unknown, 1, module.put(), nullptr)));
}

TEST_F(StandInCompiler, AssemblyRejectionsAreDefinitive) {
  DxcRef<dxc::IDxcAssembler> assembler;
  ASSERT_EQ(createCompilerObject(factory, dxc::CLSID_DxcAssembler, assembler), S_OK);
  // The first module returns a value from a void function, which is invalid IR. The second is
  // well-formed but carries none of the dx metadata that the other modules have.
  for (std::string_view bad : {std::string_view("define void @f() {\n  ret i32 0\n}\n"),
                               std::string_view("define void @f() {\n  ret void\n}\n")}) {
    auto source = blob(bad);
    DxcRef<dxc::IDxcOperationResult> result;
    // The call itself succeeds even for a bad module; the rejection is in the result's status and
    // error buffer.
    ASSERT_EQ(assembler->AssembleToContainer(source.get(), result.put()), S_OK);
    dxc::Hresult status = 0;
    ASSERT_EQ(result->GetStatus(&status), S_OK);
    EXPECT_TRUE(isDefinitiveCompilerFailure(status)) << std::hex << status;
    DxcRef<dxc::IDxcBlobEncoding> errors;
    ASSERT_EQ(result->GetErrorBuffer(errors.put()), S_OK);
    EXPECT_TRUE(errors && errors->GetBufferSize() > 0);
  }
}

TEST_F(StandInCompiler, LinkerKeepsTheNamedExports) {
  // The first library calls into the second, while nothing refers to the third.
  const auto a = assemble(libraryModule("exported", "shared"));
  const auto b = assemble(libraryModule("shared", nullptr));
  const auto c = assemble(libraryModule("dropped", nullptr));
  DxcRef<dxc::IDxcLinker> linker;
  ASSERT_EQ(createCompilerObject(factory, dxc::CLSID_DxcLinker, linker), S_OK);
  auto ba = blob(a, 0), bb = blob(b, 0), bc = blob(c, 0);
  ASSERT_EQ(linker->RegisterLibrary(L"a", ba.get()), S_OK);
  ASSERT_EQ(linker->RegisterLibrary(L"b", bb.get()), S_OK);
  ASSERT_EQ(linker->RegisterLibrary(L"c", bc.get()), S_OK);
  EXPECT_NE(linker->RegisterLibrary(L"a", ba.get()), S_OK) << "names are unique";

  const wchar_t* names[] = {L"a", L"b", L"c"};
  // The option and its value are separate entries, hence the argument count of 2.
  const wchar_t* args[] = {L"-exports", L"exported"};
  DxcRef<dxc::IDxcOperationResult> result;
  ASSERT_EQ(linker->Link(L"", L"lib_6_3", names, 3, args, 2, result.put()), S_OK);
  // Starts as a failure, so the check below passes only if GetStatus writes a success.
  dxc::Hresult status = -1;
  ASSERT_EQ(result->GetStatus(&status), S_OK);
  ASSERT_EQ(status, S_OK);
  DxcRef<dxc::IDxcBlob> linked;
  ASSERT_EQ(result->GetResult(linked.put()), S_OK);
  std::vector<std::uint8_t> bytes(
      static_cast<const std::uint8_t*>(linked->GetBufferPointer()),
      static_cast<const std::uint8_t*>(linked->GetBufferPointer()) + linked->GetBufferSize());
  std::wstring wide;
  ASSERT_EQ(shaderDisassemblyText(bytes, wide), S_OK);
  // Narrows each character separately, which is enough for the ASCII names searched for here.
  std::string module(wide.begin(), wide.end());
  EXPECT_NE(module.find("define void @exported"), std::string::npos);
  EXPECT_NE(module.find("@shared"), std::string::npos) << "kept as a callee";
  // This library was registered and listed for the link, yet its function is neither exported nor
  // called by an export.
  EXPECT_EQ(module.find("@dropped"), std::string::npos);
  EXPECT_EQ(oracle::verifyModuleText(module), "");

  // This name was never registered. Link still returns S_OK, and the failure shows only in the
  // status.
  const wchar_t* missing[] = {L"zzz"};
  ASSERT_EQ(linker->Link(L"", L"lib_6_3", missing, 1, nullptr, 0, result.put()), S_OK);
  ASSERT_EQ(result->GetStatus(&status), S_OK);
  EXPECT_TRUE(FAILED(status));
}

TEST_F(StandInCompiler, ConcurrentOperationsShareNothing) {
  const auto container = assemble(kInlineModule);
  const std::vector<std::uint8_t> bytes(container.begin(), container.end());
  std::vector<std::thread> threads;
  // Threads only count failures, and the main thread asserts once. The 8 threads make 20 calls
  // each, so 160 disassemblies read the same bytes.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        std::wstring text;
        if (shaderDisassemblyText(bytes, text) != S_OK || text.find(L"@main") == std::wstring::npos)
          ++failures;
      }
    });
  }
  // Joining must come before the count is read and before the locals captured by reference go out
  // of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace orq::ddi
