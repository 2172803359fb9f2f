// Root signatures: the runtime's description checked and flattened into the
// root-signature blob, which is all the host and the shader code ever see
// of it.
#include <cstring>
#include <new>

#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-shaders-root.h"
#include "driver/shader/root-signature-blob.h"
#include "platform/ddi/ddi-pipeline-records.h"

namespace orq::ddi {
namespace {

// Checks a runtime root-signature description, flattens it into one contiguous blob, sends the
// blob to the host and keeps both in an object built in the caller's memory. A size entry comes
// first, and its answer is the memory the matching create entry constructs into. The two create
// entries differ only in the version they accept and the sampler type they read; both go through
// the same template, which builds the blob before it asks the host for anything. Destruction
// releases the host object and then runs the destructor, since placement new leaves that to this
// code.
constexpr std::uint32_t kMaxParameters = 128;
constexpr std::uint32_t kMaxLocalParameters = 64;
// The most ranges whose records still fit a blob (0x400000 / 24).
constexpr std::uint64_t kMaxRanges = 174762;
constexpr std::uint32_t kMaxSamplerFlags = 3;

// Accepts no bits, bit 0 alone or all bits set; masks such as 2 or 3 are refused.
constexpr bool validNodeMask(UINT mask) {
  return mask == 0 || mask == 1 || mask == 0xFFFFFFFF;
}

// This overload pair and the one below let buildBlob treat both sampler types alike. The plain
// type reports flags of 0, so its blobs never gain the trailing flag words.
const StaticSampler& baseSampler(const StaticSampler& sampler) {
  return sampler;
}
const StaticSampler& baseSampler(const StaticSampler12& sampler) {
  return sampler.sampler;
}
UINT samplerFlags(const StaticSampler&) {
  return 0;
}
UINT samplerFlags(const StaticSampler12& sampler) {
  return sampler.flags;
}

// Copies with memcpy, so the write position needs no alignment, and returns the position after the
// record. It checks no bounds: the blob must already have its final size.
template <class T>
std::uint8_t* put(std::uint8_t* at, const T& record) {
  std::memcpy(at, &record, sizeof record);
  return at + sizeof record;
}

// Checks a description and writes its blob.
template <class Sampler>
HRESULT buildBlob(const RootSignatureDescription<Sampler>& description, Bytes& blob) {
  const std::uint32_t parameterCount = description.parameterCount;
  const std::uint32_t samplerCount = description.samplerCount;
  const bool local = (description.flags & kRootSignatureLocal) != 0;
  // This must precede the loop below, which indexes a fixed array of kMaxParameters records.
  if (parameterCount > (local ? kMaxLocalParameters : kMaxParameters)) return E_INVALIDARG;
  if ((parameterCount && !description.parameters) || (samplerCount && !description.samplers))
    return E_INVALIDARG;

  // Zeroed because each branch below fills only the fields of its own parameter type, and the
  // whole record goes into the blob.
  RootParameterRecord parameters[kMaxParameters] = {};
  std::uint64_t rangeCount = 0;
  for (std::uint32_t i = 0; i < parameterCount; ++i) {
    const RootParameter& parameter = description.parameters[i];
    RootParameterRecord& record = parameters[i];
    record.type = parameter.type;
    record.visibility = parameter.visibility;
    if (parameter.type == kRootParameterTable) {
      const RootDescriptorTable& table = parameter.table;
      if (!table.ranges || table.rangeCount == 0 || rangeCount + table.rangeCount > kMaxRanges)
        return E_INVALIDARG;
      // Tables share one range array, so each stores its starting index. Tables of 2 and 3 ranges
      // get firstRange 0 and 2, and rangeCount ends at 5.
      record.firstRange = std::uint32_t(rangeCount);
      record.rangeCount = table.rangeCount;
      rangeCount += table.rangeCount;
    } else if (parameter.type == kRootParameterConstants) {
      record.shaderRegister = parameter.constants.shaderRegister;
      record.registerSpace = parameter.constants.registerSpace;
      record.valueCount = parameter.constants.valueCount;
    } else {
      record.shaderRegister = parameter.descriptor.shaderRegister;
      record.registerSpace = parameter.descriptor.registerSpace;
      record.descriptorFlags = parameter.descriptor.flags;
    }
  }

  std::uint64_t size = rootSignatureBlobSize(parameterCount, rangeCount, samplerCount);
  // Refuses an oversized description before the loop below walks its samplers.
  if (size > kMaxRootSignatureBlob) return E_INVALIDARG;
  bool withFlags = false;
  for (std::uint32_t i = 0; i < samplerCount; ++i) {
    const UINT flags = samplerFlags(description.samplers[i]);
    if (flags > kMaxSamplerFlags) return E_INVALIDARG;
    withFlags |= flags != 0;
  }
  // One 32-bit word per sampler is added as soon as a single one has flags: three samplers with
  // one flagged add 12 bytes. The limit is then checked again, as these words can exceed it.
  if (withFlags) size += 4ull * samplerCount;
  if (size > kMaxRootSignatureBlob) return E_INVALIDARG;

  blob.resize(size);
  std::uint8_t* at = blob.data();
  at = put(at, RootSignatureBlobHeader{parameterCount, std::uint32_t(rangeCount), samplerCount,
                                       description.flags});
  for (std::uint32_t i = 0; i < parameterCount; ++i) at = put(at, parameters[i]);
  // Ranges must be written in parameter order, the order in which firstRange was counted above.
  for (std::uint32_t i = 0; i < parameterCount; ++i) {
    if (parameters[i].type != kRootParameterTable) continue;
    const RootDescriptorTable& table = description.parameters[i].table;
    static_assert(sizeof(RootDescriptorRange) == sizeof(RootRangeRecord));
    std::memcpy(at, table.ranges, sizeof(RootRangeRecord) * table.rangeCount);
    at += sizeof(RootRangeRecord) * table.rangeCount;
  }
  static_assert(sizeof(StaticSampler) == sizeof(RootSamplerRecord));
  for (std::uint32_t i = 0; i < samplerCount; ++i) at = put(at, baseSampler(description.samplers[i]));
  if (withFlags)
    for (std::uint32_t i = 0; i < samplerCount; ++i)
      at = put(at, std::uint32_t(samplerFlags(description.samplers[i])));
  return S_OK;
}

template <class Sampler>
HRESULT createRootSignatureImpl(Device* device, const RootSignatureDescription<Sampler>* description,
                                UINT nodeMask, void* handle) {
  if (!validNodeMask(nodeMask) || !description || !device || !handle) return E_INVALIDARG;
  Bytes blob;
  if (HRESULT hr = buildBlob(*description, blob); FAILED(hr)) return hr;
  std::uint64_t host = 0;
  std::uint32_t features = 0;
  // The host object is made before anything is constructed, so on failure the caller's memory is
  // left untouched.
  HRESULT hr =
      device->transport.createRootSignature(blob.data(), std::uint32_t(blob.size()), host, &features);
  if (FAILED(hr)) return hr;
  new (handle) RootSignature{device, host, std::move(blob), features};
  return S_OK;
}

SIZE_T rootSignatureSizeFor(Device* device, const void* args, UINT version) {
  if (!device || !args) return 0;
  return static_cast<const CreateRootSignatureArgs*>(args)->version == version ? sizeof(RootSignature) : 0;
}

}  // namespace

SIZE_T rootSignatureSize(Device* device, const void* args) {
  return rootSignatureSizeFor(device, args, kRootSignatureVersion11);
}

SIZE_T rootSignatureSize100(Device* device, const void* args) {
  return rootSignatureSizeFor(device, args, kRootSignatureVersion12);
}

HRESULT createRootSignature(Device* device, const void* argument, void* handle) {
  const auto* args = static_cast<const CreateRootSignatureArgs*>(argument);
  // The version decides which description pointer is read, so it is checked first; the remaining
  // arguments are checked in createRootSignatureImpl.
  if (!args || args->version != kRootSignatureVersion11) return E_INVALIDARG;
  return createRootSignatureImpl(device, args->description11, args->nodeMask, handle);
}

HRESULT createRootSignature100(Device* device, const void* argument, void* handle) {
  const auto* args = static_cast<const CreateRootSignatureArgs*>(argument);
  if (!args || args->version != kRootSignatureVersion12) return E_INVALIDARG;
  return createRootSignatureImpl(device, args->description12, args->nodeMask, handle);
}

void destroyRootSignature(Device* device, void* handle) {
  auto* rootSignature = static_cast<RootSignature*>(handle);
  // An object made by another device is left alone, because its host handle belongs to that
  // device's transport.
  if (!device || !rootSignature || rootSignature->device != device) return;
  if (rootSignature->hostHandle != 0) {
    const HRESULT hr = device->transport.release(rootSignature->hostHandle);
    // A failed release is only reported; the destructor still runs, so the blob's storage is freed
    // either way.
    if (FAILED(hr)) device->setError(hr);
  }
  rootSignature->~RootSignature();
}

}  // namespace orq::ddi
