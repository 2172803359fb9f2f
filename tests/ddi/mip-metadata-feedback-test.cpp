// Sampler feedback recorded by the mip-metadata pass's code, on the shader
// interpreter: the map and sampler records are written by the driver's
// descriptor code, the shader runs before the pass on the D3D12 profile (the
// interpreter's own feedback writes) and after it on the host's, which has
// none, and both maps are held to a model of the feedback map built from the
// reference sampler's sampled levels: one bit per mip in the mask word of
// each mip region a tap of the sample reads, nothing outside the map.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "driver/dxil/passes/mip-metadata.h"
#include "oracle/dxil-fixtures.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "tests/ddi/mip-metadata-sampler-case.h"
#include "tests/ddi/resource-fixture.h"

namespace orq::ddi::test {
namespace {

using oracle::ShaderResourceClass;

constexpr std::uint32_t kRgba8 = 28;
constexpr std::uint32_t kSize = 64;  // the paired texture's side
constexpr std::uint32_t kMips = 7;   // its full chain
constexpr std::uint32_t kRegion = 8;
constexpr std::uint32_t kRegions = kSize / kRegion;
constexpr std::uint32_t kLayers = 3;  // of the texture arrays
constexpr std::uint32_t kLanes = 4;   // one 2x2 quad per group
constexpr std::uint32_t kLaneBytes = 64;
constexpr std::uint32_t kMapParameter = 0, kSamplerParameter = 1;

// The four forms of the fixture's write, as it numbers them.
enum Form : std::uint32_t {
  kPlain,
  kBiased,
  kLevel,
  kGradient
};

// One lane's operands, as the fixture reads them.
struct Lane {
  float form = 0, u = 0, v = 0, layer = 0, lod = 0, bias = 0, clamp = 0;
  float ddx[2] = {}, ddy[2] = {};
};
static_assert(sizeof(Lane) <= kLaneBytes);

// What one write asks for: the request the reference sampler takes and the
// form of the write.
struct Write {
  oracle::SampleRequest request;
  Form form = kPlain;
};

// The feedback map's words after a list of writes, as D3D12 records them
// and the emulation lays them out: bit m of the word of region (x, y) when
// a tap of a sample read a texel of mip m in that region; nothing outside
// the map. `before` is what the interpreter's own writes keep: the least mip
// (MinMip) or the mask of mips (MipRegionUsed) of a sample's levels, in the
// region of mip 0 that holds the sampled point.
struct FeedbackModel {
  bool minMip = false;
  std::uint32_t width = kRegions, height = kRegions;
  /// The map's slices, and the paired texture's (1 off an array).
  std::uint32_t slices = 1, textureSlices = 1;
  std::vector<std::uint32_t> after;
  std::vector<std::uint32_t> before;

  FeedbackModel(bool minMip, std::uint32_t width, std::uint32_t height, std::uint32_t slices = 1,
                std::uint32_t textureSlices = 1)
      : minMip(minMip),
        width(width),
        height(height),
        slices(slices),
        textureSlices(textureSlices),
        after(width * height * slices),
        before(width * height * slices, minMip ? 0xFFFFFFFFu : 0u) {}

