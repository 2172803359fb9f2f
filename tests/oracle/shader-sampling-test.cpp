// The sampling operations on the interpreter answer as the reference sampler
// does for the operands the shader passes: the fixture inputs/sampling.ll runs
// every form on a tiled texture taken from the descriptor heaps.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>

#include "oracle/dxil-fixtures.h"
#include "oracle/shader-interpreter.h"

namespace orq::oracle {
namespace {

// The operands of threads 0, 1 and 2 also supply the implicit derivatives in expected(), so the
// four threads stand for one 2 by 2 quad and the count cannot shrink on its own.
constexpr std::uint32_t kThreads = 4;
// Strides of the input and output buffers. The checked operations fill 33 of the 40 result words;
// the other seven stay zero on both sides, so a fixture that wrote there would fail the
// comparison.
constexpr std::uint32_t kOperandBytes = 64, kResultWords = 40;

// Copied byte for byte into the shader's input buffer, so the order and size of the fields are the
// layout the fixture reads. The twelve 4-byte values take 48 bytes of each 64-byte stride, and the
// remaining 16 bytes stay zero.
struct Operands {
  float u, v, lod, reference;
  float ddx[2], ddy[2];
  std::int32_t x, y, mip;
  float bias;
};

// Holds one random texture and one set of operands, and answers for them twice: run() through the
// interpreter and expected() through direct calls to the reference sampler. Both read the same
// texture, samplers and operands, so a difference in a result word comes from how the operation
// was carried out.
class SamplingRun {
 public:
  // Every random value comes from this one generator in a fixed order, so a seed reproduces the
  // whole case. Adding or moving a draw changes the data that each seed gives.
  explicit SamplingRun(std::uint32_t seed) : random_(seed) {
    // Four levels of 8, 4, 2 and 1 texels a side. Tiles of 4 by 4 texels cut level 0 into 2 by 2
    // tiles and level 1 into a single one; levels 2 and 3 are packed.
    TextureDescription d{TextureKind::texture2D, 8, 8, 1, 1, 4};
    d.tileWidth = d.tileHeight = 4;
    d.packedMipStart = 2;
    texture_ = std::make_unique<Texture>(d);
    std::uniform_real_distribution<float> value(0, 1);
    for (std::uint32_t mip = 0; mip < 4; ++mip)
      for (std::uint32_t y = 0; y < texture_->height(mip); ++y)
        for (std::uint32_t x = 0; x < texture_->width(mip); ++x) {
          Texel t;
          // Texels hold raw words, so each channel stores the bit pattern of a float from 0 up to
          // 1.
          for (std::uint32_t& c : t) c = std::bit_cast<std::uint32_t>(value(random_));
          texture_->fill({mip, 0, x, y, 0, 0}, t);
        }
    // Takes away tile (1, 1) of level 0, which is texels 4 to 7 on both axes. Without a hole the
    // status words would be 1 for every operand and prove nothing.
    texture_->setTileMapped(0, 0, {1, 1, 0}, false);
    // The ranges overshoot on purpose: coordinates leave 0 to 1 by a quarter to reach the wrap and
    // clamp modes, and levels run past both ends of 0 to 3.
    std::uniform_real_distribution<float> coordinate(-0.25f, 1.25f), lod(-0.5f, 3.5f),
        derivative(-0.4f, 0.4f);
    for (Operands& o : operands_) {
      // Braced initialisers are evaluated left to right, which keeps the draws in field order. The
      // integer coordinates run from 0 to 8, so a load can fall outside even the 8-texel level 0,
      // and more often outside the smaller levels; its mip is 0, 1 or 2. The bias lies between
      // -1.5 and 2.5.
      o = {coordinate(random_),
           coordinate(random_),
           lod(random_),
           value(random_),
           {derivative(random_), derivative(random_)},
           {derivative(random_), derivative(random_)},
           std::int32_t(random_() % 9),
           std::int32_t(random_() % 9),
           std::int32_t(random_() % 3),
           lod(random_) - 1};
    }
  }

