/*
 * Builds large DXIL modules as text by repeating a pattern until a requested size is reached, and
 * times LLVM's parser on such text. generatedModule writes its functions from scratch, while
 * featureModule takes a test fixture, locates its entry function and repeats either that function
 * or its body. featureFamily turns a pass name into the family name that featureModule expects.
 * Both builders keep their results in static maps without a lock, so a text is built once for each
 * key and handed out by reference for the rest of the process.
 */
#include "bench/dxil-modules.h"

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include <llvm/AsmParser/Parser.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/SourceMgr.h>

#include "driver/dxil/dxil-ops.h"
#include "oracle/dxil-fixtures.h"

namespace orq::bench {

using ddi::DxilOp;
using ddi::opcodeOperand;
namespace {

constexpr std::string_view kHeader = R"(%dx.types.Handle = type { i8* }
%dx.types.ResRet.f32 = type { float, float, float, float, i32 }
%struct.S = type { float }

)";

// Appended after the functions, which textual IR permits. The metadata takes the numbers !0 to
// !19, so nodes added later must start at !20, and it names @main0 as the entry, so function 0 has
// to exist. Nothing in appendFunction calls @dx.op.tertiary.f32; a call added there would take
// away the pruning work.
constexpr std::string_view kDeclarations = R"(
declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1) #1
declare %dx.types.ResRet.f32 @dx.op.bufferLoad.f32(i32, %dx.types.Handle, i32, i32) #1
declare float @dx.op.unary.f32(i32, float) #0
declare float @dx.op.binary.f32(i32, float, float) #0
declare float @dx.op.tertiary.f32(i32, float, float, float) #0
declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #2
declare void @dx.op.storeOutput.i32(i32, i32, i32, i8, i32) #2
declare i32 @dx.op.legacyF32ToF16(i32, float) #0

attributes #0 = { nounwind readnone }
attributes #1 = { nounwind readonly }
attributes #2 = { nounwind }

!llvm.ident = !{!0}
!dx.valver = !{!1}
!dx.shaderModel = !{!2}
!dx.resources = !{!3}
!dx.viewIdState = !{!19}
!dx.entryPoints = !{!4}
!0 = !{!"dxbc2dxil 1.2"}
!1 = !{i32 1, i32 5}
!2 = !{!"ps", i32 6, i32 0}
!3 = !{!5, null, null, null}
!4 = !{void ()* @main0, !"main0", !8, !3, !6}
!5 = !{!7}
!6 = !{i32 0, i64 8388608}
!7 = !{i32 0, %struct.S* undef, !"", i32 0, i32 0, i32 2, i32 12, i32 0, null}
!8 = !{!9, !11, null}
!9 = !{!10}
!10 = !{i32 0, !"TEXCOORD", i8 9, i8 0, !12, i8 2, i32 1, i8 1, i32 0, i8 0, null}
!11 = !{!13, !14, !15, !17}
!12 = !{i32 0}
!13 = !{i32 0, !"SV_Target", i8 9, i8 16, !12, i8 0, i32 1, i8 2, i32 0, i8 0, null}
!14 = !{i32 1, !"SV_Target", i8 4, i8 16, !16, i8 0, i32 1, i8 1, i32 1, i8 0, null}
!15 = !{i32 2, !"SV_Target", i8 9, i8 16, !18, i8 0, i32 1, i8 1, i32 2, i8 0, null}
!16 = !{i32 1}
!17 = !{i32 3, !"SV_Depth", i8 9, i8 17, !12, i8 0, i32 1, i8 1, i32 -1, i8 -1, null}
!18 = !{i32 2}
!19 = !{[6 x i32] [i32 4, i32 9, i32 275, i32 0, i32 0, i32 0]}
)";

