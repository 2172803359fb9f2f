// Application shader bytes through ingress and the container readers. The
// input sits at the start of a 4 MiB zero-filled buffer, since the code
// pointer an application hands over is valid for the size it states and
// ingress refuses every stated size above 4 MiB before reading that far.
#include "driver/shader/shader-container.h"
#include "driver/shader/shader-ingress.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kBufferSize = (std::size_t(4) << 20) + 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orq::ddi;
  if (size < 1 || size > kBufferSize - 64) return 0;
  static std::vector<std::uint32_t> buffer(kBufferSize / 4);
  static std::size_t dirty = 0;
  auto* bytes = reinterpret_cast<std::uint8_t*>(buffer.data());
  std::memset(bytes, 0, dirty);
  // The first byte picks the caller: with or without create-shader
  // arguments, and the stage.
  const std::uint8_t mode = data[0];
  std::memcpy(bytes, data + 1, size - 1);
  dirty = size - 1;

  SignatureEntry entries[2] = {};
  CreateShaderArgs args{};
  args.shaderCode = buffer.data();
  args.signatures = {entries, 2, entries, 1, (mode & 0x10) ? nullptr : entries, (mode & 0x10) ? 3u : 1u};
  const auto stage = static_cast<orq::ShaderStage>(mode & 7);
  std::vector<std::uint8_t> out;
  HRESULT hr = (mode & 8) ? shaderDxil(args, stage, out) : shaderDxilImpl(buffer.data(), nullptr, stage, out);
  if (SUCCEEDED(hr)) {
    bool hasDxil = false;
    if (!containerPartsValid(out, hasDxil) || !hasDxil) __builtin_trap();
  }

  const std::vector<std::uint8_t> input(data + 1, data + size);
  const std::uint8_t* part = nullptr;
  std::size_t partSize = 0;
  if (containerPart(input, kFourCCDxil, part, partSize)) {
    if (part < input.data() || part + partSize > input.data() + input.size()) __builtin_trap();
    (void)readDxilProgram({part, partSize});
  }
  (void)containerParts(input);
  return 0;
}
