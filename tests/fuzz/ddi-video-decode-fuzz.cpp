// The decode entry over arbitrary application bytes: DXVA picture
// parameters, quantisation matrices, slice and tile controls of every codec
// with any reference count, bitstream region and output conversion. Every
// count must be bounded before it sizes a record, and no record may reach
// beyond what the application gave.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-video.h"
#include "sim/host/host-service.h"
#include "sim/runtime/runtime-harness.h"
#include "tests/fuzz/fuzz-input.h"

namespace {

using orq::fuzz::Reader;
using namespace orq::ddi;

// Makes one decode call per input on a driver device that lives across inputs. The device, its
// decoders, heaps and textures sit in one static object, built on the first call. An input is a
// header of 28 bytes, then three byte blocks whose lengths the header gives, then one byte per
// reference. These become the arguments of decodeFrame, which gets a command list made anew for
// each input. Since the reader zero-fills past the end, a short input still makes a full call.
constexpr std::uint32_t kSide = 64;
// Each value is a row of kDecodeProfiles; decoders, heaps and surfaces are indexed by position in
// this array, not by row. An input byte of 7 gives 7 % 5 = 2, hence row 5.
constexpr std::size_t kRows[] = {0, 3, 5, 1, 8};  // H.264, HEVC, HEVC 4:2:2, VP9, AV1
constexpr std::size_t kCodecs = sizeof kRows / sizeof kRows[0];
constexpr std::size_t kSurfaces = 4;
constexpr std::uint32_t kMaxArgumentBytes = 4096;
constexpr std::uint32_t kMaxTextures = 200;

// One device on a host that serves every profile, with a decoder, a heap and
// textures per codec; made once, kept for the process.
struct World {
  World() {
    host = orq::sim::installHostService();
    host->setCapabilities(orq::sim::HostService::kDefaultCapabilitiesA | (1ull << 63),
                          orq::sim::HostService::kDefaultCapabilitiesB);
    std::vector<orq::sim::VideoCodecAnswer> codecs;
    for (std::uint32_t format : {100u, 101u, 103u, 104u, 107u, 108u})
      for (std::uint32_t code : {orq::kCodecAvc, orq::kCodecHevc, orq::kCodecVp9, orq::kCodecAv1})
        codecs.push_back({0, code, format, 0, 0xFFFF, 0});
    host->scriptVideoCodecs(codecs);
    std::vector<std::uint64_t> versions;
    // The order matters: short-circuiting keeps versions.front() from being read on an empty list.
    // A failure here leaves ready false, and the entry point then returns at once for every input.
    if (runtime.open(&openAdapter) < 0 || runtime.supportedVersions(versions) < 0 || versions.empty() ||
        runtime.createDevice(ddiBuild(versions.front()), device) < 0)
      return;
    Device* d = static_cast<Device*>(device->memory);
    for (std::size_t c = 0; c < kCodecs; ++c) {
      const DecodeProfile& profile = kDecodeProfiles[kRows[c]];
      const VideoDecodeConfiguration configuration = {profile.guid, kNoEncryption, 0};
      const CreateVideoDecoderArgs decoderArgs = {0, configuration, nullptr};
      const CreateVideoDecoderHeapArgs heapArgs = {
          {0, configuration, kSide, kSide, DXGI_FORMAT(profile.format), {30, 1}, 0, 0}, nullptr};
      if (createDecoder(d, &decoderArgs, &decoders[c]) < 0 || createDecoderHeap(d, &heapArgs, &heaps[c]) < 0)
        return;
      for (std::size_t s = 0; s < kSurfaces; ++s) {
        auto& r = surfaces[c][s];
        r = std::make_unique<Resource>(d);
        // Ids stay distinct while kSurfaces is at most 16: the last surface gets 0x9000 + 4 * 16 +
        // 3 = 0x9043, clear of the bitstream's 0x8000.
        r->hostId = 0x9000 + c * 16 + s;
        r->description.dimension = kDimensionTexture2D;
        r->description.width = kSide;
        r->description.height = kSide;
        r->description.format = profile.format;
        r->description.depthOrArraySize = 1;
        r->description.sampleCount = 1;
        r->description.mipLevels = 2;
      }
    }
    bitstream = std::make_unique<Resource>(d);
    bitstream->hostId = 0x8000;
    bitstream->description.dimension = kDimensionBuffer;
    bitstream->size = bitstream->description.width = 0x10000;
    ready = true;
  }

