// Descriptions an application hands to the device, built from arbitrary
// bytes: root signatures of both versions (parameters, their ranges and
// static samplers), input layouts and command signatures. The first byte
// picks the description, the next ones its counts (bounded) and then the
// records. Each is refused or made and destroyed; nothing is read past what
// the counts give.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "platform/ddi/ddi-pipeline-records.h"
#include "tests/fuzz/fuzz-input.h"

namespace {

using namespace orq::ddi;

constexpr std::uint32_t kMaxRecords = 64;

// Runtime memory for an object of the size its size entry answered.
struct ObjectMemory {
  explicit ObjectMemory(SIZE_T size)
      : words((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)) {}
  void* get() { return words.empty() ? nullptr : words.data(); }
  std::vector<std::max_align_t> words;
};

template <class T>
std::vector<T> records(orq::fuzz::Reader& in, std::uint32_t count) {
  std::vector<T> out(count);
  for (T& record : out) record = in.take<T>();
  return out;
}

template <class Sampler>
void rootSignature(Device& device, orq::fuzz::Reader& in, UINT version) {
  const std::uint32_t parameterCount = in.take<std::uint8_t>() % (kMaxRecords + 1);
  const std::uint32_t samplerCount = in.take<std::uint8_t>() % (kMaxRecords + 1);
  std::vector<RootParameter> parameters = records<RootParameter>(in, parameterCount);
  // Each table gets ranges of its own count, from the input that follows.
  std::vector<std::vector<RootDescriptorRange>> ranges(parameterCount);
  for (std::uint32_t i = 0; i < parameterCount; ++i) {
    if (parameters[i].type != kRootParameterTable) continue;
    parameters[i].table.rangeCount %= kMaxRecords + 1;
    ranges[i] = records<RootDescriptorRange>(in, parameters[i].table.rangeCount);
    parameters[i].table.ranges = ranges[i].data();
  }
  const std::vector<Sampler> samplers = records<Sampler>(in, samplerCount);
  RootSignatureDescription<Sampler> description = {parameterCount, parameters.data(), samplerCount,
                                                   samplers.data(), in.take<UINT>()};
  CreateRootSignatureArgs args = {version, {}, 1};
  if constexpr (sizeof(Sampler) == sizeof(StaticSampler))
    args.description11 = &description;
  else
    args.description12 = &description;
  const bool newer = version == kRootSignatureVersion12;
  ObjectMemory memory(newer ? entry<&rootSignatureSize100>(&device, &args)
                            : entry<&rootSignatureSize>(&device, &args));
  const HRESULT hr = newer ? entry<&createRootSignature100>(&device, &args, memory.get())
                           : entry<&createRootSignature>(&device, &args, memory.get());
  if (SUCCEEDED(hr)) entry<&destroyRootSignature>(&device, memory.get());
}

void inputLayout(Device& device, orq::fuzz::Reader& in) {
  const std::uint32_t count = in.take<std::uint8_t>() % (kMaxRecords + 1);
  const std::vector<InputElement> elements = records<InputElement>(in, count);
  const CreateElementLayoutArgs args = {elements.data(), count, {}};
  const SIZE_T size = entry<&elementLayoutSize>(&device, &args);
  if (size == 0) return;
  ObjectMemory memory(size);
  entry<&createElementLayout>(&device, &args, memory.get());
  entry<&destroyElementLayout>(&device, memory.get());
}

void commandSignature(Device& device, orq::fuzz::Reader& in) {
  const std::uint32_t count = in.take<std::uint8_t>() % (kMaxRecords + 1);
  const UINT stride = in.take<UINT>();
  const std::vector<IndirectArgumentDesc> arguments = records<IndirectArgumentDesc>(in, count);
  const CreateCommandSignatureArgs args = {stride, count, arguments.data(), nullptr, 1};
  const SIZE_T size = entry<&commandSignatureSize>(&device, &args);
  if (size == 0) return;
  ObjectMemory memory(size);
  if (SUCCEEDED(entry<&createCommandSignature>(&device, &args, memory.get())))
    entry<&destroyCommandSignature>(&device, memory.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Device device;
  orq::fuzz::Reader in{data, size};
  switch (in.take<std::uint8_t>() % 4) {
    case 0:
      rootSignature<StaticSampler>(device, in, kRootSignatureVersion11);
      break;
    case 1:
      rootSignature<StaticSampler12>(device, in, kRootSignatureVersion12);
      break;
    case 2:
      inputLayout(device, in);
      break;
    case 3:
      commandSignature(device, in);
      break;
  }
  return 0;
}
