// LLVM 14 as the oracle of every module rewrite: a module text must parse and
// verify, its metadata reads as LLVM reads it, and emitted arithmetic is
// executed in-process and compared bit for bit with the machine's own IEEE
// operations.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orq::oracle {

/// Parses and verifies a module text with LLVM 14. The "target triple" and
/// "target datalayout" lines are blanked first (line numbers stay as they
/// are), since LLVM 14 knows neither the dxil triple nor its layout.
/// Returns "" when the module verifies, else the first diagnostic.
std::string verifyModuleText(std::string_view text);

/// One metadata operand as LLVM 14 reads it.
struct MetadataValue {
  enum class Kind {
    Null,     // "null"
    Node,     // a tuple "!{...}"
    String,   // "!\"...\""
    Integer,  // an integer constant of at most 64 bits
    Global,   // a function or global variable: string holds its name
    Array,    // an array of integers: operands holds the elements
    Other,    // any other value or specialised node
  };
  Kind kind = Kind::Other;
  bool distinct = false;                // Node: written "distinct !{...}"
  std::string string;                   // String: the bytes, escapes decoded; Global: the name
  unsigned bits = 0;                    // Integer: the constant's width
  std::uint64_t value = 0;              // Integer: zero-extended
  std::vector<MetadataValue> operands;  // Node: empty below the read depth; Array: Integer elements
};

/// LLVM 14's reading of one named metadata such as "!dx.entryPoints".
struct NamedMetadata {
  std::string diagnostic;  // "" when the text parsed, else the first parse error
  bool present = false;    // the module defines the name
  MetadataValue node;      // a Node holding the named metadata's operands
};

/// Parses a module text (target lines blanked as in verifyModuleText) and
/// reads the named metadata `name` (without its "!": "dx.entryPoints") down
/// to `depth` levels of nodes: depth 1 gives the operands of the name, depth
/// 2 their operands too, and so on. Nodes below the depth keep their kind
/// and flags without operands, which also bounds the walk of metadata that
/// refers to itself.
NamedMetadata readNamedMetadata(std::string_view text, std::string_view name, unsigned depth);

/// The module of DXIL bitcode (a program's bitcode, see programBitcode in
/// oracle/corpus.h) as LLVM 14 reads and prints it. Returns "" on success,
/// else why the bitcode does not read. LLVM's reader ends the process on
/// some malformed bitcode: this is for real inputs, not fuzzed bytes.
std::string bitcodeModuleText(std::span<const std::uint8_t> bitcode, std::string& text);

/// True when the calling thread keeps subnormal numbers: neither
/// flush-to-zero nor denormals-are-zero is in effect. Exact IEEE comparisons
/// against JIT-compiled code are meaningless otherwise.
bool denormalsPreserved();

/// What a JitHarness does to a module between verifying and compiling it.
enum class IrOptimization {
  /// Nothing: the text is compiled as written, so a test sees the code of
  /// the text itself and not what an optimiser made of it.
  none,
  /// LLVM's standard module pipeline at -O2 or -O3, tuned for the host as a
  /// compiler of the module's consumer would be; for measuring emitted code
  /// on the terms of code that its own compiler optimised.
  o2,
  o3,
};

/// An ORC LLJIT for the host. Modules added to one harness share one symbol
/// namespace, so a library of stand-in definitions (for example of dx.op
/// functions, written in IR) is added once and serves every later module.
/// Symbols of the test process itself (libc, libm) resolve too. Code is
/// generated for the host without fusing multiplies and adds, with or
/// without the optimisation pipeline.
class JitHarness {
 public:
  explicit JitHarness(IrOptimization optimization = IrOptimization::none);
  ~JitHarness();
  JitHarness(const JitHarness&) = delete;
  JitHarness& operator=(const JitHarness&) = delete;

  /// "" when the harness is ready, else why it is not: the JIT could not be
  /// created, or the thread flushes subnormals (see denormalsPreserved()).
  const std::string& status() const { return status_; }

  /// Parses, verifies and adds one module text (target lines blanked as in
  /// verifyModuleText). Returns "" on success, else the first diagnostic.
  std::string add(std::string_view text);

  /// Adds the library (when not empty and not yet added to this harness)
  /// and then the module. "" on success.
  std::string compile(std::string_view text, std::string_view library = {});

  /// Makes `address`, a function or object of the calling process, the
  /// definition of `name` for the modules added to this harness (host
  /// functions that JIT-compiled code calls). "" on success.
  std::string define(std::string_view name, void* address);

  /// The address of a defined symbol, compiling it on first use; nullptr
  /// when it does not exist or fails to compile (see lastError()).
  void* address(std::string_view name);

  /// The symbol as a typed function pointer, e.g. function<std::uint64_t(std::uint64_t)>("f").
  template <typename F>
  F* function(std::string_view name) {
    return reinterpret_cast<F*>(address(name));
  }

  /// The diagnostic of the last failed address() lookup.
  const std::string& lastError() const { return lastError_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string status_;
  std::string lastError_;
};

}  // namespace orq::oracle
