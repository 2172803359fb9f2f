// Containers the stand-in compiler assembles from module text, for tests
// that hand the driver a library or shader of their own.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "driver/shader/shader-compiler-bridge.h"

namespace orq::ddi::test {

/// The container of `text`; empty when the assembler refuses it.
inline std::vector<std::uint8_t> assembledContainer(std::string_view text) {
  auto factory = assemblerFactory();
  DxcRef<dxc::IDxcUtils> utils;
  DxcRef<dxc::IDxcAssembler> assembler;
  DxcRef<dxc::IDxcBlobEncoding> blob;
  DxcRef<dxc::IDxcOperationResult> result;
  DxcRef<dxc::IDxcBlob> container;
  if (createCompilerObject(factory, dxc::CLSID_DxcUtils, utils) != S_OK ||
      createCompilerObject(factory, dxc::CLSID_DxcAssembler, assembler) != S_OK ||
      utils->CreateBlob(text.data(), std::uint32_t(text.size()), 65001, blob.put()) != S_OK ||
      assembler->AssembleToContainer(blob.get(), result.put()) != S_OK ||
      result->GetResult(container.put()) != S_OK || !container)
    return {};
  const auto* p = static_cast<const std::uint8_t*>(container->GetBufferPointer());
  return {p, p + container->GetBufferSize()};
}

}  // namespace orq::ddi::test
