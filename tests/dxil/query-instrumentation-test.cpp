// Query instrumentation proved by running shaders: each stage counts what a
// reference count of the same invocations gives, the 64-bit counters carry
// across 2^32, and captured vertices, primitives and stream-output payloads
// equal what the uninstrumented shader wrote, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "driver/dxil/module-views.h"
#include "driver/dxil/passes/dxil-query-instrumentation.h"
#include "oracle/llvm-oracle.h"
#include "oracle/shader-interpreter.h"
#include "oracle/test-corpus.h"

namespace orq::ddi {
namespace {

using oracle::ShaderInvocation;
using oracle::SignatureSlot;
using Bytes = std::vector<std::uint8_t>;

// Written as a signed i32 in module text, this space reads -2, the form the declaration tests
// below search for.
constexpr std::uint32_t kCounterSpace = 0xFFFFFFFE;
// Reads as -14 in module text. A shader may use this space itself as long as no samples are
// counted, as the refusal test shows.
constexpr std::uint32_t kVisibilitySpace = 0xFFFFFFF2;

// Copies the bytes, so no alignment is needed. The caller keeps offset + 4 within the buffer.
std::uint32_t word(const Bytes& bytes, size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// The low word comes first. The high word is widened before the shift, since shifting a 32-bit
// value by 32 is undefined.
std::uint64_t counter(const Bytes& bytes, size_t offset) {
  return word(bytes, offset) | std::uint64_t{word(bytes, offset + 4)} << 32;
}

void setWord(Bytes& bytes, size_t offset, std::uint32_t value) {
  std::memcpy(bytes.data() + offset, &value, 4);
}

// Inverse of counter(): 0x1FFFFFFF0 is stored as the words 0xFFFFFFF0 and 1.
void setCounter(Bytes& bytes, size_t offset, std::uint64_t value) {
  setWord(bytes, offset, static_cast<std::uint32_t>(value));
  setWord(bytes, offset + 4, static_cast<std::uint32_t>(value >> 32));
}

std::uint32_t bits(float value) {
  return std::bit_cast<std::uint32_t>(value);
}

// ---------------------------------------------------------------------------
// Fixtures: small shaders of each stage, written as the compiler writes them.

std::string computeShader(std::uint32_t minor) {
  // Four threads per group, which the counting test multiplies by its group count. The minor
  // version matters because a 6.6 module gets its buffer handle through createHandleFromBinding.
  return R"(define void @main() {
  ret void
}

!dx.shaderModel = !{!0}
!dx.entryPoints = !{!1}
!0 = !{!"cs", i32 6, i32 )" +
         std::to_string(minor) + R"(}
!1 = !{void ()* @main, !"main", null, null, !2}
!2 = !{i32 4, !3}
!3 = !{i32 4, i32 1, i32 1}
)";
}

// Reads A (float) and B (the covered-sample mask), discards when A < 0.5,
// and keeps the mask and whether it lives in two variables until it returns.
constexpr std::string_view kPixelShader = R"(define void @main() {
  %mask = alloca i32, align 4
  %alive = alloca i32, align 4
  %x = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 undef)
  %coverage = call i32 @dx.op.loadInput.i32(i32 4, i32 1, i32 0, i8 0, i32 undef)
  %dead = fcmp olt float %x, 5.000000e-01
  call void @dx.op.discard(i32 82, i1 %dead)
  %live = select i1 %dead, i32 0, i32 1
  store i32 %coverage, i32* %mask, align 4
  store i32 %live, i32* %alive, align 4
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %x)
  ret void
}

declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32)
declare i32 @dx.op.loadInput.i32(i32, i32, i32, i8, i32)
declare void @dx.op.discard(i32, i1)
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float)

!dx.shaderModel = !{!0}
!dx.entryPoints = !{!1}
!0 = !{!"ps", i32 6, i32 0}
!1 = !{void ()* @main, !"main", !2, null, null}
!2 = !{!3, !6, null}
!3 = !{!4, !5}
!4 = !{i32 0, !"A", i8 9, i8 0, !7, i8 2, i32 1, i8 1, i32 0, i8 0, null}
!5 = !{i32 1, !"B", i8 5, i8 0, !7, i8 1, i32 1, i8 1, i32 1, i8 0, null}
!6 = !{!8}
!7 = !{i32 0}
!8 = !{i32 0, !"SV_Target", i8 9, i8 16, !7, i8 0, i32 1, i8 1, i32 0, i8 0, null}
)";

// Passes its POSITION input through to SV_Position.
constexpr std::string_view kVertexShader = R"(define void @main() {
  %x = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 undef)
  %y = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 1, i32 undef)
  %z = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 2, i32 undef)
  %w = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 3, i32 undef)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %x)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 1, float %y)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 2, float %z)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 3, float %w)
  ret void
}

declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32)
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float)

!dx.shaderModel = !{!0}
!dx.entryPoints = !{!1}
!0 = !{!"vs", i32 6, i32 0}
!1 = !{void ()* @main, !"main", !2, null, null}
!2 = !{!3, !5, null}
!3 = !{!4}
!4 = !{i32 0, !"POSITION", i8 9, i8 0, !6, i8 0, i32 1, i8 4, i32 0, i8 0, null}
!5 = !{!7}
!6 = !{i32 0}
!7 = !{i32 0, !"SV_Position", i8 9, i8 3, !6, i8 4, i32 1, i8 4, i32 0, i8 0, null}
)";

// The geometry shader's emits: the stream and, when set, a cut after it.
struct Emit {
  std::uint32_t stream;
  bool cut;
};

// Emits SV_Position (x + n, x, y, n) for each emit n on stream 0 of an
// output topology (1 points, 3 line strip, 5 triangle strip).
std::string geometryShader(std::uint32_t topology, const std::vector<Emit>& emits) {
  std::string body = R"(define void @main() {
  %x = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 0)
  %y = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 1, i32 0)
)";
  // The emits are unrolled into straight-line code. Emit n has its own x + n and n among its
  // components, so a captured vertex shows which emit it came from.
  for (size_t n = 0; n < emits.size(); ++n) {
    std::string k = std::to_string(n);
    // The ".0" suffix makes n a float literal in the module text; fadd does not accept an integer
    // constant.
    body += "  %a" + k + " = fadd float %x, " + std::to_string(n) + ".0\n";
    body += "  %n" + k + " = uitofp i32 " + k + " to float\n";
    const std::string values[4] = {"%a" + k, "%x", "%y", "%n" + k};
    for (int c = 0; c < 4; ++c)
      body += "  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 " + std::to_string(c) + ", float " +
              values[c] + ")\n";
    // The four stores come before the emit because an emit sends the output values held at that
    // moment.
    body += "  call void @dx.op.emitStream(i32 97, i8 " + std::to_string(emits[n].stream) + ")\n";
    if (emits[n].cut)
      body += "  call void @dx.op.cutStream(i32 98, i8 " + std::to_string(emits[n].stream) + ")\n";
  }
  // The second field of !9, the maximum vertex count, is set to the number of emits, so no emit
  // exceeds it. The raster-position test expects that same number in the flags.
  body += R"(  ret void
}

declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32)
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float)
declare void @dx.op.emitStream(i32, i8)
declare void @dx.op.cutStream(i32, i8)