  void record(const oracle::TextureView& view, const D3D12_SAMPLER_DESC2& sampler, const Write& w) {
    const oracle::SampleRequest& r = w.request;
    // A level write marks the mips of its LOD as given: the sampler's bias
    // is not added to it.
    D3D12_SAMPLER_DESC2 unbiased = sampler;
    if (r.lod) unbiased.MipLODBias = 0;
    const oracle::SampledLevels levels = oracle::sampledLevels(view, unbiased, r);
    const auto filter = std::uint32_t(sampler.Filter);
    const bool anisotropic = filter & D3D12_ANISOTROPIC_FILTERING_BIT;
    const std::uint32_t last = view.mips() - 1;
    recordBefore(view, oracle::sampledLevels(view, sampler, r), r);

    const double lod = rawLod(view, sampler, r);
    const double limited = limitedLod(sampler, r, lod);
    const Axis axis = axisOf(sampler, r);
    const std::uint32_t minShift = limited > 0 ? D3D12_MIN_FILTER_SHIFT : D3D12_MAG_FILTER_SHIFT;
    const bool linear =
        anisotropic || (filter >> minShift & D3D12_FILTER_TYPE_MASK) == D3D12_FILTER_TYPE_LINEAR;

    std::vector<std::uint32_t> mips;
    if (minMip) {
      mips.push_back(std::uint32_t(std::floor(std::clamp(lod, 0.0, double(last)))));
    } else {
      for (std::uint32_t k = 0; k < levels.count; ++k)
        mips.push_back(view.mostDetailedMip + levels.levels[k]);
    }
    const std::uint32_t probes = anisotropic && !r.lod ? axis.probes : 1;
    // The array index rounded to even and held to the texture's slices; a
    // slice past the map's takes nothing.
    const auto slice =
        std::uint32_t(std::clamp(std::nearbyint(double(r.coordinates[2])), 0.0, double(textureSlices - 1)));
    if (slice >= slices) return;
    for (std::uint32_t mip : mips) {
      for (std::uint32_t p = 0; p < probes; ++p) {
        // The probes spread over the major axis, centred on the sample.
        const float offset = (float(p) + 0.5f) / float(probes) - 0.5f;
        for (std::uint32_t tap = 0; tap < (linear ? 4u : 1u); ++tap) {
          const std::int64_t x =
              texel(r.coordinates[0] + offset * axis.major[0], mip, linear, sampler.AddressU, tap & 1);
          const std::int64_t y =
              texel(r.coordinates[1] + offset * axis.major[1], mip, linear, sampler.AddressV, tap >> 1 & 1);
          const std::int64_t rx = x / kRegion, ry = y / kRegion;
          if (rx < width && ry < height && mip < 32) after[(slice * height + ry) * width + rx] |= 1u << mip;
        }
      }
    }
  }

  // The LOD before the sampler's and the shader's limits: the operand of a
  // level write, else the derivatives' (the anisotropic one from the minor
  // axis) plus both biases.
  static double rawLod(const oracle::TextureView& view, const D3D12_SAMPLER_DESC2& sampler,
                       const oracle::SampleRequest& r) {
    if (r.lod) return *r.lod;
    const bool anisotropic = std::uint32_t(sampler.Filter) & D3D12_ANISOTROPIC_FILTERING_BIT;
    const double unbiased = anisotropic ? std::log2(axisOf(sampler, r).minor)
                                        : oracle::calculateTextureLod(view, sampler, r, false);
    return unbiased + sampler.MipLODBias + r.bias;
  }
  // Within the sampler's LOD range and raised to the shader's clamp.
  static double limitedLod(const D3D12_SAMPLER_DESC2& sampler, const oracle::SampleRequest& r, double lod) {
    return std::max(std::clamp<double>(lod, sampler.MinLOD, sampler.MaxLOD), double(r.lodClamp));
  }
  // Whether D3D12 leaves the write's choices free to round either way: a
  // LOD at a rounding step of its 1/256 grid, at 0 (magnification or not)
  // or, for MinMip, at a whole mip; or free to take its LOD from the longer
  // derivative or from the ellipse, when the derivatives are nearly
  // parallel (the texture is square, so normalized ones serve).
  static bool nearATie(const oracle::TextureView& view, const D3D12_SAMPLER_DESC2& sampler,
                       const oracle::SampleRequest& r) {
    const double ddx[2] = {r.ddx[0], r.ddx[1]}, ddy[2] = {r.ddy[0], r.ddy[1]};
    if (!r.lod && derivativesNearlyParallel(ddx, ddy)) return true;
    const double lod = rawLod(view, sampler, r);
    const double limited = limitedLod(sampler, r, lod);
    const double steps = std::clamp(limited, 0.0, double(view.mips() - 1)) * 256;
    auto near = [](double x, double to) { return std::fabs(x - to) < 0.02; };
    return !std::isfinite(lod) || near(steps - std::floor(steps), 0.5) || near(limited, 0) ||
           near(lod, std::nearbyint(lod));
  }

