// Stream output keeps working when a generated stage takes the place of the
// stage that fed it: the declaration is planned against the upstream
// outputs, carried through the generated stage and pointed at its copies.
#include "driver/shader/shader-stream-capture.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <string_view>
#include <unordered_set>

namespace orq::ddi {
namespace {

constexpr std::size_t kEntrySlots = std::size(StreamOutputWire{}.entries);
constexpr std::size_t kOutputRows = std::size(StreamOutputWire{}.signature);
constexpr std::uint32_t kComponentBytes = 4;
constexpr std::uint32_t kLastRegister = 31;
constexpr std::uint32_t kLastOutputBuffer = 3;
constexpr std::string_view kCapturePrefix = "ORQ_SO_RAW_";

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

/// The names of part `fourcc` that could collide with a capture name,
/// lower-cased, so that naming every capture costs one walk of each part.
/// The walk stops where `signatureSemanticName` would: at a name outside
/// the part.
void collectCaptureNames(const std::vector<std::uint8_t>& container, std::uint32_t fourcc,
                         std::unordered_set<std::string>& names) {
  SignatureTable table;
  if (container.empty() || table.read(container, fourcc) != SignatureRead::ok) return;
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    const auto name = table.semanticName(table.element(i));
    if (!name) return;
    if (name->size() > kCapturePrefix.size() &&
        sameName(name->substr(0, kCapturePrefix.size()), kCapturePrefix))
      names.insert(lowered(*name));
  }
}

/// Bit `rank` (counting set bits from bit 0) of `mask`, or 4 when it has
/// fewer set bits.
std::uint32_t nthSetBit(std::uint32_t mask, std::uint32_t rank) {
  for (std::uint32_t bit = 0; bit < 4; ++bit) {
    if (!(mask >> bit & 1)) continue;
    if (rank-- == 0) return bit;
  }
  return 4;
}

}  // namespace

bool shaderConservativeCaptureWire(const std::vector<std::uint8_t>& container, StreamOutputWire& out,
                                   bool tokenOnly) {
  std::vector<SignatureField> outputs;
  if (!signature(container, kFourCCOsg1, outputs, false, false, true, false)) return false;
  StreamOutputWire wire{};
  wire.strideCount = 1;
  std::uint32_t stride = 0;
  for (std::size_t p = 0; p < outputs.size(); ++p) {
    const SignatureField& field = outputs[p];
    wire.signature[p] = {field.systemValue, field.registerIndex, field.mask, 0};
    if (tokenOnly && !sameName(field.semanticName, kCaptureTokenSemantic)) continue;
    if (wire.entryCount == kEntrySlots) return false;
    wire.entries[wire.entryCount++] = {0, 0, field.registerIndex, field.mask};
    stride += kComponentBytes * std::uint32_t(std::popcount(field.mask));
  }
  if (wire.entryCount == 0) return false;
  wire.signatureCount = std::uint32_t(outputs.size());
  wire.strides[0] = stride;
  out = wire;
  return true;
}

bool conservativeStreamCapturePlan(const StreamOutputWire& application,
                                   const std::vector<SignatureField>& upstream,
                                   const std::vector<std::uint8_t>& upstreamContainer,
                                   const std::vector<std::uint8_t>* pixel,
                                   std::vector<ConservativeStreamCapture>& out) {
  if (application.entryCount == 0 || application.entryCount > kEntrySlots ||
      application.rasterizedStream != 0)
    return false;
  std::vector<std::uint32_t> captured(upstream.size(), 0);
  for (std::uint32_t n = 0; n < application.entryCount; ++n) {
    const StreamOutputEntryWire& entry = application.entries[n];
    if (entry.stream != 0 || entry.outputSlot > kLastOutputBuffer || entry.registerIndex > kLastRegister ||
        entry.componentMask == 0 || entry.componentMask > 0xF)
      return false;
    std::uint32_t found = 0;
    for (std::size_t i = 0; i < upstream.size(); ++i) {
      if (upstream[i].registerIndex != entry.registerIndex) continue;
      const std::uint32_t shared = upstream[i].mask & entry.componentMask;
      // Two outputs claiming one component leave the copy ambiguous.
      if (shared & found) return false;
      captured[i] |= shared;
      found |= shared;
    }
    if (found != entry.componentMask) return false;
  }

  std::unordered_set<std::string> taken;
  collectCaptureNames(upstreamContainer, kFourCCOsg1, taken);
  if (pixel) collectCaptureNames(*pixel, kFourCCIsg1, taken);
  const std::size_t first = out.size();
  for (std::size_t i = 0; i < upstream.size(); ++i) {
    if (captured[i] == 0) continue;
    // The trailing "X" keeps HLSL from reading the digits as an index.
    std::string name = std::string(kCapturePrefix) + std::to_string(i) + "X";
    while (taken.count(lowered(name))) name += 'X';
    out.push_back({i, captured[i], std::move(name), {}});
  }
  return out.size() > first;
}

bool projectConservativeStreamOutput(StreamOutputWire& wire, const std::vector<SignatureField>& upstream,
                                     const std::vector<ConservativeStreamCapture>& captures,
                                     const std::vector<SignatureField>& generated) {
  // The entry count comes from the application's description: more than the
  // record holds would read past its entries.
  if (generated.size() > kOutputRows || wire.entryCount == 0 || wire.entryCount > kEntrySlots) return false;
  StreamOutputWire result{};
  result.entryCount = wire.entryCount;
  result.strideCount = wire.strideCount;
  result.rasterizedStream = wire.rasterizedStream;
  std::copy(std::begin(wire.strides), std::end(wire.strides), result.strides);
  for (std::size_t p = 0; p < generated.size(); ++p) {
    const SignatureField& field = generated[p];
    result.signature[p] = {field.systemValue, field.registerIndex, field.mask, field.stream};
  }
  result.signatureCount = std::uint32_t(generated.size());

  std::uint32_t count = 0;
  for (std::uint32_t n = 0; n < wire.entryCount; ++n) {
    const StreamOutputEntryWire& entry = wire.entries[n];
    // The run of generated components being collected for this entry.
    std::uint32_t runRegister = 0, runMask = 0, previous = 0;
    const auto closeRun = [&] {
      if (runMask == 0) return true;
      if (count == kEntrySlots) return false;
      result.entries[count++] = {entry.stream, entry.outputSlot, runRegister, runMask};
      runMask = 0;
      return true;
    };
    for (std::uint32_t bit = 0; bit < 4; ++bit) {
      if (!(entry.componentMask >> bit & 1)) continue;
      const auto capture =
          std::find_if(captures.begin(), captures.end(), [&](const ConservativeStreamCapture& c) {
            return c.fieldIndex < upstream.size() &&
                   upstream[c.fieldIndex].registerIndex == entry.registerIndex && (c.capturedMask >> bit & 1);
          });
      if (capture == captures.end()) return false;
      const std::uint32_t rank = std::uint32_t(std::popcount(capture->capturedMask & ((1u << bit) - 1)));
      const std::uint32_t component = nthSetBit(capture->generatedField.mask, rank);
      if (component == 4) return false;
      const std::uint32_t reg = capture->generatedField.registerIndex;
      if (runMask != 0 && (reg != runRegister || component != previous + 1) && !closeRun()) return false;
      runRegister = reg;
      runMask |= 1u << component;
      previous = component;
    }
    if (!closeRun()) return false;
  }
  if (count == 0) return false;
  result.entryCount = count;
  wire = result;
  return true;
}

}  // namespace orq::ddi
