// The mesh cull-distance pass runs in the shader interpreter: the primitives
// it culls are those whose corners all lie behind one plane, as the
// original shader's distances and indices say, or that the shader culled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "driver/dxil/passes/mesh-cull-distance.h"
#include "mesh-cull-shader.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "shader-run.h"
#include "view-shader.h"

namespace orq::ddi {
namespace {

using orq::test::kCullPixelShader;
using orq::test::kMeshCullShader;
using orq::test::replaced;

constexpr std::string_view kName = "ORQ_MESH_CULL_DISTANCE";
// These repeat the mesh state and signature of kMeshCullShader, 4 vertices and 3 triangles with
// two cull elements of two planes each, and must change with it.
constexpr std::uint32_t kVertices = 4, kPrimitives = 3, kPlanes = 4;
// In the input buffer 16 distances fill bytes 0 to 63 and nine indices bytes 64 to 99. Then come
// the primitive count and, from byte 128, one flag word per primitive.
constexpr std::uint32_t kCountByte = 112, kFlagByte = 128;

// The fixture culling by itself too: thread p stores the word at byte
// 128 + 4p as primitive p's SV_CullPrimitive.
std::string explicitCullShader() {
  std::string text = replaced(kMeshCullShader, "!6 = !{null, !7, null}", "!6 = !{null, !7, !17}");
  text = replaced(
      text, "!16 = !{i32 4, i32 1, i32 1}",
      "!16 = !{i32 4, i32 1, i32 1}\n!17 = !{!18}\n"
      "!18 = !{i32 0, !\"SV_CullPrimitive\", i8 1, i8 30, !9, i8 1, i32 1, i8 1, i32 -1, i8 -1, null}");
  // Thread t reads byte 4t + 128, which is kFlagByte written out, and stores the word for
  // primitive t before it branches to the done block.
  text = replaced(
      text, "  br label %done\n\ndone:",
      "  %fa = shl i32 %t, 2\n  %fb = add i32 %fa, 128\n"
      "  %f = call %dx.types.ResRet.i32 @dx.op.rawBufferLoad.i32(i32 139, %dx.types.Handle %h, i32 %fb, "
      "i32 undef, i8 1, i32 4)\n  %flag = extractvalue %dx.types.ResRet.i32 %f, 0\n"
      "  call void @dx.op.storePrimitiveOutput.i32(i32 172, i32 0, i32 0, i8 0, i32 %flag, i32 %t)\n"
      "  br label %done\n\ndone:");
  return replaced(text, "declare void @dx.op.emitIndices",
                  "declare void @dx.op.storePrimitiveOutput.i32(i32, i32, i32, i8, i32, i32) #2\n"
                  "declare void @dx.op.emitIndices");
}

// One module with its own interpreter and buffer. The interpreter gets the address of the buffer,
// so an object must not be copied or moved, but the contents may change between dispatches.
// Failures are recorded with EXPECT, as ASSERT cannot be used in a constructor or in a method that
// returns a value.
struct MeshRun {
  oracle::ShaderInterpreter interpreter{4};
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(256, 0);