!dx.shaderModel = !{!0}
!dx.entryPoints = !{!1}
!0 = !{!"gs", i32 6, i32 0}
!1 = !{void ()* @main, !"main", !2, null, !8}
!2 = !{!3, !5, null}
!3 = !{!4}
!4 = !{i32 0, !"POSITION", i8 9, i8 0, !6, i8 0, i32 1, i8 2, i32 0, i8 0, null}
!5 = !{!7}
!6 = !{i32 0}
!7 = !{i32 0, !"SV_Position", i8 9, i8 3, !6, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!8 = !{i32 1, !9}
!9 = !{i32 1, i32 )" +
          std::to_string(emits.size()) + ", i32 1, i32 " + std::to_string(topology) + R"(, i32 1}
)";
  return body;
}

// Two streams of points: A (float4, stream 0) and B (float2, stream 1),
// emitted A, B, then A again with a new x.
constexpr std::string_view kStreamOutputShader = R"(define void @main() {
  %x = call float @dx.op.loadInput.f32(i32 4, i32 0, i32 0, i8 0, i32 0)
  %x1 = fadd float %x, 1.000000e+00
  %x2 = fadd float %x, 2.000000e+00
  %x3 = fadd float %x, 3.000000e+00
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %x)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 1, float %x1)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 2, float %x2)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 3, float %x3)
  call void @dx.op.emitStream(i32 97, i8 0)
  call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 0, i8 0, float %x3)
  call void @dx.op.storeOutput.f32(i32 5, i32 1, i32 0, i8 1, float %x2)
  call void @dx.op.emitStream(i32 97, i8 1)
  %x9 = fadd float %x, 9.000000e+00
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %x9)
  call void @dx.op.emitStream(i32 97, i8 0)
  ret void
}

declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32)
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float)
declare void @dx.op.emitStream(i32, i8)

!dx.shaderModel = !{!0}
!dx.entryPoints = !{!1}
!0 = !{!"gs", i32 6, i32 0}
!1 = !{void ()* @main, !"main", !2, null, !10}
!2 = !{!3, !5, null}
!3 = !{!4}
!4 = !{i32 0, !"POSITION", i8 9, i8 0, !6, i8 0, i32 1, i8 1, i32 0, i8 0, null}
!5 = !{!7, !8}
!6 = !{i32 0}
!7 = !{i32 0, !"A", i8 9, i8 0, !6, i8 2, i32 1, i8 4, i32 0, i8 0, null}
!8 = !{i32 1, !"B", i8 9, i8 0, !6, i8 2, i32 1, i8 2, i32 0, i8 0, !9}
!9 = !{i32 0, i32 1}
!10 = !{i32 1, !11}
!11 = !{i32 1, i32 3, i32 3, i32 1, i32 1}
)";

// Groups of two threads: each thread writes vertex t's SV_Position
// (t, group, 2, 1), also into its own buffer at (group·2 + t)·16, and the
// group's one triangle (0, 1, 1).
constexpr std::string_view kMeshShader = R"(%dx.types.Handle = type { i8* }
%struct.RWByteAddressBuffer = type { i32 }

define void @main() {
  %t = call i32 @dx.op.flattenedThreadIdInGroup.i32(i32 96)
  %g = call i32 @dx.op.groupId.i32(i32 94, i32 0)
  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 1, i32 0, i32 0, i1 false)
  call void @dx.op.setMeshOutputCounts(i32 168, i32 2, i32 1)
  %tf = uitofp i32 %t to float
  %gf = uitofp i32 %g to float
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 0, i32 0, i8 0, float %tf, i32 %t)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 0, i32 0, i8 1, float %gf, i32 %t)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 0, i32 0, i8 2, float 2.000000e+00, i32 %t)
  call void @dx.op.storeVertexOutput.f32(i32 171, i32 0, i32 0, i8 3, float 1.000000e+00, i32 %t)
  call void @dx.op.emitIndices(i32 169, i32 0, i32 0, i32 1, i32 1)
  %g2 = shl i32 %g, 1
  %v = add i32 %g2, %t
  %at = shl i32 %v, 4
  call void @dx.op.bufferStore.f32(i32 69, %dx.types.Handle %h, i32 %at, i32 undef, float %tf, float %gf, float 2.000000e+00, float 1.000000e+00, i8 15)
  ret void
}

declare i32 @dx.op.flattenedThreadIdInGroup.i32(i32)
declare i32 @dx.op.groupId.i32(i32, i32)
declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1)
declare void @dx.op.setMeshOutputCounts(i32, i32, i32)
declare void @dx.op.storeVertexOutput.f32(i32, i32, i32, i8, float, i32)
declare void @dx.op.emitIndices(i32, i32, i32, i32, i32)
declare void @dx.op.bufferStore.f32(i32, %dx.types.Handle, i32, i32, float, float, float, float, i8)

!dx.shaderModel = !{!0}
!dx.resources = !{!1}
!dx.entryPoints = !{!4}
!0 = !{!"ms", i32 6, i32 5}
!1 = !{null, !2, null, null}
!2 = !{!3}
!3 = !{i32 0, %struct.RWByteAddressBuffer* undef, !"", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}
!4 = !{void ()* @main, !"main", !5, !1, !9}
!5 = !{null, !6, null}
!6 = !{!7}
!7 = !{i32 0, !"SV_Position", i8 9, i8 3, !8, i8 4, i32 1, i8 4, i32 0, i8 0, null}
!8 = !{i32 0}
!9 = !{i32 4, !10}
!10 = !{i32 2, i32 1, i32 1}
)";

// ---------------------------------------------------------------------------
// Running a shader before and after the pass.

struct Options {
  ShaderStage stage = ShaderStage::Compute;
  bool countUndiscarded = false;
  bool captureVertices = false;
  // Names from the shader text: coverage is an SSA value, mask and alive are allocas, and an empty
  // string asks for nothing. Samples need countUndiscarded, and mask with alive need coverage; the
  // pass declines other combinations, as the refusal test shows.
  std::string coverage, mask, alive;
  bool sparse = false, meshCapture = false, rasterPositions = false;
  // Borrowed: the caller's declaration has to outlive the call to instrument.
  const StreamOutputWire* streamOutput = nullptr;
};

// Runs the pass, expects it to accept the module and the result to verify, and returns the text.
// These are EXPECT checks, so after a failure the caller still receives the text and carries on.
// Callers that don't care about the flags leave the pointer out.
std::string instrument(std::string_view text, const Options& o, std::uint32_t* flags = nullptr) {
  std::string out;
  std::uint32_t ignored = 0;
  EXPECT_TRUE(instrumentQueryModule(text, o.stage, out, flags ? flags : &ignored, o.countUndiscarded,
                                    o.captureVertices, o.coverage, o.mask, o.alive, o.sparse, o.meshCapture,
                                    o.rasterPositions, o.streamOutput, false));
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  return out;
}

// What one run saw and wrote: the invocations (stages run by invocation)
// and the buffers.
struct ShaderRun {
  // Input and result at once: the caller fills in the inputs, and the run adds outputs, emitted
  // vertices and the discard state.
  std::vector<ShaderInvocation> invocations;
  // Zeroed, and laid out as the tests use it: 64-bit counters at 8 × slot for slots 0 to 17,
  // header words from byte 144, and captured records from byte 176.
  Bytes counter = Bytes(16384);
  Bytes visibility = Bytes(8);
  Bytes own = Bytes(4096);
};

