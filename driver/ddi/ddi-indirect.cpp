// Command signatures and indirect execution: the signature is checked once
// against the D3D12 rules and the host's capabilities, and ExecuteIndirect
// records it whole so that the host walks the argument buffer itself.
#include "driver/ddi/ddi-indirect.h"

#include <new>

#include "driver/ddi/ddi-capability.h"
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-recording.h"
#include "driver/ddi/ddi-shaders-patch.h"
#include "driver/ddi/ddi-shaders-root.h"

namespace orq::ddi {
namespace {

// Indirect argument types.
enum ArgumentType : std::uint32_t {
  // describeArgument copies these values unchanged from the incoming descriptor into the wire
  // entry, so they are fixed by both sides and must not be renumbered.
  kDraw = 0,
  kDrawIndexed = 1,
  kDispatch = 2,
  kVertexBufferView = 3,
  kIndexBufferView = 4,
  kConstant = 5,
  kConstantBufferView = 6,
  kShaderResourceView = 7,
  kUnorderedAccessView = 8,
  kDispatchRays = 9,
  kDispatchMesh = 10,
  kIncrementingConstant = 11,
};

// The argument types that end a command.
bool endsCommand(std::uint32_t type) {
  // createCommandSignature relies on this twice: no argument before the last may match, and the
  // last one must. A new command type has to be listed here or no signature could end with it.
  return type == kDraw || type == kDrawIndexed || type == kDispatch || type == kDispatchRays ||
         type == kDispatchMesh;
}

// Checks one argument and gives its bytes in the argument buffer and its
// wire entry; S_OK, E_INVALIDARG or E_NOTIMPL.
HRESULT describeArgument(const Device& device, const IndirectArgumentDesc& argument, bool rootSignature,
                         std::uint64_t& bytes, IndirectArgumentWire& entry) {
  const HostCapabilities host = HostCapabilities::of(device.transport);
  // Slot, offset and count stay zero unless a case below fills them, so draws and dispatches are
  // recorded with zeros there.
  entry = {argument.type, 0, 0, 0};
  switch (argument.type) {
    case kDraw:
      // The sizes in these cases are those of the D3D12 argument structures: four 32-bit values
      // for a draw, five for an indexed draw, three for a dispatch.
      bytes = 16;
      return S_OK;
    case kDrawIndexed:
      bytes = 20;
      return S_OK;
    case kDispatch:
    case kDispatchMesh:
      bytes = 12;
      return S_OK;
    case kVertexBufferView:
      bytes = 16;
      entry.slot = argument.slot;
      // D3D12 has 32 vertex buffer slots, so 31 is the last one accepted.
      return entry.slot <= 31 ? S_OK : E_INVALIDARG;
    case kIndexBufferView:
      bytes = 16;
      return S_OK;
    case kConstant:
      entry.slot = argument.slot;
      entry.offset = argument.destinationOffset;
      entry.count = argument.valueCount;
      // The factor is 64 bits wide so that the product cannot wrap: a count of 0x40000000 gives
      // 0x100000000 bytes, where 32-bit arithmetic would give 0.
      bytes = 4ull * entry.count;
      return rootSignature && entry.count >= 1 ? S_OK : E_INVALIDARG;
    case kConstantBufferView:
    case kShaderResourceView:
    case kUnorderedAccessView:
      // The argument is one 64-bit GPU virtual address written to a root parameter, which is why a
      // root signature is required.
      bytes = 8;
      entry.slot = argument.slot;
      return rootSignature ? S_OK : E_INVALIDARG;
    case kDispatchRays:
      // Four shader table ranges take 88 bytes and the three dimensions 12; alignment to 8 rounds
      // the 100 up to 104.
      bytes = 104;
      return holds(host.a, kCapADispatchRaysIndirect) ? S_OK : E_NOTIMPL;
    case kIncrementingConstant:
      // This type reads nothing from the argument buffer, so it does not move the offset of the
      // arguments after it.
      bytes = 0;
      entry.slot = argument.slot;
      entry.offset = argument.destinationOffset;
      entry.count = 1;
      // Tested ahead of the capability, so a signature without a root signature is invalid on
      // every host and not merely unsupported on some.
      if (!rootSignature) return E_INVALIDARG;
      return holds(host.a, kCapAIncrementingConstants) && host.option != 0 ? S_OK : E_NOTIMPL;
    default:
      return E_NOTIMPL;
  }
}

// The buffer holds at least bytes behind the offset.
bool holdsBehind(const Resource& buffer, std::uint64_t offset, std::uint64_t bytes) {
  // The first test keeps the subtraction from going below zero, and no sum is formed that could
  // wrap. With a size of 256 and an offset of 240, 16 bytes pass and 20 fail.
  return offset <= buffer.size && bytes <= buffer.size - offset;
}

}  // namespace

SIZE_T commandSignatureSize(Device* device, const void* args) {
  return device && args ? kCommandSignatureBytes : 0;
}

// Validates the whole description into a local list and builds the object only at the end, so a
// refused description leaves the caller's memory untouched.
HRESULT createCommandSignature(Device* device, const void* argsHandle, void* signature) {
  const auto* args = static_cast<const CreateCommandSignatureArgs*>(argsHandle);
  if (!device || !args || !signature) return E_INVALIDARG;
  const auto* rootSignature = static_cast<const RootSignature*>(args->rootSignature);
  // A node mask of 0 or 1 names the single node. The stride must be a non-zero multiple of 4, and
  // a root signature, when given, must belong to the same device.
  if (args->nodeMask >= 2 || args->argumentCount == 0 || !args->arguments || args->byteStride == 0 ||
      args->byteStride % 4 != 0 || (rootSignature && rootSignature->device != device))
    return E_INVALIDARG;
  std::vector<IndirectArgumentWire> entries;
  entries.reserve(args->argumentCount);
  std::uint64_t offset = 0;
  bool indexBufferView = false, incrementingConstant = false;
  for (UINT i = 0; i < args->argumentCount; ++i) {
    const IndirectArgumentDesc& argument = args->arguments[i];
    std::uint64_t bytes = 0;
    IndirectArgumentWire entry;
    if (HRESULT result = describeArgument(*device, argument, rootSignature != nullptr, bytes, entry);
        result < 0)
      return result;
    const bool last = i + 1 == args->argumentCount;
    // Offsets add up in 64 bits: a count of constants cannot wrap them
    // back under the stride.
    offset += bytes;
    // Arguments are packed without gaps and may fill the stride exactly. An index buffer view and
    // an indexed draw take 16 + 20 = 36 bytes, so a stride of 36 passes and 32 fails.
    if (offset > args->byteStride || (endsCommand(entry.type) && !last)) return E_INVALIDARG;
    if (entry.type == kIndexBufferView) {
      if (indexBufferView) return E_INVALIDARG;
      indexBufferView = true;
    }
    if (entry.type == kIncrementingConstant) {
      if (incrementingConstant) return E_INVALIDARG;
      incrementingConstant = true;
    }
    entries.push_back(entry);
  }
  // The list has at least one entry here, because a zero argument count was refused above.
  const std::uint32_t lastType = entries.back().type;
  if (!endsCommand(lastType) || (indexBufferView && lastType != kDrawIndexed)) return E_INVALIDARG;
  auto* object = new (signature) CommandSignature;
  object->device = device;
  // Only the host handle is kept, so executeIndirect never goes back to the root signature object.
  object->rootSignature = rootSignature ? rootSignature->hostHandle : 0;
  object->byteStride = args->byteStride;
  // The narrowing loses nothing, since the loop kept the sum within the stride.
  object->argumentBytes = std::uint32_t(offset);
  object->arguments = std::move(entries);
  return S_OK;
}

void destroyCommandSignature(Device* device, void* signature) {
  auto* object = static_cast<CommandSignature*>(signature);
  // Only the destructor runs, which frees the argument list; the storage itself belongs to the
  // runtime.
  if (device && object && object->device == device) object->~CommandSignature();
}

void executeIndirect(CommandList* list, void* signatureHandle, UINT maxCount, void* argumentHandle,
                     UINT64 argumentOffset, void* countHandle, UINT64 countOffset) {
  constexpr const char* kName = "executeIndirect";
  // A zero count is a valid no-op and returns before the handles are looked at.
  if (!list || maxCount == 0) return;
  const auto* signature = static_cast<const CommandSignature*>(signatureHandle);
  const Resource* arguments = resourceOf(argumentHandle);
  const Resource* counts = resourceOf(countHandle);
  if (!signature || signature->device != list->device || !ofList(*list, arguments) ||
      !arguments->isBuffer() || argumentOffset % 4 != 0 || signature->argumentBytes == 0 ||
      signature->argumentBytes > signature->byteStride)
    return list->error(E_INVALIDARG, kName, __LINE__);
  // Every command up to maxCount must lie in the buffer; the last one needs
  // only its argument bytes.
  const std::uint64_t needed =
      std::uint64_t(signature->byteStride) * (maxCount - 1) + signature->argumentBytes;
  // With a stride of 32, 20 argument bytes and a maximum of 3 commands, 2 * 32 + 20 = 84 bytes
  // must lie behind the offset.
  if (!holdsBehind(*arguments, argumentOffset, needed)) return list->error(E_INVALIDARG, kName, __LINE__);
  // The count buffer is optional; when given, it must hold one aligned 32-bit count at its offset.
  if (counts && (!ofList(*list, counts) || !counts->isBuffer() || countOffset % 4 != 0 ||
                 !holdsBehind(*counts, countOffset, 4)))
    return list->error(E_INVALIDARG, kName, __LINE__);
  list->record(
      [&](CommandStream& stream) {
        // This comes before the reservation, so whatever it adds to the stream lies ahead of the
        // indirect record.
        if (list->patchState) preparePatchDraw(*list);
        const std::uint64_t count = signature->arguments.size();
        std::uint8_t* p =
            reserveRecord(stream, kOpExecuteIndirect,
                          recordBytes(sizeof(ExecuteIndirectRecord), count, sizeof(IndirectArgumentWire)));
        // Without a count buffer both its id and its offset are recorded as 0, whatever offset the
        // caller passed.
        putRecord(p, ExecuteIndirectRecord{0, signature->rootSignature, arguments->hostId, argumentOffset,
                                           counts ? counts->hostId : 0, counts ? countOffset : 0, maxCount,
                                           signature->byteStride, std::uint32_t(count), 0});
        // The entries follow the fixed part directly, in the room that recordBytes counted for
        // them.
        std::memcpy(p + sizeof(ExecuteIndirectRecord), signature->arguments.data(),
                    count * sizeof(IndirectArgumentWire));
      },
      kName, __LINE__);
}

}  // namespace orq::ddi
