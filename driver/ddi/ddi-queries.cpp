// Query heaps, begin, end and resolve of queries, and predication.
#include "driver/ddi/ddi-queries.h"

#include <new>

#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-recording.h"
#include "driver/ddi/ddi-video.h"

namespace orq::ddi {
namespace {

// Heap types.
constexpr std::uint32_t kOcclusionHeap = 0;
constexpr std::uint32_t kTimestampHeap = 1;
constexpr std::uint32_t kPipelineStatisticsHeap = 2;
constexpr std::uint32_t kStreamOutputHeap = 3;
constexpr std::uint32_t kVideoDecodeStatisticsHeap = 4;
constexpr std::uint32_t kCopyQueueTimestampHeap = 5;
constexpr std::uint32_t kMeshStatisticsHeap = 7;

// Query types the heaps serve.
constexpr std::uint32_t kTimestampQuery = 2;
constexpr std::uint32_t kVideoDecodeStatisticsQuery = 8;

// The heap types a query type needs and the 64-bit words of one result.
struct QueryShape {
  std::uint32_t heapType;
  std::uint32_t otherHeapType;  // a second heap type that serves as well
  std::uint32_t resultWords;
};

bool queryShape(std::uint32_t queryType, QueryShape& shape) {
  switch (queryType) {
    case 0:  // occlusion
    case 1:  // binary occlusion
      shape = {kOcclusionHeap, kOcclusionHeap, 1};
      return true;
    case kTimestampQuery:
      shape = {kTimestampHeap, kCopyQueueTimestampHeap, 1};
      return true;
    case 3:  // pipeline statistics
      shape = {kPipelineStatisticsHeap, kPipelineStatisticsHeap, 11};
      return true;
    case 4:  // stream-output statistics of streams 0 to 3
    case 5:
    case 6:
    case 7:
      shape = {kStreamOutputHeap, kStreamOutputHeap, 2};
      return true;
    case kVideoDecodeStatisticsQuery:
      shape = {kVideoDecodeStatisticsHeap, kVideoDecodeStatisticsHeap, 4};
      return true;
    case 10:  // pipeline statistics with mesh counters
      shape = {kMeshStatisticsHeap, kMeshStatisticsHeap, 14};
      return true;
    default:
      return false;
  }
}

// True when the heap is of the list's device and serves the query type.
bool serves(const CommandList& list, const QueryHeap* heap, std::uint32_t queryType, QueryShape& shape) {
  return heap && heap->device == list.device && queryShape(queryType, shape) &&
         (heap->type == shape.heapType || heap->type == shape.otherHeapType);
}

void recordQuery(CommandList& list, void* heapHandle, UINT type, UINT index, bool begin) {
  constexpr const char* kName = "recordQuery";
  const auto* heap = static_cast<const QueryHeap*>(heapHandle);
  QueryShape shape;
  // Timestamps and decode statistics are taken at one point: they end only.
  if (!serves(list, heap, type, shape) || index >= heap->count ||
      (begin && (type == kTimestampQuery || type == kVideoDecodeStatisticsQuery)))
    return list.error(E_INVALIDARG, kName, __LINE__);
  list.record(
      [&](CommandStream& stream) {
        const QueryRecord record = {0, heap->hostHeap, type, index};
        putRecord(reserveRecord(stream, begin ? kOpBeginQuery : kOpEndQuery, sizeof record), record);
      },
      kName, __LINE__);
}

}  // namespace

QueryHeap::~QueryHeap() {
  if (hostHeap && device)
    if (HRESULT released = device->transport.release(hostHeap); released < 0) device->setError(released);
}

SIZE_T queryHeapSize(Device* device, const void* args) {
  return device && args ? kQueryHeapBytes : 0;
}

HRESULT createQueryHeap(Device* device, const void* argsHandle, void* heap) {
  const auto* args = static_cast<const CreateQueryHeapArgs*>(argsHandle);
  if (!device || !args || !heap || args->count == 0 || args->nodeMask >= 2) return E_INVALIDARG;
  if (args->type == kVideoDecodeStatisticsHeap && nativeVideoFeatureVersion(*device) == 0)
    return DXGI_ERROR_UNSUPPORTED;
  std::uint64_t handle = 0;
  HRESULT result = device->transport.createQueryHeap(args->type, args->count, handle);
  if (result < 0) return result;
  new (heap) QueryHeap(device, handle, args->type, args->count);
  return result;
}

void destroyQueryHeap(Device* device, void* heap) {
  auto* queryHeap = static_cast<QueryHeap*>(heap);
  if (device && queryHeap && queryHeap->device == device) queryHeap->~QueryHeap();
}

void beginQuery(CommandList* list, void* heap, UINT type, UINT index) {
  if (list) recordQuery(*list, heap, type, index, true);
}

void endQuery(CommandList* list, void* heap, UINT type, UINT index) {
  if (list) recordQuery(*list, heap, type, index, false);
}

void resolveQuery(CommandList* list, void* heapHandle, UINT type, UINT first, UINT count,
                  void* destinationHandle, UINT64 offset) {
  constexpr const char* kName = "resolveQuery";
  if (!list) return;
  const auto* heap = static_cast<const QueryHeap*>(heapHandle);
  const Resource* destination = resourceOf(destinationHandle);
  QueryShape shape;
  if (!serves(*list, heap, type, shape) || first > heap->count || count > heap->count - first ||
      !ofList(*list, destination) || !destination->isBuffer() || offset % 8 != 0)
    return list->error(E_INVALIDARG, kName, __LINE__);
  // The results must fit behind the offset; computed so that neither the
  // product nor the sum can wrap.
  const std::uint64_t needed = std::uint64_t(count) * shape.resultWords * 8;
  if (offset > destination->size || needed > destination->size - offset)
    return list->error(E_INVALIDARG, kName, __LINE__);
  list->record(
      [&](CommandStream& stream) {
        const ResolveQueryRecord record = {0, heap->hostHeap,      type,  first, count,
                                           0, destination->hostId, offset};
        putRecord(reserveRecord(stream, kOpResolveQueryData, sizeof record), record);
      },
      kName, __LINE__);
}

void setPredication(CommandList* list, void* bufferHandle, UINT64 offset, UINT operation) {
  constexpr const char* kName = "setPredication";
  if (!list) return;
  const Resource* buffer = resourceOf(bufferHandle);
  if (buffer && (!ofList(*list, buffer) || !buffer->isBuffer() || offset % 8 != 0 || offset > buffer->size ||
                 buffer->size - offset < 8 || operation > 1))
    return list->error(E_INVALIDARG, kName, __LINE__);
  list->record(
      [&](CommandStream& stream) {
        PredicationRecord record = {};
        if (buffer) record = {0, buffer->hostId, offset, operation, 0};
        putRecord(reserveRecord(stream, kOpSetPredication, sizeof record), record);
      },
      kName, __LINE__);
}

}  // namespace orq::ddi