// Runs the module on the run's invocations, or `groups` thread groups.
void execute(std::string_view text, ShaderRun& run, std::uint32_t groups = 0) {
  oracle::ShaderInterpreter interpreter(1);
  // ASSERT_ leaves this helper alone, so after a failed load or run the caller goes on to its
  // comparisons and reports further failures.
  ASSERT_EQ(interpreter.load(text), "");
  // The same three buffers are bound for the original shader too. It declares neither of the two
  // high spaces, so its counter and visibility buffers stay zero.
  interpreter.bind({oracle::ShaderResourceClass::uav, kCounterSpace, 0, &run.counter, 0});
  interpreter.bind({oracle::ShaderResourceClass::uav, kVisibilitySpace, 0, &run.visibility, 0});
  interpreter.bind({oracle::ShaderResourceClass::uav, 0, 0, &run.own, 0});
  // Zero groups selects the stages that run by invocation; any other value dispatches thread
  // groups and leaves the invocations unused.
  ASSERT_EQ(groups ? interpreter.dispatch(groups, 1, 1) : interpreter.run(run.invocations), "");
}

// Runs the shader as it is and as the pass leaves it on the same inputs;
// the instrumented shader must write what the original writes.
void runBoth(std::string_view text, const Options& options, ShaderRun& before, ShaderRun& after,
             std::uint32_t groups = 0) {
  std::string instrumented = instrument(text, options);
  // The copy must come before the first run, which writes its results into before.invocations.
  // Copied later, the instrumented run would start with the original's outputs already present,
  // and a lost store could go unnoticed.
  after.invocations = before.invocations;
  execute(text, before, groups);
  execute(instrumented, after, groups);
  // Stops here on a mismatch, because the loop below indexes both vectors with one counter.
  ASSERT_EQ(after.invocations.size(), before.invocations.size());
  for (size_t n = 0; n < before.invocations.size(); ++n) {
    EXPECT_EQ(after.invocations[n].outputs, before.invocations[n].outputs);
    EXPECT_EQ(after.invocations[n].emitted, before.invocations[n].emitted);
  }
  // For thread groups there are no invocations to compare, so this buffer is the evidence that the
  // shader's own writes are unchanged.
  EXPECT_EQ(after.own, before.own);
}

// Keys are element, row and component. Element 0 is drawn evenly between 0 and 1, so about half
// the pixels fall under the shader's 0.5 limit and are discarded; element 1 is a random 32-bit
// coverage mask.
std::vector<ShaderInvocation> pixels(std::uint32_t count, std::mt19937& random) {
  std::vector<ShaderInvocation> invocations(count);
  for (ShaderInvocation& invocation : invocations) {
    invocation.inputs[{0, 0, 0}] = bits(std::uniform_real_distribution<float>(0, 1)(random));
    invocation.inputs[{1, 0, 0}] = static_cast<std::uint32_t>(random());
  }
  return invocations;
}

// The reference count: pixels not discarded, and their covered samples.
std::uint64_t livePixels(const std::vector<ShaderInvocation>& invocations) {
  // Valid only after a run, which is what sets the discard state. The test passes the original
  // shader's invocations, so the reference does not depend on the pass.
  return std::count_if(invocations.begin(), invocations.end(),
                       [](const ShaderInvocation& i) { return !i.discarded; });
}

// Sums the set bits of input B over the pixels that survive. A mask of 0xF adds 4, and a discarded
// pixel adds nothing whatever its mask.
std::uint64_t liveSamples(const std::vector<ShaderInvocation>& invocations) {
  std::uint64_t samples = 0;
  for (const ShaderInvocation& invocation : invocations)
    if (!invocation.discarded) samples += std::popcount(invocation.inputs.at({1, 0, 0}));
  return samples;
}

// ---------------------------------------------------------------------------
// Counters: every stage's invocation count, the covered samples and the
// carry into the high word, against a 64-bit reference.

constexpr std::uint64_t kCounterStarts[] = {0, 0xFFFFFFFD, 0xFFFFFFFF, 0x1FFFFFFF0, 0xFFFFFFFFFFFFFFFE};

// Three groups of four threads add 12. From 0xFFFFFFFD that gives 0x100000009, which needs the
// carry; from 0xFFFFFFFFFFFFFFFE both the shader's counter and the 64-bit reference wrap to 10.
TEST(QueryCounters, ComputeInvocationsCarryAcrossTheLowWord) {
  for (std::uint32_t minor : {0u, 6u})
    for (std::uint64_t start : kCounterStarts) {
      SCOPED_TRACE(std::to_string(minor) + " from " + std::to_string(start));
      ShaderRun before, after;
      setCounter(after.counter, 80, start);  // slot 10: CS invocations
      runBoth(computeShader(minor), {}, before, after, 3);
      EXPECT_EQ(counter(after.counter, 80), start + 3 * 4);
      // The other 17 slots started at zero and must still be zero, which catches a wrong slot or a
      // carry into a neighbour.
      for (size_t slot = 0; slot < 18; ++slot) {
        if (slot == 10) continue;
        EXPECT_EQ(counter(after.counter, 8 * slot), 0u) << slot;
      }
    }
}

TEST(QueryCounters, PixelsCountTheirInvocationsSurvivorsAndSamples) {
  std::mt19937 random(5);
  struct Row {
    // The flags build on each other: sample counting is requested together with undiscarded
    // counting, and counting at returns together with the coverage value.
    const char* name;
    bool undiscarded;
    bool visibility;
    bool atReturns;
  };
  const Row rows[] = {
      {"every invocation", false, false, false},
      {"undiscarded", true, false, false},
      {"samples at the discard", true, true, false},
      {"samples at every return", true, true, true},
  };
  for (const Row& row : rows)
    for (std::uint64_t start : kCounterStarts) {
      SCOPED_TRACE(std::string(row.name) + " from " + std::to_string(start));
      Options options;
      options.stage = ShaderStage::Pixel;
      options.countUndiscarded = row.undiscarded;
      if (row.visibility) options.coverage = "%coverage";
      // With the two variables given, samples are counted where the shader returns instead of at
      // the discard. Both ways must agree with the same reference.
      if (row.atReturns) options.mask = "%mask", options.alive = "%alive";
      ShaderRun before, after;
      before.invocations = pixels(40, random);
      setCounter(after.counter, 56, start);  // slot 7: PS invocations
      // The visibility counter gets the start value even in the rows that count no samples; there
      // it must come out unchanged.
      setCounter(after.visibility, 0, start);
      runBoth(kPixelShader, options, before, after);
      std::uint64_t invocations =
          row.undiscarded ? livePixels(before.invocations) : before.invocations.size();
      EXPECT_EQ(counter(after.counter, 56), start + invocations);
      EXPECT_EQ(counter(after.visibility, 0), start + (row.visibility ? liveSamples(before.invocations) : 0));
    }
}

// ---------------------------------------------------------------------------
// Vertex capture.

// Vertices with POSITION inputs, vertex ids and instance ids; the pass adds
// SV_VertexID as element 1 and SV_InstanceID as element 2.
std::vector<ShaderInvocation> vertices(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ids,
                                       std::mt19937& random) {
  std::vector<ShaderInvocation> invocations(ids.size());
  for (size_t n = 0; n < ids.size(); ++n) {
    // Random bit patterns, NaNs among them. The shader only passes them through, so the tests
    // compare them as words and not as floats.
    for (std::uint32_t c = 0; c < 4; ++c)
      invocations[n].inputs[{0, 0, c}] = static_cast<std::uint32_t>(random());
    // The original shader declares neither of these elements and ignores them; the values are
    // there for the instrumented run, which gets the same inputs.
    invocations[n].inputs[{1, 0, 0}] = ids[n].first;
    invocations[n].inputs[{2, 0, 0}] = ids[n].second;
  }
  return invocations;
}

// The record a vertex of the original run must have left, or nothing.
void expectRecord(const Bytes& counter, size_t record, const ShaderInvocation& original) {
  // A record is 16 bytes, the four position components in order, and the first starts at byte 176.
  for (std::uint32_t c = 0; c < 4; ++c)
    EXPECT_EQ(word(counter, 176 + 16 * record + 4 * c), original.outputs.at({0, 0, c})) << record;
}

