// Query heaps, begin, end and resolve of queries, and predication.
#include "driver/ddi/ddi-queries.h"

#include <new>

#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-recording.h"
#include "driver/ddi/ddi-video.h"

namespace orq::ddi {
namespace {

// The 64-bit words of a query's result record.
template <class Record>
constexpr std::uint32_t resultWords() {
  // The division would drop a partial word, so a record that is not a multiple of 8 bytes stops
  // the build. The 16 bytes of stream-output statistics give 2 words.
  static_assert(sizeof(Record) % sizeof(UINT64) == 0);
  return sizeof(Record) / sizeof(UINT64);
}

// The heap types a query type needs and the 64-bit words of one result.
struct QueryShape {
  // Query types with a single fitting heap type repeat it in both fields, so serves can compare
  // against the two without a marker for "none".
  std::uint32_t heapType;
  std::uint32_t otherHeapType;  // a second heap type that serves as well
  std::uint32_t resultWords;
};

// Fills the shape and returns true for a known query type; for any other it returns false and
// leaves the shape unset.
bool queryShape(std::uint32_t queryType, QueryShape& shape) {
  switch (queryType) {
    case D3D12_QUERY_TYPE_OCCLUSION:
    case D3D12_QUERY_TYPE_BINARY_OCCLUSION:
      shape = {D3D12_QUERY_HEAP_TYPE_OCCLUSION, D3D12_QUERY_HEAP_TYPE_OCCLUSION, 1};
      return true;
    case D3D12_QUERY_TYPE_TIMESTAMP:
      // Timestamps may live in the general timestamp heap or in the one for copy queues.
      shape = {D3D12_QUERY_HEAP_TYPE_TIMESTAMP, D3D12_QUERY_HEAP_TYPE_COPY_QUEUE_TIMESTAMP, 1};
      return true;
    case D3D12_QUERY_TYPE_PIPELINE_STATISTICS:
      shape = {D3D12_QUERY_HEAP_TYPE_PIPELINE_STATISTICS, D3D12_QUERY_HEAP_TYPE_PIPELINE_STATISTICS,
               resultWords<D3D12_QUERY_DATA_PIPELINE_STATISTICS>()};
      return true;
    case D3D12_QUERY_TYPE_SO_STATISTICS_STREAM0:
    case D3D12_QUERY_TYPE_SO_STATISTICS_STREAM1:
    case D3D12_QUERY_TYPE_SO_STATISTICS_STREAM2:
    case D3D12_QUERY_TYPE_SO_STATISTICS_STREAM3:
      shape = {D3D12_QUERY_HEAP_TYPE_SO_STATISTICS, D3D12_QUERY_HEAP_TYPE_SO_STATISTICS,
               resultWords<D3D12_QUERY_DATA_SO_STATISTICS>()};
      return true;
    case D3D12_QUERY_TYPE_VIDEO_DECODE_STATISTICS:
      shape = {D3D12_QUERY_HEAP_TYPE_VIDEO_DECODE_STATISTICS, D3D12_QUERY_HEAP_TYPE_VIDEO_DECODE_STATISTICS,
               resultWords<D3D12_QUERY_DATA_VIDEO_DECODE_STATISTICS>()};
      return true;
    case D3D12_QUERY_TYPE_PIPELINE_STATISTICS1:
      shape = {D3D12_QUERY_HEAP_TYPE_PIPELINE_STATISTICS1, D3D12_QUERY_HEAP_TYPE_PIPELINE_STATISTICS1,
               resultWords<D3D12_QUERY_DATA_PIPELINE_STATISTICS1>()};
      return true;
    default:
      return false;
  }
}

// True when the heap is of the list's device and serves the query type.
bool serves(const CommandList& list, const QueryHeap* heap, std::uint32_t queryType, QueryShape& shape) {
  // The null test comes before the device is read. The shape is filled in on the way to true, so
  // callers may read it only after this succeeds.
  return heap && heap->device == list.device && queryShape(queryType, shape) &&
         (heap->type == shape.heapType || heap->type == shape.otherHeapType);
}

// Shared path of beginQuery and endQuery. The heap's count is read only after serves has accepted
// the heap, and a valid index runs from 0 to count - 1.
void recordQuery(CommandList& list, void* heapHandle, UINT type, UINT index, bool begin) {
  constexpr const char* kName = "recordQuery";
  const auto* heap = static_cast<const QueryHeap*>(heapHandle);
  QueryShape shape;
  // Timestamps and decode statistics are taken at one point: they end only.
  if (!serves(list, heap, type, shape) || index >= heap->count ||
      (begin && (type == D3D12_QUERY_TYPE_TIMESTAMP || type == D3D12_QUERY_TYPE_VIDEO_DECODE_STATISTICS)))
    return list.error(E_INVALIDARG, kName, __LINE__);
  list.record(
      [&](CommandStream& stream) {
        // The record names the heap by its host handle, not by the driver's pointer.
        const QueryRecord record = {0, heap->hostHeap, type, index};
        putRecord(reserveRecord(stream, begin ? kOpBeginQuery : kOpEndQuery, sizeof record), record);
      },
      kName, __LINE__);
}

}  // namespace

// A destructor cannot return a result, so a failed release is reported through the device. With no
// handle or no device nothing is released.
QueryHeap::~QueryHeap() {
  if (hostHeap && device)
    if (HRESULT released = device->transport.release(hostHeap); released < 0) device->setError(released);
}

SIZE_T queryHeapSize(Device* device, const void* args) {
  return device && args ? kQueryHeapBytes : 0;
}

HRESULT createQueryHeap(Device* device, const void* argsHandle, void* heap) {
  const auto* args = static_cast<const CreateQueryHeapArgs*>(argsHandle);
  // Node masks 0 and 1 are accepted, so a heap can name no node beyond the first.
  if (!device || !args || !heap || args->count == 0 || args->nodeMask >= 2) return E_INVALIDARG;
  // Refused before the host is asked, so no host heap has to be given back.
  if (args->type == D3D12_QUERY_HEAP_TYPE_VIDEO_DECODE_STATISTICS && nativeVideoFeatureVersion(*device) == 0)
    return DXGI_ERROR_UNSUPPORTED;
  std::uint64_t handle = 0;
  HRESULT result = device->transport.createQueryHeap(args->type, args->count, handle);
  if (result < 0) return result;
  // The object is built in the runtime's memory once the host heap exists; on failure that memory
  // is left untouched.
  new (heap) QueryHeap(device, handle, args->type, args->count);
  return result;
}

void destroyQueryHeap(Device* device, void* heap) {
  auto* queryHeap = static_cast<QueryHeap*>(heap);
  // Only the destructor runs, because the memory belongs to the runtime. A heap of another device
  // is left alone.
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
  // Testing first before the subtraction keeps it from wrapping. In a heap of 8 queries, first 6
  // with count 2 passes and count 3 fails; first 8 passes only with count 0.
  if (!serves(*list, heap, type, shape) || first > heap->count || count > heap->count - first ||
      !ofList(*list, destination) || !destination->isBuffer() || offset % 8 != 0)
    return list->error(E_INVALIDARG, kName, __LINE__);
  // The results must fit behind the offset; computed so that neither the
  // product nor the sum can wrap.
  const std::uint64_t needed = std::uint64_t(count) * shape.resultWords * 8;
  // Four stream-output results need 4 * 2 * 8 = 64 bytes. In a 256-byte buffer offset 192 fits
  // exactly, while offset 200 leaves 56 and is refused.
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
  // The predicate is a 64-bit value, so 8 aligned bytes must remain behind the offset: a 16-byte
  // buffer takes offsets 0 and 8. The offset is compared with the size first, so the subtraction
  // cannot wrap.
  if (buffer && (!ofList(*list, buffer) || !buffer->isBuffer() || offset % 8 != 0 || offset > buffer->size ||
                 buffer->size - offset < 8 || operation > 1))
    return list->error(E_INVALIDARG, kName, __LINE__);
  list->record(
      [&](CommandStream& stream) {
        PredicationRecord record = {};
        // Without a buffer the record stays all zero, which turns predication off; the offset and
        // operation of the call are then ignored.
        if (buffer) record = {0, buffer->hostId, offset, operation, 0};
        putRecord(reserveRecord(stream, kOpSetPredication, sizeof record), record);
      },
      kName, __LINE__);
}

}  // namespace orq::ddi