// One function of a typical pixel-shader body: intrinsic calls, arithmetic,
// an extractvalue and comments.
void appendFunction(std::string& out, size_t n) {
  // The number goes into the function's name and into the handle and buffer indices. Local names
  // such as %h can repeat because they are scoped to their function.
  std::string id = std::to_string(n);
  out += "define void @main" + id + "() {\n";
  out += "entry:\n";
  out += "  %h = call %dx.types.Handle @dx.op.createHandle(" + opcodeOperand(DxilOp::CreateHandle) +
         ", i8 0, i32 0, i32 " + id +
         ", i1 false)  ; CreateHandle(resourceClass,rangeId,index,nonUniformIndex)\n";
  out += "  %x = call float @dx.op.loadInput.f32(" + opcodeOperand(DxilOp::LoadInput) +
         ", i32 0, i32 0, i8 0, i32 undef)  ; "
         "LoadInput(inputSigId,rowIndex,colIndex,gsVertexAxis)\n";
  out += "  %r = call %dx.types.ResRet.f32 @dx.op.bufferLoad.f32(" + opcodeOperand(DxilOp::BufferLoad) +
         ", %dx.types.Handle %h, "
         "i32 " +
         id + ", i32 undef)  ; BufferLoad(srv,index,wot)\n";
  out += "  %e0 = extractvalue %dx.types.ResRet.f32 %r, 0\n";
  out += "  %e1 = extractvalue %dx.types.ResRet.f32 %r, 1\n";
  // From here each value feeds the next. With %e0 = -3, %x = 1 and %e1 = 1.5, %a is -2, %b is 2,
  // %c is 2, %d is 1 and %f is sin(1).
  out += "  %a = fadd fast float %e0, %x\n";
  out += "  %b = call float @dx.op.unary.f32(" + opcodeOperand(DxilOp::FAbs) + ", float %a)  ; FAbs(value)\n";
  out += "  %c = call float @dx.op.binary.f32(" + opcodeOperand(DxilOp::FMax) +
         ", float %b, float %e1)  ; FMax(a,b)\n";
  out += "  %d = fmul fast float %c, 5.000000e-01\n";
  out += "  %f = call float @dx.op.unary.f32(" + opcodeOperand(DxilOp::Sin) + ", float %d)  ; Sin(value)\n";
  out += "  call void @dx.op.storeOutput.f32(" + opcodeOperand(DxilOp::StoreOutput) +
         ", i32 0, i32 0, i8 0, float %f)  ; "
         "StoreOutput(outputSigId,rowIndex,colIndex,value)\n";
  out += "  call void @dx.op.storeOutput.f32(" + opcodeOperand(DxilOp::StoreOutput) +
         ", i32 0, i32 0, i8 1, float %d)  ; "
         "StoreOutput(outputSigId,rowIndex,colIndex,value)\n";
  // The pixel-output passes' work: a legacy half conversion, a signed
  // target, a target above the dual-source pair, a depth output and, after
  // the entry block, a derivative of an input.
  out += "  %l = call i32 @dx.op.legacyF32ToF16(" + opcodeOperand(DxilOp::LegacyF32ToF16) +
         ", float %d)  ; LegacyF32ToF16(value)\n";
  out += "  call void @dx.op.storeOutput.i32(" + opcodeOperand(DxilOp::StoreOutput) +
         ", i32 1, i32 0, i8 0, i32 %l)\n";
  out += "  call void @dx.op.storeOutput.f32(" + opcodeOperand(DxilOp::StoreOutput) +
         ", i32 2, i32 0, i8 0, float %b)\n";
  // The branch exists to end the entry block: the derivative then sits in a different block from
  // the loadInput that defines %x.
  out += "  br label %tail\n\ntail:\n";
  out += "  %g = call float @dx.op.unary.f32(" + opcodeOperand(DxilOp::DerivCoarseX) +
         ", float %x)  ; DerivCoarseX(value)\n";
  out += "  call void @dx.op.storeOutput.f32(" + opcodeOperand(DxilOp::StoreOutput) +
         ", i32 3, i32 0, i8 0, float %g)\n";
  out += "  ret void\n}\n\n";
}

// ---------------------------------------------------------------------------
// Feature families: a fixture of tests/dxil/inputs/ that holds what the
// family's passes rewrite, grown to the size asked for.

// How a fixture grows. Most passes rewrite every function, so copies of the
// entry function follow it; a pass that takes the entry function alone gets
// the entry's body repeated inside it instead (a body of one block, each "$"
// in a name replaced by the copy's number).
enum class Growth {
  functionCopies,
  entryBody
};

struct FeatureFamily {
  // `name` is what callers ask for and `fixture` is the file behind it; they often differ, as with
  // "converted" and "legacy-rov".
  std::string_view name, fixture;
  Growth growth = Growth::functionCopies;
};