TEST(QueryVertexCapture, AWindowOfVerticesAndInstancesLandsInItsRecords) {
  std::mt19937 random(9);
  // The window covers vertices 100 to 102 of instances 1 and 2, six records, while the draw below
  // runs vertices 98 to 104 of four instances, so there are vertices outside it on all sides.
  constexpr std::uint32_t kStart = 100, kCount = 3, kInstanceStart = 1, kInstances = 2;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ids;
  for (std::uint32_t instance = 0; instance < 4; ++instance)
    for (std::uint32_t vertex = 98; vertex < 105; ++vertex) ids.emplace_back(vertex, instance);
  ShaderRun before, after;
  before.invocations = vertices(ids, random);
  // Header words, in order: first vertex, vertex count, first instance, instance count.
  setWord(after.counter, 144, kStart);
  setWord(after.counter, 148, kCount);
  setWord(after.counter, 152, kInstanceStart);
  setWord(after.counter, 156, kInstances);
  Bytes untouched = after.counter;
  std::uint32_t flags = 0;
  Options options;
  options.stage = ShaderStage::Vertex;
  options.captureVertices = true;
  // An extra call made for the flags alone, since runBoth does not hand them back.
  instrument(kVertexShader, options, &flags);
  EXPECT_EQ(flags, kQueryVertexCapture);
  runBoth(kVertexShader, options, before, after);
  // All 28 vertices are counted, although six are captured.
  EXPECT_EQ(counter(after.counter, 16), ids.size());  // slot 2: VS invocations
  for (size_t n = 0; n < ids.size(); ++n) {
    auto [vertex, instance] = ids[n];
    // Unsigned subtraction tests both ends at once: vertex 98 gives 98 - 100 = 0xFFFFFFFE, which
    // is not below 3. Vertex 101 of instance 2 passes and belongs in record (2 - 1) × 3 + 1 = 4,
    // at byte 240.
    if (vertex - kStart < kCount && instance - kInstanceStart < kInstances)
      expectRecord(after.counter, (instance - kInstanceStart) * kCount + vertex - kStart,
                   before.invocations[n]);
  }
  // Nothing past the window's records.
  size_t end = 176 + 16 * kCount * kInstances;
  EXPECT_TRUE(std::equal(after.counter.begin() + end, after.counter.end(), untouched.begin() + end));
}

// The shader's binary search over the sorted key table finds what
// std::lower_bound finds, on random tables with repeated keys.
TEST(QueryVertexCapture, SparseListsAreSearchedAsLowerBound) {
  std::mt19937 random(13);
  for (std::uint32_t size : {1u, 2u, 7u, 64u, 200u}) {
    SCOPED_TRACE(size);
    std::vector<std::uint32_t> keys(size);
    // Drawing from 3 × size values makes repeats likely in the larger tables. Adding 0xFFFFFF00 to
    // about a quarter of the keys puts some of them near the top of the range, where a signed
    // comparison would order them wrongly.
    for (std::uint32_t& key : keys) key = random() % (3 * size) + (random() % 4 == 0 ? 0xFFFFFF00u : 0u);
    // The binary search depends on ascending unsigned order.
    std::sort(keys.begin(), keys.end());
    ShaderRun before, after;
    // For a sparse list the start word holds 0xFFFFFFFF, the count is the number of keys, and the
    // draw has the single instance 0.
    setWord(after.counter, 144, 0xFFFFFFFF);
    setWord(after.counter, 148, size);
    setWord(after.counter, 152, 0);
    setWord(after.counter, 156, 1);
    // The key table begins right after the last record. For 7 keys that is byte 176 + 112 = 288,
    // and key k belongs to record k.
    const size_t table = 176 + 16 * size;
    for (std::uint32_t k = 0; k < size; ++k) setWord(after.counter, table + 4 * k, keys[k]);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ids;
    // Odd draws take an id from the table; even ones take any small id, which may be missing from
    // it.
    for (int n = 0; n < 48; ++n)
      ids.emplace_back(n % 2 ? keys[random() % size] : std::uint32_t(random() % (3 * size)), 0);
    // The largest id sends the search to the end of the table, and it equals the header's start
    // word, which must not be taken for a key.
    ids.emplace_back(0xFFFFFFFF, 0);
    before.invocations = vertices(ids, random);
    Options options;
    options.stage = ShaderStage::Vertex;
    options.captureVertices = options.sparse = true;
    Bytes untouched = after.counter;
    runBoth(kVertexShader, options, before, after);
    std::vector<bool> written(size);
    for (size_t n = 0; n < ids.size(); ++n) {
      // With repeated keys the first one receives the record. For keys 4, 4, 9 the id 4 belongs to
      // record 0, id 9 to record 2, and record 1 stays unwritten.
      auto at = std::lower_bound(keys.begin(), keys.end(), ids[n].first);
      if (at == keys.end() || *at != ids[n].first) continue;
      // The last vertex of a repeated id wins.
      size_t record = at - keys.begin();
      written[record] = true;
      size_t later = n + 1;
      while (later < ids.size() && ids[later].first != ids[n].first) ++later;
      // Vertices run in list order, so an earlier vertex with the same id has been overwritten by
      // now. Its record is compared only when no later vertex shares the id.
      if (later == ids.size()) expectRecord(after.counter, record, before.invocations[n]);
    }
    for (std::uint32_t k = 0; k < size; ++k) {
      // Records of absent ids, and of the second and later copies of a key, must still hold their
      // old bytes.
      if (written[k]) continue;
      EXPECT_TRUE(std::equal(after.counter.begin() + 176 + 16 * k, after.counter.begin() + 192 + 16 * k,
                             untouched.begin() + 176 + 16 * k))
          << k;
    }
  }
}

// A shader whose position the capture cannot follow is still counted,
// without the capture: one that never writes w, one that writes clip
// distances.
TEST(QueryVertexCapture, ShadersItCannotFollowAreCountedWithoutIt) {
  std::string noW(kVertexShader);
  size_t store = noW.find("  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 3");
  // Removes the whole line including its newline, so the module stays well formed but the w
  // component is never stored.
  noW.erase(store, noW.find('\n', store) + 1 - store);
  std::string clip(kVertexShader);
  // Lists a second output element, whose node !8 the next statement appends; the vertex shader's
  // own metadata ends at !7.
  clip.replace(clip.find("!5 = !{!7}"), 10, "!5 = !{!7, !8}");
  clip += "!8 = !{i32 1, !\"SV_ClipDistance\", i8 9, i8 6, !6, i8 2, i32 1, i8 1, i32 1, i8 0, null}\n";
  for (const std::string& text : {noW, clip}) {
    ASSERT_EQ(oracle::verifyModuleText(text), "");
    Options options;
    options.stage = ShaderStage::Vertex;
    options.captureVertices = true;
    // Starts at 1 so that the zero expected below must have been written by the pass.
    std::uint32_t flags = 1;
    std::string out = instrument(text, options, &flags);
    EXPECT_EQ(flags, 0u);
    // No trace of the capture may remain: neither its position variables nor the added vertex id
    // input.
    EXPECT_EQ(out.find("%orq.query.pos."), out.npos);
    EXPECT_EQ(out.find("SV_VertexID"), out.npos);
  }
}

