// Decoders, decoder heaps and processors, and the host codec session a
// decoder heap opens on its first decode.
#include <new>

#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-video.h"

namespace orq::ddi {

// Checks creation arguments against what the device's probe found, then builds each object with
// placement new in the caller's memory, which must be at least as large as the matching size
// function reports. Decoders and decoder heaps are shared pointers, so destroying the object drops
// one reference while command lists may still hold the heap's state. ensureVideoSession opens the
// host session under the heap's mutex, binds the heap to one decoder and keeps the heap in the
// list. This destructor gives the session back when the last reference goes, so the device must
// outlive the heap state; session 0 means none was opened.
VideoHeapState::~VideoHeapState() {
  if (session) device->transport.release(session);
}

namespace {

constexpr DXGI_RATIONAL kDefaultRate = {30, 1};

// Only a zero numerator selects the default: 0/5 becomes 30/1, while 60000/1001 passes unchanged.
DXGI_RATIONAL rateOrDefault(DXGI_RATIONAL rate) {
  return rate.Numerator == 0 ? kDefaultRate : rate;
}

}  // namespace

SIZE_T decoderSize(Device*, const void*) {
  return sizeof(VideoDecoderObject);
}
SIZE_T decoderHeapSize(Device*, const void*) {
  return sizeof(VideoDecodeHeapObject);
}
SIZE_T processorSize(Device*, const void*) {
  return sizeof(VideoProcessor);
}

HRESULT createDecoder(Device* device, const void* args, void* decoder) {
  const auto* create = static_cast<const CreateVideoDecoderArgs*>(args);
  // Node masks 0 and 1 both name the single node. A failing return leaves the memory
  // unconstructed, so destroyDecoder fits only after S_OK.
  if (!device || !create || !decoder || create->nodeMask > 1) return E_INVALIDARG;
  if (!decodeConfiguration(*device, create->configuration) || create->protectedSession)
    return DXGI_ERROR_UNSUPPORTED;
  auto state = std::make_shared<VideoDecoderState>();
  state->device = device;
  state->profile = create->configuration.decodeProfile;
  new (decoder) VideoDecoderObject(std::move(state));
  return S_OK;
}

void destroyDecoder(Device*, void* decoder) {
  // Runs the destructor without freeing the memory. A heap bound to this decoder holds its own
  // reference, so the decoder state can outlive the object.
  if (decoder) static_cast<VideoDecoderObject*>(decoder)->~VideoDecoderObject();
}

HRESULT createDecoderHeap(Device* device, const void* args, void* heap) {
  const auto* create = static_cast<const CreateVideoDecoderHeapArgs*>(args);
  if (!device || !create || !heap || create->desc.nodeMask > 1) return E_INVALIDARG;
  const VideoDecoderHeapDesc& desc = create->desc;
  const DecodeProfile* profile = decodeConfiguration(*device, desc.configuration);
  // The explicit UNKNOWN test is needed because profileFormat accepts UNKNOWN as the profile's own
  // format, and the stored description must name a real one.
  if (!profile || create->protectedSession || desc.format == DXGI_FORMAT_UNKNOWN ||
      !profileFormat(*profile, desc.format))
    return DXGI_ERROR_UNSUPPORTED;
  // supports applies the same default, but the description stored below is what opens the session
  // later, so it must carry the resolved rate too.
  const DXGI_RATIONAL rate = rateOrDefault(desc.frameRate);
  if (!supports(device->transport, *profile, desc.decodeWidth, desc.decodeHeight, rate, desc.bitRate,
                desc.format))
    return DXGI_ERROR_UNSUPPORTED;
  auto state = std::make_shared<VideoDecodeHeapState>(device);
  state->description = {0,
                        profile->fourCC,
                        desc.format,
                        desc.decodeWidth,
                        desc.decodeHeight,
                        rate.Numerator,
                        rate.Denominator,
                        desc.bitRate};
  const std::uint32_t asked = desc.maxDecodePictureBufferCount;
  // A count of zero or above the profile's limit falls back to that limit instead of failing: with
  // a limit of 17, 8 gives 8, while 0 and 20 both give 17.
  state->referenceSlots = asked && asked <= profile->referenceSlots ? asked : profile->referenceSlots;
  new (heap) VideoDecodeHeapObject(std::move(state));
  return S_OK;
}

void destroyDecoderHeap(Device*, void* heap) {
  if (heap) static_cast<VideoDecodeHeapObject*>(heap)->~VideoDecodeHeapObject();
}

HRESULT createProcessor(Device* device, const void* args, void* processor) {
  const auto* create = static_cast<const CreateVideoProcessorArgs*>(args);
  if (!device || !create || !processor) return E_INVALIDARG;
  const D3D12_VIDEO_PROCESS_OUTPUT_STREAM_DESC& output = create->outputStream;
  // Passing this check also proves that inputStreams is non-null and holds exactly one entry,
  // which the read of entry 0 below depends on.
  if (!supportedProcessor(*device, create->nodeMask, output, create->inputStreams, create->inputStreamCount,
                          create->protectedSession != nullptr))
    return DXGI_ERROR_UNSUPPORTED;
  const D3D12_VIDEO_PROCESS_INPUT_STREAM_DESC& input = create->inputStreams[0];
  auto* made = new (processor) VideoProcessor();
  made->device = device;
  made->inputFormat = input.Format;
  made->outputFormat = output.Format;
  const auto sizes = [](const D3D12_VIDEO_SIZE_RANGE& r) {
    return VideoSizeRange{r.MaxWidth, r.MaxHeight, r.MinWidth, r.MinHeight};
  };
  made->sourceSizes = sizes(input.SourceSizeRange);
  made->destinationSizes = sizes(input.DestinationSizeRange);
  const std::uint32_t rgb =
      processRgb(*device, {input.Format, input.ColorSpace}, {output.Format, output.ColorSpace});
  // An RGB kind (1-6) wins; otherwise equal formats mean a plain copy and different ones a YUV
  // conversion: NV12 to NV12 gives 0, P010 to NV12 gives 7.
  made->conversion = rgb ? rgb : input.Format == output.Format ? 0 : kYuvConversion;
  made->alphaFromDestination = output.AlphaFillMode == D3D12_VIDEO_PROCESS_ALPHA_FILL_MODE_DESTINATION;
  const bool background = output.AlphaFillMode == D3D12_VIDEO_PROCESS_ALPHA_FILL_MODE_BACKGROUND;
  for (int i = 0; i < 3; ++i) made->background[i] = output.BackgroundColor[i];
  // The caller's background alpha counts only in background fill mode; the other modes store an
  // opaque 1.0.
  made->background[3] = background ? output.BackgroundColor[3] : 1.0f;
  return S_OK;
}

void destroyProcessor(Device*, void*) {}

// ---- The heap's session -------------------------------------------------------------

void keepVideoHeap(CommandList& list, const std::shared_ptr<VideoHeapState>& heap) {
  // Comparing with the last entry alone keeps a run of decodes on one heap from growing the list.
  // Alternating heaps A, B, A adds three entries, which costs only an extra reference.
  if (list.keptVideoStates.empty() || list.keptVideoStates.back() != heap)
    list.keptVideoStates.push_back(heap);
}

std::uint64_t ensureVideoSession(CommandList& list, const std::shared_ptr<VideoDecoderState>& decoder,
                                 const std::shared_ptr<VideoDecodeHeapState>& heap, VideoPacketMode mode) {
  // Held across the host call, so of two lists decoding with a new heap at once, the second waits
  // and then finds the session open.
  std::lock_guard lock(heap->mutex);
  // Decoders are compared by state pointer, not by profile. The heap's strong reference keeps that
  // state alive, so a later decoder cannot reuse its address and match by accident.
  if (heap->decoder && heap->decoder != decoder) {
    list.error(DXGI_ERROR_UNSUPPORTED, "ensureVideoSession", __LINE__);
    return 0;
  }
  if (!heap->session) {
    std::uint64_t session = 0;
    const HRESULT opened =
        list.device->transport.openVideoCodec(heap->description, nullptr, 0, session, nullptr, mode, 0);
    // The heap is still unbound and its session still 0 here, so a later decode can try again,
    // even with another decoder.
    if (FAILED(opened)) {
      list.error(opened, "ensureVideoSession", __LINE__);
      return 0;
    }
    heap->session = session;
    heap->decoder = decoder;
  }
  // Done on each success, not just on opening: a list that finds the session already open must
  // keep the heap alive as well.
  keepVideoHeap(list, heap);
  return heap->session;
}

bool videoSurface(const Resource* resource, const Device& device, const VideoCodecDescription& description,
                  std::uint32_t subresource) {
  if (!resource || resource->device != &device || !resource->hostId || resource->reserved()) return false;
  const TextureDescription& texture = resource->description;
  // The texture may be larger than the coded size, but its format must match exactly. With one
  // slice, a subresource below the mip count lies in the first plane.
  return texture.dimension == kDimensionTexture2D && texture.format == description.format &&
         texture.width >= description.width && texture.height >= description.height &&
         texture.depthOrArraySize == 1 && texture.sampleCount == 1 && subresource < mipCount(texture);
}

Resource* videoBuffer(Device* device, void* handle, std::uint64_t offset, std::uint64_t bytes) {
  auto* resource = static_cast<Resource*>(handle);
  if (!resource || resource->device != device || !resource->hostId || resource->reserved() ||
      !resource->isBuffer())
    return nullptr;
  std::uint64_t end = 0;
  // Without the overflow check, a large offset could wrap to a small end and pass. The end is
  // exclusive: in a buffer of 4096 bytes, offset 4000 takes 96 bytes but not 97.
  if (__builtin_add_overflow(offset, bytes, &end) || end > resource->size) return nullptr;
  return resource;
}

}  // namespace orq::ddi
