// Stream output behind a generated stage: declarations that capture a
// compiled shader's outputs, the upstream components a generated stage must
// carry for the application's declaration, and that declaration moved onto
// the generated stage's outputs once it is compiled.
#pragma once

#include "driver/shader/shader-signatures.h"
#include "protocol/device-records.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orq::ddi {

/// The semantic of the record index the software-rasterization stage writes
/// beside its position ("nointerpolation uint record : ORQ_CAPTURE_TOKEN0").
inline constexpr std::string_view kCaptureTokenSemantic = "ORQ_CAPTURE_TOKEN";

/// One group of upstream output components a generated stage carries for
/// stream output.
struct ConservativeStreamCapture {
  /// The captured element's position in the upstream output list the plan
  /// was made from.
  std::uint64_t fieldIndex = 0;
  /// Its components that some declaration entry captures (bit 0 = x); never 0.
  std::uint32_t capturedMask = 0;
  /// The semantic of the generated output that carries them.
  std::string captureName;
  /// That output as the compiled generated stage declares it; empty until
  /// the generator has compiled the stage and filled it in.
  SignatureField generatedField;
};

/// A declaration that captures the outputs of `container` ("OSG1") into
/// buffer 0, one entry per element in signature order, with the output table
/// listing every element. With `tokenOnly` only the elements named
/// ORQ_CAPTURE_TOKEN get an entry. False, with `out` untouched, when the
/// signature does not read, no entry is taken or more than 31 would be.
bool shaderConservativeCaptureWire(const std::vector<std::uint8_t>& container, StreamOutputWire& out,
                                   bool tokenOnly);

/// Appends to `out` one capture per upstream output that an entry of the
/// application's declaration reads, named "ORQ_SO_RAW_" + index + "X" and
/// lengthened with "X" until neither the upstream outputs nor the pixel
/// shader's inputs (when `pixel` is given) hold the name. False when the
/// declaration is not one a generated stage can carry: no entries or more
/// than 31, a stream other than 0, or an entry whose components are not all
/// held by upstream outputs of its register; nothing is appended then.
bool conservativeStreamCapturePlan(const StreamOutputWire& application,
                                   const std::vector<SignatureField>& upstream,
                                   const std::vector<std::uint8_t>& upstreamContainer,
                                   const std::vector<std::uint8_t>* pixel,
                                   std::vector<ConservativeStreamCapture>& out);

/// Rewrites `wire`'s entries to name the generated stage's copies of the
/// components they declare (an entry splits where the copies are not
/// contiguous in one register) and its output table to list `generated`.
/// Counts, rasterized stream and strides stay. False, with `wire` untouched,
/// when a declared component has no filled capture, the generated list holds
/// more than 128 elements or the result needs more than 31 entries.
bool projectConservativeStreamOutput(StreamOutputWire& wire, const std::vector<SignatureField>& upstream,
                                     const std::vector<ConservativeStreamCapture>& captures,
                                     const std::vector<SignatureField>& generated);

}  // namespace orq::ddi