// Header words whose products wrap 32 bits must not reach the records:
// every store of such a window goes to the scratch record.
TEST(QueryVertexCapture, WindowsThatWrapStoreOnlyIntoScratch) {
  std::mt19937 random(17);
  // Each row is first vertex, vertex count, first instance, instance count. In the last one
  // 0x10000000 records of 16 bytes take 2^32 bytes, which is 0 in 32 bits, so a size check made
  // after the multiplication would pass.
  const std::uint32_t headers[][4] = {
      {0, 0x10000001, 0, 16},  // 2^32 + 16 records: record 1 of instance 1 would wrap onto record 17
      {0, 0xFFFFFFFF, 0, 2},
      {0, 0x10000000, 0, 1},  // fits exactly no more
  };
  for (const auto& header : headers) {
    ShaderRun before, after;
    for (int w = 0; w < 4; ++w) setWord(after.counter, 144 + 4 * w, header[w]);
    // These four vertices lie at the low corner of the windows, so they would land on real record
    // offsets if the wrapped size were believed.
    before.invocations = vertices({{0, 0}, {1, 0}, {0, 1}, {1, 1}}, random);
    Bytes untouched = after.counter;
    Options options;
    options.stage = ShaderStage::Vertex;
    options.captureVertices = true;
    runBoth(kVertexShader, options, before, after);
    // Comparison starts at the first record, because the counters and scratch space below it may
    // change.
    EXPECT_TRUE(std::equal(after.counter.begin() + 176, after.counter.end(), untouched.begin() + 176));
  }
}

// ---------------------------------------------------------------------------
// Geometry streams.

// Primitives of strips: max(0, n - vertices per primitive + 1) per strip.
std::uint64_t stripPrimitives(const std::vector<Emit>& emits, std::uint32_t perPrimitive) {
  // strip counts the vertices since the last cut, and each vertex from the perPrimitive-th on
  // completes one more primitive. For kStrips this gives 7 points, 4 + 1 = 5 lines or 3 + 0 = 3
  // triangles.
  std::uint64_t primitives = 0, strip = 0;
  for (const Emit& emit : emits) {
    if (++strip >= perPrimitive) ++primitives;
    // The cut follows its vertex, so that vertex still counts in the strip it ends.
    if (emit.cut) strip = 0;
  }
  return primitives;
}

// Two strips of five and two vertices. The second has no cut and ends with the shader, and it is
// too short for a triangle but long enough for a line.
const std::vector<Emit> kStrips = {{0, false}, {0, false}, {0, false}, {0, false},
                                   {0, true},  {0, false}, {0, false}};

TEST(QueryGeometryStreams, EachTopologyCountsTheCompletePrimitivesOfItsStrips) {
  std::mt19937 random(21);
  // Pairs of output topology and vertices per primitive.
  const std::pair<std::uint32_t, std::uint32_t> topologies[] = {{1, 1}, {3, 2}, {5, 3}};
  for (auto [topology, perPrimitive] : topologies)
    for (std::uint64_t start : kCounterStarts) {
      SCOPED_TRACE(std::to_string(topology) + " from " + std::to_string(start));
      ShaderRun before, after;
      before.invocations.resize(6);
      for (ShaderInvocation& invocation : before.invocations)
        invocation.inputs = {{{0, 0, 0}, std::uint32_t(random())}, {{0, 0, 1}, std::uint32_t(random())}};
      // Starting value of the 64-bit primitive counter at byte 112, which is checked for its carry
      // like the invocation counters.
      setCounter(after.counter, 112, start);
      std::uint32_t flags = 0;
      Options options;
      options.stage = ShaderStage::Geometry;
      std::string shader = geometryShader(topology, kStrips);
      instrument(shader, options, &flags);
      // The flags hold the vertices per primitive from bit 1 up, so points, lines and triangles
      // give 2, 4 and 6.
      EXPECT_EQ(flags, perPrimitive << 1);
      runBoth(shader, options, before, after);
      EXPECT_EQ(counter(after.counter, 24), 6u);  // slot 3: GS invocations
      // Six invocations of triangle strips add 6 × 3 = 18; starting at 0xFFFFFFFD the counter must
      // reach 0x10000000F.
      EXPECT_EQ(counter(after.counter, 112), start + 6 * stripPrimitives(kStrips, perPrimitive));
    }
}

// Triangles of the strips, oldest vertex first, in the order their
// invocations reserved them; past the capacity only the counter moves.
TEST(QueryGeometryStreams, RasterPositionsRecordEachTriangleInEmissionOrder) {
  std::mt19937 random(25);
  // Four invocations make 12 triangles. A capacity of 20 holds them all, and 7 runs out after the
  // first triangle of the third invocation.
  for (std::uint32_t capacity : {20u, 7u}) {
    ShaderRun before, after;
    before.invocations.resize(4);
    for (ShaderInvocation& invocation : before.invocations)
      invocation.inputs = {{{0, 0, 0}, std::uint32_t(random())}, {{0, 0, 1}, std::uint32_t(random())}};
    setWord(after.counter, 148, capacity);
    Bytes untouched = after.counter;
    Options options;
    options.stage = ShaderStage::Geometry;
    options.rasterPositions = true;
    std::string shader = geometryShader(5, kStrips);
    std::uint32_t flags = 0;
    instrument(shader, options, &flags);
    // Three vertices per primitive from bit 1, the seven emits from bit 9, and bit 20 for the
    // raster positions.
    EXPECT_EQ(flags, 3u << 1 | 1u << 20 | std::uint32_t(kStrips.size()) << 9);
    runBoth(shader, options, before, after);
    std::uint32_t record = 0;
    for (const ShaderInvocation& invocation : before.invocations) {
      // Triangles (0 1 2), (1 2 3), (2 3 4) of the first strip; the second
      // strip has two vertices.
      for (std::uint32_t first = 0; first < 3; ++first, ++record) {
        // Past the capacity the record number still advances in the loop header, because the total
        // checked at the end includes triangles that were not stored.
        if (record >= capacity) continue;
        // 80 bytes per record: a 16-byte head that starts with the vertex and primitive counts,
        // three 16-byte positions, and three indices at byte 64.
        size_t base = 176 + 80 * record;
        EXPECT_EQ(word(after.counter, base), 3u);
        EXPECT_EQ(word(after.counter, base + 4), 1u);
        for (std::uint32_t u = 0; u < 3; ++u)
          for (std::uint32_t c = 0; c < 4; ++c)
            EXPECT_EQ(word(after.counter, base + 16 + 16 * u + 4 * c),
                      invocation.emitted[first + u].second.at({0, 0, c}));
        for (std::uint32_t k = 0; k < 3; ++k) EXPECT_EQ(word(after.counter, base + 64 + 4 * k), k);
      }
    }
    // Word 144 counts the triangles reserved, not those stored: it reads 12 even when the capacity
    // is 7.
    EXPECT_EQ(word(after.counter, 144), record);
    size_t end = 176 + 80 * std::min(record, capacity);
    EXPECT_TRUE(std::equal(after.counter.begin() + end, after.counter.end(), untouched.begin() + end));
  }
}

StreamOutputWire twoStreamDeclaration() {
  StreamOutputWire declaration{};
  declaration.entryCount = 2;
  declaration.strideCount = 2;
  // 0xFFFFFFFF stands for no rasterized stream; the layout test shows that stream 0 is refused
  // here.
  declaration.rasterizedStream = 0xFFFFFFFF;
  declaration.strides[0] = 16;
  declaration.strides[1] = 8;
  // Stream 0 feeds four components and stream 1 two, which fills the 16-byte and 8-byte strides
  // exactly.
  declaration.entries[0] = {0, 0, 0, 0xF};
  declaration.entries[1] = {1, 1, 0, 0x3};
  return declaration;
}

