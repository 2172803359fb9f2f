// The host's codec answers and its reading of the video command records.
#include "sim/host/host-video.h"

#include <cstring>

#include "protocol/video-records.h"

namespace orq::sim {
namespace {

// A length of 0 skips the loop and answers true, so an empty range passes.
bool zeros(const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (bytes[i]) return false;
  return true;
}
// The field comes in by reference to keep its array type: sizeof then covers the whole array,
// where a pointer would measure itself.
template <class Field>
bool zeroField(const Field& field) {
  return zeros(reinterpret_cast<const std::uint8_t*>(&field), sizeof field);
}

// Copies the fixed part out, so the view's bytes need no alignment. A longer view passes here
// because slices, references or tiles may follow; each caller checks the full size itself.
template <class Record>
bool read(const CommandRecordView& view, Record& record) {
  if (view.size < sizeof record) return false;
  std::memcpy(&record, view.bytes, sizeof record);
  return true;
}

// Rounds up to a multiple of 8: 13 becomes 20 & ~7 = 16, while 16 becomes 23 & ~7 = 16 and stays.
std::uint64_t rounded(std::uint64_t bytes) {
  return (bytes + 7) & ~std::uint64_t(7);
}

// A slot without a texture may not name a subresource, and the zero field must be clear even in a
// used slot.
bool emptySlotsZero(const VideoReferenceSlot (&slots)[8]) {
  for (const VideoReferenceSlot& slot : slots)
    if (slot.zero || (!slot.texture && slot.subresource)) return false;
  return true;
}

bool h264Record(const CommandRecordView& view) {
  H264DecodeRecord record;
  if (!read(view, record)) return false;
  // 8ull makes the slice term 64-bit, so a large count cannot wrap round to a small size that
  // matches.
  const std::uint64_t size = rounded(sizeof record + 8ull * record.head.sliceCount +
                                     sizeof(AvcReferenceWire) * record.referenceCount);
  if (view.size != size || record.picture.zero11 || record.picture.zero18 || !zeroField(record.zero313) ||
      record.refPicFlag > 1)
    return false;
  // The references start right after the 8-byte slice entries. This pointer is in bounds because
  // the size check above has already passed.
  const std::uint8_t* references = view.bytes + sizeof record + 8ull * record.head.sliceCount;
  for (std::uint32_t i = 0; i < record.referenceCount; ++i) {
    AvcReferenceWire reference;
    std::memcpy(&reference, references + i * sizeof reference, sizeof reference);
    // Each counted reference must name a texture, unlike the fixed slot arrays, where an empty
    // slot is allowed.
    if (!reference.texture || reference.zero || reference.longTerm > 1) return false;
  }
  return true;
}

bool hevcRecord(const CommandRecordView& view) {
  HevcDecodeRecord record;
  if (!read(view, record)) return false;
  // Unlike the H.264 and AV1 sizes, this sum is compared without rounding.
  const std::uint64_t body = sizeof record + 8ull * record.head.sliceCount +
                             sizeof(HevcReferenceWire) * std::uint64_t(record.referenceCount);
  // At most 15 references, and useBits may use bits 0 to 29: a set bit 30 or 31 survives the shift
  // and refuses the record.
  if (record.picture.numLongTermRefPicsSps || record.referenceCount > 15 || record.useBits >> 30)
    return false;
  if (view.size == body) return true;
  // With the range extension: its closing bytes are zero.
  if (view.size != body + kHevcRangeExtensionWire) return false;
  return zeros(view.bytes + body + kHevcRangeExtensionBytes,
               kHevcRangeExtensionWire - kHevcRangeExtensionBytes);
}

bool vp9Record(const CommandRecordView& view) {
  Vp9DecodeRecord record;
  if (!read(view, record) || view.size != sizeof record) return false;
  return record.frameFlags < 8 && zeroField(record.zero53) && emptySlotsZero(record.references);
}

bool av1Record(const CommandRecordView& view) {
  Av1DecodeRecord record;
  if (!read(view, record)) return false;
  const DxvaAv1Picture& picture = record.picture;
  // The tile count must agree with the picture's grid as well as with the size: 4 columns by 2
  // rows need a count of 8, which adds 64 bytes.
  return view.size == rounded(sizeof record + 8ull * record.tileCount) && record.zero68 == 0 &&
         record.zero972 == 0 && picture.seqProfile == 0 && zeroField(picture.zero597) &&
         zeroField(picture.zero898) &&
         record.tileCount == std::uint32_t(picture.tileColumns) * picture.tileRows &&
         (record.filmGrainOutput || record.filmGrainSubresource == 0) && emptySlotsZero(record.references);
}

bool processRecord(const CommandRecordView& view) {
  VideoProcessRecord record;
  if (!read(view, record) || view.size != sizeof record) return false;
  return record.input && record.output && record.conversion >= 1 && record.conversion <= 7 &&
         record.alphaFromDestination <= 1;
}

bool encodeRecord(const CommandRecordView& view) {
  EncodeH264Record record;
  if (!read(view, record) || view.size != sizeof record) return false;
  // An IDR record may not name a reference, and a subresource without a reconstructed texture is
  // refused.
  return record.idr <= 1 && record.flags <= 0xF && record.bitstreamCapacity <= kMaxVideoBitstreamBytes &&
         record.metadataOffset % 8 == 0 && (record.reconstructed || record.reconstructedSubresource == 0) &&
         (record.idr == 0 || record.reference == 0);
}

}  // namespace

void answerVideoQuery(const std::vector<VideoCodecAnswer>& codecs, const std::uint8_t* request,
                      std::uint64_t length, std::uint64_t (&words)[3]) {
  words[0] = words[1] = words[2] = 0;
  VideoCodecDescription description;
  // A request too short for the description gets the unsupported answer, so the words are cleared
  // before this check.
  if (length < sizeof description) return;
  std::memcpy(&description, request, sizeof description);
  std::uint32_t profileIdc = 0;
  // The profile is optional in the request. Without its 4 bytes it stays 0, which matches just the
  // codecs scripted with profileIdc 0.
  if (length >= sizeof description + 4) std::memcpy(&profileIdc, request + sizeof description, 4);
  for (const VideoCodecAnswer& codec : codecs) {
    // The first match in list order wins, so an entry with profileIdc 0 hides later ones for the
    // same direction, code and format.
    if (codec.direction != description.direction || codec.fourCC != description.fourCC ||
        codec.format != description.format || (codec.profileIdc && codec.profileIdc != profileIdc))
      continue;
    words[0] = 1;
    words[1] = codec.capabilities;
    words[2] = codec.value;
    return;
  }
}

bool isVideoRecord(std::uint8_t opcode) {
  switch (opcode) {
    case kOpDecodeH264:
    case kOpDecodeVp9:
    case kOpVideoProcess:
    case kOpDecodeHevc:
    case kOpDecodeAv1:
    case kOpEncodeH264:
      return true;
    default:
      return false;
  }
}

// Handles the same opcodes as isVideoRecord; a new one has to be added to both switches.
bool wellFormedVideoRecord(const CommandRecordView& record) {
  switch (record.opcode) {
    case kOpDecodeH264:
      return h264Record(record);
    case kOpDecodeVp9:
      return vp9Record(record);
    case kOpVideoProcess:
      return processRecord(record);
    case kOpDecodeHevc:
      return hevcRecord(record);
    case kOpDecodeAv1:
      return av1Record(record);
    case kOpEncodeH264:
      return encodeRecord(record);
    default:
      return false;
  }
}

// The handle is read at byte 8, hence the 16-byte minimum. A shorter record answers 0, just as a
// process record does.
std::uint64_t videoRecordSession(const CommandRecordView& record) {
  if (record.opcode == kOpVideoProcess || record.size < 16) return 0;
  std::uint64_t session = 0;
  std::memcpy(&session, record.bytes + 8, 8);
  return session;
}

}  // namespace orq::sim
