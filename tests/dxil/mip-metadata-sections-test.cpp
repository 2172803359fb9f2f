// The mip-metadata pass's sections run on the shader interpreter: typed
// buffers stored three physical elements per element read as the view the
// shader declares, and the residency of loads through a root descriptor
// follows the buffer's residency map, tile by 64 KiB tile.
#include "driver/dxil/pass-decline.h"
#include "driver/dxil/passes/mip-metadata-internal.h"
#include "driver/dxil/passes/mip-metadata.h"
#include "oracle/dxil-fixtures.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <utility>

#include "dxgiformat.h"
#include <string>

namespace {

using orq::ddi::MipDescriptorRange;
using orq::oracle::ShaderResourceClass;
namespace oracle = orq::oracle;

std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
  std::string s(text);
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

std::uint32_t wordAt(const std::vector<std::uint8_t>& bytes, size_t at) {
  std::uint32_t w = 0;
  std::memcpy(&w, bytes.data() + at, 4);
  return w;
}

void putWord(std::vector<std::uint8_t>& bytes, size_t at, std::uint32_t w) {
  std::memcpy(bytes.data() + at, &w, 4);
}

// Thread i reads element i of a Buffer<float4> and writes its first three
// components and the buffer's width.
// The shader: inputs/typed-buffer-residency.ll.

constexpr std::uint32_t kThreads = 8;
constexpr std::uint32_t kMarker = 0xFFFFFFFF;

struct TypedRun {
  std::vector<std::uint8_t> written = std::vector<std::uint8_t>(kThreads * 16, 0xEE);
};

// Runs the shader over the buffer of that element format (0: four 32-bit
// channels `stride` bytes apart), with the view's metadata record when there
// is one, on the full D3D12 profile or on the host's.
TypedRun runTyped(const std::string& text, std::vector<std::uint8_t> buffer, std::uint32_t stride,
                  std::vector<std::uint8_t>* record, std::uint32_t format = 0, bool hostProfile = false) {
  TypedRun run;
  oracle::ShaderInterpreter interpreter;
  if (hostProfile) interpreter.setHostProfile(oracle::HostSamplerProfile::host());
  // The interpreter answers the width of a typed buffer bound without a
  // format from the binding's extent.
  const std::uint32_t elements = std::uint32_t(buffer.size() / stride);
  oracle::ShaderBinding view{ShaderResourceClass::srv, 0, 0, &buffer, stride, {elements, 1, 1}};
  view.format = format;
  interpreter.bind(view);
  interpreter.bind({ShaderResourceClass::uav, 0, 0, &run.written, 0});
  if (record) interpreter.bind({ShaderResourceClass::srv, std::uint32_t(-3), 0, record, 0});
  EXPECT_EQ(interpreter.load(text), "");
  EXPECT_EQ(interpreter.dispatch(1, 1, 1), "");
  return run;
}

// The shader reading its buffer as integers.
std::string integerTypedShader() {
  std::string text(oracle::dxilFixture("typed-buffer-residency"));
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"float", "i32"}, {"f32", "i32"}}) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  // One declaration of each function is left of the two the rename merged.
  const std::string duplicate =
      "declare void @dx.op.rawBufferStore.i32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i8, i32) "
      "#2\n";
  text.erase(text.find(duplicate), duplicate.size());
  return text;
}

