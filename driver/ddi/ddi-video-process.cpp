// The entry of a video process list: the rectangles and resources of one
// frame checked against the processor, then either two plane copies (an
// unscaled copy between equal formats) or one video-process record.
#include <cstring>

#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-present.h"
#include "driver/ddi/ddi-video.h"
#include "protocol/video-records.h"

namespace orq::ddi {
namespace {

// Checks come first and recording last, so a refused frame is reported on the list under this name
// and records nothing. Each group of checks relies on the one before: arguments are non-null
// before they are read, and surfaces are valid before rectangles are measured against them. The
// limits come from the processor, fixed at its creation, and its conversion value picks the path.
// Kind 0 becomes copies of the luma and chroma planes, and the other kinds send the host one
// record with the rectangles and background.
constexpr const char* kName = "processFrame";

// A texture the processor reads or writes: of the device, host-backed, not
// reserved, 2D of that format with one slice and one sample.
bool processSurface(const Resource* resource, const Device& device, std::uint32_t format,
                    std::uint32_t subresource) {
  if (!resource || resource->device != &device || !resource->hostId || resource->reserved()) return false;
  const TextureDescription& d = resource->description;
  // With a single slice, indices below the mip count address the first plane, so callers name the
  // luma subresource and the copy path derives the chroma one.
  return d.dimension == kDimensionTexture2D && d.format == format && d.depthOrArraySize == 1 &&
         d.sampleCount == 1 && subresource < mipCount(d);
}

bool wellFormed(const D3D12_RECT& r) {
  // Empty and inverted rectangles fail, as do negative origins, so the later conversions to
  // unsigned keep their values.
  return r.left >= 0 && r.top >= 0 && r.right > r.left && r.bottom > r.top;
}
bool inside(const D3D12_RECT& r, const Resource& texture) {
  // wellFormed must run first, or a negative edge would turn into a huge unsigned value. Right and
  // bottom are exclusive, so an edge equal to the texture's size still fits.
  return wellFormed(r) && std::uint64_t(r.right) <= texture.description.width &&
         std::uint64_t(r.bottom) <= texture.description.height;
}
bool withinRange(std::int64_t width, std::int64_t height, const VideoSizeRange& range) {
  // Both ends are inclusive, so a range with equal minimum and maximum admits exactly one size.
  return width >= range.minWidth && width <= range.maxWidth && height >= range.minHeight &&
         height <= range.maxHeight;
}
bool even(const D3D12_RECT& r) {
  return r.left % 2 == 0 && r.top % 2 == 0 && r.right % 2 == 0 && r.bottom % 2 == 0;
}
bool sameRect(const D3D12_RECT& a, const D3D12_RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
RectWire wire(const D3D12_RECT& r) {
  return {r.left, r.top, r.right, r.bottom};
}

bool noReferences(const VideoProcessReferenceSet& set) {
  // Only the counts are examined; a set with both at zero passes whatever its other members hold.
  return set.numPastFrames == 0 && set.numFutureFrames == 0;
}

}  // namespace

void processFrame(CommandList* list, void* processorObject, const void* outputArgs, const void* inputArgs,
                  UINT inputCount) {
  // Errors are reported on the list itself, so without one there is nowhere to report.
  if (!list) return;
  // The object is the VideoProcessor itself, not a shared pointer as with decoders and decoder
  // heaps.
  const auto* processor = static_cast<const VideoProcessor*>(processorObject);
  const auto* output = static_cast<const VideoProcessOutputArgs*>(outputArgs);
  const auto* input = static_cast<const VideoProcessInputArgs*>(inputArgs);
  if (!processor || !output || !input || inputCount != 1 || processor->device != list->device)
    return list->error(E_INVALIDARG, kName, 0);
  const Device& device = *list->device;
  const VideoProcessInputStream& source = input->streams[0];
  const VideoProcessOutputStream& target = output->streams[0];
  auto* in = static_cast<Resource*>(source.texture);
  auto* out = static_cast<Resource*>(target.texture);
  // One texture may serve as both input and output as long as the subresources differ. The second
  // stream entries must be empty, since just one view is processed.
  if (!processSurface(in, device, processor->inputFormat, source.subresource) ||
      !processSurface(out, device, processor->outputFormat, target.subresource) ||
      (in == out && source.subresource == target.subresource) || !noReferences(source.referenceSet) ||
      input->streams[1].texture || output->streams[1].texture || input->transform.orientation != 0 ||
      input->alphaBlending.Enable || input->fieldType != 0)
    return list->error(DXGI_ERROR_UNSUPPORTED, kName, 0);
  const D3D12_RECT& src = input->transform.sourceRectangle;
  const D3D12_RECT& dst = input->transform.destinationRectangle;
  const D3D12_RECT& rect = output->targetRectangle;
  // The source is measured against the input texture, but both the destination and the target
  // rectangle against the output.
  if (!inside(src, *in) || !inside(dst, *out) || !inside(rect, *out))
    return list->error(DXGI_ERROR_UNSUPPORTED, kName, 0);
  const std::int64_t srcWidth = std::int64_t(src.right) - src.left,
                     srcHeight = std::int64_t(src.bottom) - src.top;
  const std::int64_t dstWidth = std::int64_t(dst.right) - dst.left,
                     dstHeight = std::int64_t(dst.bottom) - dst.top;
  if (!withinRange(srcWidth, srcHeight, processor->sourceSizes) ||
      !withinRange(dstWidth, dstHeight, processor->destinationSizes))
    return list->error(DXGI_ERROR_UNSUPPORTED, kName, 0);
  const std::uint32_t kind = processor->conversion;
  // Copies and YUV conversions neither scale nor clip, and their even edges keep halved chroma
  // coordinates exact. RGB kinds skip this test: 1920x1080 into 1280x720 can pass for kind 1 but
  // is refused for 0 and 7.
  if ((kind == 0 || kind == kYuvConversion) &&
      (!sameRect(dst, rect) || !even(src) || !even(dst) || srcWidth != dstWidth || srcHeight != dstHeight))
    return list->error(DXGI_ERROR_UNSUPPORTED, kName, 0);
  if (kind == 0) {
    const D3D12_BOX luma = {UINT(src.left), UINT(src.top), 0, UINT(src.right), UINT(src.bottom), 1};
    recordSurfaceCopy(*list, *in, source.subresource, *out, target.subresource, UINT(dst.left), UINT(dst.top),
                      &luma);
    // Chroma has half the luma resolution both ways: a luma box from (64, 32) to (704, 392)
    // becomes (32, 16) to (352, 196).
    const D3D12_BOX chroma = {luma.left / 2, luma.top / 2, 0, luma.right / 2, luma.bottom / 2, 1};
    // Adding the mip count steps to the second plane of a one-slice texture: with 10 mips,
    // subresource 2 pairs with 12. Each texture uses its own count, as the two may differ.
    recordSurfaceCopy(*list, *in, source.subresource + mipCount(in->description), *out,
                      target.subresource + mipCount(out->description), UINT(dst.left) / 2, UINT(dst.top) / 2,
                      &chroma);
    return;
  }
  // The callback captures this function's locals by reference, so it is valid only while this call
  // is still running.
  list->record(
      [&](CommandStream& stream) {
        // Zeroed first, so a field not assigned below reaches the stream as 0 and not as leftover
        // stack contents.
        VideoProcessRecord record = {};
        record.input = in->hostId;
        record.output = out->hostId;
        record.inputSubresource = source.subresource;
        record.outputSubresource = target.subresource;
        record.conversion = kind;
        record.alphaFromDestination = processor->alphaFromDestination;
        record.source = wire(src);
        record.destination = wire(dst);
        record.target = wire(rect);
        // The size comes from the record's field, which must not grow beyond the processor's four
        // floats.
        std::memcpy(record.background, processor->background, sizeof record.background);
        putRecord(reserveRecord(stream, kOpVideoProcess, sizeof record), record);
      },
      kName, 0);
}

}  // namespace orq::ddi
