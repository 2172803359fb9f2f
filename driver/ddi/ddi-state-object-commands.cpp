// The commands of state objects: binding a ray-tracing pipeline, ray
// dispatch, setting a program (a generic program's pipeline or a work graph)
// and graph dispatch, whose CPU inputs are copied into the record.
#include <cstring>
#include <stdexcept>

#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-shaders-pipeline.h"
#include "driver/ddi/ddi-state-object.h"

namespace orq::ddi {
namespace {

constexpr std::uint64_t kMaxU64 = ~std::uint64_t(0);
// Record bytes past this leave no room for padding to 8.
constexpr std::uint64_t kMaxPaddedBytes = kMaxU64 - 7;
// The largest record measureInputs lets through, 2^56 - 1 bytes; a larger total throws before any
// stream space is reserved.
constexpr std::uint64_t kMaxGraphRecordBytes = (std::uint64_t(1) << 56) - 1;

// Adding 7 and clearing the low three bits gives the next multiple of 8: 60 becomes 67 and then
// 64, while 64 stays 64. The addition wraps for values above kMaxPaddedBytes, so measureInputs
// bounds the bytes before it calls this.
std::uint64_t roundUp8(std::uint64_t bytes) {
  return (bytes + 7) & ~std::uint64_t(7);
}

// The pipeline of a generic program identifier, or null.
std::shared_ptr<Pipeline> genericPipeline(Device& device, const ProgramIdentifier& id) {
  // The lock covers both the lookup and the promotion of the weak reference. An entry whose
  // pipeline is already gone yields null just like a missing one, and the shared pointer handed
  // back keeps the pipeline alive after the mutex is released.
  std::lock_guard lock(device.identifierMutex);
  auto it = device.genericPrograms.find(id.words[0]);
  return it == device.genericPrograms.end() ? nullptr : it->second.lock();
}

// Work graphs are keyed by the first two identifier words, where generic programs use the first
// alone. The result is null both for an unknown identifier and for a program that has expired.
std::shared_ptr<const WorkGraphProgramDescription> workGraph(Device& device, const ProgramIdentifier& id) {
  std::lock_guard lock(device.identifierMutex);
  auto it = device.workGraphPrograms.find({id.words[0], id.words[1]});
  return it == device.workGraphPrograms.end() ? nullptr : it->second.lock();
}

void setGenericProgram(CommandList& list, const SetProgramDesc& desc) {
  const ProgramIdentifier& id = desc.identifier;
  // Only words[0] is a key for generic programs, so a nonzero words[1] is refused rather than
  // ignored.
  if (id.words[1] != 0) return list.error(E_INVALIDARG, "setWorkGraphProgram", __LINE__);
  auto pipeline = genericPipeline(*list.device, id);
  if (!pipeline) return list.error(E_INVALIDARG, "setWorkGraphProgram", __LINE__);
  // The local shared pointer holds the pipeline for the length of this call.
  setPipeline(&list, pipeline.get());
}

void setGraphProgram(CommandList& list, const SetProgramDesc& desc) {
  // Zero and one are the accepted flag values; the value goes into the record unchanged.
  if (desc.flags > 1) return list.error(E_INVALIDARG, "setWorkGraphProgram", __LINE__);
  auto program = workGraph(*list.device, desc.identifier);
  if (!program) return list.error(E_INVALIDARG, "setWorkGraphProgram", __LINE__);
  list.record(
      [&](CommandStream& stream) {
        auto* p = reserveRecord(stream, kOpSetWorkGraphProgram, sizeof(SetWorkGraphProgramCommand));
        SetWorkGraphProgramCommand command = {};
        std::memcpy(command.identifier, desc.identifier.words, sizeof command.identifier);
        command.backingStart = desc.backingStart;
        command.backingBytes = desc.backingBytes;
        command.tableStart = desc.localRootTableStart;
        command.tableBytes = desc.localRootTableBytes;
        command.tableStride = desc.localRootTableStride;
        command.flags = desc.flags;
        putRecord(p, command);
        // The list takes shared ownership of the program after its record is written.
        // dispatchGraph refuses to run without it, and measureInputs reads the entry record sizes
        // from it, so they must outlive the device's weak reference.
        list.workGraphProgram = std::move(program);
      },
      "setWorkGraphProgram", __LINE__);
}

// One CPU input as the record carries it, with where its records come from.
struct GraphInput {
  DispatchGraphInputWire wire;
  // Points into the caller's memory and is read by copyRecords within the same recording call.
  const std::uint8_t* records;
  // The distance between records in the caller's memory, zero when a single record stands for the
  // whole count. The wire carries the packed stride instead.
  std::uint64_t callerStride;
  std::uint64_t recordBytes;  // the entry's input-record size
  std::uint64_t copied;       // records copied
};

// Measures every input, each count and stride bounded in 64-bit arithmetic;
// returns the record's total size.
std::uint64_t measureInputs(const WorkGraphProgramDescription& program, const NodeCpuInput* first,
                            std::uint32_t count, std::uint64_t inputStride, std::vector<GraphInput>& inputs) {
  // A stride of zero reads the same descriptor for each input; any other stride must span a whole
  // NodeCpuInput. Dividing instead of multiplying keeps the check on the last descriptor's offset
  // from wrapping. The count must be at least 1, or count - 1 would wrap; recordCpuGraph skips
  // this call for zero.
  if (!first || (inputStride > 0 && inputStride < sizeof(NodeCpuInput)) ||
      (inputStride && std::uint64_t(count - 1) > (kMaxU64 - sizeof(NodeCpuInput)) / inputStride))
    throw std::length_error("graph input array");
  // The head and all descriptors are counted first, so the bounds below apply to the whole record
  // and not just to its data.
  std::uint64_t total = sizeof(DispatchGraphHead) + std::uint64_t(count) * sizeof(DispatchGraphInputWire);
  const auto* base = reinterpret_cast<const std::uint8_t*>(first);
  inputs.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    NodeCpuInput in;
    // Copied out instead of dereferenced, because the caller's stride may leave a descriptor
    // misaligned.
    std::memcpy(&in, base + std::uint64_t(i) * inputStride, sizeof in);
    if (in.entryPointIndex >= program.entryRecordSizes.size()) throw std::length_error("graph entry");
    const std::uint64_t size = program.entryRecordSizes[in.entryPointIndex];
    // With a count of 5, a stride of 16 copies five records, while a stride of 0 copies one that
    // stands for all five. A count of 0 copies nothing.
    const std::uint64_t copied = in.recordCount == 0 ? 0 : in.recordStride == 0 ? 1 : in.recordCount;
    // Null records are accepted only when there is nothing to read, and records may not overlap in
    // the source. The third test bounds the offset of the last source record, the fourth the bytes
    // added to the total; the latter leaves room for the padding.
    if ((copied && size && !in.records) || (in.recordStride && in.recordStride < size) ||
        (copied && in.recordStride && (copied - 1) > (kMaxU64 - size) / in.recordStride) ||
        (size && copied > (kMaxPaddedBytes - total) / size))
      throw std::length_error("graph records");
    const std::uint64_t bytes = copied * size;
    // The wire describes the packed copy, not the caller's layout. For size 12, count 5 and stride
    // 16 it says count 5, stride 12 and 60 bytes; with stride 0 it says count 5, stride 0 and 12
    // bytes.
    inputs.push_back({{in.entryPointIndex, in.recordCount, in.recordStride ? size : 0, bytes},
                      static_cast<const std::uint8_t*>(in.records),
                      in.recordStride,
                      size,
                      copied});
    total += roundUp8(bytes);
  }
  if (total > kMaxGraphRecordBytes) throw std::length_error("invalid command extent");
  return total;
}

// Copies one input's records without gaps. A single record or an already packed array goes in one
// copy; otherwise the records are gathered one at a time.
void copyRecords(std::uint8_t* to, const GraphInput& input) {
  if (!input.wire.recordBytes) return;
  if (input.callerStride == 0 || input.callerStride == input.recordBytes) {
    std::memcpy(to, input.records, input.wire.recordBytes);
    return;
  }
  // With size 12 and caller stride 16, record 2 is read at byte 32 and written at byte 24.
  for (std::uint64_t r = 0; r < input.copied; ++r)
    std::memcpy(to + r * input.recordBytes, input.records + r * input.callerStride, input.recordBytes);
}

// GPU inputs stay where they are: the record is just the head, holding desc.gpuInput and an input
// count of zero.
void recordGpuGraph(CommandList& list, const DispatchGraphDesc& desc) {
  list.record(
      [&](CommandStream& stream) {
        auto* p = reserveRecord(stream, kOpDispatchGraph, sizeof(DispatchGraphHead));
        const DispatchGraphHead head = {0, desc.gpuInput, desc.mode, 0};
        putRecord(p, head);
      },
      "dispatchGraph", __LINE__);
}

void recordCpuGraph(CommandList& list, std::uint32_t mode, const NodeCpuInput* first, std::uint32_t count,
                    std::uint64_t inputStride) {
  list.record(
      [&](CommandStream& stream) {
        std::vector<GraphInput> inputs;
        // Measuring comes before reserving, so a bad input throws while the stream is still
        // untouched. With no inputs the record is the head alone and the input pointer is not
        // examined.
        const std::uint64_t total =
            count ? measureInputs(*list.workGraphProgram, first, count, inputStride, inputs)
                  : sizeof(DispatchGraphHead);
        auto* p = reserveRecord(stream, kOpDispatchGraph, total);
        const DispatchGraphHead head = {0, 0, mode, count};
        putRecord(p, head);
        std::uint8_t* descriptors = p + sizeof head;
        // The data area starts behind the last descriptor. Inputs of 60 and 8 bytes have their
        // data at offsets 0 and 64 of that area.
        std::uint8_t* data = descriptors + inputs.size() * sizeof(DispatchGraphInputWire);
        for (const GraphInput& input : inputs) {
          std::memcpy(descriptors, &input.wire, sizeof input.wire);
          descriptors += sizeof input.wire;
          copyRecords(data, input);
          // This step must round exactly as measureInputs did, or the data would run past the
          // reserved size.
          data += roundUp8(input.wire.recordBytes);
        }
      },
      "dispatchGraph", __LINE__);
}

}  // namespace

