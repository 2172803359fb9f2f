// Inside the variant builder: what the passes of each kind do with the
// disassembly, and which optimiser list and validation the result then gets.
#pragma once

#include "driver/shader/shader-compiler-bridge.h"
#include "driver/shader/shader-variant-builder.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orq::ddi {

/// The compiler objects of one build, created once and released with it.
struct CompilerSession {
  dxc::DxcCreateInstanceProc factory = nullptr;
  DxcRef<dxc::IDxcUtils> utils;
  DxcRef<dxc::IDxcCompiler> compiler;
  DxcRef<dxc::IDxcAssembler> assembler;

  /// The LLVM assembly of a container of 1..4 MiB, without a trailing NUL;
  /// `text` keeps the blob that holds it. A failing call returns its code.
  HRESULT disassemble(std::span<const std::uint8_t> container, DxcRef<dxc::IDxcBlobEncoding>& blob,
                      std::string_view& text);
};

/// How the passes of a kind ended.
enum class RouteResult {
  rewritten,               // `out` holds the variant's text
  notProducible,           // a pass does not apply: definitively no variant
  failed,                  // transiently no variant
  producedEmpty,           // needs no change: an empty result, definitive, no compiler steps
  producedEmptyTransient,  // the same, not definitive
  analyzed,                // analysis only: `analysisResult` is the answer, never definitive
};

/// One build while its passes run.
struct VariantBuild {
  VariantBuild(const VariantRequest& r, const VariantPasses& p, CompilerSession& c, std::string_view t)
      : request(r), passes(p), compiler(c), text(t) {}

  const VariantRequest& request;
  const VariantPasses& passes;
  CompilerSession& compiler;
  /// The disassembly.
  std::string_view text;
  /// The variant's text once the passes rewrote it.
  std::string out;
  /// The kind's result flags once the variant exists.
  std::uint32_t flags = 0;
  /// Result flags that stand even when the build then fails.
  std::uint32_t flagsAtOnce = 0;
  /// The optimiser list the result goes through; null: no optimiser. Starts
  /// as the kind's own list; routes of kinds that choose set it.
  const OptimizerOptions* optimizer = nullptr;
  bool analysisResult = false;
};

/// When the compiler's validator must pass the result.
enum class Validation {
  always,
  never,
  whenOptimized,
};

/// One row of the routing table.
struct KindRoute {
  RouteResult (*run)(VariantBuild& build);
  /// The kind's optimiser list when it does not depend on the passes.
  const OptimizerOptions* optimizer;
  Validation validation;
  /// Whether results of the kind go through the caches at all.
  bool cacheable;
};

/// Modules converted from shader-model 5 bytecode (their text carries the
/// converter's marker) may lack the target lines the assembler needs: the
/// missing ones go in front of `out`, the layout first.
void addConvertedTargetLines(std::string_view text, std::string& out);

/// The row of a kind; null above the last kind.
const KindRoute* variantRoute(ModuleVariant kind);

}  // namespace orq::ddi