// A view of n elements read through the emulation: unmarked over the view as
// created, marked over its three physical elements per element. Both write
// what the shader writes over the native view, up to and past its last
// element; the three-component formats the host lacks are read, after the
// pass, on the host's profile from their one-component physical elements.
TEST(MipMetadataSections, TypedBufferViewsReadAsTheViewTheShaderDeclares) {
  MipDescriptorRange range{};
  range.count = 1;
  range.stride = 16;
  range.typedBuffer = 1;
  range.unclampedSpace = -1;
  struct Format {
    std::uint32_t native, physical;
    bool integer;
  };
  const Format kFormats[] = {
      {0, 0, false},
      {DXGI_FORMAT_R32G32B32_FLOAT, DXGI_FORMAT_R32_FLOAT, false},
      {DXGI_FORMAT_R32G32B32_UINT, DXGI_FORMAT_R32_UINT, true},
      {DXGI_FORMAT_R32G32B32_SINT, DXGI_FORMAT_R32_SINT, true},
  };
  for (const Format& format : kFormats) {
    SCOPED_TRACE("format " + std::to_string(format.native));
    const std::string text =
        format.integer ? integerTypedShader() : std::string(oracle::dxilFixture("typed-buffer-residency"));
    ASSERT_EQ(oracle::verifyModuleText(text), "");
    std::string out;
    bool finalize = false;
    ASSERT_TRUE(orq::ddi::legalizeMipMetadataModule(text, {range}, {}, nullptr, 4, out, finalize));
    ASSERT_EQ(oracle::verifyModuleText(out), "");
    const std::uint32_t nativeStride = format.native ? 12 : 16;
    for (std::uint32_t n : {1u, 5u, kThreads - 1, kThreads}) {
      SCOPED_TRACE("elements " + std::to_string(n));
      std::vector<std::uint8_t> native(n * nativeStride), physical(3 * n * 4);
      for (std::uint32_t e = 0; e < n; ++e)
        for (std::uint32_t c = 0; c < nativeStride / 4; ++c) {
          float v = float(e * 10 + c) + 0.5f;
          std::uint32_t bits = format.integer ? e * 10 + c + 0x80000000u : std::bit_cast<std::uint32_t>(v);
          std::memcpy(native.data() + e * nativeStride + c * 4, &bits, 4);
          if (c < 3) std::memcpy(physical.data() + (e * 3 + c) * 4, &bits, 4);
        }
      const TypedRun expected = runTyped(text, native, nativeStride, nullptr, format.native);
      std::vector<std::uint8_t> record(16, 0);
      putWord(record, 4, n);
      const TypedRun unmarked = runTyped(out, native, nativeStride, &record, format.native);
      putWord(record, 12, kMarker);
      const TypedRun marked = runTyped(out, physical, 4, &record, format.physical, format.native != 0);
      for (std::uint32_t i = 0; i < kThreads; ++i) {
        SCOPED_TRACE("thread " + std::to_string(i));
        for (std::uint32_t word = 0; word < 4; ++word) {
          EXPECT_EQ(wordAt(unmarked.written, i * 16 + word * 4), wordAt(expected.written, i * 16 + word * 4));
          EXPECT_EQ(wordAt(marked.written, i * 16 + word * 4), wordAt(expected.written, i * 16 + word * 4));
        }
      }
    }
  }
}

// A marked view whose element count has no three-element numbering in 32
// bits reads zeros, never a physical element its index wraps round to.
TEST(MipMetadataSections, TypedBufferIndicesNeverWrapRoundToAnElement) {
  MipDescriptorRange range{};
  range.count = 1;
  range.stride = 16;
  range.typedBuffer = 1;
  range.unclampedSpace = -1;
  const std::string text(replaced(oracle::dxilFixture("typed-buffer-residency"),
                                  "i32 68, %dx.types.Handle %ta, i32 %i,",
                                  "i32 68, %dx.types.Handle %ta, i32 %far,"));
  const std::string shader(replaced(text, "  %r = call", "  %far = add i32 %i, 1431655766\n  %r = call"));
  std::string out;
  bool finalize = false;
  ASSERT_TRUE(orq::ddi::legalizeMipMetadataModule(shader, {range}, {}, nullptr, 4, out, finalize));
  std::vector<std::uint8_t> physical(3 * kThreads * 4, 0x11), record(16, 0);
  putWord(record, 4, 0x60000000);
  putWord(record, 12, kMarker);
  const TypedRun marked = runTyped(out, physical, 4, &record);
  for (std::uint32_t i = 0; i < kThreads; ++i)
    for (std::uint32_t word = 0; word < 3; ++word)
      EXPECT_EQ(wordAt(marked.written, i * 16 + word * 4), 0u) << i;
}

// Thread i loads the words of mask 5 at byte 4i * 1021 + 65000 of a
// ByteAddressBuffer bound through a root descriptor and writes whether the
// load was fully mapped.
// The shader: inputs/root-buffer-residency.ll.

constexpr std::uint32_t kRootThreads = 64;
constexpr std::uint32_t kRootParameter = 3;
constexpr std::uint64_t kTileBytes = D3D12_TILED_RESOURCE_TILE_SIZE_IN_BYTES;