  // Runs the fixture and returns each thread's 40 result words.
  std::vector<std::array<std::uint32_t, kResultWords>> run(const HostSamplerProfile& profile) {
    ShaderInterpreter interpreter;
    // EXPECT rather than ASSERT, because the fatal form returns without a value and does not
    // compile in a function that returns results.
    EXPECT_EQ(interpreter.load(dxilFixture("sampling")), "");
    interpreter.setHostProfile(profile);
    // Both buffers start zeroed, which the unused operand bytes and result words rely on. The
    // bindings take their addresses, so they have to outlive the dispatch.
    std::vector<std::uint8_t> in(kThreads * kOperandBytes), out(kThreads * kResultWords * 4);
    for (std::uint32_t t = 0; t < kThreads; ++t)
      std::memcpy(&in[t * kOperandBytes], &operands_[t], sizeof(Operands));
    interpreter.bind({ShaderResourceClass::srv, 0, 0, &in});
    interpreter.bind({ShaderResourceClass::uav, 0, 0, &out});
    // The index is the heap slot and has to match the one the fixture asks for. Samplers are a
    // class of their own, so their slots 0 and 1 do not collide with the texture's slot 3.
    ShaderBinding texture{ShaderResourceClass::srv, kDescriptorHeapSpace, 3};
    texture.view.texture = texture_.get();
    interpreter.bind(texture);
    ShaderBinding filtering{ShaderResourceClass::sampler, kDescriptorHeapSpace, 0};
    filtering.sampler = &linear_;
    interpreter.bind(filtering);
    ShaderBinding comparing{ShaderResourceClass::sampler, kDescriptorHeapSpace, 1};
    comparing.sampler = &comparison_;
    interpreter.bind(comparing);
    EXPECT_EQ(interpreter.dispatch(1, 1, 1), "");
    std::vector<std::array<std::uint32_t, kResultWords>> results(kThreads);
    for (std::uint32_t t = 0; t < kThreads; ++t)
      std::memcpy(results[t].data(), &out[t * kResultWords * 4], kResultWords * 4);
    return results;
  }