 private:
  // The probe axis of an anisotropic sample whose derivatives lie along the
  // texture's axes: the longer derivative, the minor axis in texels kept
  // within the maximum anisotropy, and the probes, one per texel of the
  // major axis over the minor one.
  struct Axis {
    float major[2] = {0, 0};
    double minor = 0;
    std::uint32_t probes = 1;
  };
  static Axis axisOf(const D3D12_SAMPLER_DESC2& sampler, const oracle::SampleRequest& r) {
    Axis a;
    const double x = std::hypot(double(r.ddx[0]) * kSize, double(r.ddx[1]) * kSize);
    const double y = std::hypot(double(r.ddy[0]) * kSize, double(r.ddy[1]) * kSize);
    const bool xLonger = x >= y;
    a.major[0] = xLonger ? r.ddx[0] : r.ddy[0];
    a.major[1] = xLonger ? r.ddx[1] : r.ddy[1];
    const double major = std::max(x, y), limit = std::clamp<std::uint32_t>(sampler.MaxAnisotropy, 1, 16);
    a.minor = std::max(std::min(x, y), major / limit);
    a.probes = std::uint32_t(std::ceil(std::min(major / a.minor, limit)));
    return a;
  }

  // Texel coordinates with 8 fraction bits, as D3D12 lets a sampler snap
  // them; the footprint of a linear tap starts half a texel before.
  static std::int64_t texel(float coordinate, std::uint32_t mip, bool linear, D3D12_TEXTURE_ADDRESS_MODE mode,
                            std::uint32_t step) {
    const std::int64_t size = std::max<std::int64_t>(kSize >> mip, 1);
    const bool wrap = mode == D3D12_TEXTURE_ADDRESS_MODE_WRAP;
    const float normalized = wrap ? coordinate - std::floor(coordinate) : std::clamp(coordinate, 0.0f, 1.0f);
    const float snapped = std::nearbyint(normalized * float(size) * 256.0f) * (1.0f / 256);
    const std::int64_t t = std::int64_t(std::floor(snapped - (linear ? 0.5f : 0.0f))) + step;
    return wrap ? (t + size) % size : std::clamp<std::int64_t>(t, 0, size - 1);
  }
  void recordBefore(const oracle::TextureView& view, const oracle::SampledLevels& levels,
                    const oracle::SampleRequest& r) {
    auto at = [](float c) {
      const double clamped = std::clamp(double(c), 0.0, 1.0);
      return std::min<std::int64_t>(std::int64_t(clamped * kSize), kSize - 1) / kRegion;
    };
    const std::int64_t x = at(r.coordinates[0]), y = at(r.coordinates[1]);
    const auto slice =
        textureSlices > 1
            ? std::int64_t(std::clamp(std::nearbyint(double(r.coordinates[2])), 0.0, double(slices - 1)))
            : 0;
    if (x >= width || y >= height) return;
    std::uint32_t& word = before[(slice * height + y) * width + x];
    for (std::uint32_t k = 0; k < levels.count; ++k) {
      const std::uint32_t mip = view.mostDetailedMip + levels.levels[k];
      word = minMip ? std::min(word, mip) : word | 1u << mip;
    }
  }
};

// The groups of one run: each a quad of lanes of one form.
struct Groups {
  std::vector<Lane> lanes;
  std::vector<Write> writes;
};

// The request of each lane of a group, with the derivatives the quad gives
// for the implicit forms (top right minus top left, bottom left minus top
// left, in float as the interpreter takes them).
void addGroup(Groups& groups, Form form, const std::array<Lane, kLanes>& lanes) {
  for (std::uint32_t k = 0; k < kLanes; ++k) {
    Lane lane = lanes[k];
    lane.form = float(form);
    groups.lanes.push_back(lane);
    Write w;
    w.form = form;
    oracle::SampleRequest& r = w.request;
    r.coordinates = {lane.u, lane.v, lane.layer, 0};
    if (form == kPlain || form == kBiased) {
      r.ddx = {lanes[1].u - lanes[0].u, lanes[1].v - lanes[0].v, 0};
      r.ddy = {lanes[2].u - lanes[0].u, lanes[2].v - lanes[0].v, 0};
    } else if (form == kGradient) {
      r.ddx = {lane.ddx[0], lane.ddx[1], 0};
      r.ddy = {lane.ddy[0], lane.ddy[1], 0};
    }
    if (form == kLevel) r.lod = lane.lod;
    if (form == kBiased) r.bias = lane.bias;
    if (form == kBiased || form == kGradient) r.lodClamp = lane.clamp;
    groups.writes.push_back(w);
  }
}

// A quad whose lanes step by (dx, dy) per lane column and row.
std::array<Lane, kLanes> quad(float u, float v, std::array<float, 2> dx, std::array<float, 2> dy) {
  std::array<Lane, kLanes> lanes;
  for (std::uint32_t k = 0; k < kLanes; ++k) {
    const float x = float(k & 1), y = float(k >> 1);
    lanes[k].u = u + x * dx[0] + y * dy[0];
    lanes[k].v = v + x * dx[1] + y * dy[1];
    lanes[k].ddx[0] = dx[0], lanes[k].ddx[1] = dx[1];
    lanes[k].ddy[0] = dy[0], lanes[k].ddy[1] = dy[1];
    lanes[k].clamp = -std::numeric_limits<float>::infinity();
  }
  return lanes;
}

class MipMetadataFeedbackTest : public ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    open();
    views_ = descriptorHeap(0, kSlots, true);
    samplers_ = descriptorHeap(1, 1, true);
    ASSERT_NE(views_, nullptr);
    ASSERT_NE(samplers_, nullptr);
    ASSERT_EQ(views_->metadataStride, 40u);
    ASSERT_EQ(samplers_->metadataStride, 40u);
    // Slot 0 a MinMip map, slot 1 a MipRegionUsed map of the texture, slot
    // 2 a null map; slots 3 and 4 the two kinds over a texture array.
    for (std::uint32_t layers : {1u, kLayers}) {
      Resource* paired = committed(textureArgs(kRgba8, kSize, kSize, kMips, std::uint16_t(layers))).resource;
      ASSERT_NE(paired, nullptr);
      for (std::uint32_t format : {189u, 190u}) {
        CreateResourceArgs args = textureArgs(format, kSize, kSize, kMips, std::uint16_t(layers));
        args.mipRegionWidth = args.mipRegionHeight = kRegion;
        args.mipRegionDepth = 1;
        const Committed made = committed(args);
        ASSERT_EQ(made.result, S_OK) << "feedback map of format " << format;
        const std::uint32_t slot = slotOf(format == 189, layers > 1);
        createSamplerFeedbackUAV(device(), paired, made.resource,
                                 cpuDescriptorStart(device(), views_) + SIZE_T(slot) * views_->stride);
      }
    }
    createSamplerFeedbackUAV(device(), nullptr, nullptr,
                             cpuDescriptorStart(device(), views_) + kNullSlot * views_->stride);
  }