// The residency map of a tiled buffer: its tile count and one byte per
// 64 KiB tile.
std::vector<std::uint8_t> bufferMap(const std::vector<std::uint8_t>& mapped, std::uint32_t tileCount) {
  using namespace orq::descriptor_metadata;
  std::vector<std::uint8_t> bytes(kResidencyTileBytesOffset + (mapped.size() + 3) / 4 * 4);
  putWord(bytes, byteOffsetOf(kResidencyTileCount), tileCount);
  std::memcpy(bytes.data() + kResidencyTileBytesOffset, mapped.data(), mapped.size());
  return bytes;
}

// Both components' first and last bytes lie in mapped tiles of the map.
bool rootLoadMapped(std::uint64_t offset, std::uint32_t address, const std::vector<std::uint8_t>& mapped,
                    std::uint32_t tileCount) {
  for (std::uint32_t component : {0u, 2u})
    for (std::uint32_t byte : {0u, 3u}) {
      std::uint64_t tile = (offset + address + component * 4 + byte) / kTileBytes;
      if (tile >= tileCount || mapped[tile] == 0) return false;
    }
  return true;
}

TEST(MipMetadataSections, RootDescriptorResidencyFollowsTheBuffersTiles) {
  MipDescriptorRange range{};
  range.parameter = kRootParameter;
  range.count = 1;
  range.stride = 40;
  range.residency = 1;
  range.rootDescriptor = 1;
  range.unclampedSpace = -1;
  std::string out;
  bool finalize = false;
  ASSERT_TRUE(orq::ddi::legalizeMipMetadataModule(oracle::dxilFixture("root-buffer-residency"), {range}, {},
                                                  nullptr, 4, out, finalize));
  ASSERT_EQ(oracle::verifyModuleText(out), "");
  const unsigned seed = std::random_device{}();
  std::printf("root residency seed %u\n", seed);
  std::mt19937 random(seed);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    std::vector<std::uint8_t> mapped(8);
    for (std::uint8_t& byte : mapped) byte = random() % 2 ? std::uint8_t(1 + random() % 255) : 0;
    std::uint32_t tileCount = random() % 3 ? std::uint32_t(mapped.size()) : std::uint32_t(random() % 8);
    // The offset of the root descriptor's address in its buffer; all ones
    // when the buffer is not tiled.
    std::uint64_t offset = round == 0 ? ~0ull : (random() % 4) * kTileBytes + random() % 4096 * 4;
    std::vector<std::uint8_t> rootOffset(16, 0), map = bufferMap(mapped, tileCount);
    std::memcpy(rootOffset.data(), &offset, 8);
    std::vector<std::uint8_t> buffer(1 << 20), written(kRootThreads * 4, 0xEE);
    oracle::ShaderInterpreter interpreter;
    interpreter.bind({ShaderResourceClass::srv, 0, 0, &buffer, 0});
    interpreter.bind({ShaderResourceClass::uav, 0, 0, &written, 0});
    interpreter.bind({ShaderResourceClass::srv, std::uint32_t(-7), kRootParameter, &map, 0});
    interpreter.bind({ShaderResourceClass::cbuffer, std::uint32_t(-7), kRootParameter, &rootOffset, 0});
    ASSERT_EQ(interpreter.load(out), "");
    ASSERT_EQ(interpreter.dispatch(1, 1, 1), "");
    for (std::uint32_t i = 0; i < kRootThreads; ++i) {
      bool expected = offset == ~0ull || rootLoadMapped(offset, i * 4084 + 65000, mapped, tileCount);
      EXPECT_EQ(wordAt(written, i * 4), expected ? 1u : 0u) << "thread " << i;
    }
  }
}

}  // namespace

// Stores, loads, size queries and atomics on writable multisample textures,
// single and array.
// The shader: inputs/multisample-store.ll.

// Every access becomes one on the 2D array that holds a texel per sample,
// the textures are declared as such, and nothing of the multisample forms
// (store, flags) is left; a range without multisample records declines.
TEST(MipMetadataSections, MultisampleAccessesBecomeArrayAccesses) {
  MipDescriptorRange range{};
  range.count = 2;
  range.stride = 40;
  range.unorderedAccess = 1;
  range.multisample = 1;
  range.unclampedSpace = -1;
  std::string out;
  bool finalize = false;
  ASSERT_TRUE(orq::ddi::legalizeMipMetadataModule(oracle::dxilFixture("multisample-store"), {range}, {},
                                                  nullptr, 4, out, finalize))
      << orq::ddi::takeDeclineReason();
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  EXPECT_EQ(out.find("textureStoreSample"), std::string::npos);
  EXPECT_NE(out.find("call void @dx.op.textureStore.f32(i32 67, "), std::string::npos);
  EXPECT_NE(out.find("i32 0, i32 1, i32 7, i1 false"), std::string::npos) << "the array texture's record";
  EXPECT_NE(out.find("!{i32 0, i64 16, i32 4"), std::string::npos) << "the multisample flags are cleared";
  range.stride = 24;
  EXPECT_FALSE(orq::ddi::legalizeMipMetadataModule(oracle::dxilFixture("multisample-store"), {range}, {},
                                                   nullptr, 4, out, finalize));
}