  // Members are destroyed in reverse order, so the resources, heaps and decoders go before the
  // runtime that made their device, and the host reference goes last.
  std::shared_ptr<orq::sim::HostService> host;
  orq::sim::RuntimeHarness runtime;
  orq::sim::RuntimeDevice* device = nullptr;
  VideoDecoderObject decoders[kCodecs];
  VideoDecodeHeapObject heaps[kCodecs];
  std::unique_ptr<Resource> surfaces[kCodecs][kSurfaces];
  std::unique_ptr<Resource> bitstream;
  bool ready = false;
};

std::vector<std::uint8_t> takeBytes(Reader& in, std::uint32_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = in.take<std::uint8_t>();
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length) {
  static World world;
  if (!world.ready) return 0;
  Reader in{bytes, length};
  const std::size_t codec = in.take<std::uint8_t>() % kCodecs;
  const auto flags = in.take<std::uint8_t>();
  const std::uint32_t textures = in.take<std::uint16_t>() % kMaxTextures;
  const std::uint32_t paramsBytes = in.take<std::uint16_t>() % kMaxArgumentBytes;
  const std::uint32_t matrixBytes = in.take<std::uint16_t>() % kMaxArgumentBytes;
  const std::uint32_t controlBytes = in.take<std::uint16_t>() % kMaxArgumentBytes;
  // Offset and size keep their full 64 bits, so the region may lie outside the 0x10000-byte
  // bitstream buffer and their sum may wrap.
  const auto offset = in.take<std::uint64_t>();
  const auto size = in.take<std::uint64_t>();
  const auto outputWidth = in.take<std::uint16_t>();
  const std::vector<std::uint8_t> params = takeBytes(in, paramsBytes);
  const std::vector<std::uint8_t> matrix = takeBytes(in, matrixBytes);
  const std::vector<std::uint8_t> control = takeBytes(in, controlBytes);

  // The reference arrays hold as many entries as the count says.
  std::vector<void*> textureArray(textures), heapArray(textures);
  std::vector<UINT> subresources(textures);
  for (std::uint32_t i = 0; i < textures; ++i) {
    textureArray[i] = world.surfaces[codec][i % kSurfaces].get();
    // The surfaces have one array slice with two mips, so 0 and 1 name those mips and 2 is the
    // first index after them.
    subresources[i] = in.take<std::uint8_t>() % 3;
    // With bit 2 of flags set, odd entries get the next codec's heap, wrapping from 4 to 0; the
    // array is handed over only when bit 1 is set.
    heapArray[i] = (flags & 4) && (i & 1) ? &world.heaps[(codec + 1) % kCodecs] : &world.heaps[codec];
  }

  VideoDecodeInputArgs input = {};
  // An empty block takes no slot, so the arguments stay packed: without a matrix, the control
  // block lands in slot 1 but keeps its type 2.
  if (paramsBytes) input.frameArguments[input.numFrameArguments++] = {0, paramsBytes, params.data()};
  if (matrixBytes) input.frameArguments[input.numFrameArguments++] = {1, matrixBytes, matrix.data()};
  if (controlBytes) input.frameArguments[input.numFrameArguments++] = {2, controlBytes, control.data()};
  input.referenceFrames = {textures, textures ? textureArray.data() : nullptr,
                           (flags & 8) ? nullptr : subresources.data(),
                           (flags & 2) ? heapArray.data() : nullptr};
  input.compressedBitstream = {world.bitstream.get(), offset, size};
  input.decoderHeap = &world.heaps[codec];
  // Surface 0 also serves as reference entries 0, 4, 8 and so on, so the output aliases a
  // reference whenever textures is not zero.
  VideoDecodeOutputArgs output = {world.surfaces[codec][0].get(), 0, {}, {}};
  if (flags & 1) {
    output.conversion = {TRUE,
                         world.surfaces[codec][1].get(),
                         UINT(flags >> 6),
                         DXGI_COLOR_SPACE_TYPE(0),
                         DXGI_COLOR_SPACE_TYPE(0),
                         outputWidth,
                         outputWidth};
  }

  CommandList list(static_cast<Device*>(world.device->memory), 0, 0);
  list.closed = false;
  decodeFrame(&list, &world.decoders[codec], &output, &input);
  return 0;
}