  static constexpr std::uint32_t kNullSlot = 2, kSlots = 5;
  static std::uint32_t slotOf(bool minMip, bool array) { return (minMip ? 0 : 1) + (array ? 3 : 0); }

  // The shader, writing a map of that kind, of a texture array or not.
  static std::string shader(bool minMip, bool array = false) {
    std::string text(oracle::dxilFixture("feedback-writes"));
    auto change = [&](std::string_view from, std::string_view to) {
      text.replace(text.find(from), from.size(), to);
    };
    if (!minMip) change("!9 = !{i32 2, i32 0}", "!9 = !{i32 2, i32 1}");
    if (array) {
      change("i32 17, i1 false", "i32 18, i1 false");
      change("%dx.types.ResourceProperties { i32 4113, i32 0 }",
             "%dx.types.ResourceProperties { i32 4114, i32 0 }");
      change("i32 2, i32 0, !5}", "i32 7, i32 0, !5}");
      change("%dx.types.ResourceProperties { i32 2, i32 1033 }",
             "%dx.types.ResourceProperties { i32 7, i32 1033 }");
    }
    return text;
  }
  // The pass's output for a map of that kind, its records read through the
  // map's slot and the sampler's 40-byte record.
  std::string rewritten(bool minMip, std::uint32_t slot, bool array = false) {
    const std::string text = shader(minMip, array);
    MipDescriptorRange map = singleDescriptorRange(kMapParameter, slot);
    map.unorderedAccess = 1;
    const MipDescriptorRange sampler = samplerRange(kSamplerParameter);
    const std::vector<FeedbackStaticSampler> none;
    std::string out;
    bool finalize = false;
    EXPECT_TRUE(legalizeMipMetadataModule(text, {map, sampler}, {}, &none, 4, out, finalize));
    EXPECT_EQ(oracle::verifyModuleText(out), "");
    return out;
  }

