// What the stand-in compiler does with LLVM 14: containers in and out,
// bitcode to text, text or bitcode to a container, passes, validation, linking.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orq::sim::dxc {

using Bytes = std::span<const std::uint8_t>;

/// Status codes the stand-in reports; the definitive ones match the codes the
/// real compiler uses for input it rejects.
inline constexpr std::int32_t kStatusOk = 0;
inline constexpr std::int32_t kStatusInvalidArg = static_cast<std::int32_t>(0x80070057);
inline constexpr std::int32_t kStatusOutOfMemory = static_cast<std::int32_t>(0x8007000E);
inline constexpr std::int32_t kStatusNotImpl = static_cast<std::int32_t>(0x80004001);
/// What the compiler reports for source text it refuses.
inline constexpr std::int32_t kStatusCompileFailed = static_cast<std::int32_t>(0x80004005);
inline constexpr std::int32_t kStatusIrVerification = static_cast<std::int32_t>(0x80AA0009);
inline constexpr std::int32_t kStatusMissingDxil = static_cast<std::int32_t>(0x80AA000E);
inline constexpr std::int32_t kStatusBadMetadata = static_cast<std::int32_t>(0x80AA000F);
inline constexpr std::int32_t kStatusMalformedContainer = static_cast<std::int32_t>(0x80AA0013);

/// The outcome of one operation: a status, the result bytes and the messages.
struct Outcome {
  std::int32_t status = kStatusOk;
  std::vector<std::uint8_t> bytes;
  std::string errors;
};

/// The data of the first part with `code`, when the container is well formed.
bool containerPart(Bytes container, std::uint32_t code, Bytes& data);

/// Container (or bare bitcode) to LLVM assembly text.
Outcome disassemble(Bytes input);

/// Module text or bitcode to a container: DXIL part with a program header
/// from the module's shader model, signature parts from its entry metadata.
Outcome assemble(Bytes input);

/// Runs the LLVM equivalents of the standard option names in order; the
/// compiler's own passes are recorded in `skipped` and not run. The result is
/// bitcode; `text` receives the module text when not null.
Outcome optimize(Bytes input, const std::vector<std::string>& options, std::string* text,
                 std::vector<std::string>& skipped);

/// Checks the container's structure and verifies its module.
Outcome validate(Bytes input);

/// Links library containers with LLVM's linker into one container, keeping
/// only the named exports (all definitions when none are named).
Outcome link(const std::vector<Bytes>& libraries, const std::string& profile,
             const std::vector<std::string>& exports);

}  // namespace orq::sim::dxc