// Each emit's record holds its stream word and the components its stream
// feeds; primitives past the capacity and emits past the maximum vertex
// count go to the scratch record.
TEST(QueryGeometryStreams, StreamOutputPayloadsEqualWhatEachEmitWrote) {
  std::mt19937 random(29);
  StreamOutputWire declaration = twoStreamDeclaration();
  // A record is a 4-byte stream word, 16 bytes for buffer 0 and 8 for buffer 1. The vertex maximum
  // of 3 matches the shader's metadata and its three emits.
  constexpr std::uint32_t kRecord = 28, kMaxVertices = 3;
  // An invocation takes kMaxVertices records. Capacity 15 fits all five invocations; 8 / 3 = 2
  // fits two, and the leftover two records must stay empty.
  for (std::uint32_t capacity : {15u, 8u}) {
    ShaderRun before, after;
    before.invocations.resize(5);
    for (ShaderInvocation& invocation : before.invocations)
      invocation.inputs = {{{0, 0, 0}, std::uint32_t(random())}};
    setWord(after.counter, 148, capacity);
    setWord(after.counter, 152, kRecord);
    // The expected buffer is built from the original shader's emits on top of the initial
    // contents, so anything not set below must still be zero afterwards.
    Bytes expected = after.counter;
    Options options;
    options.stage = ShaderStage::Geometry;
    options.streamOutput = &declaration;
    std::uint32_t flags = 0;
    instrument(kStreamOutputShader, options, &flags);
    EXPECT_EQ(flags, kMaxVertices);
    runBoth(kStreamOutputShader, options, before, after);
    for (std::uint32_t p = 0; p < before.invocations.size(); ++p) {
      if (p >= capacity / kMaxVertices) continue;
      const auto& emitted = before.invocations[p].emitted;
      for (std::uint32_t k = 0; k < emitted.size(); ++k) {
        size_t base = 176 + kRecord * (p * kMaxVertices + k);
        auto [stream, outputs] = emitted[k];
        // The stream is stored plus one, so a record of stream 0 differs from one that was never
        // written.
        setWord(expected, base, stream + 1);
        for (std::uint32_t c = 0; c < (stream == 0 ? 4u : 2u); ++c)
          setWord(expected, base + (stream == 0 ? 4 : 20) + 4 * c, outputs.at({stream, 0, c}));
      }
    }
    // Counters and the scratch record are the pass's own.
    std::fill(after.counter.begin(), after.counter.begin() + 176, 0);
    std::fill(expected.begin(), expected.begin() + 176, 0);
    EXPECT_EQ(after.counter, expected);
  }
}

TEST(QueryGeometryStreams, CaptureLayoutsFollowTheDeclaration) {
  StreamOutputWire declaration = twoStreamDeclaration();
  // Three components and one, with strides cut to match, so that the two buffers differ in size
  // and a swapped offset would show.
  declaration.entries[0].componentMask = 0x7;
  declaration.strides[0] = 12;
  declaration.strides[1] = 4;
  declaration.entries[1].componentMask = 0x1;
  StreamOutputCaptureLayout layout;
  ASSERT_TRUE(streamOutputCaptureLayout(declaration, layout));
  EXPECT_EQ(std::vector<std::uint32_t>(layout.bufferBytes, layout.bufferBytes + 4),
            (std::vector<std::uint32_t>{12, 4, 0, 0}));
  // Offsets accumulate after the 4-byte stream word: 4, then 4 + 12 = 16, then 16 + 4 = 20. Unused
  // buffers have no bytes, stream -1 and the end of the record as their offset.
  EXPECT_EQ(std::vector<std::uint32_t>(layout.bufferOffset, layout.bufferOffset + 4),
            (std::vector<std::uint32_t>{4, 16, 20, 20}));
  EXPECT_EQ(std::vector<std::int32_t>(layout.bufferStream, layout.bufferStream + 4),
            (std::vector<std::int32_t>{0, 1, -1, -1}));
  EXPECT_EQ(layout.recordBytes, 20u);

  const std::function<void(StreamOutputWire&)> refused[] = {
      [](StreamOutputWire& d) { d.entryCount = 0; },
      [](StreamOutputWire& d) { d.entryCount = 32; },
      [](StreamOutputWire& d) { d.strideCount = 5; },
      [](StreamOutputWire& d) { d.rasterizedStream = 0; },
      [](StreamOutputWire& d) { d.entries[1].stream = 0; },      // one stream
      [](StreamOutputWire& d) { d.entries[1].outputSlot = 0; },  // two streams, one slot
      [](StreamOutputWire& d) { d.entries[1].outputSlot = 2; },  // past the buffer count
      [](StreamOutputWire& d) { d.entries[0].componentMask = 16; },
      [](StreamOutputWire& d) { d.entries[0].componentMask = 0; },
      [](StreamOutputWire& d) { d.strides[0] = 8; },  // stride below the slot
      [](StreamOutputWire& d) { d.entries[0].stream = 4; },
  };
  for (size_t n = 0; n < std::size(refused); ++n) {
    // Each change is made to a fresh copy of the accepted declaration, so the refusal can be due
    // to that change alone.
    StreamOutputWire changed = declaration;
    refused[n](changed);
    EXPECT_FALSE(streamOutputCaptureLayout(changed, layout)) << n;
  }
}

// ---------------------------------------------------------------------------
// Mesh statistics and capture.

TEST(QueryMeshStatistics, GroupsCountInvocationsPrimitivesAndCaptureTheirOutput) {
  // Four groups run: capacity 6 holds them all, and capacity 2 drops the last two records.
  for (std::uint32_t capacity : {6u, 2u}) {
    SCOPED_TRACE(capacity);
    // Record size: a 16-byte head, two 16-byte positions and three indices make 60 bytes, and the
    // stride is 64.
    constexpr std::uint32_t kGroups = 4, kStride = 64;
    ShaderRun before, after;
    // Both counters start just below 2^32 so that they must carry: eight threads bring this one to
    // 0x100000007, and four triangles bring the next to 0x100000002.
    setCounter(after.counter, 96, 0xFFFFFFFF);   // slot 12: MS invocations
    setCounter(after.counter, 104, 0xFFFFFFFE);  // slot 13: MS primitives
    setWord(after.counter, 148, capacity);
    setWord(after.counter, 152, 2);  // vertices per record
    setWord(after.counter, 156, 1);  // primitives per record
    Bytes untouched = after.counter;
    Options options;
    options.stage = ShaderStage::Mesh;
    options.meshCapture = true;
    std::uint32_t flags = 0;
    instrument(kMeshShader, options, &flags);
    EXPECT_EQ(flags, kQueryMeshPrimitives | kQueryMeshWithoutCull | kQueryMeshCapture);
    runBoth(kMeshShader, options, before, after, kGroups);
    EXPECT_EQ(counter(after.counter, 96), std::uint64_t{0xFFFFFFFF} + 2 * kGroups);
    EXPECT_EQ(counter(after.counter, 104), std::uint64_t{0xFFFFFFFE} + kGroups);
    // All groups reserve a record number, including those the capacity turns away.
    EXPECT_EQ(word(after.counter, 144), kGroups);
    // Record g is compared with group g, so the test depends on groups reserving their records in
    // group order.
    for (std::uint32_t g = 0; g < std::min(kGroups, capacity); ++g) {
      size_t base = 176 + kStride * g;
      EXPECT_EQ(word(after.counter, base), 2u);
      EXPECT_EQ(word(after.counter, base + 4), 1u);
      for (std::uint32_t t = 0; t < 2; ++t)
        for (std::uint32_t c = 0; c < 4; ++c)
          EXPECT_EQ(word(after.counter, base + 16 + 16 * t + 4 * c),
                    word(before.own, (2 * g + t) * 16 + 4 * c));
      for (std::uint32_t k = 0; k < 3; ++k)
        EXPECT_EQ(word(after.counter, base + 48 + 4 * k), k == 0 ? 0u : 1u);
    }
    size_t end = 176 + kStride * std::min(kGroups, capacity);
    EXPECT_TRUE(std::equal(after.counter.begin() + end, after.counter.end(), untouched.begin() + end));
  }
}

