// What pipeline creation asks of single stages: simple facts read from a
// container's parts, and the requests that name one variant kind each.
#pragma once

#include "protocol/device-records.h"

#include <cstdint>
#include <vector>

namespace orq::ddi {

/// The output signature has SV_Coverage.
bool shaderWritesCoverage(const std::vector<std::uint8_t>& container);
/// The output signature has SV_ClipDistance.
bool shaderWritesClipDistance(const std::vector<std::uint8_t>& container);
/// The feature flags say wave operations.
bool shaderUsesWaveOps(const std::vector<std::uint8_t>& container);
/// A hull shader's input control points, 0 when unknown or above 32.
std::uint32_t shaderHullInputCount(const std::vector<std::uint8_t>& container);

/// A vertex shader whose position keeps to the guard band.
bool shaderGuardBandVariant(const std::vector<std::uint8_t>& container, std::vector<std::uint8_t>& out);
/// A domain shader whose input rows are read with constant indices.
bool shaderDomainInputRowsVariant(const std::vector<std::uint8_t>& container, std::vector<std::uint8_t>& out);
/// A hull shader reading `count` input control points; false when it already
/// does, when either count is outside 1..32, or when the result does not.
/// `definitive` (when given) is cleared for a failure other inputs or a
/// later try may not repeat: the builder's transient failures.
bool shaderHullInputCountVariant(const std::vector<std::uint8_t>& container, std::uint32_t count,
                                 std::vector<std::uint8_t>& out, bool* definitive = nullptr);
/// A pixel shader that writes its depth with the fixed bias.
bool shaderFixedDepthBiasVariant(const std::vector<std::uint8_t>& container, std::vector<std::uint8_t>& out);
/// A vertex shader that adds the stream-output instance offset.
bool shaderStreamOutputInstanceVariant(const std::vector<std::uint8_t>& container,
                                       std::vector<std::uint8_t>& out);
/// A geometry shader that captures its stream output; `captureWord` gets the
/// builder's result word.
bool shaderStreamOutputCaptureVariant(const std::vector<std::uint8_t>& container,
                                      const StreamOutputWire& declaration, std::vector<std::uint8_t>& out,
                                      std::uint32_t& captureWord);
/// A geometry shader that marks every emitted vertex valid; on success
/// `marker` names the added output (its stream is left as it was).
bool shaderStreamOutputMarkerVariant(const std::vector<std::uint8_t>& container,
                                     std::vector<std::uint8_t>& out, ShaderOutputWire& marker);

}  // namespace orq::ddi