// The first row is also the fallback for a name that matches none. A row marked entryBody needs a
// fixture whose entry is a single block with "$" in each name it defines, because the body is
// repeated within one function.
constexpr FeatureFamily kFamilies[] = {
    {"compute", "bench-compute"},
    {"pixel", "bench-pixel"},
    {"vertex", "bench-vertex"},
    {"converted", "legacy-rov"},
    {"legacy", "legacy"},
    {"raster", "raster"},
    {"line", "line"},
    {"view", "view"},
    {"raster-input", "raster-input"},
    {"domain-rows", "domain-rows"},
    {"mesh-rows", "mesh-rows"},
    {"geometry", "bench-geometry", Growth::entryBody},
    {"hull", "legacy-hull"},
    {"geometry-point", "point-geometry"},
    {"instance-vertex", "bench-instance-vertex", Growth::entryBody},
    {"mesh-cull", "bench-mesh-cull", Growth::entryBody},
    {"atomic64", "bench-atomic64", Growth::entryBody},
    {"work-graph", "bench-work-graph", Growth::entryBody},
    {"sampling", "bench-mip-metadata", Growth::entryBody},
    {"sampler-emulation", "bench-sampler-emulation", Growth::entryBody},
    {"lod-query", "bench-lod-query", Growth::entryBody},
};

// Both strings are matched literally, spaces and line breaks included, so a fixture whose entry
// has attributes or other indentation is not recognised. Because the end marker includes the
// closing brace, a "ret void" in the middle of the function does not match.
constexpr std::string_view kEntryDefine = "define void @main() {\n";
constexpr std::string_view kEntryEnd = "  ret void\n}\n";

// Where the fixture's entry body starts (after its define line) and where
// its "ret void" line starts.
struct EntryFunction {
  // Offsets into the fixture's text: the range from `body` up to `ret` is the entry's body without
  // its return.
  size_t body, ret;
};

// The search for the end starts at the body, so functions placed before the entry cannot match. A
// fixture that lacks either marker throws instead of yielding a module of the wrong shape.
EntryFunction entryFunction(const std::string& fixture) {
  const size_t define = fixture.find(kEntryDefine);
  if (define == std::string::npos) throw std::runtime_error("a family's fixture has no entry @main");
  const size_t body = define + kEntryDefine.size();
  const size_t ret = fixture.find(kEntryEnd, body);
  if (ret == std::string::npos) throw std::runtime_error("a family's entry does not end in ret void");
  return {body, ret};
}

// The fixture with copies of its entry function (@main.1, @main.2, ...)
// after it until the module holds about `bytes`.
void appendFunctionCopies(const std::string& fixture, const EntryFunction& entry, size_t bytes,
                          std::string& text) {
  const size_t end = entry.ret + kEntryEnd.size();
  text.append(fixture, 0, end);
  // Here the body runs through "ret void" and the closing brace, so a new define line in front of
  // it makes a complete function. The view points into the fixture, not into `text`, and so
  // survives the growth of `text`.
  const std::string_view body(fixture.data() + entry.body, end - entry.body);
  const size_t tail = fixture.size() - end;
  // The tail still to be appended counts towards the size. Take a fixture of 3000 bytes with 1000
  // after the entry, a body of 1500 and a target of 6000: the text starts at 2000 and each copy
  // adds 1525, so two copies are made and the module ends at 6050 bytes. A fixture already at the
  // target gets no copies.
  for (size_t n = 1; text.size() + tail < bytes; ++n) {
    text += "\ndefine void @main." + std::to_string(n) + "() {\n";
    text += body;
  }
  text.append(fixture, end);
}

// The fixture with its entry's body repeated inside the entry until the
// module holds about `bytes`.
void appendEntryBodies(const std::string& fixture, const EntryFunction& entry, size_t bytes,
                       std::string& text) {
  text.append(fixture, 0, entry.body);
  // Unlike the body in appendFunctionCopies, this one stops before "ret void", since the return
  // may appear only once, after the last repetition.
  const std::string_view body(fixture.data() + entry.body, entry.ret - entry.body);
  const size_t tail = fixture.size() - entry.ret;
  // The text so far ends before the body, so the first round runs whatever the size; without it a
  // fixture larger than the target would lose its body. Writing n for "$" turns %v$ into %v0, then
  // %v1, because a second definition of the same name in one function would not parse.
  for (size_t n = 0; n == 0 || text.size() + tail < bytes; ++n)
    for (char c : body) c == '$' ? text += std::to_string(n) : text += c;
  text.append(fixture, entry.ret);
}

}  // namespace