  // Runs the shader over the groups and gives the map's words: on the D3D12
  // profile (the interpreter's own feedback writes, into a map of the least
  // mips or of masks) or on the host's.
  std::vector<std::uint32_t> run(const std::string& text, const SamplerCase& s, const Groups& groups,
                                 bool minMip, bool hostProfile, std::uint32_t width, std::uint32_t height,
                                 std::string* failure = nullptr, std::uint32_t slices = 0) {
    const bool array = slices != 0;
    slices = std::max(slices, 1u);
    oracle::Texture map({array ? oracle::TextureKind::texture2DArray : oracle::TextureKind::texture2D, width,
                         height, 1, slices});
    const std::uint32_t blank = minMip && !hostProfile ? 0xFFFFFFFFu : 0u;
    for (std::uint32_t z = 0; z < slices; ++z)
      for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) map.fill({0, z, x, y, 0, 0}, {blank, 0, 0, 0});
    std::vector<std::uint8_t> operands(groups.lanes.size() * kLaneBytes);
    for (std::size_t k = 0; k < groups.lanes.size(); ++k)
      std::memcpy(operands.data() + k * kLaneBytes, &groups.lanes[k], sizeof(Lane));
    const D3D12_SAMPLER_DESC d = s.description();
    createSampler(device(), &d, cpuDescriptorStart(device(), samplers_));
    std::vector<std::uint8_t> viewRecords(views_->metadata(0), views_->metadata(0) + kSlots * 40);
    std::vector<std::uint8_t> samplerRecord(samplers_->metadata(0), samplers_->metadata(0) + 40);
    const D3D12_SAMPLER_DESC2 reference = s.reference();

    oracle::ShaderInterpreter interpreter;
    if (hostProfile) interpreter.setHostProfile(oracle::HostSamplerProfile::host());
    oracle::ShaderBinding mapBinding{ShaderResourceClass::uav, 0, 0};
    mapBinding.view.texture = &map;
    mapBinding.feedback = minMip ? oracle::FeedbackKind::minMip : oracle::FeedbackKind::mipRegionUsed;
    mapBinding.feedbackRegion = {kRegion, kRegion};
    interpreter.bind(mapBinding);
    oracle::ShaderBinding texture{ShaderResourceClass::srv, 0, 0};
    texture.view = array ? arrayView_ : view_;
    interpreter.bind(texture);
    interpreter.bind({ShaderResourceClass::srv, 0, 1, &operands});
    oracle::ShaderBinding sampler{ShaderResourceClass::sampler, 0, 0};
    sampler.sampler = &reference;
    interpreter.bind(sampler);
    interpreter.bind({ShaderResourceClass::srv, std::uint32_t(-3), kMapParameter, &viewRecords});
    interpreter.bind({ShaderResourceClass::srv, std::uint32_t(-3), kSamplerParameter, &samplerRecord});
    EXPECT_EQ(interpreter.load(text), "");
    const std::string why = interpreter.dispatch(1, 1, std::uint32_t(groups.lanes.size() / kLanes));
    if (failure)
      *failure = why;
    else
      EXPECT_EQ(why, "");
    std::vector<std::uint32_t> words;
    for (std::uint32_t z = 0; z < slices; ++z)
      for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) words.push_back(map.read({0, z, x, y, 0, 0})[0]);
    return words;
  }

  static constexpr unsigned kDefaultSeed = 2026;
  // A random source whose seed the test prints.
  static std::mt19937 seeded(const char* what, unsigned& seed) {
    // A fixed seed unless ORQ_SEED names one ("random" draws a fresh one),
    // so that a run repeats the cases of the last.
    const char* chosen = std::getenv("ORQ_SEED");
    seed = !chosen                                ? kDefaultSeed
           : std::string_view(chosen) == "random" ? std::random_device{}()
                                                  : unsigned(std::strtoul(chosen, nullptr, 10));
    std::printf("%s seed %u\n", what, seed);
    return std::mt19937(seed);
  }

  DescriptorHeap* views_ = nullptr;
  DescriptorHeap* samplers_ = nullptr;
  oracle::Texture paired_{{oracle::TextureKind::texture2D, kSize, kSize, 1, 1, kMips}};
  const oracle::TextureView view_{&paired_};
  oracle::Texture pairedArray_{{oracle::TextureKind::texture2DArray, kSize, kSize, 1, kLayers, kMips}};
  const oracle::TextureView arrayView_{&pairedArray_};
};