  explicit MeshRun(std::string_view module) {
    EXPECT_EQ(interpreter.load(module), "");
    interpreter.bind({oracle::ShaderResourceClass::srv, 0, 0, &buffer, 0});
  }
  const oracle::MeshOutputs& dispatch() {
    EXPECT_EQ(interpreter.dispatch(1, 1, 1), "");
    return interpreter.meshOutputs();
  }
  // Takes a byte offset, which the caller must keep at 252 or less.
  void word(size_t at, std::uint32_t value) { std::memcpy(buffer.data() + at, &value, 4); }
};

// Reads one distance back from the shader's outputs; plane 3 is slot {2, 1, 0}, so element 2, row
// 1, column 0. Outputs are kept as raw words, hence the copy into a float. A missing one records a
// failure and returns 0, which does not count as behind.
float distance(const oracle::MeshOutputs& mesh, std::uint32_t vertex, std::uint32_t plane) {
  // Planes 0 and 1: the columns of element 1; 2 and 3: the rows of element 2.
  const oracle::SignatureSlot slot =
      plane < 2 ? oracle::SignatureSlot{1, 0, plane} : oracle::SignatureSlot{2, plane - 2, 0};
  auto found = mesh.vertices.find({slot, vertex});
  EXPECT_NE(found, mesh.vertices.end());
  float value = 0;
  if (found != mesh.vertices.end()) std::memcpy(&value, &found->second, 4);
  return value;
}

// Random distances (often negative, with zeros of both signs and NaN),
// indices (sometimes past the last vertex) and counts (sometimes past the
// maximum); each run is judged against the original shader's own outputs.
void checkCulling(std::string_view module, bool explicitCull) {
  std::string out;
  ASSERT_TRUE(projectMeshCullDistanceModule(module, ShaderStage::Mesh, kName, out));
  ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
  // Both modules run side by side, so the expected flags come from the input module's outputs and
  // not from those of the rewritten one.
  MeshRun before(module), after(out);
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Behind means less than zero: -2, -1e-30 and minus infinity are, while -0.0 and NaN are not,
  // though -0.0 has its sign bit set. A pass that looked at the sign bit alone would fail here.
  const float values[] = {-2.0f, -1e-30f, -0.0f, 0.0f, 0.5f, NAN, -INFINITY};
  size_t culled = 0, kept = 0;
  for (int round = 0; round < 150; ++round) {
    for (std::uint32_t k = 0; k < kVertices * kPlanes; ++k) {
      // Half the draws are -1 to -4. With the negative special values that makes five in seven
      // negative, so triangles behind one plane come up often.
      const float d = random() % 2 == 0 ? -1.0f - float(random() % 4) : values[random() % std::size(values)];
      std::memcpy(before.buffer.data() + 4 * k, &d, 4);
    }
    // About one index in eight is a full random word, which usually points far past the four
    // vertices.
    for (std::uint32_t k = 0; k < kPrimitives * 3; ++k)
      before.word(64 + 4 * k,
                  random() % 8 == 0 ? std::uint32_t(random()) : std::uint32_t(random() % kVertices));
    // 7 is more than the three primitives allowed, and 3 is listed three times to favour full
    // meshes.
    const std::uint32_t counts[] = {0, 1, 2, 3, 3, 3, 7};
    before.word(kCountByte, counts[random() % std::size(counts)]);
    // The flags 2 and 3 of the later primitives check that a nonzero value becomes exactly 1 in
    // the rewritten output.
    for (std::uint32_t p = 0; p < kPrimitives; ++p)
      before.word(kFlagByte + 4 * p, random() % 4 == 0 ? 1 + p : 0);
    // Assigning to the vector keeps the vector object in place, so the binding still holds and
    // both shaders read the same input.
    after.buffer = before.buffer;

    const oracle::MeshOutputs original = before.dispatch();
    const oracle::MeshOutputs& rewritten = after.dispatch();
    // Everything but SV_CullPrimitive is written as it was.
    EXPECT_EQ(rewritten.vertices, original.vertices);
    EXPECT_EQ(rewritten.indices, original.indices);
    EXPECT_EQ(rewritten.primitiveCount, original.primitiveCount);
    // A count of 7 is cut to 3, the most primitives the mesh can have.
    const std::uint32_t limit = std::min(original.primitiveCount, kPrimitives);
    for (std::uint32_t p = 0; p < kPrimitives; ++p) {
      auto flag = rewritten.primitives.find({{0, 0, 0}, p});
      if (p >= limit) {
        EXPECT_EQ(flag, rewritten.primitives.end()) << "primitive " << p << " past the count";
        continue;
      }
      // A primitive is culled when one plane has its corners all behind it. Corners behind
      // different planes do not add up, so "behind" starts afresh for each plane.
      bool expected = false;
      for (std::uint32_t plane = 0; plane < kPlanes; ++plane) {
        bool behind = true;
        for (std::uint32_t corner : original.indices.at(p)) {
          // A corner past the last vertex counts as vertex 0.
          behind = behind && distance(original, corner < kVertices ? corner : 0, plane) < 0.0f;
        }
        expected = expected || behind;
      }
      // The plain fixture writes no such output and at() would throw for it, so the flag is read
      // in this mode alone.
      if (explicitCull) expected = expected || original.primitives.at({{0, 0, 0}, p}) != 0;
      // This has to be an ASSERT, because the next line dereferences the iterator.
      ASSERT_NE(flag, rewritten.primitives.end()) << "primitive " << p;
      EXPECT_EQ(flag->second, std::uint32_t(expected)) << "primitive " << p << " round " << round;
      ++(expected ? culled : kept);
    }
  }
  // Guards against random input that leads to one outcome alone, which a pass writing a constant
  // flag would survive.
  EXPECT_GT(culled, 5u);
  EXPECT_GT(kept, 5u);
}

TEST(MeshCullDistance, CullsThePrimitivesWhoseCornersAllLieBehindOnePlane) {
  ASSERT_EQ(oracle::verifyModuleText(kMeshCullShader), "");
  checkCulling(kMeshCullShader, false);
}

TEST(MeshCullDistance, KeepsWhatTheShaderCulledItself) {
  const std::string module = explicitCullShader();
  ASSERT_EQ(oracle::verifyModuleText(module), "");
  checkCulling(module, true);
  std::string out;
  ASSERT_TRUE(projectMeshCullDistanceModule(module, ShaderStage::Mesh, kName, out));
  // The array has one word per primitive and a spare, 3 + 1 = 4. The shader's flag goes there and
  // not straight to the output, which must also take the planes into account.
  EXPECT_NE(out.find("@orq.mesh.cull.flags = addrspace(3) global [4 x i32] undef, align 4"),
            std::string::npos);
  EXPECT_EQ(out.find("i32 %flag, i32 %t)"), std::string::npos) << "the shader's own store stays";
}

TEST(MeshCullDistance, TheDistancesBecomeTheNamedAttribute) {
  std::string out;
  ASSERT_TRUE(projectMeshCullDistanceModule(kMeshCullShader, ShaderStage::Mesh, kName, out));
  EXPECT_NE(out.find("!7 = !{!8, !"), std::string::npos) << "the list names new elements";
  EXPECT_NE(out.find("!{i32 1, !\"ORQ_MESH_CULL_DISTANCE\", i8 9, i8 0, "), std::string::npos) << out;
  EXPECT_NE(out.find("!{i32 2, !\"ORQ_MESH_CULL_DISTANCE\", i8 9, i8 0, "), std::string::npos) << out;
  // The plain fixture has no SV_CullPrimitive, so the pass has to add it as primitive element 0.
  EXPECT_NE(out.find("!{i32 0, !\"SV_CullPrimitive\", i8 1, i8 30, !"), std::string::npos) << out;
  // 4 vertices of 4 planes, 3 triangles: one spare slot each.
  EXPECT_NE(out.find("@orq.mesh.cull.signs = addrspace(3) global [17 x i32] undef"), std::string::npos);
  EXPECT_NE(out.find("@orq.mesh.cull.indices = addrspace(3) global [10 x i32] undef"), std::string::npos);
}

TEST(MeshCullDistance, PixelInputsAreRenamedAndRepackedAlone) {
  std::string out;
  ASSERT_TRUE(projectMeshCullDistanceModule(kCullPixelShader, ShaderStage::Pixel, kName, out));
  ASSERT_EQ(oracle::verifyModuleText(out), "") << out;
  // Behind COLOR's three columns on row 1, the two distances take row 2.
  EXPECT_NE(
      out.find("!{i32 2, !\"ORQ_MESH_CULL_DISTANCE\", i8 9, i8 0, !6, i8 2, i32 1, i8 2, i32 2, i8 0, null}"),
      std::string::npos)
      << out;
  // Up to the metadata the text must be the same byte for byte: for a pixel shader the pass
  // changes the signature and not the code.
  EXPECT_EQ(out.substr(0, out.find("!dx.version")),
            std::string(kCullPixelShader.substr(0, kCullPixelShader.find("!dx.version"))));
  Written before, after;
  std::string why;
  ASSERT_TRUE(runShader(kCullPixelShader, before, why)) << why;
  ASSERT_TRUE(runShader(out, after, why)) << why;
  // The new name and the new row must not change what an invocation computes.
  for (size_t n = 0; n < before.invocations.size(); ++n)
    EXPECT_EQ(after.invocations[n].outputs, before.invocations[n].outputs);
}

TEST(MeshCullDistance, ItsGroupSizesAndArraysFollowTheMeshState) {
  const std::string_view state = "!15 = !{!16, i32 4, i32 3, i32 2, i32 0}";
  const std::string_view group = "!16 = !{i32 4, i32 1, i32 1}";
  std::string out;
  // 128 threads stride through the primitives by 128.
  ASSERT_TRUE(projectMeshCullDistanceModule(
      replaced(kMeshCullShader, group, "!16 = !{i32 128, i32 1, i32 1}"), ShaderStage::Mesh, kName, out));
  EXPECT_NE(out.find("%orq.mesh.cull.next = add i32 %orq.mesh.cull.primitive, 128"), std::string::npos);
  // Two planes over 64 vertices, 126 triangles.
  const std::string twoPlanes =
      replaced(replaced(kMeshCullShader, state, "!15 = !{!16, i32 64, i32 126, i32 2, i32 0}"),
               "!\"SV_CullDistance\", i8 9, i8 7, !12", "!\"OTHER\", i8 9, i8 0, !12");
  ASSERT_TRUE(projectMeshCullDistanceModule(twoPlanes, ShaderStage::Mesh, kName, out));
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  // Renaming the second element leaves two planes, so there are 64 x 2 + 1 = 129 signs and 126 x 3
  // + 1 = 379 indices.
  EXPECT_NE(out.find("@orq.mesh.cull.signs = addrspace(3) global [129 x i32] undef"), std::string::npos);
  EXPECT_NE(out.find("@orq.mesh.cull.indices = addrspace(3) global [379 x i32] undef"), std::string::npos);
  // Lines have two corners.
  ASSERT_TRUE(projectMeshCullDistanceModule(
      replaced(kMeshCullShader, state, "!15 = !{!16, i32 4, i32 3, i32 1, i32 0}"), ShaderStage::Mesh, kName,
      out));
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  // Three lines of two corners and the spare slot make 7.
  EXPECT_NE(out.find("@orq.mesh.cull.indices = addrspace(3) global [7 x i32] undef"), std::string::npos);
}

TEST(MeshCullDistance, TwoReturnsShareOneFinish) {
  // Turns a branch into a return of its own, so the function can end early there as well as in the
  // done block.
  const std::string module = replaced(kMeshCullShader, "  br label %done\n\ndone:", "  ret void\n\ndone:");
  std::string out;
  ASSERT_TRUE(projectMeshCullDistanceModule(module, ShaderStage::Mesh, kName, out));
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  size_t branches = 0;
  for (size_t at = out.find("br label %orq.mesh.cull.finish"); at != std::string::npos;
       at = out.find("br label %orq.mesh.cull.finish", at + 1))
    ++branches;
  EXPECT_EQ(branches, 2u);
  // The first and last positions agree when the label appears once, so both branches lead to the
  // same block.
  EXPECT_EQ(out.find("orq.mesh.cull.finish:"), out.rfind("orq.mesh.cull.finish:"));
}

TEST(MeshCullDistance, RefusesWhatItCannotCarry) {
  const std::string_view state = "!15 = !{!16, i32 4, i32 3, i32 2, i32 0}";
  const std::string_view group = "!16 = !{i32 4, i32 1, i32 1}";
  const std::string_view second = "!\"SV_CullDistance\", i8 9, i8 7, !12, i8 2, i32 2, i8 1,";
  // Both elements are renamed, since the module would still be accepted with one cull distance
  // left.
  const std::string noCull =
      replaced(replaced(kMeshCullShader, "!\"SV_CullDistance\", i8 9, i8 7, !9", "!\"A\", i8 9, i8 0, !9"),
               second, "!\"B\", i8 9, i8 0, !12, i8 2, i32 2, i8 1,");
  // The defaults fit a mesh shader; a case gives its own stage or name when that is what it tests.
  struct Case {
    const char* name;
    std::string module;
    ShaderStage stage = ShaderStage::Mesh;
    std::string_view name_ = kName;
  };
  // Several cases sit close to accepted ones: 8 x 8 x 4 = 256 threads are refused where 128 passed
  // above. Column 1 lies outside an element one column wide, and the shader's own cull store is
  // refused with %r0 as its row but taken with the constant 0. Others remove a call the pass must
  // find. The last three have a stage or a name that does not fit.
  const Case cases[] = {
      {"no cull distance", noCull},
      {"pixel shader without one",
       replaced(kCullPixelShader, "!\"SV_CullDistance\", i8 9, i8 7,", "!\"D\", i8 9, i8 0,"),
       ShaderStage::Pixel},
      {"nine planes",
       replaced(kMeshCullShader, second, "!\"SV_CullDistance\", i8 9, i8 7, !12, i8 2, i32 3, i8 3,")},
      {"half distances", replaced(kMeshCullShader, "!\"SV_CullDistance\", i8 9, i8 7, !9",
                                  "!\"SV_CullDistance\", i8 8, i8 7, !9")},
      {"two elements of one id",
       replaced(kMeshCullShader, "!{i32 2, !\"SV_CullDistance\"", "!{i32 1, !\"SV_CullDistance\"")},
      {"256 threads", replaced(kMeshCullShader, group, "!16 = !{i32 8, i32 8, i32 4}")},
      {"no threads", replaced(kMeshCullShader, group, "!16 = !{i32 4, i32 0, i32 1}")},
      {"257 vertices", replaced(kMeshCullShader, state, "!15 = !{!16, i32 257, i32 3, i32 2, i32 0}")},
      {"no primitives", replaced(kMeshCullShader, state, "!15 = !{!16, i32 4, i32 0, i32 2, i32 0}")},
      {"point topology", replaced(kMeshCullShader, state, "!15 = !{!16, i32 4, i32 3, i32 3, i32 0}")},
      {"two mesh states",
       replaced(kMeshCullShader, "!14 = !{i32 9, !15}", "!14 = !{i32 9, !15, i32 9, !15}")},
      {"a second function", replaced(kMeshCullShader, "declare %dx.types.Handle",
                                     "define void @other() {\n  ret void\n}\n\ndeclare %dx.types.Handle")},
      {"counts never set",
       replaced(kMeshCullShader, "  call void @dx.op.setMeshOutputCounts(i32 168, i32 4, i32 %count)\n", "")},
      {"indices never emitted",
       replaced(kMeshCullShader,
                "  call void @dx.op.emitIndices(i32 169, i32 %t, i32 %i0, i32 %i1, i32 %i2)\n", "")},
      {"a distance never stored",
       replaced(
           replaced(
               kMeshCullShader,
               "  call void @dx.op.storeVertexOutput.f32(i32 171, i32 2, i32 %r0, i8 0, float %e0, i32 %t)\n",
               ""),
           "  call void @dx.op.storeVertexOutput.f32(i32 171, i32 2, i32 %r1, i8 0, float %e1, i32 %t)\n",
           "")},
      {"a column past the element",
       replaced(kMeshCullShader, "i32 171, i32 2, i32 %r1, i8 0,", "i32 171, i32 2, i32 %r1, i8 1,")},
      {"its own cull never stored",
       replaced(
           explicitCullShader(),
           "  call void @dx.op.storePrimitiveOutput.i32(i32 172, i32 0, i32 0, i8 0, i32 %flag, i32 %t)\n",
           "")},
      {"its own cull in another form",
       replaced(explicitCullShader(), "i32 172, i32 0, i32 0, i8 0, i32 %flag",
                "i32 172, i32 0, i32 %r0, i8 0, i32 %flag")},
      {"a mesh shader as a pixel shader", std::string(kMeshCullShader), ShaderStage::Pixel},
      {"a vertex stage", std::string(kMeshCullShader), ShaderStage::Vertex},
      {"no name", std::string(kMeshCullShader), ShaderStage::Mesh, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old text must be gone after a refusal, so that a caller cannot take it for a result.
    std::string out = "stale";
    EXPECT_FALSE(projectMeshCullDistanceModule(c.module, c.stage, c.name_, out));
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace orq::ddi
