// Small helpers of the shader suites: bare DXIL programs, the parts of
// containers (read by the oracle, not by the driver's code under test),
// containers assembled from module text, and the stand-in compiler's
// switches, log and live-object count.
#pragma once

#include "driver/shader/shader-compiler-bridge.h"
#include "driver/shader/shader-container.h"
#include "oracle/corpus.h"
#include "sim/dxcompiler/dxcompiler-control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orq::test {

/// A bare DXIL program around `bitcode`: shader kind, shader model 6.0.
inline std::vector<std::uint8_t> bareProgram(const std::vector<std::uint8_t>& bitcode,
                                             std::uint32_t kind = 0) {
  std::vector<std::uint8_t> p;
  const std::size_t padded = (bitcode.size() + 3) / 4 * 4;
  ddi::appendU32(p, kind << 16 | 0x60);
  ddi::appendU32(p, std::uint32_t((24 + padded) / 4));
  ddi::appendU32(p, ddi::kFourCCDxil);
  ddi::appendU32(p, 0x100);
  ddi::appendU32(p, 16);
  ddi::appendU32(p, std::uint32_t(bitcode.size()));
  p.insert(p.end(), bitcode.begin(), bitcode.end());
  p.resize(24 + padded, 0);
  return p;
}

/// The data of the first part `code` of a container; empty when the
/// container is malformed or has no such part.
inline std::vector<std::uint8_t> partOf(const std::vector<std::uint8_t>& container, std::uint32_t code) {
  const auto part = oracle::containerPart(container, code);
  return part ? std::vector<std::uint8_t>(part->begin(), part->end()) : std::vector<std::uint8_t>{};
}

/// The codes of a container's parts in table order; empty when malformed.
inline std::vector<std::uint32_t> partCodes(const std::vector<std::uint8_t>& container) {
  std::vector<std::uint32_t> codes;
  if (const auto parts = oracle::containerParts(container))
    for (const auto& part : *parts) codes.push_back(part.code);
  return codes;
}

/// The stand-in assembler's container of a module text; empty, with the
/// test failed, when the assembler refuses the text.
inline std::vector<std::uint8_t> assembleText(std::string_view text) {
  auto factory = ddi::assemblerFactory();
  ddi::DxcRef<dxc::IDxcUtils> utils;
  ddi::DxcRef<dxc::IDxcAssembler> assembler;
  EXPECT_EQ(ddi::createCompilerObject(factory, dxc::CLSID_DxcUtils, utils), S_OK);
  EXPECT_EQ(ddi::createCompilerObject(factory, dxc::CLSID_DxcAssembler, assembler), S_OK);
  if (!utils || !assembler) return {};
  ddi::DxcRef<dxc::IDxcBlobEncoding> blob;
  EXPECT_EQ(utils->CreateBlob(text.data(), std::uint32_t(text.size()), 65001, blob.put()), S_OK);
  ddi::DxcRef<dxc::IDxcOperationResult> result;
  EXPECT_EQ(assembler->AssembleToContainer(blob.get(), result.put()), S_OK);
  if (!result) return {};
  dxc::Hresult status = -1;
  EXPECT_EQ(result->GetStatus(&status), S_OK);
  EXPECT_EQ(status, S_OK);
  ddi::DxcRef<dxc::IDxcBlob> container;
  EXPECT_EQ(result->GetResult(container.put()), S_OK);
  if (!container) return {};
  const auto* p = static_cast<const std::uint8_t*>(container->GetBufferPointer());
  return {p, p + container->GetBufferSize()};
}

/// One HLSL compilation the stand-in ran: its arguments and the text the
/// driver handed over.
struct CompiledSource {
  std::string arguments;
  std::string text;
};

/// Every HLSL compilation since the last orqDxcReset, in order.
inline std::vector<CompiledSource> compiledSources() {
  std::string runs(orqDxcCompileRuns(nullptr, 0), '\0');
  orqDxcCompileRuns(runs.data(), runs.size());
  std::vector<CompiledSource> out;
  for (std::size_t at = 0, run = 0; at < runs.size(); ++run) {
    const std::size_t end = runs.find('\n', at);
    CompiledSource source{runs.substr(at, end - at),
                          std::string(orqDxcCompiledSource(run, nullptr, 0), '\0')};
    orqDxcCompiledSource(run, source.text.data(), source.text.size());
    out.push_back(std::move(source));
    at = end == std::string::npos ? runs.size() : end + 1;
  }
  return out;
}

inline std::string compilerLog() {
  std::string log(orqDxcCallLog(nullptr, 0), '\0');
  orqDxcCallLog(log.data(), log.size());
  return log;
}

/// The options of every optimiser run since the last reset, one line each.
inline std::string optimizerRuns() {
  std::string runs(orqDxcOptimizerRuns(nullptr, 0), '\0');
  orqDxcOptimizerRuns(runs.data(), runs.size());
  return runs;
}

/// Clears the stand-in's switches and log around a test and checks that
/// every compiler object the test's operations created was released.
class CompilerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    orqDxcReset();
    liveAtStart_ = orqDxcLiveObjects();
  }
  void TearDown() override {
    orqDxcReset();
    EXPECT_EQ(orqDxcLiveObjects(), liveAtStart_) << "compiler objects leaked";
  }
  static void fault(const char* call, std::uint32_t kind, std::int32_t code = 0, std::uint64_t size = 0) {
    orqDxcSetFault(call, kind, code, size);
  }

 private:
  long liveAtStart_ = 0;
};

}  // namespace orq::test