// Limits a mesh shader cannot reach, whose record stride would wrap, send
// every store to the scratch record.
TEST(QueryMeshStatistics, HeadersWhoseRecordsWrapStoreOnlyIntoScratch) {
  // Each row is capacity, vertices per record and primitives per record. In the first, 0x10000000
  // vertices of 16 bytes are 2^32 bytes, which is 0 in 32 bits; in the second it is the record
  // size times the capacity that passes 2^32.
  const std::uint32_t headers[][3] = {
      {2, 0x10000000, 0x10000000}, {0x01000000, 257, 1}, {0xFFFFFFFF, 2, 0xFFFFFFFF}};
  for (const auto& header : headers) {
    ShaderRun before, after;
    for (int w = 0; w < 3; ++w) setWord(after.counter, 148 + 4 * w, header[w]);
    Bytes untouched = after.counter;
    Options options;
    options.stage = ShaderStage::Mesh;
    options.meshCapture = true;
    runBoth(kMeshShader, options, before, after, 3);
    EXPECT_TRUE(std::equal(after.counter.begin() + 176, after.counter.end(), untouched.begin() + 176));
  }
}

// ---------------------------------------------------------------------------
// What the pass refuses.

TEST(QueryInstrumentation, RefusesItsOwnOutputTakenSpacesAndInconsistentArguments) {
  Options pixel;
  pixel.stage = ShaderStage::Pixel;
  // The instrumented text already declares the counter buffer, so giving it to the pass again must
  // fail instead of counting twice.
  std::string once = instrument(kPixelShader, pixel);
  // Stale text and a nonzero flag word, so that the empty output checked after the first refusal
  // is the pass's doing.
  std::string out = "stale";
  std::uint32_t flags = 7;
  auto run = [&](std::string_view text, ShaderStage stage, bool undiscarded = false,
                 std::string_view coverage = "", std::string_view mask = "", std::string_view alive = "") {
    return instrumentQueryModule(text, stage, out, &flags, undiscarded, false, coverage, mask, alive, false,
                                 false, false, nullptr, false);
  };
  EXPECT_FALSE(run(once, ShaderStage::Pixel));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(run(kPixelShader, ShaderStage::Vertex));                     // another stage's module
  EXPECT_FALSE(run(kPixelShader, static_cast<ShaderStage>(8)));             // no stage
  EXPECT_FALSE(run(kPixelShader, ShaderStage::Pixel, false, "%coverage"));  // samples need the discard
  EXPECT_FALSE(run(kPixelShader, ShaderStage::Pixel, true, "", "%mask", "%alive"));
  EXPECT_FALSE(run(computeShader(0), ShaderStage::Compute, true));  // no discard to count after
  EXPECT_FALSE(run("", ShaderStage::Compute));

  // Gives the compute shader one UAV with id 3 in the given space. The new nodes use !5 to !7,
  // which the fixture leaves free, and the struct type goes in front of the text.
  auto withUav = [](std::string_view space) {
    std::string text = computeShader(0);
    text.replace(text.find("!1 = !{void ()* @main, !\"main\", null, null"),
                 std::string_view("!1 = !{void ()* @main, !\"main\", null, null").size(),
                 "!1 = !{void ()* @main, !\"main\", null, !5");
    text +=
        "!dx.resources = !{!5}\n!5 = !{null, !6, null, null}\n!6 = !{!7}\n!7 = !{i32 3, %struct.S* undef, "
        "!\"\", i32 " +
        std::string(space) + ", i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, null}\n";
    return "%struct.S = type { i32 }\n" + text;
  };
  EXPECT_FALSE(run(withUav("-2"), ShaderStage::Compute));
  // The visibility space is free here because no samples are counted. The added buffer gets id 4,
  // one above the shader's 3.
  ASSERT_TRUE(run(withUav("-14"), ShaderStage::Compute));
  EXPECT_NE(out.find("!{i32 4, %struct.RWByteAddressBuffer* undef, !\"ORQ_QueryCounter\", i32 -2"), out.npos);
  EXPECT_EQ(oracle::verifyModuleText(out), "");
}

// What the module says of the added buffer: its id after the largest UAV
// id, its space and handle form, the flags OR'ed in, the handle's type
// annotation, and no root signature that would not name it.
TEST(QueryInstrumentation, DeclaresTheCounterBufferBesideTheShadersOwn) {
  std::string text = computeShader(6);
  // Points the entry at a resource list; the next edit adds flags of 256 to its properties. Both
  // lengths are those of the text replaced, so they change together with the fixture.
  text.replace(text.find("null, null, !2}"), 15, "null, !5, !2}");
  text.replace(text.find("!2 = !{i32 4, !3}"), 17, "!2 = !{i32 0, i64 256, i32 4, !3}");
  text = "%struct.S = type { i32 }\n" + text +
         "!dx.resources = !{!5}\n!dx.rootSignature = !{!9}\n!dx.typeAnnotations = !{!10}\n"
         "!5 = !{null, !6, null, null}\n!6 = !{!7, !8, !11}\n"
         "!7 = !{i32 0, %struct.S* undef, !\"\", i32 0, i32 0, i32 1, i32 11, i1 false, i1 false, i1 false, "
         "null}\n"
         "!8 = !{i32 5, %struct.S* undef, !\"\", i32 0, i32 1, i32 1, i32 11, i1 false, i1 false, i1 false, "
         "null}\n"
         "!11 = !{i32 3, %struct.S* undef, !\"\", i32 0, i32 2, i32 1, i32 11, i1 false, i1 false, i1 false, "
         "null}\n"
         "!9 = !{!\"root\"}\n!10 = !{i32 0, %struct.S undef, !12}\n!12 = !{i32 4}\n";
  ASSERT_EQ(oracle::verifyModuleText(text), "");
  Options options;
  std::string out = instrument(text, options);
  // The shader's UAV ids are 0, 5 and 3 in list order, so id 6 shows that the pass takes the
  // largest id and neither the last nor the count.
  EXPECT_NE(
      out.find(
          "!{i32 6, %struct.RWByteAddressBuffer* undef, !\"ORQ_QueryCounter\", i32 -2, i32 0, i32 1, i32 11"),
      out.npos);
  // Shader model 6.6 names the binding in the call itself: the range from 0 to 0, space -2 and
  // class 1, which is a UAV.
  EXPECT_NE(
      out.find("@dx.op.createHandleFromBinding(i32 217, %dx.types.ResBind { i32 0, i32 0, i32 -2, i8 1 }"),
      out.npos);
  // 256 OR 16 is 272: the shader's own flag survives next to the one the pass adds.
  EXPECT_NE(out.find("!{i32 0, i64 272, i32 4, !3}"), out.npos);
  EXPECT_NE(out.find("%struct.S undef, !12, %dx.types.Handle undef, !"), out.npos);
  EXPECT_EQ(out.find("!dx.rootSignature"), out.npos);
}