// The writes every sampler runs: explicit levels at mip boundaries, the
// texture's edges and beyond, for each form.
void addEdgeGroups(Groups& groups) {
  const float kInfinity = std::numeric_limits<float>::infinity();
  struct Level {
    float u, v, lod;
  };
  // Texel -1 of a linear footprint at 0.25 / 64; 1.0 exactly; outside.
  const Level levels[] = {{1.0f, 1.0f, 0.0f},     {0.25f / kSize, 0.5f, 0.0f}, {0.3f, 0.7f, 2.5f},
                          {0.3f, 0.7f, 2.0f},     {0.6f, 0.1f, 2.49f},         {0.6f, 0.1f, -1.0f},
                          {0.9f, 0.95f, 9.0f},    {1.75f, -0.5f, 1.25f},       {0.0f, 1.0f, 3.75f},
                          {0.999f, 0.001f, 6.0f}, {0.5f, 0.5f, 5.5f},          {-0.01f, 1.01f, 0.75f}};
  for (std::size_t at = 0; at + kLanes <= std::size(levels); at += kLanes) {
    std::array<Lane, kLanes> lanes;
    for (std::uint32_t k = 0; k < kLanes; ++k) {
      lanes[k].u = levels[at + k].u;
      lanes[k].v = levels[at + k].v;
      lanes[k].lod = levels[at + k].lod;
    }
    addGroup(groups, kLevel, lanes);
  }
  // Footprints along the texture's axes, a texel and more per pixel, with
  // and without a clamp above the LOD.
  addGroup(groups, kPlain, quad(0.25f, 0.5f, {4.0f / kSize, 0}, {0, 1.0f / kSize}));
  std::array<Lane, kLanes> biased = quad(0.9375f, 0.03125f, {0, 2.0f / kSize}, {8.0f / kSize, 0});
  for (Lane& lane : biased) lane.bias = 0.75f, lane.clamp = -kInfinity;
  biased[3].clamp = 3.25f;
  addGroup(groups, kBiased, biased);
  std::array<Lane, kLanes> gradients = quad(0.125f, 0.875f, {6.0f / kSize, 0}, {0, 3.0f / kSize});
  gradients[1].clamp = 1.75f;
  gradients[2].ddx[0] = 16.0f / kSize, gradients[2].ddy[1] = 2.0f / kSize;
  addGroup(groups, kGradient, gradients);
}

// Random writes whose choices D3D12 fixes: no LOD at a rounding tie and no
// nearly parallel derivatives. An anisotropic sampler gets footprints along
// the texture's axes, whose probe positions the model computes exactly.
void addRandomGroups(Groups& groups, const D3D12_SAMPLER_DESC2& sampler, const oracle::TextureView& view,
                     std::mt19937& random, std::uint32_t count) {
  const bool anisotropic = std::uint32_t(sampler.Filter) & D3D12_ANISOTROPIC_FILTERING_BIT;
  std::uniform_real_distribution<float> coordinate(-0.25f, 1.25f), derivative(-0.25f, 0.25f), lod(-1, 8),
      bias(-2, 2), clamp(0, 4);
  auto dyadic = [&](std::uint32_t most) { return float(1 + random() % most) / kSize; };
  while (count > 0) {
    const Form form = Form(random() % 4);
    const float u = coordinate(random), v = coordinate(random);
    std::array<Lane, kLanes> lanes =
        anisotropic
            ? (random() % 2 ? quad(u, v, {dyadic(16), 0}, {0, dyadic(4)})
                            : quad(u, v, {0, dyadic(4)}, {dyadic(16), 0}))
            : quad(u, v, {derivative(random), derivative(random)}, {derivative(random), derivative(random)});
    for (Lane& lane : lanes) {
      lane.lod = lod(random);
      lane.bias = anisotropic ? 0 : bias(random);
      lane.clamp = random() % 3 ? -std::numeric_limits<float>::infinity() : clamp(random);
    }
    Groups group;
    addGroup(group, form, lanes);
    bool clear = true;
    for (const Write& w : group.writes) clear = clear && !FeedbackModel::nearATie(view, sampler, w.request);
    if (!clear) continue;
    groups.lanes.insert(groups.lanes.end(), group.lanes.begin(), group.lanes.end());
    groups.writes.insert(groups.writes.end(), group.writes.begin(), group.writes.end());
    --count;
  }
}

