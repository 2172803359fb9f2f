// The projection of arbitrary resource arguments into the host's texture
// description, and the layouts derived from descriptions: whatever projects
// is a description the host can read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/ddi/ddi-descriptors.h"
#include "driver/ddi/ddi-resources.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Together 0x53F: a projected description with 0x40, 0x80, 0x200 or any higher bit set fails the
// check.
constexpr std::uint32_t kDescriptionFlags = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x100 | 0x400;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length) {
  using namespace orq::ddi;
  CreateResourceArgs args = {};
  // Input bytes are laid over the arguments only up to this pointer, which is set further down
  // from the local array.
  const std::size_t fixed = offsetof(CreateResourceArgs, castableFormats);
  std::memcpy(&args, bytes, length < fixed ? length : fixed);
  // Up to 12 more bytes go in from mipRegionWidth on, past the pointer. An input of fixed + 5
  // bytes fills 5 of them, a shorter one than fixed copies none.
  std::memcpy(&args.mipRegionWidth, bytes + (length < fixed ? length : fixed),
              length > fixed ? (length - fixed < 12 ? length - fixed : 12) : 0);
  // An address made of input bytes must not reach project.
  args.placement.buffer = nullptr;
  // The castable formats, when any, are the rest of the input.
  const std::size_t rest = length > fixed + 12 ? (length - fixed - 12) / 4 : 0;
  std::uint32_t castables[256] = {};
  if (rest) std::memcpy(castables, bytes + fixed + 12, (rest < 256 ? rest : 256) * 4);
  // The count is lowered to the whole words copied, at most 256, so project cannot be told of more
  // formats than the array holds.
  if (args.castableFormatCount > (rest < 256 ? rest : 256))
    args.castableFormatCount = UINT(rest < 256 ? rest : 256);
  args.castableFormats = args.castableFormatCount ? castables : nullptr;

  orq::TextureDescription d;
  if (project(args, d)) {
    check(d.dimension >= 1 && d.dimension <= 4 && d.width != 0);
    check((d.flags & ~kDescriptionFlags) == 0);
    check(d.castableFormatCount <= 192);
    // One bit for each format below 192: format 87 is bit 23 of word 1. The range test comes first
    // and keeps the index within the three words.
    std::uint64_t seen[3] = {};
    for (std::uint32_t i = 0; i < d.castableFormatCount; ++i) {
      const std::uint32_t format = d.castableFormats[i];
      check(format < 192 && !(seen[format / 64] >> (format % 64) & 1));
      seen[format / 64] |= 1ull << (format % 64);
    }
    // The loop runs to index 192, so even a full list of 192 formats must be followed by a zero.
    for (std::uint32_t i = d.castableFormatCount; i < 193; ++i) check(d.castableFormats[i] == 0);
    if (d.dimension == kResourceBuffer) check(d.layout == kLayoutRowMajor && d.height == 1);
    if (orq::isSamplerFeedbackFormat(d.format)) {
      orq::FeedbackMapLayout layout;
      check(orq::feedbackMapLayout(d, layout) && layout.mipCount >= 1 && layout.mipCount <= 32);
    }
  }
  // The derived layouts take any description without harm.
  std::memcpy(&d, bytes, length < sizeof d ? length : sizeof d);
  orq::FeedbackMapLayout feedback;
  orq::MultisampleViewLayout samples;
  // The description now holds raw input, with values that project may never produce.
  if (orq::multisampleViewLayout(d, samples))
    check(samples.xShift + samples.yShift + samples.sliceShift <= 31);
  if (orq::feedbackMapLayout(d, feedback)) check(feedback.regionWidth >= 4 && feedback.regionHeight >= 4);
  // The results are dropped; these two calls can fail only by crashing or under a sanitizer.
  standardSurface(d, true);
  mipCount(d);
  return 0;
}
