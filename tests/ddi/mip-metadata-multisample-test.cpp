// Writable multisample textures through the mip-metadata pass, on the shader
// interpreter: every sample a shader stores and loads back through a
// multisample view reads the same after the pass, where the texture is the
// 2D array that holds a texel per sample laid out as the descriptor code's
// record says, and each sample lands in the texel that layout names.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "driver/dxil/passes/mip-metadata.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "tests/ddi/resource-fixture.h"

namespace orq::ddi::test {
namespace {

using oracle::ShaderResourceClass;

constexpr std::uint32_t kRgba8 = 28;
constexpr std::uint32_t kWidth = 4, kHeight = 2, kSamples = 4;

// Thread (x, y, s) stores a value of its own to sample s of texel (x, y) of
// the texture at register r (threads one past the width store outside it),
// loads it back and writes what it read.
std::string multisampleShader(std::uint32_t reg) {
  const std::string r = std::to_string(reg);
  return R"(%dx.types.Handle = type { i8* }
%dx.types.ResBind = type { i32, i32, i32, i8 }
%dx.types.ResourceProperties = type { i32, i32 }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%"class.RWTexture2DMS<vector<float, 4>, 4>" = type { <4 x float> }
%struct.RWByteAddressBuffer = type { i32 }

define void @main() {
  %x = call i32 @dx.op.threadId.i32(i32 93, i32 0)
  %y = call i32 @dx.op.threadId.i32(i32 93, i32 1)
  %s = call i32 @dx.op.threadId.i32(i32 93, i32 2)
  %t = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 )" +
         r + ", i32 " + r + R"(, i32 0, i8 1 }, i32 )" + r + R"(, i1 false)
  %ta = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %t, %dx.types.ResourceProperties { i32 4099, i32 263177 })
  %o = call %dx.types.Handle @dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 2, i32 2, i32 0, i8 1 }, i32 2, i1 false)
  %oa = call %dx.types.Handle @dx.op.annotateHandle(i32 216, %dx.types.Handle %o, %dx.types.ResourceProperties { i32 4107, i32 0 })
  %row = mul i32 %y, 5
  %texel = add i32 %row, %x
  %k4 = mul i32 %texel, 4
  %k = add i32 %k4, %s
  %kf = uitofp i32 %k to float
  %v = fadd float %kf, 1.000000e+00
  call void @dx.op.textureStoreSample.f32(i32 225, %dx.types.Handle %ta, i32 %x, i32 %y, i32 undef, float %v, float %v, float %v, float %v, i8 15, i32 %s)
  %r = call %dx.types.ResRet.f32 @dx.op.textureLoad.f32(i32 66, %dx.types.Handle %ta, i32 %s, i32 %x, i32 %y, i32 undef, i32 undef, i32 undef, i32 undef)
  %back = extractvalue %dx.types.ResRet.f32 %r, 0
  %at = mul i32 %k, 4
  call void @dx.op.rawBufferStore.f32(i32 140, %dx.types.Handle %oa, i32 %at, i32 undef, float %back, float undef, float undef, float undef, i8 1, i32 4)
  ret void
}

declare i32 @dx.op.threadId.i32(i32, i32) #0
declare %dx.types.Handle @dx.op.createHandleFromBinding(i32, %dx.types.ResBind, i32, i1) #0
declare %dx.types.Handle @dx.op.annotateHandle(i32, %dx.types.Handle, %dx.types.ResourceProperties) #0
declare void @dx.op.textureStoreSample.f32(i32, %dx.types.Handle, i32, i32, i32, float, float, float, float, i8, i32) #1
declare %dx.types.ResRet.f32 @dx.op.textureLoad.f32(i32, %dx.types.Handle, i32, i32, i32, i32, i32, i32, i32) #2
declare void @dx.op.rawBufferStore.f32(i32, %dx.types.Handle, i32, i32, float, float, float, float, i8, i32) #1

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind }
attributes #2 = { nounwind readonly }

!dx.version = !{!0}
!dx.shaderModel = !{!1}
!dx.resources = !{!2}
!dx.entryPoints = !{!9}
!0 = !{i32 1, i32 7}
!1 = !{!"cs", i32 6, i32 7}
!2 = !{null, !5, null, null}
!5 = !{!6, !7}
!6 = !{i32 0, %"class.RWTexture2DMS<vector<float, 4>, 4>"* undef, !"", i32 0, i32 )" +
         r + R"(, i32 1, i32 3, i1 false, i1 false, i1 false, !11}
