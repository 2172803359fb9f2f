#include "driver/dxil/emission-template.h"

#include <cstring>

namespace orq::ddi {

EmissionTemplate::EmissionTemplate(std::string_view recorded) {
  literal_.reserve(recorded.size());
  std::size_t start = 0;
  auto close = [&](std::uint8_t hole) {
    pieces_.push_back(
        {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(literal_.size() - start), hole});
    start = literal_.size();
  };
  for (std::size_t at = 0; at < recorded.size(); ++at) {
    const char c = recorded[at];
    if (c == kStem) {
      close(kStemHole);
      ++stems_;
    } else if (c == kText && at + 1 < recorded.size()) {
      const auto index = static_cast<std::uint8_t>(recorded[++at] - kFirstIndex);
      close(index);
      if (textUses_.size() <= index) textUses_.resize(index + 1u);
      ++textUses_[index];
    } else {
      literal_.push_back(c);
    }
  }
  close(kNoHole);
  // Room behind the last piece for the copies of append.
  literal_.append(kSlack, '\0');
}

std::size_t EmissionTemplate::size(std::string_view stem, std::span<const std::string> texts) const {
  std::size_t size = literal_.size() - kSlack + stems_ * stem.size();
  for (std::size_t k = 0; k < textUses_.size() && k < texts.size(); ++k)
    size += textUses_[k] * texts[k].size();
  return size;
}

void EmissionTemplate::append(std::string_view stem, std::span<const std::string> texts,
                              std::string& out) const {
  // The pieces are short and many, and a call per copy costs more than its
  // bytes: a piece of up to kSlack bytes is copied as kSlack bytes, from
  // sources and into a buffer with that much room behind them.
  std::string holes;
  std::vector<std::string_view> hole(texts.size() + 1);
  auto padded = [&](std::string_view text) {
    holes.append(text).append(kSlack, '\0');
    return text.size();
  };
  std::size_t holesSize = stem.size() + kSlack * hole.size();
  for (const std::string& text : texts) holesSize += text.size();
  holes.reserve(holesSize);
  std::vector<std::size_t> sizes;
  sizes.reserve(hole.size());
  sizes.push_back(padded(stem));
  for (const std::string& text : texts) sizes.push_back(padded(text));
  for (std::size_t k = 0, offset = 0; k < hole.size(); offset += sizes[k] + kSlack, ++k)
    hole[k] = std::string_view(holes).substr(offset, sizes[k]);

  // The text is put together in a buffer kept from call to call (no bytes
  // are cleared for it), and joins out in one copy.
  const std::size_t total = size(stem, texts);
  if (scratch_.size() < total + kSlack) scratch_.resize(total + kSlack);
  char* at = scratch_.data();
  auto put = [&at](const char* data, std::size_t count) {
    if (count <= kSlack)
      std::memcpy(at, data, kSlack);
    else
      std::memcpy(at, data, count);
    at += count;
  };
  for (const Piece& piece : pieces_) {
    put(literal_.data() + piece.offset, piece.size);
    if (piece.hole == kStemHole)
      put(hole[0].data(), hole[0].size());
    else if (piece.hole < texts.size())
      put(hole[piece.hole + 1u].data(), hole[piece.hole + 1u].size());
  }
  out.append(scratch_.data(), total);
}

}  // namespace orq::ddi