  // What the reference sampler answers for thread t's operations.
  std::array<std::uint32_t, kResultWords> expected(std::uint32_t t, const HostSamplerProfile& profile) const {
    // The order of the calls below is the layout of the result record. An operation added to the
    // fixture needs its put at the same place here, or every later word is compared with the wrong
    // one.
    const Operands& o = operands_[t];
    const TextureView view{texture_.get()};
    std::array<std::uint32_t, kResultWords> r{};
    size_t at = 0;
    auto put = [&](const SampleResult& s, std::uint32_t count) {
      for (std::uint32_t c = 0; c < count; ++c) r[at++] = s.value[c];
    };
    // The condition groups as (fullyMapped or no residency status), so a profile without residency
    // status reports 1 even where the sample touched the missing tile.
    auto mapped = [&](const SampleResult& s) { r[at++] = s.fullyMapped || !profile.residencyStatus ? 1 : 0; };
    SampleRequest level;
    level.coordinates = {o.u, o.v};
    level.lod = o.lod;
    const SampleResult levelResult = sampleTexture(view, linear_, level, profile);
    put(levelResult, 4);
    mapped(levelResult);
    // The quad's coarse derivatives: top right minus top left, bottom left
    // minus top left.
    SampleRequest implicit;
    implicit.coordinates = {o.u, o.v};
    // All four threads share these differences, whatever their own coordinates. With u at 0.25 in
    // thread 0 and 0.5 in thread 1, ddx.u is 0.25, or two texels of level 0.
    implicit.ddx = {operands_[1].u - operands_[0].u, operands_[1].v - operands_[0].v, 0};
    implicit.ddy = {operands_[2].u - operands_[0].u, operands_[2].v - operands_[0].v, 0};
    put(sampleTexture(view, linear_, implicit, profile), 4);
    SampleRequest gradient;
    gradient.coordinates = {o.u, o.v};
    gradient.ddx = {o.ddx[0], o.ddx[1], 0};
    gradient.ddy = {o.ddy[0], o.ddy[1], 0};
    put(sampleTexture(view, linear_, gradient, profile), 4);
    SampleRequest compare;
    compare.coordinates = {o.u, o.v};
    compare.lod = 0;
    compare.compareValue = o.reference;
    put(sampleTexture(view, comparison_, compare, profile), 1);
    // The gather reuses the explicit-level request, coordinates and level included.
    put(gatherTexture(view, linear_, level, 0, profile), 4);
    // A load takes integer texel coordinates and neither sampler nor profile; the profile matters
    // only for the status word that follows its four values.
    const SampleResult load = loadTexture(view, std::uint32_t(o.mip), o.x, o.y, 0, 0);
    put(load, 4);
    mapped(load);
    r[at++] = std::bit_cast<std::uint32_t>(calculateTextureLod(view, linear_, implicit, true));
    r[at++] = std::bit_cast<std::uint32_t>(calculateTextureLod(view, linear_, implicit, false));
    // Fixed answers rather than sampler results: 8 by 8 texels and 4 levels are the description
    // the constructor gave the texture, so the two must change together.
    for (std::uint32_t d : {8u, 8u, 0u, 4u}) r[at++] = d;
    // Differs from the implicit sample in the bias alone, so a failure only in these last four
    // words points at the bias.
    SampleRequest biased = implicit;
    biased.bias = o.bias;
    put(sampleTexture(view, linear_, biased, profile), 4);
    return r;
  }