// Residency the pass cannot emulate declines the module rather than test a
// status no code computed: a status-reading load whose handle names no
// declared resource or whose opcode is computed, and a table whose residency maps would lie past the
// last register.
TEST(MipMetadataSections, UnemulatedResidencyDeclines) {
  MipDescriptorRange range{};
  range.parameter = kRootParameter;
  range.count = 1;
  range.stride = 40;
  range.residency = 1;
  range.rootDescriptor = 1;
  range.unclampedSpace = -1;
  std::string out;
  bool finalize = false;
  const std::string unbound(replaced(oracle::dxilFixture("root-buffer-residency"),
                                     "%dx.types.ResBind { i32 0, i32 0, i32 0, i8 0 }, i32 0",
                                     "%dx.types.ResBind { i32 5, i32 5, i32 0, i8 0 }, i32 5"));
  orq::ddi::takeDeclineReason();  // what an earlier run left
  EXPECT_FALSE(orq::ddi::legalizeMipMetadataModule(unbound, {range}, {}, nullptr, 4, out, finalize));
  const std::string why = orq::ddi::takeDeclineReason();
  EXPECT_NE(why.find("handle"), std::string::npos) << why;
  const std::string computedOpcode(replaced(oracle::dxilFixture("root-buffer-residency"),
                                            "rawBufferLoad.i32(i32 139,", "rawBufferLoad.i32(i32 %i,"));
  EXPECT_FALSE(orq::ddi::legalizeMipMetadataModule(computedOpcode, {range}, {}, nullptr, 4, out, finalize));
  EXPECT_NE(orq::ddi::takeDeclineReason().find("opcode"), std::string::npos);
  range.rootDescriptor = 0;
  range.parameter = 4295;
  EXPECT_FALSE(orq::ddi::legalizeMipMetadataModule(oracle::dxilFixture("root-buffer-residency"), {range}, {},
                                                   nullptr, 4, out, finalize));
  EXPECT_NE(orq::ddi::takeDeclineReason().find("register"), std::string::npos);
}

// A residency test must read a status, or a value made of statuses alone
// (an or with 0, a select or a phi of them); one that mixes in anything
// else declines the module, however long the chain that leads to it.
TEST(MipMetadataSections, ResidencyTestsReadStatusesOnly) {
  const std::string_view kCheck = "  %m = call i1 @dx.op.checkAccessFullyMapped.i32(i32 71, i32 %s)\n";
  struct Case {
    std::string_view derivation;
    bool applies;
  };
  const Case kCases[] = {
      {"  %d = or i32 %s, 0\n", true},
      {"  %d = select i1 true, i32 %s, i32 %s\n", true},
      {"  %e = or i32 %s, 0\n  %d = or i32 %e, %s\n", true},
      {"  %d = or i32 %s, %i\n", false},
      {"  %d = select i1 true, i32 %s, i32 %i\n", false},
      {"  %d = select i1 true, i32 %i, i32 %s\n", false},
      {"  %e = or i32 %s, %i\n  %f = or i32 %e, 0\n  %d = select i1 true, i32 %f, i32 %s\n", false},
  };
  MipDescriptorRange range{};
  range.parameter = kRootParameter;
  range.count = 1;
  range.stride = 40;
  range.residency = 1;
  range.rootDescriptor = 1;
  range.unclampedSpace = -1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.derivation));
    std::string text(oracle::dxilFixture("root-buffer-residency"));
    text.replace(
        text.find(kCheck), kCheck.size(),
        std::string(c.derivation) + "  %m = call i1 @dx.op.checkAccessFullyMapped.i32(i32 71, i32 %d)\n");
    ASSERT_EQ(oracle::verifyModuleText(text), "");
    std::string out;
    bool finalize = false;
    EXPECT_EQ(orq::ddi::legalizeMipMetadataModule(text, {range}, {}, nullptr, 4, out, finalize), c.applies)
        << orq::ddi::takeDeclineReason();
    if (c.applies) {
      EXPECT_EQ(oracle::verifyModuleText(out), "");
    }
  }
}