void setWorkGraphProgram(CommandList* list, const void* description) {
  if (!list) return;
  const auto* desc = static_cast<const SetProgramDesc*>(description);
  if (!desc || (desc->type != kProgramGeneric && desc->type != kProgramWorkGraph))
    return list->error(E_NOTIMPL, "setWorkGraphProgram", __LINE__);
  const std::uint64_t tag = desc->type == kProgramGeneric ? kGenericProgramTag : kWorkGraphProgramTag;
  // Words 2 and 3 tie an identifier to the host device and to the kind of program. They are
  // checked before words 0 and 1 serve as lookup keys, so an identifier of the other kind never
  // reaches the wrong map.
  if (desc->identifier.words[2] != list->device->transport.hostDevice() || desc->identifier.words[3] != tag)
    return list->error(E_INVALIDARG, "setWorkGraphProgram", __LINE__);
  if (desc->type == kProgramGeneric) return setGenericProgram(*list, *desc);
  setGraphProgram(*list, *desc);
}

void dispatchGraph(CommandList* list, const void* description) {
  if (!list) return;
  const auto* desc = static_cast<const DispatchGraphDesc*>(description);
  // A work graph must have been set on this list first, because CPU inputs are measured against
  // its entry points. Modes above the last known one stop here and do not fall into the default
  // case.
  if (!desc || !list->workGraphProgram || desc->mode > kGraphMultiNodeGpuInput)
    return list->error(E_INVALIDARG, "dispatchGraph", __LINE__);
  switch (desc->mode) {
    case kGraphNodeGpuInput:
    case kGraphMultiNodeGpuInput:
      return recordGpuGraph(*list, *desc);
    case kGraphNodeCpuInput:
      // The single input is handled as an array of one, so both CPU modes share the same checks
      // and record layout.
      return recordCpuGraph(*list, desc->mode, &desc->nodeInput, 1, sizeof(NodeCpuInput));
    default:
      return recordCpuGraph(*list, desc->mode, desc->multiNodeInput.inputs, desc->multiNodeInput.inputCount,
                            desc->multiNodeInput.inputStride);
  }
}