 private:
  std::mt19937 random_;
  std::unique_ptr<Texture> texture_;
  Operands operands_[kThreads];
  D3D12_SAMPLER_DESC2 linear_ =
      samplerDescription(D3D12_FILTER_MIN_MAG_MIP_LINEAR, D3D12_TEXTURE_ADDRESS_MODE_WRAP);
  D3D12_SAMPLER_DESC2 comparison_ =
      samplerDescription(D3D12_FILTER_COMPARISON_MIN_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_CLAMP);
};

TEST(ShaderSampling, EveryFormAnswersAsTheReferenceSampler) {
  // A fresh seed each time widens the cover, and the trace prints it on failure. Round n uses seed
  // + n, so a failure in round 3 can be repeated alone by building SamplingRun with the printed
  // seed plus 3.
  const std::uint32_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (std::uint32_t round = 0; round < 8; ++round) {
    SamplingRun run(seed + round);
    for (const HostSamplerProfile& profile : {HostSamplerProfile::d3d12(), HostSamplerProfile::host()}) {
      const auto results = run.run(profile);
      for (std::uint32_t t = 0; t < kThreads; ++t)
        EXPECT_EQ(results[t], run.expected(t, profile)) << "round " << round << ", thread " << t;
    }
  }
}

// Stores by mask into a UAV's slice, multisample stores read back by sample,
// and the least mip sampled per feedback region; the host profile lacks the
// last two and says so.
TEST(ShaderSampling, TextureStoresAndSamplerFeedback) {
  Texture array({TextureKind::texture2DArray, 4, 2, 1, 2});
  Texture multisample({TextureKind::texture2DMS, 2, 1, 1, 1, 1, 4});
  Texture map({TextureKind::texture2D, 2, 2});
  // The map starts at the largest value, so a recorded level can only lower it and an untouched
  // region stays recognisable.
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 2; ++x) map.fill({0, 0, x, y, 0, 0}, {0xFFFFFFFFu, 0, 0, 0});
  Texture sampled({TextureKind::texture2D, 8, 8, 1, 1, 4});
  const D3D12_SAMPLER_DESC2 point =
      samplerDescription(D3D12_FILTER_MIN_MAG_MIP_POINT, D3D12_TEXTURE_ADDRESS_MODE_CLAMP);
  std::vector<std::uint8_t> out(64);
  // Shared by both interpreters so that they differ only in profile. The feedback region is set
  // last because the same binding object serves registers 0 to 2, and only the map at register 2
  // should carry it.
  auto bindAll = [&](ShaderInterpreter& interpreter) {
    ShaderBinding b{ShaderResourceClass::uav, 0, 0};
    b.view.texture = &array;
    interpreter.bind(b);
    b.registerIndex = 1;
    b.view.texture = &multisample;
    interpreter.bind(b);
    b.registerIndex = 2;
    b.view.texture = &map;
    b.feedbackRegion = {4, 4};
    interpreter.bind(b);
    interpreter.bind({ShaderResourceClass::uav, 0, 3, &out});
    ShaderBinding t{ShaderResourceClass::srv, 0, 0};
    t.view.texture = &sampled;
    interpreter.bind(t);
    ShaderBinding s{ShaderResourceClass::sampler, 0, 0};
    s.sampler = &point;
    interpreter.bind(s);
  };
  ShaderInterpreter interpreter;
  ASSERT_EQ(interpreter.load(dxilFixture("texture-store")), "");
  bindAll(interpreter);
  ASSERT_EQ(interpreter.dispatch(1, 1, 1), "");
  for (std::uint32_t t = 0; t < 4; ++t) {
    const float f = float(t);
    EXPECT_EQ(array.read({0, 1, t, 1, 0, 0}),
              (Texel{std::bit_cast<std::uint32_t>(f), std::bit_cast<std::uint32_t>(9.0f), 0,
                     std::bit_cast<std::uint32_t>(1.0f)}));
    // Slice 0 staying zero shows that the stores went to slice 1 and nowhere else.
    EXPECT_EQ(array.read({0, 0, t, 1, 0, 0}), Texel{});
    const std::uint32_t ten = std::bit_cast<std::uint32_t>(10 * f);
    // Thread t writes sample t of texel (1, 0), so each sample holds its own value: 0, 10, 20 and
    // 30.
    EXPECT_EQ(multisample.read({0, 0, 1, 0, 0, t}), (Texel{ten, ten, ten, ten}));
    std::uint32_t back;
    std::memcpy(&back, &out[16 * t], 4);
    EXPECT_EQ(back, ten);
  }
  // Texels 0, 2, 4 and 6 of row 0 at levels 0 to 3: regions (0, 0) and (1, 0).
  EXPECT_EQ(map.read({0, 0, 0, 0, 0, 0})[0], 0u);
  // Threads 2 and 3 land here with levels 2 and 3, and the lower one is kept. The row below was
  // never sampled, so it keeps its fill.
  EXPECT_EQ(map.read({0, 0, 1, 0, 0, 0})[0], 2u);
  EXPECT_EQ(map.read({0, 0, 0, 1, 0, 0})[0], 0xFFFFFFFFu);

  ShaderInterpreter host;
  ASSERT_EQ(host.load(dxilFixture("texture-store")), "");
  host.setHostProfile(HostSamplerProfile::host());
  bindAll(host);
  const std::string why = host.dispatch(1, 1, 1);
  EXPECT_NE(why.find("the host profile has no"), std::string::npos) << why;
}

// Thread t loads the raw buffer at 65532t: its status covers the bytes of
// the components it names, and bytes of an unmapped 64 KiB tile read 0.
constexpr std::string_view kTiledBufferShader = R"(
%dx.types.Handle = type { i8* }
%dx.types.ResBind = type { i32, i32, i32, i8 }
%dx.types.ResourceProperties = type { i32, i32 }
%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }

define void @main() {
  %t = call i32 @dx.op.flattenedThreadIdInGroup.i32(i32 96)
  %in.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 0 }, i32 0, i1 false)
  %in = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %in.raw, %dx.types.ResourceProperties { i32 11, i32 0 })
  %out.raw = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 0, i8 1 }, i32 0, i1 false)
  %out = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %out.raw, %dx.types.ResourceProperties { i32 4107, i32 0 })
  %at = mul i32 %t, 65532
  %one = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %in, i32 %at, i32 undef, i8 1, i32 4)
  %all = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %in, i32 %at, i32 undef, i8 15, i32 4)
  %s1 = extractvalue %dx.types.ResRet.i32 %one, 4
  %s15 = extractvalue %dx.types.ResRet.i32 %all, 4
  %m1 = call i1 @dx.op.checkAccessFullyMapped.i32(i32 71, i32 %s1)
  %m15 = call i1 @dx.op.checkAccessFullyMapped.i32(i32 71, i32 %s15)
  %w1 = zext i1 %m1 to i32
  %w15 = zext i1 %m15 to i32
  %last = extractvalue %dx.types.ResRet.i32 %all, 3
  %o = mul i32 %t, 12
  call void @dx.op.rawBufferStore.i32(i32 140, %dx.types.Handle %out, i32 %o, i32 undef, i32 %w1, i32 %w15, i32 %last, i32 undef, i8 7, i32 4)
  ret void
}

declare i32 @dx.op.flattenedThreadIdInGroup.i32(i32)
declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1)
declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties)
declare %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32, %dx.types.Handle, i32, i32, i8, i32)
declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32)
declare i1 @dx.op.checkAccessFullyMapped.i32(i32, i32)

!dx.entryPoints = !{!0}
!0 = !{void ()* @main, !"main", null, null, !1}
!1 = !{i32 4, !2}
!2 = !{i32 4, i32 1, i32 1}
)";

TEST(ShaderSampling, TiledBufferLoadsReportTheirTiles) {
  // Four tiles of 64 KiB, with tile 1 unmapped. The output holds three words for each of the four
  // threads, 48 bytes, and every run overwrites all of them.
  std::vector<std::uint8_t> in(4 * 65536, 0x11), out(48);
  const std::vector<bool> tiles = {true, false, true, true};
  for (const HostSamplerProfile& profile : {HostSamplerProfile::d3d12(), HostSamplerProfile::host()}) {
    ShaderInterpreter interpreter;
    ASSERT_EQ(interpreter.load(kTiledBufferShader), "");
    interpreter.setHostProfile(profile);
    ShaderBinding buffer{ShaderResourceClass::srv, 0, 0, &in};
    buffer.tiles = &tiles;
    interpreter.bind(buffer);
    interpreter.bind({ShaderResourceClass::uav, 0, 0, &out});
    ASSERT_EQ(interpreter.dispatch(1, 1, 1), "");
    // Per thread: mapped for component 0, for all four, and component 3.
    const bool status = profile.residencyStatus;
    // Thread 1 reads from 65532: component 0 ends tile 0 and the rest lie in tile 1, so only the
    // one-component status is mapped and component 3 reads 0. Thread 2 starts at 131064, 8 bytes
    // before tile 2: component 0 is unmapped but component 3 holds data. Thread 3 starts 12 bytes
    // before tile 3 and touches only mapped tiles. Where the profile has no status, !status turns
    // the unmapped answers into 1; the data words do not change.
    const std::uint32_t expected[4][3] = {
        {1, 1, 0x11111111}, {1, !status, 0}, {!status, !status, 0x11111111}, {1, 1, 0x11111111}};
    for (std::uint32_t t = 0; t < 4; ++t)
      for (std::uint32_t k = 0; k < 3; ++k) {
        std::uint32_t word;
        std::memcpy(&word, &out[12 * t + 4 * k], 4);
        EXPECT_EQ(word, expected[t][k]) << "thread " << t << ", word " << k;
      }
  }
}

}  // namespace
}  // namespace orq::oracle