// An empty string marks a size not yet built. `bytes` must be greater than the header's length, or
// the loop adds no function and the metadata refers to a missing @main0.
const std::string& generatedModule(size_t bytes) {
  static std::map<size_t, std::string> modules;
  std::string& text = modules[bytes];
  if (!text.empty()) return text;
  text.reserve(bytes + 4096);
  text += kHeader;
  size_t functions = 0;
  while (text.size() < bytes) appendFunction(text, functions++);
  // The size loop does not count the declarations and the extra nodes, so the finished module is
  // somewhat longer than `bytes`.
  text += kDeclarations;
  // One more metadata node for every eight functions, so that the metadata grows with the module:
  // 80 functions give ten nodes, !20 to !29.
  for (size_t n = 20; n < 20 + functions / 8; ++n)
    text += "!" + std::to_string(n) + " = !{i32 " + std::to_string(n) + ", !\"node\", null}\n";
  return text;
}

// The table holds string literals, so the returned view never dangles. A pass without a row gives
// an empty view, which callers should test for: featureModule would take it as an unknown family
// and use the first one.
std::string_view featureFamily(std::string_view pass) {
  static const std::pair<std::string_view, std::string_view> kPasses[] = {
      {"raw-gather", "pixel"},
      {"texture-offsets", "pixel"},
      {"scalarize-raw-buffer", "compute"},
      {"integer-intrinsics", "compute"},
      {"integer-division", "compute"},
      {"empty-wave-read-first", "pixel"},
      {"sample-helper", "pixel"},
      {"legacy-rov-loop", "converted"},
      {"guard-band", "vertex"},
      {"compute-lod", "compute"},
      {"double-arithmetic", "legacy"},
      {"fixed-depth-bias", "raster"},
      {"sample-count", "raster"},
      {"line-coverage", "line"},
      // View instancing and raster-input projection.
      {"view-id", "view"},
      {"view-linkage", "view"},
      {"view-routing", "view"},
      {"raster-input-projection", "raster-input"},
      {"raster-input-rebind", "raster-input"},
      {"repack-inputs", "raster-input"},
      // Signature rows picked at run time.
      {"domain-input-rows", "domain-rows"},
      {"mesh-output-rows", "mesh-rows"},
      {"compose-geometry-projection", "geometry"},
      // Tessellation and distance linkage.
      {"hull-input-count", "hull"},
      {"distance-linkage", "hull"},
      {"mark-stream-output", "geometry-point"},
      {"stream-output-instance", "instance-vertex"},
      {"mesh-cull-distance", "mesh-cull"},
      // 64-bit atomics.
      {"atomic64", "atomic64"},
      {"work-graph-sharing", "work-graph"},
      {"mip-metadata", "sampling"},
  };
  for (const auto& [name, family] : kPasses)
    if (name == pass) return family;
  return {};
}

// The key holds its own copy of the family name, as the caller's view may not outlive the call. If
// the fixture is rejected with an exception, the entry stays empty and the next call tries again.
const std::string& featureModule(std::string_view family, size_t bytes) {
  static std::map<std::pair<std::string, size_t>, std::string> modules;
  std::string& text = modules[{std::string(family), bytes}];
  if (!text.empty()) return text;
  // An unknown family is not an error: it silently gets the first row, "compute", and the result
  // is stored under the name that was asked for.
  const FeatureFamily* chosen = &kFamilies[0];
  for (const FeatureFamily& candidate : kFamilies)
    if (candidate.name == family) chosen = &candidate;
  const std::string& fixture = oracle::dxilFixture(chosen->fixture);
  const EntryFunction entry = entryFunction(fixture);
  // Room for the target and for a last copy that runs past it; this only saves reallocations and
  // does not limit the size.
  text.reserve(bytes + fixture.size());
  if (chosen->growth == Growth::entryBody)
    appendEntryBodies(fixture, entry, bytes, text);
  else
    appendFunctionCopies(fixture, entry, bytes, text);
  return text;
}

// Returned as it stands, not grown to a size.
const std::string& geometryProjection() {
  return oracle::dxilFixture("bench-geometry-projection");
}

// `error` is written only on failure. The context is declared before the module and so destroyed
// after it, which LLVM requires because a module refers to its context. A fresh context for each
// call keeps types and metadata from one parse out of the next.
bool parseWithLlvm(const std::string& text, std::string& error) {
  llvm::LLVMContext context;
  llvm::SMDiagnostic diagnostic;
  std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(text, diagnostic, context);
  if (!module) error = diagnostic.getMessage().str();
  return module != nullptr;
}

// The measured time includes creating the context and destroying the module, since both happen
// inside parseWithLlvm.
void timeLlvmParse(benchmark::State& state, const std::string& text) {
  std::string error;
  for (auto _ : state) {
    if (!parseWithLlvm(text, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace orq::bench
