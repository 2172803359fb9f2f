// The host's reading of command streams: framing through the one walker,
// then per opcode the size its own count fields give.
#include "sim/host/host-recording.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "protocol/command-records.h"
#include "protocol/command-stream-format.h"
#include "protocol/state-object-records.h"
#include "sim/host/host-video.h"

namespace orq::sim {
namespace {

// A record of a fixed part and count entries, the count a u32 of the record.
struct CountedSize {
  std::uint8_t opcode;
  std::uint64_t fixed;        // bytes without entries, closing bytes included
  std::uint32_t countOffset;  // where the u32 count sits
  std::uint64_t entryBytes;
};

constexpr CountedSize kCounted[] = {
    {kOpClearDepthStencilView, sizeof(ClearDepthStencilRecord), offsetof(ClearDepthStencilRecord, rectCount),
     sizeof(RectWire)},
    {kOpClearRenderTargetView, kClearRenderTargetRects + 4, offsetof(ClearRenderTargetRecord, rectCount),
     sizeof(RectWire)},
    {kOpClearUnorderedAccessViewFloat, sizeof(ClearUnorderedAccessRecord),
     offsetof(ClearUnorderedAccessRecord, rectCount), sizeof(RectWire)},
    {kOpClearUnorderedAccessViewUint, sizeof(ClearUnorderedAccessRecord),
     offsetof(ClearUnorderedAccessRecord, rectCount), sizeof(RectWire)},
    {kOpExecuteIndirect, sizeof(ExecuteIndirectRecord), offsetof(ExecuteIndirectRecord, entryCount),
     sizeof(IndirectArgumentWire)},
    {kOpIASetVertexBuffers, sizeof(VertexBuffersRecord), offsetof(VertexBuffersRecord, count),
     sizeof(VertexBufferWire)},
    {kOpOMSetRenderTargets, sizeof(RenderTargetsRecord), offsetof(RenderTargetsRecord, count), 8},
    {kOpRSSetScissorRects, 16, offsetof(CountedRecord, count), sizeof(RectWire)},
    {kOpRSSetViewports, 16, offsetof(CountedRecord, count), kViewportWireBytes},
    {kOpSetDescriptorHeaps, sizeof(SetDescriptorHeapsCommand), offsetof(SetDescriptorHeapsCommand, count), 8},
    {kOpWriteBufferImmediate, sizeof(WriteImmediateRecord), offsetof(WriteImmediateRecord, count),
     sizeof(WriteImmediateWire)},
};

// Fixed sizes of the records command-list code writes itself.
struct FixedSize {
  std::uint8_t opcode;
  std::uint64_t size;
};
constexpr FixedSize kFixed[] = {
    {kOpBeginQuery, sizeof(QueryRecord)},
    {kOpEndQuery, sizeof(QueryRecord)},
    {kOpCopyTextureRegion, sizeof(CopyTextureRecord)},
    {kOpCopyTiles, sizeof(CopyTilesRecord)},
    {kOpIASetIndexBuffer, sizeof(IndexBufferRecord)},
    {kOpOMSetBlendFactor, sizeof(BlendFactorRecord)},
    {kOpResolveQueryData, sizeof(ResolveQueryRecord)},
    {kOpResolveSubresource, sizeof(ResolveSubresourceRecord)},
    {kOpSetPredication, sizeof(PredicationRecord)},
};

std::uint32_t word(const CommandRecordView& record, std::uint64_t offset) {
  std::uint32_t value = 0;
  if (offset + 4 <= record.size) std::memcpy(&value, record.bytes + offset, 4);
  return value;
}

std::uint64_t rounded(std::uint64_t bytes) {
  return (bytes + 7) & ~std::uint64_t(7);
}

// A program set for graph dispatch: the fixed record with its reserved word 0.
bool wellFormedGraphProgram(const CommandRecordView& record) {
  SetWorkGraphProgramCommand command;
  if (record.size != sizeof command) return false;
  std::memcpy(&command, record.bytes, sizeof command);
  return command.flags <= 1 && command.zero == 0;
}

// A graph dispatch: the GPU form is its head alone; the CPU form carries
// one descriptor per input and then each input's records, padded to 8, which
// must fill the record exactly and be as long as the descriptors say.
bool wellFormedGraphDispatch(const CommandRecordView& record) {
  DispatchGraphHead head;
  if (record.size < sizeof head) return false;
  std::memcpy(&head, record.bytes, sizeof head);
  if (head.mode == 1 || head.mode == 3) return record.size == sizeof head && head.inputCount == 0;
  if (head.mode > 3 || head.gpuInput != 0 || (head.mode == 0 && head.inputCount != 1)) return false;
  std::uint64_t at = sizeof head + std::uint64_t(head.inputCount) * sizeof(DispatchGraphInputWire);
  if (at > record.size) return false;
  for (std::uint32_t i = 0; i < head.inputCount; ++i) {
    DispatchGraphInputWire input;
    std::memcpy(&input, record.bytes + sizeof head + i * sizeof input, sizeof input);
    const std::uint64_t copied = input.recordCount == 0 ? 0 : input.recordStride == 0 ? 1 : input.recordCount;
    if (input.recordBytes > record.size - at || (copied == 0 && input.recordBytes != 0) ||
        (copied && input.recordBytes % copied != 0) ||
        (input.recordStride && input.recordStride * copied != input.recordBytes))
      return false;
    at += rounded(input.recordBytes);
    if (at > record.size) return false;
  }
  return at == record.size;
}

// True when the record has an opcode the host knows and the size its fields
// give.
bool wellSized(const CommandRecordView& record) {
  if (const std::uint64_t fixed = fixedCommandSize(record.opcode)) return record.size == fixed;
  for (const FixedSize& rule : kFixed)
    if (rule.opcode == record.opcode) return record.size == rule.size;
  for (const CountedSize& rule : kCounted)
    if (rule.opcode == record.opcode)
      return record.size >= rule.fixed &&
             record.size == rule.fixed + rule.entryBytes * word(record, rule.countOffset);
  switch (record.opcode) {
    case kOpSOSetTargets: {
      // The views travel only when the record says they were given.
      const std::uint64_t views = word(record, offsetof(StreamOutputRecord, present)) ? word(record, 12) : 0;
      return record.size >= sizeof(StreamOutputRecord) &&
             record.size == sizeof(StreamOutputRecord) + views * sizeof(StreamOutputTargetWire);
    }
    case kOpSetSamplePositions: {
      const std::uint64_t positions = std::uint64_t(word(record, 8)) * word(record, 12);
      return record.size >= sizeof(SamplePositionsRecord) &&
             record.size == rounded(sizeof(SamplePositionsRecord) + 2 * positions);
    }
    case kOpSetWorkGraphProgram:
      return wellFormedGraphProgram(record);
    case kOpDispatchGraph:
      return wellFormedGraphDispatch(record);
    default:
      if (isVideoRecord(record.opcode)) return wellFormedVideoRecord(record);
      // Records other areas write: their writers size them.
      return std::find(std::begin(kForeignOpcodes), std::end(kForeignOpcodes), record.opcode) !=
             std::end(kForeignOpcodes);
  }
}

}  // namespace

HRESULT checkCommandStream(const std::uint8_t* bytes, std::uint64_t size) {
  bool sized = true;
  const CommandWalkResult walked = walkCommands(bytes, size, [&](const CommandRecordView& record) {
    sized = wellSized(record);
    return sized;
  });
  return sized && walked.status == CommandWalkStatus::kComplete ? S_OK : E_INVALIDARG;
}

std::vector<DecodedRecord> decodeCommandStream(const std::uint8_t* bytes, std::uint64_t size) {
  std::vector<DecodedRecord> records;
  walkCommands(bytes, size, [&](const CommandRecordView& record) {
    records.push_back({record.opcode, std::vector<std::uint8_t>(record.bytes, record.bytes + record.size)});
    return true;
  });
  return records;
}

}  // namespace orq::sim
