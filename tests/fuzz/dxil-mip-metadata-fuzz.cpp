// Arbitrary module text through the mip-metadata pass under range lists
// chosen by the first input byte: no crash. Modules the walk accepts are
// also assembled as though a site had been rewritten, so that the output
// assembly reads the same untrusted metadata.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/dxil/passes/mip-metadata-internal.h"
#include "driver/dxil/passes/mip-metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  using namespace orq::ddi;
  if (size == 0) return 0;
  std::uint8_t choice = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  MipDescriptorRange view{};
  view.space = (choice & 1) ? static_cast<std::uint32_t>(-5) : 0;
  view.count = 0xFFFFFFFF;
  view.stride = 40;
  view.unclampedSpace = (choice & 2) ? -5 : -1;
  view.typedBuffer = (choice >> 2) & 1;
  view.multisample = (choice >> 3) & 1;
  view.unorderedAccess = (choice >> 4) & 1;
  MipDescriptorRange sampler = view;
  sampler.sampler = 1;
  sampler.samplerRequirement = (choice >> 5) & 1;
  std::vector<MipDescriptorRange> ranges{view, sampler};
  std::vector<std::uint64_t> direct{0};
  std::vector<FeedbackStaticSampler> statics{{0, 0, 0, 0.0f, 16.0f, (choice & 0x40) ? 0 : -1, 0x10}};
  const std::vector<FeedbackStaticSampler>* samplers = (choice & 0x80) ? &statics : nullptr;

  std::string out;
  bool finalize = false;
  legalizeMipMetadataModule(text, ranges, direct, samplers, 4, out, finalize);

  mip::Pass pass(text, ranges, direct, samplers, 4, finalize);
  if (pass.applies() && pass.scan() && pass.walk()) {
    pass.metadataRanges[0] = pass.nextSrvId;
    pass.takeSite();
    pass.assemble(out);
  }
  return 0;
}
