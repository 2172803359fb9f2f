// Test control of the stand-in shader compiler (libdxcompiler.so): its call
// log, its live-object count and its failure switches. Tests link the library
// directly; the driver's own dlopen of the same file then finds this instance.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

/// What a switch does to the calls it names.
enum OrqDxcFaultKind : std::uint32_t {
  ORQ_DXC_FAULT_NONE = 0,
  /// The method itself returns `code`.
  ORQ_DXC_FAULT_RETURN = 1,
  /// The method succeeds but its operation result reports `code` as status.
  ORQ_DXC_FAULT_STATUS = 2,
  /// The method succeeds with no result object or blob at all.
  ORQ_DXC_FAULT_NULL_RESULT = 3,
  /// The method succeeds with a result blob of exactly `size` bytes (0 gives
  /// an empty result, a large size an oversized one).
  ORQ_DXC_FAULT_RESULT_SIZE = 4,
};

/// Arms a switch for every later call named `call` until cleared. Call names
/// are "<Object>.<Method>", e.g. "Compiler.Disassemble",
/// "Assembler.AssembleToContainer", "Compiler3.Compile", "Utils.CreateBlob",
/// "Validator.Validate",
/// and "Create.<Object>" for DxcCreateInstance of that class ("Create.Utils",
/// "Create.Compiler", "Create.Assembler", "Create.Optimizer", "Create.Validator",
/// "Create.Linker").
void orqDxcSetFault(const char* call, std::uint32_t kind, std::int32_t code, std::uint64_t size);

/// Arms a switch for the one call at this position of the call log (0 for
/// the first call after the last reset), whatever it names; it wins over a
/// named switch.
void orqDxcFailCallAt(std::uint64_t index, std::uint32_t kind, std::int32_t code);

/// Calls `opens` as each call of the compiler begins and `closes` as it
/// ends, on the calling thread, so that a test can tell the compiler's own
/// allocations from its caller's; null hooks remove them.
void orqDxcSetCallScope(void (*opens)(), void (*closes)());

/// Clears every switch and the call log.
void orqDxcReset();

/// Objects created and not yet released, over every class.
long orqDxcLiveObjects();

/// The call log as "<Object>.<Method>\n" lines, in call order. Writes at most
/// `capacity` bytes to `out` (which may be null) and returns the full length.
std::size_t orqDxcCallLog(char* out, std::size_t capacity);

/// The options of every optimiser run that got as far as running, one line
/// per run with the options in order, separated by blanks.
std::size_t orqDxcOptimizerRuns(char* out, std::size_t capacity);

/// The arguments of every HLSL compilation, one line per call with the
/// arguments in order, separated by blanks; logged before any switch acts.
std::size_t orqDxcCompileRuns(char* out, std::size_t capacity);

/// The HLSL text compilation `run` checked (counted from 0 in the order of
/// orqDxcCompileRuns): the caller's text behind the few type spellings the
/// stand-in adds, so a test can run the very stage; empty when the run
/// compiled nothing, 0 past the last run.
/// Writes at most `capacity` bytes and returns the full length.
std::size_t orqDxcCompiledSource(std::size_t run, char* out, std::size_t capacity);

/// The option names the optimiser recorded but did not run (the compiler's
/// own passes), as a log like the call log.
std::size_t orqDxcSkippedPasses(char* out, std::size_t capacity);
}