// The LOD-argument and mip-level clamps, compiled and run: a level the
// view's minimum-LOD clamp hides reads at level -1, a bias stays within
// [-16, 15.99], and a LOD clamp of 0 clamps nothing.
TEST(MipMetadataSections, ClampsOfLevelsBiasesAndLodClamps) {
  namespace mip = orq::ddi::mip;
  using orq::ddi::DxilOp;
  std::string body;
  mip::SiteEmitter emit("%c.", body);
  const std::string level = mip::clampMipLevel(emit, "%clamp", "%count", "%level");
  std::vector<std::string_view> bias(13, "float undef"), gradient(18, "float undef");
  bias[11] = "float %bias";
  gradient[17] = "float %clamp";
  const std::string clampedBias = mip::clampLodBiasArgument(emit, bias, DxilOp::SampleCmpBias);
  const std::string lodClamp = mip::minLodClampArgument(emit, gradient, DxilOp::SampleCmpGrad);
  EXPECT_EQ(mip::clampLodBiasArgument(emit, bias, DxilOp::SampleCmpGrad), "");
  EXPECT_EQ(mip::minLodClampArgument(emit, bias, DxilOp::SampleCmpBias), "") << "an undefined clamp";
  // Each function computes all three and answers one.
  const std::string kParameters = "(float %clamp, i32 %count, i32 %level, float %bias) {\n";
  const std::string module =
      "define float @dx.op.binary.f32(i32 %op, float %a, float %b) {\n"
      "  %max = call float @llvm.maxnum.f32(float %a, float %b)\n"
      "  %min = call float @llvm.minnum.f32(float %a, float %b)\n"
      "  %isMax = icmp eq i32 %op, " +
      std::to_string(orq::ddi::numberOf(DxilOp::FMax)) +
      "\n"
      "  %r = select i1 %isMax, float %max, float %min\n  ret float %r\n}\n"
      "declare float @llvm.maxnum.f32(float, float)\ndeclare float @llvm.minnum.f32(float, float)\n"
      "define i32 @level" +
      kParameters + body + "  ret i32 " + level + "\n}\n" + "define float @bias" + kParameters + body +
      "  ret float " + clampedBias + "\n}\n" + "define float @lodClamp" + kParameters + body +
      "  ret float " + lodClamp + "\n}\n";
  oracle::JitHarness jit;
  ASSERT_EQ(jit.status(), "");
  ASSERT_EQ(jit.add(module), "") << module;
  auto clampLevel = jit.function<std::int32_t(float, std::int32_t, std::int32_t, float)>("level");
  auto clampBias = jit.function<float(float, std::int32_t, std::int32_t, float)>("bias");
  auto clampLod = jit.function<float(float, std::int32_t, std::int32_t, float)>("lodClamp");
  ASSERT_TRUE(clampLevel && clampBias && clampLod);
  struct LevelCase {
    float clamp;
    std::int32_t count, level, expected;
  };
  const LevelCase kLevels[] = {{2.5f, 5, 1, -1},  {2.5f, 5, 2, 2},   {2.5f, 5, 7, 7},  {4.0f, 5, 4, 4},
                               {4.0f, 5, 3, -1},  {4.5f, 5, 0, -1},  {4.5f, 5, 4, -1}, {9.0f, 0, 3, 3},
                               {0.0f, 5, -2, -1}, {0.0f, 0, -2, -2}, {1.5f, 1, 0, -1}, {0.0f, 1, 0, 0}};
  for (const LevelCase& c : kLevels)
    EXPECT_EQ(clampLevel(c.clamp, c.count, c.level, 0), c.expected)
        << "clamp " << c.clamp << " of " << c.count << " mips, level " << c.level;
  EXPECT_EQ(clampBias(0, 0, 0, 20.0f), 15.99f);
  EXPECT_EQ(clampBias(0, 0, 0, -20.0f), -16.0f);
  EXPECT_EQ(clampBias(0, 0, 0, 1.25f), 1.25f);
  EXPECT_EQ(clampLod(0.0f, 0, 0, 0), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(clampLod(1.5f, 0, 0, 0), 1.5f);
}
