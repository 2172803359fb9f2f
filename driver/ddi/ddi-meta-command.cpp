// The GDeflate decompression meta command: its caps query, enumeration and
// parameters, the per-device pipeline built on first creation, and the one
// record execution writes.
#include "driver/ddi/ddi-meta-command.h"

#include <cstring>
#include <mutex>
#include <new>

#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-pipeline-variants.h"
#include "driver/ddi/ddi-recording.h"
#include "driver/dxil/shader-stage.h"
#include "driver/shader/root-signature-blob.h"

namespace orq::ddi {
namespace {

// Both the upper bound for a requested stream count and the value used when the application asks
// for 0.
constexpr std::uint64_t kMaxStreams = 0xFFFF;
// The pipeline state and compute root signature, which execution replaces.
constexpr UINT kExecutionDirtyState = 0x1020;

constexpr UINT kParameterU64 = 1, kParameterAddress = 2;
constexpr UINT kParameterInput = 1, kParameterOutput = 2;
constexpr UINT kUnorderedAccess = 0x8;

// The rows stand in the order of the GDeflateCreation fields, one 64-bit value each. Change the
// two together, or applications would fill the block differently from how createMetaCommand reads
// it.
constexpr MetaCommandParameterDesc kCreationParameters[] = {
    {L"Version", kParameterU64, kParameterInput, 0, 0},
    {L"Format", kParameterU64, kParameterInput, 0, 0},
    {L"MaxStreams", kParameterU64, kParameterInput, 0, 0},
    {L"Flags", kParameterU64, kParameterInput, 0, 0},
};
// Same rule as above, against GDeflateExecution: eleven rows for its 88 bytes.
constexpr MetaCommandParameterDesc kExecutionParameters[] = {
    {L"InputBuffer", kParameterAddress, kParameterInput, kUnorderedAccess, 0},
    {L"InputBufferSize", kParameterU64, kParameterInput, 0, 0},
    {L"OutputBuffer", kParameterAddress, kParameterOutput, kUnorderedAccess, 0},
    {L"OutputBufferSize", kParameterU64, kParameterInput, 0, 0},
    {L"ControlBuffer", kParameterAddress, kParameterInput, kUnorderedAccess, 0},
    {L"ControlBufferSize", kParameterU64, kParameterInput, 0, 0},
    {L"ScratchBuffer", kParameterAddress, kParameterOutput, kUnorderedAccess, 0},
    {L"ScratchBufferSize", kParameterU64, kParameterInput, 0, 0},
    {L"StreamCount", kParameterU64, kParameterInput, 0, 0},
    {L"StatusBuffer", kParameterAddress, kParameterOutput, kUnorderedAccess, 0},
    {L"StatusBufferSize", kParameterU64, kParameterInput, 0, 0},
};

// The root-signature blob: one table visible to all stages holding the
// input view (t0) and the three output views (u0 to u2), all volatile.
struct FixedRootSignature {
  // The three parts must lie back to back, because the object's bytes are handed to the host as
  // the blob itself.
  RootSignatureBlobHeader header;
  RootParameterRecord table;
  RootRangeRecord ranges[2];
};
static_assert(sizeof(FixedRootSignature) == kGDeflateRootSignatureBytes);
constexpr std::uint32_t kDescriptorsVolatile = D3D12_DESCRIPTOR_RANGE_FLAG_DESCRIPTORS_VOLATILE;
// The last value of each range is its offset in the table: the input view sits at 0 and the three
// output views at 1 to 3.
constexpr FixedRootSignature kRootSignature = {
    {1, 2, 0, 0},
    {0, 0, 0, 2, 0, 0, 0, 0},
    {{kRangeSrv, 1, 0, 0, kDescriptorsVolatile, 0}, {kRangeUav, 3, 0, 0, kDescriptorsVolatile, 1}},
};

bool offered(const Device& device) {
  return holds(device.transport.capabilitiesA(), kCapAMetaCommand);
}
bool isGDeflate(const void* id) {
  // The id is compared as 16 raw bytes, so gdeflateId is stored in the memory layout of a GUID,
  // with its first three fields little-endian.
  return std::memcmp(id, gdeflateId, sizeof gdeflateId) == 0;
}

// The device's decompression pipeline, built unless it has one; a failure
// leaves none, so the next creation tries again.
HRESULT ensurePipeline(Device& device, std::uint64_t& handle) {
  // The lock is held through the whole build, so of two threads creating the first meta command
  // one builds the pipeline and the other waits and finds it.
  std::lock_guard lock(device.metaCommandMutex);
  handle = device.metaCommandPipeline;
  if (handle) return S_OK;
  GpuPvTransport& transport = device.transport;
  std::uint64_t rootSignature = 0, shader = 0, pipeline = 0;
  // Each step runs only if the one before it succeeded, and the handles start at 0 so that the
  // clean-up can tell which were made.
  HRESULT hr = transport.createRootSignature(&kRootSignature, sizeof kRootSignature, rootSignature, nullptr);
  if (SUCCEEDED(hr))
    hr = transport.createShader(builtPipelineVariants(), std::uint32_t(ShaderStage::Compute),
                                orqGDeflateShader, std::uint32_t(orqGDeflateShaderBytes), shader, false,
                                false);
  if (SUCCEEDED(hr)) hr = transport.createComputePipeline(rootSignature, shader, pipeline);
  // The shader and root signature are released on success as well as on failure; only the pipeline
  // is kept on the device.
  if (shader) transport.release(shader);
  if (rootSignature) transport.release(rootSignature);
  if (SUCCEEDED(hr)) handle = device.metaCommandPipeline = pipeline;
  return hr;
}

// A buffer the application names: a non-zero address and size whose last
// byte lies inside the 64-bit address space.
bool validRange(std::uint64_t address, std::uint64_t size) {
  // The complement of the address is the number of bytes that follow it in the address space. For
  // 0xFFFFFFFFFFFFF000 that is 0xFFF, so a size of 0x1000 passes and 0x1001 fails.
  return address != 0 && size != 0 && size - 1 <= ~address;
}

}  // namespace

const std::uint8_t* gdeflateRootSignature() {
  // The result points at static data of kGDeflateRootSignatureBytes bytes, which the caller must
  // not free.
  return reinterpret_cast<const std::uint8_t*>(&kRootSignature);
}

// Malformed queries get E_INVALIDARG, while well-formed ones that ask for something else get
// DXGI_ERROR_UNSUPPORTED. The answer goes through the query's output pointer, and the query itself
// is not modified.
HRESULT queryMetaCommand(void* data, UINT size, bool supported) {
  if (!supported || !data || size != sizeof(MetaCommandQuery)) return E_INVALIDARG;
  MetaCommandQuery query;
  std::memcpy(&query, data, sizeof query);
  if (!isGDeflate(query.id) || query.inputSize < 16 || query.outputSize < 24 || !query.input || !query.output)
    return E_INVALIDARG;
  std::uint16_t version, value;
  std::uint32_t zero;
  std::uint64_t one;
  const auto* input = static_cast<const std::uint8_t*>(query.input);
  // The input is read by offset: 16 bits at 0, 16 bits at 2, 32 bits at 4 and 64 bits at 8, which
  // makes up the 16 bytes required above. Copying avoids any need for alignment.
  std::memcpy(&version, input, 2);
  std::memcpy(&value, input + 2, 2);
  std::memcpy(&zero, input + 4, 4);
  std::memcpy(&one, input + 8, 8);
  if (version != 1 || value == 0 || zero != 0 || one != 1) return DXGI_ERROR_UNSUPPORTED;
  // Only the first four bytes are filled, echoing the version and value; the other twenty are
  // answered as zero.
  std::uint8_t answer[24] = {};
  std::memcpy(answer, &version, 2);
  std::memcpy(answer + 2, &value, 2);
  std::memcpy(query.output, answer, sizeof answer);
  return S_OK;
}

// Works in two calls: without a description array it only reports the count, and with one the
// incoming count is the array's capacity.
HRESULT enumerateMetaCommands(Device* device, UINT* count, void* descriptions) {
  if (!device || !count) return E_INVALIDARG;
  // A host without the capability is no error: the list is simply empty.
  if (!offered(*device)) {
    *count = 0;
    return S_OK;
  }
  if (descriptions) {
    if (*count == 0) return E_INVALIDARG;
    MetaCommandDesc description = {};
    std::memcpy(&description.id, gdeflateId, sizeof gdeflateId);
    // The description carries a pointer to this literal, which stays valid after the call returns.
    description.name = L"DirectStorage";
    description.initializationDirtyState = 0;
    description.executionDirtyState = kExecutionDirtyState;
    std::memcpy(descriptions, &description, sizeof description);
  }
  *count = 1;
  return S_OK;
}

HRESULT enumerateMetaCommandParameters(Device* device, const GUID* id, UINT stage, UINT* totalSize,
                                       UINT* count, void* parameters) {
  if (!device || !count || !id || !offered(*device) || !isGDeflate(id)) return E_INVALIDARG;
  const MetaCommandParameterDesc* rows = nullptr;
  UINT rowCount = 0;
  switch (stage) {
    case 0:
      rows = kCreationParameters;
      rowCount = std::size(kCreationParameters);
      break;
    // Initialization takes no parameters, in line with initializeMetaCommand, which accepts only
    // an empty block.
    case 1:
      break;
    case 2:
      rows = kExecutionParameters;
      rowCount = std::size(kExecutionParameters);
      break;
    default:
      return E_INVALIDARG;
  }
  if (parameters) {
    // An array that is too small is refused before any output is written.
    if (*count < rowCount) return E_INVALIDARG;
    // The initialization stage leaves rows null, so the copy is skipped for it.
    if (rowCount) std::memcpy(parameters, rows, rowCount * sizeof *rows);
  }
  // Every parameter is one u64 of the stage's parameter block.
  if (totalSize) *totalSize = 8 * rowCount;
  *count = rowCount;
  return S_OK;
}

// A size of 0 reports that the meta command cannot be created here.
SIZE_T metaCommandSize(Device* device, const void* argsHandle) {
  const auto* args = static_cast<const CreateMetaCommandArgs*>(argsHandle);
  if (!device || !args || !offered(*device) || !isGDeflate(&args->id)) return 0;
  return kMetaCommandBytes;
}

HRESULT createMetaCommand(Device* device, const void* argsHandle, void* metaCommand, void*) {
  const auto* args = static_cast<const CreateMetaCommandArgs*>(argsHandle);
  // The parameter block may be larger than GDeflateCreation; only the leading 32 bytes are read.
  if (!device || !args || !metaCommand || args->nodeMask >= 2 || !args->parameters ||
      args->parametersSize < sizeof(GDeflateCreation))
    return E_INVALIDARG;
  GDeflateCreation creation;
  std::memcpy(&creation, args->parameters, sizeof creation);
  if (!offered(*device) || !isGDeflate(&args->id) || creation.version != 1 || creation.format != 1 ||
      creation.flags != 0)
    return DXGI_ERROR_UNSUPPORTED;
  if (creation.maxStreams > kMaxStreams) return E_INVALIDARG;
  std::uint64_t pipeline = 0;
  // Nothing has been written to the object's memory yet, so a failed build needs no undoing.
  if (HRESULT hr = ensurePipeline(*device, pipeline); FAILED(hr)) return hr;
  // A request for 0 streams is stored as 0xFFFF, so execution can compare against the field
  // without a special case.
  new (metaCommand) MetaCommand{device, pipeline, creation.maxStreams ? creation.maxStreams : kMaxStreams};
  return S_OK;
}

// Nothing to do: the object holds plain values, and the pipeline it names stays with the device
// for later meta commands.
void destroyMetaCommand(Device*, void*) {}

void metaCommandRequiredInfo(Device*, void*, UINT, UINT, UINT64* size) {
  if (size) *size = 0;
}

void initializeMetaCommand(CommandList* list, void* metaCommand, const void*, SIZE_T size) {
  if (!list) return;
  const auto* meta = static_cast<const MetaCommand*>(metaCommand);
  // Initialization records no work; it only checks the object and that no parameters were passed.
  if (!meta || meta->device != list->device || size != 0)
    list->error(E_INVALIDARG, "initializeMetaCommand", __LINE__);
}

// Copies the parameters, checks them and writes one record. The control buffer must hold 8 bytes
// for each stream and 4 more, so 3 streams need 28 bytes and the largest count, 0xFFFF, needs
// 524284.
void executeMetaCommand(CommandList* list, void* metaCommand, const void* data, SIZE_T size) {
  constexpr const char* kName = "executeMetaCommand";
  if (!list) return;
  const auto* meta = static_cast<const MetaCommand*>(metaCommand);
  if (!meta || meta->device != list->device || size < sizeof(GDeflateExecution) || !data)
    return list->error(E_INVALIDARG, kName, __LINE__);
  GDeflateExecution p;
  std::memcpy(&p, data, sizeof p);
  // A request for status output is refused outright, so the application does not wait for results
  // that would not be written.
  if (p.statusBuffer || p.statusBufferSize) return list->error(E_NOTIMPL, kName, __LINE__);
  // Zero streams is a valid no-op, decided before the buffer ranges are checked, so empty buffers
  // are accepted with it.
  if (p.streamCount == 0) return;
  // The count is bounded first, so the control size it needs cannot wrap.
  if (p.streamCount > meta->maxStreams || !validRange(p.inputBuffer, p.inputBufferSize) ||
      !validRange(p.outputBuffer, p.outputBufferSize) || !validRange(p.controlBuffer, p.controlBufferSize) ||
      p.controlBufferSize < 8 * p.streamCount + 4)
    return list->error(E_INVALIDARG, kName, __LINE__);
  list->record(
      [&](CommandStream& stream) {
        stream.GDeflate(GDeflateCommand{0, meta->pipeline, p.inputBuffer, p.inputBufferSize, p.outputBuffer,
                                        p.outputBufferSize, p.controlBuffer, p.controlBufferSize,
                                        p.streamCount});
      },
      kName, __LINE__);
}

}  // namespace orq::ddi
