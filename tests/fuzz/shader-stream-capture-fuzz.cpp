// An application's stream-output declaration and a container through the
// capture of a generated stage: the declaration a container's outputs give,
// the plan of what the stage carries, and the rewrite onto generated outputs
// placed by the input. The input is the declaration record, one byte that
// moves the generated outputs, then the container.
#include "driver/shader/shader-stream-capture.h"
#include "tests/fuzz/fuzz-input.h"

#include <bit>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orq::ddi;
  orq::fuzz::Reader in{data, size};
  const auto application = in.take<orq::StreamOutputWire>();
  const auto placement = in.take<std::uint8_t>();
  const std::vector<std::uint8_t> container(in.data, in.data + in.size);

  // A declaration the record can hold, and one the rewrite accepts back.
  for (bool tokenOnly : {false, true}) {
    orq::StreamOutputWire wire{};
    if (!shaderConservativeCaptureWire(container, wire, tokenOnly)) continue;
    if (wire.entryCount == 0 || wire.entryCount > 31 || wire.signatureCount > 128) __builtin_trap();
  }

  std::vector<SignatureField> upstream;
  if (!signature(container, kFourCCOsg1, upstream, false, false, true, true)) return 0;
  std::vector<ConservativeStreamCapture> plan;
  if (!conservativeStreamCapturePlan(application, upstream, container, &container, plan)) return 0;
  // Each capture lands in a register and at a column the placement byte
  // picks, so that runs split and join.
  std::vector<SignatureField> generated;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const std::uint32_t count = std::uint32_t(std::popcount(plan[i].capturedMask));
    const std::uint32_t shift = (placement >> (i % 4)) & 1 ? 4 - count : 0;
    plan[i].generatedField.semanticName = plan[i].captureName;
    plan[i].generatedField.registerIndex = std::uint32_t((i + (placement >> 4)) % 32);
    plan[i].generatedField.mask = ((1u << count) - 1) << shift;
    generated.push_back(plan[i].generatedField);
  }
  orq::StreamOutputWire rewritten = application;
  if (projectConservativeStreamOutput(rewritten, upstream, plan, generated)) {
    if (rewritten.entryCount == 0 || rewritten.entryCount > 31) __builtin_trap();
    for (std::uint32_t n = 0; n < rewritten.entryCount; ++n)
      if (rewritten.entries[n].componentMask == 0 || rewritten.entries[n].componentMask > 0xF)
        __builtin_trap();
  }
  return 0;
}
