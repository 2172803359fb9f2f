// A body of emitted lines recorded once and written again for every
// instruction it serves. The soft-float templates emit the same lines for
// every instruction of one kind, apart from the name stem of the line and
// the operand texts they copy verbatim; a pass that rewrites thousands of
// such instructions records the body once, with stand-ins for the stem and
// the texts, and then writes each line's text by copying the recorded
// pieces, instead of building every name and instruction again.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orq::ddi {

class EmissionTemplate {
 public:
  /// What a recording emits in place of the name stem ("%orq.fp64.17.")
  /// and of the site's text number `index` (an operand, the result name).
  /// Neither occurs in a module text, so the recording splits at them.
  static std::string stemStandIn() { return std::string(1, kStem); }
  static std::string textStandIn(unsigned index) { return {kText, static_cast<char>(kFirstIndex + index)}; }

  /// Splits a recorded text at its stand-ins.
  explicit EmissionTemplate(std::string_view recorded);

  /// The size of the recorded text with `stem` and `texts[i]` in place of
  /// their stand-ins, and that text appended to out. Not for several
  /// threads at once.
  std::size_t size(std::string_view stem, std::span<const std::string> texts) const;
  void append(std::string_view stem, std::span<const std::string> texts, std::string& out) const;

 private:
  static constexpr char kStem = '\x01', kText = '\x02', kFirstIndex = '0';
  // The hole after a piece of recorded text: the stem, a text's index, or
  // none (the last piece).
  static constexpr std::uint8_t kStemHole = 0xFE, kNoHole = 0xFF;
  static constexpr std::size_t kSlack = 32;
  struct Piece {
    std::uint32_t offset;
    std::uint32_t size;
    std::uint8_t hole;
  };
  std::string literal_;
  std::vector<Piece> pieces_;
  // How often each hole occurs, for the size of a written text.
  std::size_t stems_ = 0;
  std::vector<std::size_t> textUses_;
  // Where append puts a text together: one pass owns a template and
  // appends from one thread.
  mutable std::string scratch_;
};

}  // namespace orq::ddi
