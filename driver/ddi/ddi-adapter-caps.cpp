// What the runtime learns of the device's abilities: the numbered caps of
// the adapter and the per-format support of the device table.
#include <array>
#include <bit>
#include <cstring>

#include "driver/ddi/ddi-capability.h"
#include "driver/ddi/ddi-descriptors.h"
#include "driver/ddi/ddi-entry.h"
#include "driver/ddi/ddi-handlers.h"
#include "driver/ddi/ddi-meta-command.h"
#include "driver/ddi/ddi-video-encode.h"
#include "driver/ddi/ddi-video.h"
#include "platform/ddi/ddi-format-support.h"
#include "protocol/device-records.h"

namespace orq::ddi {
namespace {

// ---- Format masks -------------------------------------------------------------

struct MaskGroup {
  // The support bits that a format of this group may report. checkFormat ANDs them with what the
  // host's answer yields, so a mask can only take bits away; the typeless formats carry all ones
  // and pass the host's answer unfiltered.
  std::uint32_t mask;
  std::initializer_list<DXGI_FORMAT> formats;
};

// One more than the highest format in the table, so that the format number itself is the index.
// B4G4R4A4_UNORM is 115, which gives 116 entries, 0 to 115; formatMask checks this bound before it
// indexes.
constexpr std::uint32_t kMaskedFormats = DXGI_FORMAT_B4G4R4A4_UNORM + 1;

// Turns the groups, which are easy to edit, into an array that is indexed by format at run time.
// It is evaluated at compile time, so a listed format beyond the array stops the build instead of
// writing out of bounds.
constexpr std::array<std::uint32_t, kMaskedFormats> buildMasks() {
  const MaskGroup groups[] = {
      {0xFFFFFFFF,
       {DXGI_FORMAT_R32G32B32A32_TYPELESS, DXGI_FORMAT_R32G32B32_TYPELESS, DXGI_FORMAT_R16G16B16A16_TYPELESS,
        DXGI_FORMAT_R32G32_TYPELESS,       DXGI_FORMAT_R32G8X24_TYPELESS,  DXGI_FORMAT_R10G10B10A2_TYPELESS,
        DXGI_FORMAT_R8G8B8A8_TYPELESS,     DXGI_FORMAT_R16G16_TYPELESS,    DXGI_FORMAT_R32_TYPELESS,
        DXGI_FORMAT_R24G8_TYPELESS,        DXGI_FORMAT_R8G8_TYPELESS,      DXGI_FORMAT_R16_TYPELESS,
        DXGI_FORMAT_R8_TYPELESS,           DXGI_FORMAT_BC1_TYPELESS,       DXGI_FORMAT_BC2_TYPELESS,
        DXGI_FORMAT_BC3_TYPELESS,          DXGI_FORMAT_BC4_TYPELESS,       DXGI_FORMAT_BC5_TYPELESS,
        DXGI_FORMAT_B8G8R8A8_TYPELESS,     DXGI_FORMAT_B8G8R8X8_TYPELESS,  DXGI_FORMAT_BC6H_TYPELESS,
        DXGI_FORMAT_BC7_TYPELESS}},
      {0x3471F,
       {DXGI_FORMAT_R32G32B32A32_FLOAT, DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_UNORM,
        DXGI_FORMAT_R16G16B16A16_SNORM, DXGI_FORMAT_R32G32_FLOAT,       DXGI_FORMAT_R10G10B10A2_UNORM,
        DXGI_FORMAT_R11G11B10_FLOAT,    DXGI_FORMAT_R8G8B8A8_UNORM,     DXGI_FORMAT_R8G8B8A8_SNORM,
        DXGI_FORMAT_R16G16_FLOAT,       DXGI_FORMAT_R16G16_UNORM,       DXGI_FORMAT_R16G16_SNORM,
        DXGI_FORMAT_R32_FLOAT,          DXGI_FORMAT_R8G8_UNORM,         DXGI_FORMAT_R8G8_SNORM,
        DXGI_FORMAT_R16_FLOAT,          DXGI_FORMAT_R16_UNORM,          DXGI_FORMAT_R16_SNORM,
        DXGI_FORMAT_R8_UNORM,           DXGI_FORMAT_R8_SNORM,           DXGI_FORMAT_B5G6R5_UNORM,
        DXGI_FORMAT_B5G5R5A1_UNORM,     DXGI_FORMAT_B8G8R8A8_UNORM,     DXGI_FORMAT_B4G4R4A4_UNORM}},
      {0x3271A,
       {DXGI_FORMAT_R32G32B32A32_UINT, DXGI_FORMAT_R16G16B16A16_UINT, DXGI_FORMAT_R32G32_UINT,
        DXGI_FORMAT_R10G10B10A2_UINT, DXGI_FORMAT_R8G8B8A8_UINT, DXGI_FORMAT_R16G16_UINT,
        DXGI_FORMAT_R32_UINT, DXGI_FORMAT_R8G8_UINT, DXGI_FORMAT_R16_UINT, DXGI_FORMAT_R8_UINT}},
      {0x3071A,
       {DXGI_FORMAT_R32G32B32A32_SINT, DXGI_FORMAT_R16G16B16A16_SINT, DXGI_FORMAT_R32G32_SINT,
        DXGI_FORMAT_R8G8B8A8_SINT, DXGI_FORMAT_R16G16_SINT, DXGI_FORMAT_R32_SINT, DXGI_FORMAT_R8G8_SINT,
        DXGI_FORMAT_R16_SINT, DXGI_FORMAT_R8_SINT}},
      {0x1451F, {DXGI_FORMAT_B8G8R8X8_UNORM}},
      {0x451F, {DXGI_FORMAT_R32G32B32_FLOAT}},
      {0x251A, {DXGI_FORMAT_R32G32B32_UINT}},
      {0x51A, {DXGI_FORMAT_R32G32B32_SINT}},
      {0x10400, {DXGI_FORMAT_UNKNOWN}},
      {0x1401F,
       {DXGI_FORMAT_R8G8B8A8_UNORM_SRGB, DXGI_FORMAT_B8G8R8A8_UNORM_SRGB, DXGI_FORMAT_B8G8R8X8_UNORM_SRGB}},
      {0x3421F, {DXGI_FORMAT_A8_UNORM}},
      {0x14001,
       {DXGI_FORMAT_R9G9B9E5_SHAREDEXP, DXGI_FORMAT_BC1_UNORM, DXGI_FORMAT_BC1_UNORM_SRGB,
        DXGI_FORMAT_BC2_UNORM, DXGI_FORMAT_BC2_UNORM_SRGB, DXGI_FORMAT_BC3_UNORM, DXGI_FORMAT_BC3_UNORM_SRGB,
        DXGI_FORMAT_BC4_UNORM, DXGI_FORMAT_BC4_SNORM, DXGI_FORMAT_BC5_UNORM, DXGI_FORMAT_BC5_SNORM,
        DXGI_FORMAT_BC6H_UF16, DXGI_FORMAT_BC6H_SF16, DXGI_FORMAT_BC7_UNORM, DXGI_FORMAT_BC7_UNORM_SRGB}},
      {0x10008, {DXGI_FORMAT_D32_FLOAT, DXGI_FORMAT_D16_UNORM}},
      {0x10000, {DXGI_FORMAT_R10G10B10_XR_BIAS_A2_UNORM}},
      {0x4011, {DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS, DXGI_FORMAT_R24_UNORM_X8_TYPELESS}},
      {0x4001, {DXGI_FORMAT_R8G8_B8G8_UNORM, DXGI_FORMAT_G8R8_G8B8_UNORM}},
      {0x4207, {DXGI_FORMAT_AYUV, DXGI_FORMAT_NV12, DXGI_FORMAT_P010, DXGI_FORMAT_P016, DXGI_FORMAT_NV11}},
      {0x4201, {DXGI_FORMAT_Y410, DXGI_FORMAT_Y416, DXGI_FORMAT_YUY2, DXGI_FORMAT_Y210, DXGI_FORMAT_Y216}},
      {0x10, {DXGI_FORMAT_X32_TYPELESS_G8X24_UINT, DXGI_FORMAT_X24_TYPELESS_G8_UINT}},
      {0x8, {DXGI_FORMAT_D32_FLOAT_S8X24_UINT, DXGI_FORMAT_D24_UNORM_S8_UINT}},
      {0,
       {DXGI_FORMAT_R1_UNORM, DXGI_FORMAT_420_OPAQUE, DXGI_FORMAT_AI44, DXGI_FORMAT_IA44, DXGI_FORMAT_P8,
        DXGI_FORMAT_A8P8}},
  };
  // Formats that no group names keep the mask 0, the same as those in the last group, and so
  // report no bits other than the video ones.
  std::array<std::uint32_t, kMaskedFormats> masks = {};
  // A format belongs in one group only: if it were listed twice, the later group would silently
  // replace the mask of the earlier one.
  for (const MaskGroup& group : groups)
    for (DXGI_FORMAT format : group.formats) masks[format] = group.mask;
  return masks;
}

constexpr std::array<std::uint32_t, kMaskedFormats> kFormatMasks = buildMasks();

// ---- Host queries of the adapter ------------------------------------------------

// F and N of the host's device information, read on the adapter transport.
struct DeviceInfo {
  std::uint64_t flags = 0;
  // Read for kCapsGpuVirtualAddress alone, which reports its width in bits.
  std::uint64_t size = 0;
  bool flag(unsigned bit) const { return (flags >> bit) & 1; }
};

// The caller must hold `adapter.mutex`. The transport is opened first, so a caller that gets a
// success may go on to use it without opening it again. `info` is meaningful only when the result
// is not negative.
HRESULT queryDeviceInfoLocked(Adapter& adapter, DeviceInfo& info) {
  HRESULT result = adapter.transport.open();
  if (result < 0) return result;
  DeviceInformation answer;
  result = adapter.transport.queryDeviceInfo(answer);
  info.flags = answer.flags;
  info.size = answer.size;
  return result;
}

// Takes the mutex for the length of the query. std::mutex is not recursive, so code that already
// holds it, such as classifyFeatureLevel and capsFromHost, must call queryDeviceInfoLocked
// instead.
HRESULT queryDeviceInfo(Adapter& adapter, DeviceInfo& info) {
  std::lock_guard<std::mutex> lock(adapter.mutex);
  return queryDeviceInfoLocked(adapter, info);
}

// Six channel layouts with three number types each, 18 formats in all. typedUavProbe takes them as
// one set: a single format that falls short makes the whole probe answer 0.
constexpr DXGI_FORMAT kProbedFormats[] = {
    DXGI_FORMAT_R32_FLOAT,          DXGI_FORMAT_R32_UINT,          DXGI_FORMAT_R32_SINT,
    DXGI_FORMAT_R32G32B32A32_FLOAT, DXGI_FORMAT_R32G32B32A32_UINT, DXGI_FORMAT_R32G32B32A32_SINT,
    DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_UINT, DXGI_FORMAT_R16G16B16A16_SINT,
    DXGI_FORMAT_R8G8B8A8_UNORM,     DXGI_FORMAT_R8G8B8A8_UINT,     DXGI_FORMAT_R8G8B8A8_SINT,
    DXGI_FORMAT_R16_FLOAT,          DXGI_FORMAT_R16_UINT,          DXGI_FORMAT_R16_SINT,
    DXGI_FORMAT_R8_UNORM,           DXGI_FORMAT_R8_UINT,           DXGI_FORMAT_R8_SINT};
// Groups of capability word A and of the host option that the feature-level
// classifier and the later option caps test.
constexpr std::uint64_t kClassifierFeatures = 0x29E0000000000ull;
// Tested only after kClassifierFeatures has passed, so it holds just what separates level 12 from
// level 11 in word A.
constexpr std::uint64_t kLevel12Features = 0x1000080000000ull;
constexpr std::uint64_t kClassifierOptions = 0xD;
// Bits 1, 6 and 8. Bit 1 is also what shaderCaps needs for its full record, and bit 6 what
// optionsCaps needs for a nonzero third word.
constexpr std::uint64_t kLevel12DeviceFlags = 0x142;  // of the device-information flag word
constexpr std::uint64_t kOptions1Features = 0x8FB8000000ull;
// Differs from kOptions1Features in two bits: this one has bit 37 and lacks bit 39. Neither mask
// contains the other, so a host can pass one test and fail the other.
constexpr std::uint64_t kOptions110Features = 0x2FB8000000ull;
constexpr std::uint64_t kShaderModel68Features =
    kCapASamplerFeedback | kCapAWideNativeViews | capabilityBit(17);
constexpr std::uint32_t kOptions102ClassifierOption = 0x10;
constexpr std::uint32_t kFeedbackMapFlag = 0x4;  // the description flag every feedback map carries

// The feature level the host carries: 10, 11 or 12.
std::uint32_t classifyFeatureLevel(Adapter& adapter) {
  // The lock covers the whole classification, because queryDeviceInfoLocked and typedUavProbe both
  // rely on the caller to hold it.
  std::lock_guard<std::mutex> lock(adapter.mutex);
  // A failure never reaches the caller as an error here; it lowers the level. A transport that
  // does not open gives 10, and a failed device query further down gives 11, the level already
  // established by then.
  if (adapter.transport.open() < 0) return 10;
  HostCapabilities host = HostCapabilities::of(adapter.transport);
  if (!holds(host.a, kClassifierFeatures) || !holds(host.option, kClassifierOptions)) return 10;
  if (!holds(host.a, kLevel12Features)) return 11;
  DeviceInfo info;
  if (queryDeviceInfoLocked(adapter, info) < 0 || !holds(info.flags, kLevel12DeviceFlags)) return 11;
  // The probe comes last because its first run can cost 18 host queries. A host that passes all
  // the tests above but lacks typed loads for one probed format is therefore level 11.
  return typedUavProbe(adapter) ? 12 : 11;
}

// N is deduced from the braced list, so the list alone decides how many bytes are written: five
// words write 20. The list must match the size that kCapsSizes demands for the type, since nothing
// is checked here. The memcpy asks no alignment of `data`.
template <std::size_t N>
void writeWords(void* data, const std::uint32_t (&words)[N]) {
  std::memcpy(data, words, sizeof words);
}

// `index` counts 4-byte words, not bytes; the copy lets `data` have any alignment.
std::uint32_t readWord(const void* data, std::size_t index) {
  std::uint32_t word;
  std::memcpy(&word, static_cast<const std::uint8_t*>(data) + index * 4, sizeof word);
  return word;
}

// The data sizes of the answered caps types; a size of 0 accepts any size.
struct CapsSize {
  UINT type;
  UINT size;
  // A second size that is accepted as well. Types with a single size repeat `size` here, so that
  // getCapsImpl can compare with both without a special case.
  UINT otherSize;
};

// A type has to be listed here to be answered: getCapsImpl returns DXGI_ERROR_UNSUPPORTED for one
// that is not, even if its switch has a case for it. The sizes also guard the fixed-length writes
// of the handlers, so the two must change together.
constexpr CapsSize kCapsSizes[] = {
    {kCapsMemoryArchitecture, 20, 20},
    {kCapsTextureLayoutSets, 20, 20},
    {kCapsShader, 64, 64},
    {kCapsArchitectureInfo, 4, 4},
    {kCapsOptions, 120, 124},
    {kCapsPipelineLevel, 4, 4},
    {kCapsGpuVirtualAddress, 4, 4},
    {kCapsShaderModels, 2 * sizeof(void*), 2 * sizeof(void*)},
    {kCapsOptions1, 4, 4},
    {kCapsCpuPageTableFalsePositives, 4, 4},
    {kCapsTextureLayout, 20, 72},
    {kCapsQueuePriority, 4, 4},
    {kCapsComputeOnly, 4, 4},
    {kCapsHardwareScheduling, 4, 4},
    {kCapsMetaCommand, 0, 0},
    {kCapsListParallelism, 4, 4},
    {kCapsSamplerFeedback, 56, 56},
    {kCapsBatchedMarkers, 4, 4},
    {kCapsProtectedSessionTypeCount, 4, 4},
    {kCapsPipelineLevel1, 8, 8},
    {kCapsWaveMatrix, 32, 32},
    {kCapsOptions90, 4, 4},
    {kCapsOptions91, 16, 16},
    {kCapsOptions93, 8, 8},
    {kCapsOptions98, 4, 4},
    {kCapsOptions101, 4, 4},
    {kCapsOptions102, 16, 16},
    {kCapsOptions109, 4, 4},
    {kCapsOptions110, 4, 4},
    {kCapsTightAlignment, 4, 4},
    {kCapsUnnamed1090, 4, 4},
    {kCapsShaderModel68Options, 8, 8},
    {kCapsUnnamed1092, 16, 16},
    {kCapsUnnamed1093, 4, 4},
    {kCapsUnnamed1094, 4, 4},
    {kCapsUnnamed1095, 4, 4},
};

const CapsSize* findCaps(UINT type) {
  for (const CapsSize& caps : kCapsSizes)
    if (caps.type == type) return &caps;
  return nullptr;
}

// Fills 16 words in one of two shapes. Without device flag 1, the record is zero except for word
// 4; with it, the full record replaces the short one. Nothing is written to `data` if the device
// query fails.
HRESULT shaderCaps(Adapter& adapter, void* data) {
  DeviceInfo info;
  HRESULT result = queryDeviceInfo(adapter, info);
  if (result < 0) return result;
  std::uint32_t words[16] = {};
  words[4] = info.flag(2);
  if (info.flag(1)) {
    std::uint32_t probe;
    {
      // queryDeviceInfo has released the mutex by now, and typedUavProbe needs it held, so it is
      // taken again for the probe alone.
      std::lock_guard<std::mutex> lock(adapter.mutex);
      probe = typedUavProbe(adapter);
    }
    const std::uint32_t full[16] = {2,
                                    info.flag(19),
                                    1,
                                    probe,
                                    info.flag(2),
                                    1,
                                    32,
                                    32,
                                    1024,
                                    1,
                                    1,
                                    info.flag(21),
                                    info.flag(20),
                                    info.flag(18),
                                    0,
                                    info.flag(22)};
    std::memcpy(words, full, sizeof words);
  }
  writeWords(data, words);
  return S_OK;
}

// Builds all 31 words and copies as many as the caller's record holds. Most words come straight
// from device flags; only two need the host's capability words, which are fetched separately.
HRESULT optionsCaps(Adapter& adapter, void* data, UINT size) {
  DeviceInfo info;
  HRESULT result = queryDeviceInfo(adapter, info);
  if (result < 0) return result;
  std::uint32_t word2 = 0;
  std::uint64_t b = 0;
  // The capability words are read only when flag 6 or flag 4 makes use of them. Otherwise `word2`
  // and `b` keep their zeros and the transport is not asked again.
  if (info.flag(6) || info.flag(4)) {
    std::lock_guard<std::mutex> lock(adapter.mutex);
    result = adapter.transport.open();
    if (result < 0) return result;
    HostCapabilities host = HostCapabilities::of(adapter.transport);
    // The word has three grades: 0 without flag 6, 1 with it, and 2 when bit 48 of word A is set
    // as well.
    if (info.flag(6)) word2 = (host.a >> 48) & 1 ? 2 : 1;
    b = host.b;
  }
  std::uint32_t words[31] = {3,
                             0,
                             word2,
                             0,
                             info.flag(10),
                             info.flag(0),
                             2,
                             info.flag(7),
                             info.flag(9),
                             info.flag(5),
                             7,
                             info.flag(17),
                             info.flag(3),
                             0,
                             0,
                             0,
                             1,
                             info.flag(14)   ? 11u
                             : info.flag(13) ? 10u
                                             : 0u,
                             0,
                             0,
                             0,
                             0,
                             0,
                             info.flag(4) ? 10u : 0u,
                             info.flag(15) ? 90u : 0u,
                             0,
                             0,
                             0,
                             0,
                             info.flag(4) ? std::uint32_t((b >> 5) & 1) : 0u,
                             1};
  // `size` is 120 or 124, as kCapsSizes has ensured, so the copy cannot read past the array. A
  // 120-byte record receives 30 words and goes without the last one.
  std::memcpy(data, words, size);
  return S_OK;
}

// `data` holds two pointers, first to the count and then to the list. The models stand in
// ascending order and the answer is a prefix of them, so its length fixes the highest one: 1 ends
// at 0x50015, 9 at 0x60075 and 10 at 0x60085.
HRESULT shaderModelCaps(Adapter& adapter, void* data) {
  static constexpr std::uint32_t kShaderModels[] = {0x50015, 0x60005, 0x60015, 0x60025, 0x60035,
                                                    0x60045, 0x60055, 0x60065, 0x60075, 0x60085};
  UINT* count;
  UINT* list;
  // The pointers are copied out rather than read through a cast, so the record needs no particular
  // alignment.
  std::memcpy(&count, data, sizeof count);
  std::memcpy(&list, static_cast<const std::uint8_t*>(data) + sizeof count, sizeof list);
  if (!count) return E_INVALIDARG;
  DeviceInfo info;
  HRESULT result = queryDeviceInfo(adapter, info);
  if (result < 0) return result;
  UINT length = 1;
  if (info.flag(1)) {
    std::lock_guard<std::mutex> lock(adapter.mutex);
    // The transport needs no opening here, since the successful queryDeviceInfo above has opened
    // it.
    HostCapabilities host = HostCapabilities::of(adapter.transport);
    length = host.option != 0 && holds(host.a, kCapabilityLevelC) ? 10 : 9;
  }
  // A null list asks only for the count, so a caller can ask first and allocate afterwards. With a
  // list, `count` must give its room on entry: room for 5 when 9 are due returns
  // kInsufficientBuffer and writes nothing.
  if (list) {
    if (*count < length) return kInsufficientBuffer;
    std::memcpy(list, kShaderModels, length * sizeof(UINT));
  }
  *count = length;
  return S_OK;
}

// The record is both input and output: the caller describes a texture and its mip regions, and the
// region counts are written back into the same record. Refused input leaves the record untouched.
HRESULT samplerFeedbackCaps(Adapter& adapter, void* data) {
  DeviceInfo info;
  HRESULT result = queryDeviceInfo(adapter, info);
  if (result < 0) return result;
  if (!info.flag(15)) return E_NOTIMPL;
  SamplerFeedbackCapsRecord record;
  std::memcpy(&record, data, sizeof record);
  // The height is a 64-bit field but the description takes 32 bits. Values with a nonzero upper
  // half are refused here, because the cast below would cut them to a different, seemingly valid
  // height.
  if (record.kind > 1 || record.height >> 32) return E_INVALIDARG;

  // The query is phrased as the description of a feedback map, so feedbackMapLayout both judges
  // whether such a map can exist and supplies the extent used below.
  TextureDescription description = {};
  description.width = record.width;
  description.height = std::uint32_t(record.height);
  description.dimension = kTextureDimension2D;
  description.format = record.kind == 0 ? kFeedbackFormatMinMip : kFeedbackFormatMipRegionUsed;
  description.depthOrArraySize = record.arraySize;
  description.mipLevels = record.mipLevels;
  description.sampleCount = 1;
  description.flags = kFeedbackMapFlag;
  description.mipRegionWidth = record.mipRegionWidth;
  description.mipRegionHeight = record.mipRegionHeight;
  FeedbackMapLayout layout;
  if (!feedbackMapLayout(description, layout)) return E_INVALIDARG;

  // Division rounded up, so a partial region at the edge counts: an extent of 100 with a side of
  // 32 gives 99 / 32 + 1 = 4, and an extent of 64 gives 2. A side of 0 counts as one region and
  // avoids a division by zero.
  auto regions = [](std::uint32_t extent, std::uint32_t side) -> std::uint64_t {
    return side == 0 ? 1 : (extent - 1) / side + 1;
  };
  record.regionColumns = regions(layout.width, record.mipRegionWidth);
  record.regionRows = regions(layout.height, record.mipRegionHeight);
  std::memcpy(data, &record, sizeof record);
  return S_OK;
}

// Caps answered from C, E, B and the host limit pair, under the adapter
// mutex until the answer is written.
HRESULT capsFromHost(Adapter& adapter, UINT type, void* data) {
  std::lock_guard<std::mutex> lock(adapter.mutex);
  HRESULT result = adapter.transport.open();
  if (result < 0) return result;
  HostCapabilities host = HostCapabilities::of(adapter.transport);
  bool option = host.option != 0;
  switch (type) {
    case kCapsGpuVirtualAddress: {
      DeviceInfo info;
      // The mutex is already held, so the locked form is required; queryDeviceInfo would lock it a
      // second time.
      result = queryDeviceInfoLocked(adapter, info);
      if (result < 0) return result;
      // The number of bits needed to write the size itself: 2^40 - 1 gives 40, while 2^40 gives
      // 41.
      writeWords(data, {std::uint32_t(std::bit_width(info.size))});
      return S_OK;
    }
    case kCapsOptions1:
      writeWords(data, {option && holds(host.a, kOptions1Features) ? 10u : 0u});
      return S_OK;
    case kCapsOptions102: {
      // Unlike its neighbours, which answer with a lower value, this type is refused altogether
      // when the host lacks the base level or reports no options.
      if (!holds(host.a, kCapabilityLevelA) || !option) return DXGI_ERROR_UNSUPPORTED;
      std::uint32_t options = host.option;
      if (holds(host.a, kClassifierFeatures) && holds(host.option, kClassifierOptions))
        options |= kOptions102ClassifierOption;
      writeWords(data, {options, host.limit, host.limitFloor, 1000000u});
      return S_OK;
    }
    case kCapsOptions110:
      // The answer is 11 or 10, never 0, whereas kCapsOptions1 above falls back to 0.
      writeWords(data, {option && holds(host.a, kOptions110Features) ? 11u : 10u});
      return S_OK;
    case kCapsTightAlignment:
      writeWords(data, {option && holds(host.a, kCapabilityLevelD) ? 1u : 0u});
      return S_OK;
    case kCapsShaderModel68Options: {
      // The first word implies the second: `supported` builds on `levelC`, so the pair can be 0 0,
      // 0 1 or 1 1 but not 1 0.
      const bool levelC = holds(host.a, kCapabilityLevelC) && option;
      const bool supported = levelC && holds(host.a, kShaderModel68Features);
      writeWords(data, {supported ? 1u : 0u, levelC ? 1u : 0u});
      return S_OK;
    }
  }
  // Reached only by a type without a case above. getCapsImpl sends six types here and each has
  // one; a seventh would need a case in both switches.
  return DXGI_ERROR_UNSUPPORTED;
}

// Checks the type and the size first, then answers from constants, from device flags or through a
// helper that queries the host. The handlers rely on these checks and write to `data` without
// looking at its size again, except where two sizes or any size is allowed.
HRESULT getCapsImpl(Adapter& adapter, const CapsArgs& args) {
  UINT type = args.type;
  void* data = args.data;
  if (type < kFirstCapsType || type > kLastCapsType) return DXGI_ERROR_UNSUPPORTED;
  // These three must be caught before the table lookup, which would turn them into
  // DXGI_ERROR_UNSUPPORTED instead of E_NOTIMPL.
  if (type == kCapsPredication106 || type == kCapsPlacedResourceSupport106 || type == kCapsHardwareCopy106)
    return E_NOTIMPL;
  const CapsSize* caps = findCaps(type);
  if (!caps) return DXGI_ERROR_UNSUPPORTED;
  // A wrong size is refused before the host is asked anything.
  if (caps->size && args.dataSize != caps->size && args.dataSize != caps->otherSize) return E_INVALIDARG;

  switch (type) {
    case kCapsMemoryArchitecture:
      writeWords(data, {0, 1, 0, 0, 0});
      return S_OK;
    case kCapsTextureLayoutSets: {
      const auto* input = static_cast<const std::uint32_t*>(args.input);
      // This type needs an input record as well: its first word must be 1 and its second at most
      // 2. A missing input is an invalid argument, not a default query.
      if (!input || readWord(input, 0) != 1 || readWord(input, 1) > 2) return E_INVALIDARG;
      writeWords(data, {0x200FFFFu, 0x1000100u, 0, 0, 0});
      return S_OK;
    }
    case kCapsShader:
      return shaderCaps(adapter, data);
    case kCapsOptions:
      return optionsCaps(adapter, data, args.dataSize);
    case kCapsPipelineLevel:
      writeWords(data, {classifyFeatureLevel(adapter)});
      return S_OK;
    case kCapsShaderModels:
      return shaderModelCaps(adapter, data);
    case kCapsTextureLayout:
      // The size tells two queries apart. The 20-byte one needs no input; the 72-byte one must
      // bring an input whose first word is 0, and is answered with zeros.
      if (args.dataSize == 20) {
        writeWords(data, {1, 0, 0, 0, 0});
        return S_OK;
      }
      if (!args.input || readWord(args.input, 0) != 0) return E_INVALIDARG;
      std::memset(data, 0, 72);
      return S_OK;
    case kCapsMetaCommand: {
      DeviceInfo info;
      HRESULT result = queryDeviceInfo(adapter, info);
      if (result < 0) return result;
      // The table accepts any size for this type, so the size is passed on for queryMetaCommand to
      // deal with.
      return queryMetaCommand(data, args.dataSize, info.flag(24));
    }
    case kCapsSamplerFeedback:
      return samplerFeedbackCaps(adapter, data);
    case kCapsPipelineLevel1: {
      std::uint32_t level = classifyFeatureLevel(adapter);
      // Only the second word is written. The first word of the 8-byte record keeps what the caller
      // put there.
      std::memcpy(static_cast<std::uint8_t*>(data) + 4, &level, 4);
      return S_OK;
    }
    case kCapsWaveMatrix:
      // Clears the last 20 of the 32 bytes and leaves the first 12 as the caller filled them.
      // kCapsUnnamed1092 below does the same with the last 4 of its 16.
      std::memset(static_cast<std::uint8_t*>(data) + 12, 0, 20);
      return S_OK;
    case kCapsOptions90:
      writeWords(data, {1});
      return S_OK;
    case kCapsOptions91: {
      DeviceInfo info;
      HRESULT result = queryDeviceInfo(adapter, info);
      if (result < 0) return result;
      writeWords(data, {info.flag(26), info.flag(28), info.flag(12), info.flag(11)});
      return S_OK;
    }
    case kCapsOptions93: {
      DeviceInfo info;
      HRESULT result = queryDeviceInfo(adapter, info);
      if (result < 0) return result;
      writeWords(data, {info.flag(23), info.flag(25)});
      return S_OK;
    }
    case kCapsUnnamed1092:
      std::memset(static_cast<std::uint8_t*>(data) + 12, 0, 4);
      return S_OK;
    case kCapsGpuVirtualAddress:
    case kCapsOptions1:
    case kCapsOptions102:
    case kCapsOptions110:
    case kCapsTightAlignment:
    case kCapsShaderModel68Options:
      return capsFromHost(adapter, type, data);
    // This writes one word only, so a larger record added to kCapsSizes needs its own case, or the
    // rest of it would stay unwritten.
    default:  // the remaining four-byte types answer 0
      writeWords(data, {0});
      return S_OK;
  }
}

// The video bits of a format's support (for the formats the video code
// serves): processor input and output for the planar formats, processor input
// for the packed ones when the codec capabilities allow it, decoder output and
// encoder input as the video code decides.
std::uint32_t videoFormatSupport(Device& device, std::uint32_t format) {
  const bool planar = format == DXGI_FORMAT_NV12 || format == DXGI_FORMAT_P010;
  const bool packed = format == DXGI_FORMAT_AYUV || format == DXGI_FORMAT_Y410 ||
                      format == DXGI_FORMAT_YUY2 || format == DXGI_FORMAT_Y210;
  if (!planar && !packed) return 0;
  std::uint32_t bits = 0;
  const std::uint32_t version = nativeVideoFeatureVersion(device);
  if (planar && version) bits |= kDdiFormatVideoProcessorOutput | kDdiFormatVideoProcessorInput;
  // Packed formats gain processor input only, never output, and need bit 13 of the codec
  // capabilities besides a video version.
  if (packed && version && ((device.video.nativeCodecCaps >> 13) & 1)) bits |= kDdiFormatVideoProcessorInput;
  if (nativeDecodeFormat(device, format)) bits |= kDdiFormatDecoderOutput;
  if (nativeEncodeFormat(device, format)) bits |= kDdiFormatVideoEncoder;
  return bits;
}

// The host's answer for `format`; a failed query becomes the device's error.
bool queryFormatOrSetError(Device& device, std::uint32_t format, FormatInfo& info) {
  // The check entries return void, so the failure is reported through the device. The false result
  // tells the caller to stop and leave the zero it has already stored.
  const HRESULT result = device.queryFormat(format, info);
  if (result < 0) {
    device.setError(result);
    return false;
  }
  return true;
}

}  // namespace

// The two exceptions come before the table: R9G9B9E5 gets a wider mask from DDI version 107 on,
// where the table has 0x14001, and A4B4G4R4 has a number beyond the end of the table. Other
// formats out of range get 0.
std::uint32_t formatMask(std::uint32_t format, std::uint64_t version) {
  if (format == DXGI_FORMAT_R9G9B9E5_SHAREDEXP && version >= ddiVersion(107)) return 0x3421F;
  if (format == kDxgiFormatA4B4G4R4Unorm) return 0x1401F;
  return format < kMaskedFormats ? kFormatMasks[format] : 0;
}

std::uint32_t formatSupportBits(std::uint32_t, const FormatInfo& info) {
  const std::uint32_t flags = info.flags;
  // Logic operations and unordered access writes are reported for colour formats only, even if the
  // host's answer gives them for a depth-stencil format.
  const bool color = !(flags & kFormatDepthStencil);
  std::uint32_t bits = 0;
  if (flags & kFormatSampled) bits |= kDdiFormatShaderSample;
  if (flags & kFormatRenderTarget) bits |= kDdiFormatRenderTarget;
  if (flags & kFormatBlendable) bits |= kDdiFormatBlendable;
  // Both flags are needed: a format that the host cannot render to is not reported as a texture
  // target.
  if ((flags & kFormatTextureTargets) && (flags & kFormatRenderTarget)) bits |= kDdiFormatTextureTarget;
  // Bit n of the sample counts is n samples: more than one sample.
  if (info.sampleCounts > 3) bits |= kDdiFormatMultisampleRenderTarget | kDdiFormatMultisampleLoad;
  if (color && info.logicOp) bits |= kDdiFormatLogicOp;
  if (color && info.unorderedAccessWrites) bits |= kDdiFormatUavWrites;
  if (info.tiled) bits |= kDdiFormatTiled;
  if (flags & kFormatTypedUavLoad) bits |= kDdiFormatTypedUavLoad;
  if (info.hostFormat) bits |= kDdiFormatHostNative;
  return bits;
}

// The caller must hold the adapter's mutex and have the transport open. The outcome is stored in
// the adapter, so later calls return it without asking the host again.
std::uint32_t typedUavProbe(Adapter& adapter) {
  if (adapter.formatProbeDone) return adapter.formatProbeResult;
  for (std::uint32_t format : kProbedFormats) {
    FormatInfo info;
    // A failed query proves nothing about the format, so 0 is returned without being stored and
    // the next call probes again. A definite lack, just below, is stored.
    if (adapter.transport.queryFormatInfo(format, info) < 0) return 0;
    if (info.hostFormat == 0 || !(info.flags & kFormatTypedUavLoad)) {
      adapter.formatProbeDone = 1;
      adapter.formatProbeResult = 0;
      return 0;
    }
  }
  adapter.formatProbeDone = 1;
  adapter.formatProbeResult = 1;
  return 1;
}

HRESULT getCaps(void* adapterHandle, const CapsArgs* args) {
  auto* adapter = static_cast<Adapter*>(adapterHandle);
  if (!adapter || !args || !args->data) return E_INVALIDARG;
  return getCapsImpl(*adapter, *args);
}

void checkFormat(Device* device, DXGI_FORMAT dxgiFormat, UINT* support) {
  if (!support) return;
  *support = 0;
  if (!device) return;
  std::uint32_t format = std::uint32_t(dxgiFormat);
  FormatInfo info;
  if (!queryFormatOrSetError(*device, format, info)) return;
  // With neither a host format nor an alternate one, the video bits are skipped too. The answer is
  // 0, except that the XR_BIAS format reports kDdiFormatNotSupported.
  if (!info.hostFormat && !info.alternateFormat) {
    *support = format == DXGI_FORMAT_R10G10B10_XR_BIAS_A2_UNORM ? kDdiFormatNotSupported : 0;
    return;
  }
  // The mask applies to the general bits alone. The video bits are added afterwards, so the mask
  // of a format such as NV12 cannot remove them.
  std::uint32_t bits = formatSupportBits(format, info) & formatMask(format, device->version);
  bits |= videoFormatSupport(*device, format);
  *support = bits;
}

void checkMultisample(Device* device, DXGI_FORMAT dxgiFormat, UINT sampleCount, UINT flags, UINT* result) {
  if (!result) return;
  *result = 0;
  // The limit of 31 keeps the shift by `sampleCount` below 32, and flags other than 0 and 1 are
  // refused. The result is already 0 at this point.
  if (!device || flags >= 2 || sampleCount < 1 || sampleCount > 31) return;
  std::uint32_t format = std::uint32_t(dxgiFormat);
  FormatInfo info;
  if (!queryFormatOrSetError(*device, format, info)) return;
  std::uint32_t mask = formatMask(format, device->version);
  bool sampleBit = (info.sampleCounts >> sampleCount) & 1;
  // Flag 1 asks about tiled resources, which are granted for one sample only. Otherwise the host
  // must offer the exact count: 4 samples test bit 4. More than one sample also needs the
  // multisample bit in the format's mask, from which DXGI_FORMAT_UNKNOWN is exempt.
  if (flags == 1)
    *result = sampleCount == 1 && info.tiled && (mask & kDdiFormatTiled) ? 1 : 0;
  else
    *result =
        (format == DXGI_FORMAT_UNKNOWN || sampleCount == 1 || (mask & kDdiFormatMultisampleRenderTarget)) &&
                sampleBit
            ? 1
            : 0;
}

}  // namespace orq::ddi