const SamplerCase kSamplers[] = {
    {"point, clamp", D3D12_FILTER_MIN_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_CLAMP,
     D3D12_TEXTURE_ADDRESS_MODE_CLAMP},
    {"trilinear, wrap, biased", D3D12_FILTER_MIN_MAG_MIP_LINEAR, D3D12_TEXTURE_ADDRESS_MODE_WRAP,
     D3D12_TEXTURE_ADDRESS_MODE_WRAP, 0.5f},
    {"bilinear, point mip, wrap and border, LOD 1 to 4", D3D12_FILTER_MIN_MAG_LINEAR_MIP_POINT,
     D3D12_TEXTURE_ADDRESS_MODE_WRAP, D3D12_TEXTURE_ADDRESS_MODE_BORDER, 0, 1, 4},
    {"linear magnification only, mirror", D3D12_FILTER_MIN_POINT_MAG_LINEAR_MIP_POINT,
     D3D12_TEXTURE_ADDRESS_MODE_MIRROR, D3D12_TEXTURE_ADDRESS_MODE_CLAMP},
    {"linear minification only, linear mip", D3D12_FILTER_MIN_LINEAR_MAG_MIP_POINT,
     D3D12_TEXTURE_ADDRESS_MODE_CLAMP, D3D12_TEXTURE_ADDRESS_MODE_WRAP, -0.25f},
    {"anisotropic 8, wrap", D3D12_FILTER_ANISOTROPIC, D3D12_TEXTURE_ADDRESS_MODE_WRAP,
     D3D12_TEXTURE_ADDRESS_MODE_WRAP, 0, 0, 16, 8},
    {"anisotropic 2, clamp, LOD from 1", D3D12_FILTER_ANISOTROPIC, D3D12_TEXTURE_ADDRESS_MODE_CLAMP,
     D3D12_TEXTURE_ADDRESS_MODE_CLAMP, 0, 1, 16, 2},
};

TEST_F(MipMetadataFeedbackTest, WritesMarkTheMipsAndRegionsTheSampleReads) {
  unsigned seed = 0;
  std::mt19937 random = seeded("feedback", seed);
  for (bool minMip : {true, false}) {
    const std::string original = shader(minMip);
    const std::string text = rewritten(minMip, slotOf(minMip, false));
    for (const SamplerCase& s : kSamplers) {
      SCOPED_TRACE(std::string(minMip ? "MinMip, " : "MipRegionUsed, ") + s.name + ", seed " +
                   std::to_string(seed));
      const D3D12_SAMPLER_DESC2 reference = s.reference();
      Groups groups;
      addEdgeGroups(groups);
      addRandomGroups(groups, reference, view_, random, 12);
      FeedbackModel model(minMip, kRegions, kRegions);
      for (const Write& w : groups.writes) model.record(view_, reference, w);
      EXPECT_EQ(run(original, s, groups, minMip, false, kRegions, kRegions), model.before) << "before";
      EXPECT_EQ(run(text, s, groups, minMip, true, kRegions, kRegions), model.after) << "after";
    }
  }
}