void setPipelineState1(CommandList* list, void* stateObject) {
  if (!list) return;
  const auto* object = static_cast<const StateObject*>(stateObject);
  // The object must belong to the list's device and be a ray-tracing pipeline; collections and
  // executables are refused.
  if (!object || object->device != list->device || object->type != kStateObjectRaytracingPipeline)
    return list->error(E_INVALIDARG, "setPipelineState1", __LINE__);
  list->record([&](CommandStream& stream) { stream.SetPipelineState1(object->hostHandle); },
               "setPipelineState1", __LINE__);
}

void dispatchRays(CommandList* list, const void* description) {
  if (!list) return;
  const auto* args = static_cast<const DispatchRaysArgs*>(description);
  if (!args) return list->error(E_INVALIDARG, "dispatchRays", __LINE__);
  // A grid with a zero dimension has no rays to launch, so nothing is recorded and no error is
  // raised.
  if (!args->width || !args->height || !args->depth) return;
  // The shader tables and the grid lie in the record as in the arguments,
  // behind the header, so they are copied once, straight into the stream.
  static_assert(offsetof(RaytracingDispatchCommand, rayGeneration) + offsetof(DispatchRaysArgs, width) ==
                offsetof(RaytracingDispatchCommand, width));
  static_assert(offsetof(RaytracingDispatchCommand, rayGeneration) + offsetof(DispatchRaysArgs, depth) ==
                offsetof(RaytracingDispatchCommand, depth));
  // The copy runs from the start of the arguments through depth, leaving out whatever follows it.
  // It is valid only while both structures agree on these offsets, which the assertions check for
  // width and depth.
  constexpr std::size_t kTablesAndGrid = offsetof(DispatchRaysArgs, depth) + sizeof args->depth;
  constexpr std::uint64_t kHeader = commandHeader(kOpDispatchRays, sizeof(RaytracingDispatchCommand));
  list->record(
      [&](CommandStream& stream) {
        std::uint8_t* p = stream.reserveBytes(sizeof(RaytracingDispatchCommand));
        std::memcpy(p, &kHeader, sizeof kHeader);
        std::memcpy(p + offsetof(RaytracingDispatchCommand, rayGeneration), args, kTablesAndGrid);
        // The arguments have no source for this word, so it is zeroed explicitly.
        std::memset(p + offsetof(RaytracingDispatchCommand, reserved0), 0, sizeof(std::uint32_t));
      },
      "dispatchRays", __LINE__);
}

}  // namespace orq::ddi