!7 = !{i32 1, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 2, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!9 = !{void ()* @main, !"main", null, !2, !13}
!11 = !{i32 0, i32 9}
!13 = !{i32 0, i64 51539607568, i32 4, !14}
!14 = !{i32 5, i32 2, i32 4}
)";
}

class MipMetadataMultisampleTest : public ResourceTest {
 protected:
  void SetUp() override {
    ResourceTest::SetUp();
    open();
  }
};

TEST_F(MipMetadataMultisampleTest, EverySampleRoundTripsThroughTheArray) {
  DescriptorHeap* heap = descriptorHeap(0, 2, true);
  ASSERT_NE(heap, nullptr);
  // One slice puts the samples in slices; 600 slices leave room for one
  // factor there and put the other in columns.
  const std::uint16_t layers[2] = {1, 600};
  for (std::uint32_t slot = 0; slot < 2; ++slot) {
    CreateResourceArgs args = textureArgs(kRgba8, kWidth, kHeight, 1, layers[slot]);
    args.sampleCount = kSamples;
    Resource* texture = committed(args).resource;
    ASSERT_NE(texture, nullptr);
    UnorderedAccessViewArgs view = {};
    view.resource = texture;
    view.format = kRgba8;
    view.dimension = kViewTexture2D;
    view.texture2D = {0, 0, 1, 0};
    createUAV(device(), &view, cpuDescriptorStart(device(), heap) + SIZE_T(slot) * heap->stride);
  }
  MipDescriptorRange range{};
  range.count = 2;
  range.stride = 40;
  range.unorderedAccess = 1;
  range.multisample = 1;
  range.unclampedSpace = -1;
  for (std::uint32_t slot = 0; slot < 2; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    const auto& record = *reinterpret_cast<const DescriptorMipMetadata*>(heap->metadata(slot));
    ASSERT_NE(record.words[1] & kMultisampleMarker, 0u) << "the descriptor code wrote no layout";
    const std::uint32_t wx = record.words[1] & 15, hy = record.words[1] >> 4 & 15,
                        sz = record.words[1] >> 8 & 15;
    const std::string text = multisampleShader(slot);
    ASSERT_EQ(oracle::verifyModuleText(text), "");
    std::string out;
    bool finalize = false;
    ASSERT_TRUE(legalizeMipMetadataModule(text, {range}, {}, nullptr, 4, out, finalize));
    ASSERT_EQ(oracle::verifyModuleText(out), "");

    // Before: the multisample texture itself.
    oracle::Texture native({oracle::TextureKind::texture2DMS, kWidth, kHeight, 1, 1, 1, kSamples});
    std::vector<std::uint8_t> expected(5 * kHeight * kSamples * 4, 0xEE), written = expected;
    oracle::ShaderInterpreter before;
    ASSERT_EQ(before.load(text), "");
    oracle::ShaderBinding ms{ShaderResourceClass::uav, 0, slot};
    ms.view.texture = &native;
    before.bind(ms);
    before.bind({ShaderResourceClass::uav, 0, 2, &expected});
    ASSERT_EQ(before.dispatch(1, 1, 1), "");

    // After: the array the host holds, and the record beside the descriptor.
    oracle::Texture array({oracle::TextureKind::texture2DArray, kWidth << wx, kHeight << hy, 1,
                           std::uint32_t(layers[slot]) << sz});
    std::vector<std::uint8_t> metadata(heap->metadata(0), heap->metadata(0) + 2 * 40);
    oracle::ShaderInterpreter after;
    ASSERT_EQ(after.load(out), "");
    oracle::ShaderBinding stored{ShaderResourceClass::uav, 0, slot};
    stored.view.texture = &array;
    after.bind(stored);
    after.bind({ShaderResourceClass::uav, 0, 2, &written});
    after.bind({ShaderResourceClass::srv, std::uint32_t(-3), 0, &metadata});
    ASSERT_EQ(after.dispatch(1, 1, 1), "");
    EXPECT_EQ(written, expected);
    for (std::uint32_t s = 0; s < kSamples; ++s)
      for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x) {
          const std::uint32_t column = x << wx | (s >> sz & ((1u << wx) - 1)), row = y << hy | s >> (sz + wx);
          const std::uint32_t slice = s & ((1u << sz) - 1);
          EXPECT_EQ(array.read({0, slice, column, row, 0, 0}), native.read({0, 0, x, y, 0, s}))
              << "sample " << s << " of " << x << ", " << y;
        }
  }
}

}  // namespace
}  // namespace orq::ddi::test