// A map smaller than the texture's regions takes the writes that fall in it
// and no other, on a host whose atomics outside a texture are not dropped;
// a map of the other kind than the shader declares and a null map take
// none.
TEST_F(MipMetadataFeedbackTest, WritesStayInsideTheMap) {
  unsigned seed = 0;
  std::mt19937 random = seeded("feedback edge", seed);
  const SamplerCase& trilinear = kSamplers[1];
  const D3D12_SAMPLER_DESC2 reference = trilinear.reference();
  Groups groups;
  addEdgeGroups(groups);
  addRandomGroups(groups, reference, view_, random, 16);
  for (auto [width, height] : {std::pair{5u, 3u}, std::pair{1u, 8u}, std::pair{8u, 1u}}) {
    SCOPED_TRACE("map of " + std::to_string(width) + " x " + std::to_string(height) + ", seed " +
                 std::to_string(seed));
    FeedbackModel model(false, width, height);
    for (const Write& w : groups.writes) model.record(view_, reference, w);
    std::string failure;
    EXPECT_EQ(
        run(rewritten(false, slotOf(false, false)), trilinear, groups, false, true, width, height, &failure),
        model.after);
    EXPECT_EQ(failure, "");
  }
  struct Guard {
    const char* name;
    bool minMip;
    std::uint32_t slot;
  };
  const Guard guards[] = {
      {"a MinMip map where the shader declares MipRegionUsed", false, slotOf(true, false)},
      {"a MipRegionUsed map where the shader declares MinMip", true, slotOf(false, false)},
      {"a null map", false, kNullSlot},
  };
  for (const Guard& g : guards) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(run(rewritten(g.minMip, g.slot), trilinear, groups, g.minMip, true, kRegions, kRegions),
              std::vector<std::uint32_t>(kRegions * kRegions, 0u));
  }
  // The host has no feedback writes of its own.
  std::string failure;
  run(shader(true), trilinear, groups, true, true, kRegions, kRegions, &failure);
  EXPECT_NE(failure.find("no sampler feedback"), std::string::npos) << failure;
}

// Writes to a texture array's map mark the slice of their array index,
// rounded to even and held to the texture's slices; a map with fewer slices
// than the texture takes none past its last.
TEST_F(MipMetadataFeedbackTest, ArrayWritesMarkTheirSlice) {
  unsigned seed = 0;
  std::mt19937 random = seeded("feedback array", seed);
  const SamplerCase& trilinear = kSamplers[1];
  const D3D12_SAMPLER_DESC2 reference = trilinear.reference();
  std::uniform_real_distribution<float> layer(-1.0f, float(kLayers) + 0.5f);
  for (bool minMip : {true, false}) {
    SCOPED_TRACE(std::string(minMip ? "MinMip" : "MipRegionUsed") + ", seed " + std::to_string(seed));
    Groups groups;
    addEdgeGroups(groups);
    addRandomGroups(groups, reference, arrayView_, random, 16);
    // Every quad takes one array index; 1.5 and 2.5 round to 2.
    for (std::size_t g = 0; g < groups.lanes.size() / kLanes; ++g) {
      const float index = g % 4 == 1 ? 1.5f : g % 4 == 2 ? 2.5f : layer(random);
      for (std::size_t k = g * kLanes; k < (g + 1) * kLanes; ++k)
        groups.lanes[k].layer = groups.writes[k].request.coordinates[2] = index;
    }
    const std::string text = rewritten(minMip, slotOf(minMip, true), true);
    FeedbackModel model(minMip, kRegions, kRegions, kLayers, kLayers);
    for (const Write& w : groups.writes) model.record(arrayView_, reference, w);
    EXPECT_EQ(
        run(shader(minMip, true), trilinear, groups, minMip, false, kRegions, kRegions, nullptr, kLayers),
        model.before);
    EXPECT_EQ(run(text, trilinear, groups, minMip, true, kRegions, kRegions, nullptr, kLayers), model.after);
    FeedbackModel fewer(minMip, kRegions, kRegions, kLayers - 1, kLayers);
    for (const Write& w : groups.writes) fewer.record(arrayView_, reference, w);
    std::string failure;
    EXPECT_EQ(run(text, trilinear, groups, minMip, true, kRegions, kRegions, &failure, kLayers - 1),
              fewer.after);
    EXPECT_EQ(failure, "");
  }
}

}  // namespace
}  // namespace orq::ddi::test