// The dispatch counts are spliced in as text, so a case can pass constants or the value %n, which
// is defined for that purpose.
std::string amplificationShader(std::string_view counts) {
  return R"(%struct.Payload = type { i32 }

define void @main() {
  %payload = alloca %struct.Payload, align 4
  %n = add i32 1, 1
  call void @dx.op.dispatchMesh.struct.Payload(i32 173, )" +
         std::string(counts) + R"(, %struct.Payload* %payload)
  ret void
}

declare void @dx.op.dispatchMesh.struct.Payload(i32, i32, i32, i32, %struct.Payload*)

!dx.shaderModel = !{!0}
!dx.entryPoints = !{!1}
!0 = !{!"as", i32 6, i32 5}
!1 = !{void ()* @main, !"main", null, null, null}
)";
}

TEST(QueryMeshStatistics, AmplificationShadersReportConstantDispatchSizes) {
  // A constant size is reported as 0x100 plus the group product from bit 9, so 2 × 3 × 4 gives 24
  // << 9. The product 64 × 64 × 1024 = 2^22 is the largest accepted and lands on bit 31; 2^23
  // would not fit. The 65536 row is refused for one dimension, its product being small enough.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"i32 2, i32 3, i32 4", 0x100 | 24u << 9},
      {"i32 64, i32 64, i32 1024", 0x100 | 0x400000u << 9},
      {"i32 128, i32 64, i32 1024", 0},
      {"i32 65536, i32 1, i32 1", 0},
      {"i32 %n, i32 1, i32 1", 0},
  };
  for (auto [counts, expected] : cases) {
    Options options;
    options.stage = ShaderStage::Amplification;
    options.meshCapture = true;
    // Starts nonzero, so the rows that expect 0 show that the pass wrote it.
    std::uint32_t flags = 1;
    instrument(amplificationShader(counts), options, &flags);
    EXPECT_EQ(flags, expected) << counts;
  }
}

// ---------------------------------------------------------------------------
// Both corpora, through every query kind a module's stage could serve.

// The parameter words of the query variant (bit 0 count undiscarded, bit 1
// no vertex capture, bit 2 sparse vertex capture, bit 3 mesh capture, bit 4
// raster positions, bit 5 mesh capture with the cull element) that change
// what a stage gets.
struct QueryKind {
  const char* name;
  std::uint32_t word;
  // Empty means that the kind applies to all stages.
  std::vector<ShaderStage> stages;
};

// Bit 1 turns vertex capture off, so it is set in all rows except the two that capture vertices.
// 0x12 is bits 1 and 4, 0xA bits 1 and 3, and 0x2A adds bit 5 to those.
const QueryKind kQueryKinds[] = {
    {"statistics", 0x2, {}},
    {"vertex capture", 0x0, {ShaderStage::Vertex}},
    {"sparse vertex capture", 0x4, {ShaderStage::Vertex}},
    {"undiscarded pixels", 0x3, {ShaderStage::Pixel}},
    {"raster positions", 0x12, {ShaderStage::Geometry}},
    {"mesh capture", 0xA, {ShaderStage::Mesh, ShaderStage::Amplification}},
    {"mesh capture with cull", 0x2A, {ShaderStage::Mesh}},
};

// A declaration feeding output slot s from the first element of each stream
// s of a geometry shader's outputs; false with fewer than two streams.
bool streamOutputOf(std::string_view text, StreamOutputWire& declaration) {
  MetadataIndex metadata(text);
  EntryPoint entry;
  std::vector<SignatureElement> outputs;
  if (!readEntryPoint(metadata, entry) || !readSignature(metadata, entry, SignatureKind::output, outputs))
    return false;
  declaration = StreamOutputWire{};
  declaration.rasterizedStream = 0xFFFFFFFF;
  declaration.strideCount = 4;
  // One bit per stream that already has an entry; it keeps later elements of the same stream out,
  // so at most four entries are written.
  std::uint32_t fed = 0;
  for (const SignatureElement& element : outputs) {
    // The stream is the value of tag 0 in the element's property pairs. An element without
    // properties or without that tag belongs to stream 0.
    std::uint32_t stream = 0;
    std::vector<std::string> pairs;
    if (element.properties != "null" && metadata.get(element.properties, pairs))
      for (size_t i = 0; i + 1 < pairs.size(); i += 2)
        if (pairs[i] == "i32 0") value32(pairs[i + 1], stream);
    if (stream > 3 || (fed >> stream & 1) || element.startRow == kUnallocatedRow || element.startColumn < 0)
      continue;
    fed |= 1u << stream;
    // One bit per column, moved to the element's first column: two columns from column 1 give 3 <<
    // 1 = 0x6.
    std::uint32_t mask = ((1u << element.columns) - 1) << element.startColumn;
    declaration.entries[declaration.entryCount++] = {stream, stream, element.startRow, mask & 0xF};
    // 16 bytes hold a full row, so the stride is large enough for any mask.
    declaration.strides[stream] = 16;
  }
  // One fed stream is not enough, because the layout check refuses a declaration with a single
  // stream.
  return std::popcount(fed) >= 2;
}

TEST(QueryInstrumentation, EveryCorpusModuleVerifiesOrDeclinesForEveryKind) {
  std::vector<oracle::CorpusModule> modules = oracle::testCorpusModules();
  // Without a corpus there is nothing to check, and the test passes.
  if (modules.empty()) return;
  // The extra last element counts the stream-output captures, which have no row in kQueryKinds.
  std::vector<size_t> applied(std::size(kQueryKinds) + 1);
  size_t streamOutputs = 0;
  for (const oracle::CorpusModule& module : modules) {
    SCOPED_TRACE(module.name);
    ShaderModel model;
    if (!readShaderModel(MetadataIndex(module.text), model)) continue;
    std::uint32_t stageIndex = 0;
    while (stageIndex < kShaderStageCount && model.kind != stageInfo[stageIndex].name) ++stageIndex;
    auto stage = static_cast<ShaderStage>(stageIndex);
    // Translates the parameter word into the pass's arguments; bit 1 is inverted, since it means
    // no capture. A declined module returns false without a failure, but an accepted one must
    // verify.
    auto verifies = [&](std::uint32_t word, const StreamOutputWire* declaration) {
      std::string out;
      std::uint32_t flags = 0;
      if (!instrumentQueryModule(module.text, stage, out, &flags, word & 1, !(word & 2), "", "", "", word & 4,
                                 word & 8, word & 16, declaration, word & 32))
        return false;
      EXPECT_EQ(oracle::verifyModuleText(out), "") << word;
      return true;
    };
    for (size_t k = 0; k < std::size(kQueryKinds); ++k) {
      const QueryKind& kind = kQueryKinds[k];
      if (!kind.stages.empty() &&
          std::find(kind.stages.begin(), kind.stages.end(), stage) == kind.stages.end())
        continue;
      applied[k] += verifies(kind.word, nullptr);
    }
    StreamOutputWire declaration;
    if (stage == ShaderStage::Geometry && streamOutputOf(module.text, declaration)) {
      ++streamOutputs;
      applied.back() += verifies(0, &declaration);
    }
  }
  for (size_t k = 0; k < std::size(kQueryKinds); ++k)
    std::printf("%s: %zu corpus modules instrumented\n", kQueryKinds[k].name, applied[k]);
  std::printf("stream-output capture: %zu of %zu multi-stream geometry shaders\n", applied.back(),
              streamOutputs);
  // Declining is allowed for single modules, so a pass that declined everything would otherwise
  // succeed here. Plain statistics apply to all stages and must work on more than half the corpus.
  EXPECT_GT(applied[0], modules.size() / 2);
}

}  // namespace
}  // namespace orq::ddi
