// Video as the runtime sees it through the loaded driver's video table: on a
// host whose codec service serves every profile the probe asks for, the
// served decode profiles with their formats and the encode profiles; on a
// host without video, that there is none.
#include <cstring>
#include <vector>

#include "wsl/winadapter.h"
// (the platform's COM basics come first)
#include "d3d12.h"
#include "driver/ddi/ddi-adapter.h"
#include "driver/ddi/ddi-tables.h"
#include "driver/ddi/ddi-video.h"
#include "sim/host/host-service.h"
#include "sim/runtime/runtime-harness.h"
#include "tools/orq-info/sections.h"

namespace {

using orq::sim::HostService;
using orq::sim::VideoCodecAnswer;

// Reports which video profiles the loaded driver offers, once on a simulated host with a full
// codec list and once on one with an empty list. printVideo calls printHost for each case, and
// printHost installs the host, loads the driver, creates a device and takes the capability entry
// from slot 0 of the video device table. printProfiles then sends its queries through that entry
// by way of caps. The host must be scripted before the driver is loaded and queried, and the
// device has to outlive the queries, which take its memory as their first argument.
constexpr UINT kVideoDeviceTableBytes = 208;
// These are the query numbers that caps passes as type. Each belongs with one data structure, and
// the caller has to pair them correctly.
constexpr UINT kCapsDecodeProfiles = 1, kCapsDecodeFormats = 2, kCapsDecodeProfileCount = 10;
constexpr UINT kCapsEncoderProfileLevel = 32;

// Names of the decode-profile table's rows, in its order.
constexpr const char* kProfileNames[orq::ddi::kDecodeProfileCount] = {
    "H.264 VLD",         "VP9 profile 0",   "VP9 10-bit profile 2", "HEVC Main",    "HEVC Main10",
    "HEVC Main10 4:2:2", "HEVC Main 4:4:4", "HEVC Main10 4:4:4",    "AV1 profile 0"};

// Names the formats this report expects to meet; any other value prints as a question mark and
// does not stop the report.
const char* formatName(UINT format) {
  switch (format) {
    case DXGI_FORMAT_AYUV:
      return "AYUV";
    case DXGI_FORMAT_Y410:
      return "Y410";
    case DXGI_FORMAT_NV12:
      return "NV12";
    case DXGI_FORMAT_P010:
      return "P010";
    case DXGI_FORMAT_YUY2:
      return "YUY2";
    case DXGI_FORMAT_Y210:
      return "Y210";
    default:
      return "?";
  }
}

// Every codec the probes ask for, with both processing conversions.
std::vector<VideoCodecAnswer> everyCodec() {
  using orq::kCodecAv1, orq::kCodecAvc, orq::kCodecHevc, orq::kCodecVp9;
  std::vector<VideoCodecAnswer> codecs = {
      {0, kCodecAvc, DXGI_FORMAT_NV12, 0, 0x2005, 0}, {0, kCodecVp9, DXGI_FORMAT_NV12, 0, 0x3, 0},
      {0, kCodecVp9, DXGI_FORMAT_P010, 0, 0x3, 0},    {0, kCodecAv1, DXGI_FORMAT_NV12, 0, 0x401, 0},
      {0, kCodecAv1, DXGI_FORMAT_P010, 0, 0x401, 0},  {1, kCodecAvc, DXGI_FORMAT_NV12, 0, 0x4000, 0x20000},
  };
  // HEVC gets one entry for each of six formats: NV12, P010, Y210, YUY2, AYUV and Y410, in that
  // order. With the six entries above, the list holds twelve.
  for (UINT format : {103u, 104u, 108u, 107u, 100u, 101u})
    codecs.push_back({0, kCodecHevc, format, 0, 0x71, 0});
  return codecs;
}

using CapsFn = HRESULT (*)(void*, const void*);

// Wraps the data in the argument structure and takes the size from its static type. Data must
// therefore be the structure that belongs to type, as nothing here verifies the pairing.
template <class Data>
HRESULT caps(CapsFn getCaps, void* device, UINT type, Data& data) {
  const orq::ddi::VideoGetCapsArgs args = {type, nullptr, &data, sizeof data};
  return getCaps(device, &args);
}

// Finds a GUID's row in the decode profile table by comparing all its bytes. The row also indexes
// kProfileNames, so both tables must keep the same order; -1 means the GUID is not listed.
int rowOf(const GUID& guid) {
  for (std::size_t row = 0; row < orq::ddi::kDecodeProfileCount; ++row)
    if (std::memcmp(&orq::ddi::kDecodeProfiles[row].guid, &guid, sizeof guid) == 0) return int(row);
  return -1;
}

void printProfiles(std::FILE* out, CapsFn getCaps, void* device) {
  D3D12_FEATURE_DATA_VIDEO_DECODE_PROFILE_COUNT count = {};
  // A failed query and a count of zero are treated alike, and the encode profiles are then not
  // asked for either.
  if (caps(getCaps, device, kCapsDecodeProfileCount, count) < 0 || count.ProfileCount == 0) {
    std::fprintf(out, "  no video: the host's codec service serves no decode profile\n");
    return;
  }
  // The profile query fills memory supplied by the caller, so the count must be known first to
  // size this array.
  std::vector<GUID> guids(count.ProfileCount);
  orq::ddi::VideoDecodeProfilesData profiles = {0, count.ProfileCount, guids.data()};
  if (caps(getCaps, device, kCapsDecodeProfiles, profiles) < 0) return;
  std::fprintf(out, "  decode profiles (%u):\n", count.ProfileCount);
  for (const GUID& guid : guids) {
    const int row = rowOf(guid);
    // A profile without a row has no name to print and is skipped, but it remains included in the
    // count in the heading above.
    if (row < 0) continue;
    DXGI_FORMAT formats[2] = {};
    // A row with a nonzero alternative format has two formats and any other has one, so the
    // two-element array is always large enough.
    const UINT formatCount = orq::ddi::kDecodeProfiles[row].alternativeFormat ? 2 : 1;
    orq::ddi::VideoDecodeFormatsData data = {0, {guid, orq::ddi::kNoEncryption, 0}, formatCount, formats};
    // The name is printed before the formats are queried, so a failed query still leaves a line
    // with the name alone.
    std::fprintf(out, "    %-20s", kProfileNames[row]);
    if (caps(getCaps, device, kCapsDecodeFormats, data) >= 0)
      for (UINT i = 0; i < formatCount; ++i) std::fprintf(out, " %s", formatName(formats[i]));
    std::fprintf(out, "\n");
  }
  std::fprintf(out, "  H.264 encode profiles:");
  bool any = false;
  // In the D3D12 H.264 profile enumeration 0 is Main and 1 is High, which is what the output below
  // relies on.
  for (UINT profile : {0u, 1u}) {
    auto h264 = D3D12_VIDEO_ENCODER_PROFILE_H264(profile);
    D3D12_VIDEO_ENCODER_LEVELS_H264 low = {}, high = {};
    D3D12_FEATURE_DATA_VIDEO_ENCODER_PROFILE_LEVEL level = {};
    level.Codec = D3D12_VIDEO_ENCODER_CODEC_H264;
    // The query structure only points at the profile and the two level variables, so all three
    // must stay in scope until the call returns.
    level.Profile = {sizeof h264, {&h264}};
    level.MinSupportedLevel = {sizeof low, {&low}};
    level.MaxSupportedLevel = {sizeof high, {&high}};
    // The call can succeed and still answer that the profile is unsupported, so both results are
    // needed.
    if (caps(getCaps, device, kCapsEncoderProfileLevel, level) >= 0 && level.IsSupported) {
      std::fprintf(out, " %s", profile ? "High" : "Main");
      any = true;
    }
  }
  std::fprintf(out, "%s\n", any ? "" : " none");
}

int printHost(std::FILE* out, const char* title, std::uint64_t capabilitiesA,
              std::vector<VideoCodecAnswer> codecs) {
  // The host is declared before the harness, so it is destroyed after it and remains available
  // while the driver is being taken down.
  std::shared_ptr<HostService> host = orq::sim::installHostService();
  host->setCapabilities(capabilitiesA, HostService::kDefaultCapabilitiesB);
  host->scriptVideoCodecs(std::move(codecs));
  orq::sim::RuntimeHarness runtime;
  if (runtime.load() < 0) {
    std::fprintf(out, "  cannot load the driver: %s\n", runtime.loadError().c_str());
    return 1;
  }
  std::vector<std::uint64_t> versions;
  orq::sim::RuntimeDevice* device = nullptr;
  // The order of these tests matters: front() may only be reached once the list is known not to be
  // empty.
  if (runtime.supportedVersions(versions) < 0 || versions.empty() ||
      runtime.createDevice(orq::ddi::ddiBuild(versions.front()), device) < 0)
    return 1;
  std::vector<void*> table;
  if (runtime.fillTable(orq::ddi::kTableVideoDevice, kVideoDeviceTableBytes, table) < 0) return 1;
  std::fprintf(out, "%s:\n", title);
  printProfiles(out, reinterpret_cast<CapsFn>(table[0]), device->memory);
  runtime.destroyDevice(device);
  return 0;
}

int printVideo(std::FILE* out) {
  // Both runs use the same capability word, so the two hosts differ only in their codec list. The
  // empty list of the second leads to the "no video" line in printProfiles.
  const std::uint64_t video = HostService::kDefaultCapabilitiesA | (1ull << 63);
  int failed = printHost(out, "Host with video", video, everyCodec());
  // The second host is probed even when the first failed, and either failure makes the section
  // fail.
  failed |= printHost(out, "Host without video", video, {});
  return failed;
}

}  // namespace

// Order 210 prints this right after the D3D12 adapter section at 200.
ORQ_INFO_SECTION(210, "Video", printVideo);
