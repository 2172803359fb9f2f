// Reading signature parts into records and the predicates the generated
// stages apply to them: hand-made parts for every refusal, and the corpus's
// real containers read against a decoding of their raw bytes and the order
// of their own modules' signature metadata.
#include "driver/dxil/module-queries.h"
#include "driver/dxil/module-text.h"
#include "driver/shader/shader-signatures.h"
#include "oracle/test-corpus.h"
#include "variant-fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

namespace orq::ddi {
namespace {

using test::Element;

// Builds a container with a single signature part, so a refusal in a test can be traced to that
// part or to the container around it.
std::vector<std::uint8_t> withPart(std::uint32_t code, const std::vector<Element>& elements) {
  return test::containerOf({{code, test::signaturePart(elements)}});
}

struct Read {
  bool ok;
  std::vector<SignatureField> fields;
};

// The four switches go to the reader in order: leave out primitive ids, leave out elements of
// other streams, fold the 16-bit types, and accept a result without elements. The part read is
// always the output signature.
Read readOutputs(const std::vector<std::uint8_t>& container, bool dropIds, bool dropStreams, bool fold,
                 bool empty) {
  Read r;
  r.ok = signature(container, kFourCCOsg1, r.fields, dropIds, dropStreams, fold, empty);
  return r;
}

TEST(SignatureReadTest, MalformedContainersAreRefusedByEveryReader) {
  const auto good = withPart(kFourCCOsg1, {{.systemValue = 1, .name = "SV_Position"}});
  auto longer = good;
  longer.push_back(0);  // the size field is now one byte short
  auto shorter = good;
  shorter.pop_back();
  // A part-table entry before the wanted one that points past the end.
  auto badEntry =
      test::containerOf({{kFourCCIsg1, {}}, {kFourCCOsg1, test::signaturePart({{.systemValue = 1}})}});
  // The table's first entry is the word at byte 32, right behind the container header. The new
  // offset leaves only 7 bytes to the end, one fewer than a part's own header of 8, although the
  // wanted second part is intact.
  const std::uint32_t outside = std::uint32_t(badEntry.size() - 7);
  std::memcpy(badEntry.data() + 32, &outside, 4);
  auto noParts = good;
  // Byte 28 holds the part count. With a count of zero the part is still in the bytes, but no
  // table entry leads to it.
  std::memset(noParts.data() + 28, 0, 4);
  auto tooManyParts = good;
  // Each table entry takes 4 bytes, so this count is one more than would fit even if everything
  // behind the header were table.
  const std::uint32_t count = std::uint32_t((good.size() - 32) / 4 + 1);
  std::memcpy(tooManyParts.data() + 28, &count, 4);
  auto badMagic = good;
  badMagic[0] = 'X';

  // The unchanged container must read and answer first. Otherwise the refusals below could have a
  // cause that has nothing to do with the damage.
  ASSERT_TRUE(readOutputs(good, false, false, false, false).ok);
  ASSERT_TRUE(signatureSystemValue(good, kFourCCOsg1, 1));
  for (const auto& [name, container] :
       std::map<std::string, std::vector<std::uint8_t>>{{"size +1", longer},
                                                        {"size -1", shorter},
                                                        {"bad earlier entry", badEntry},
                                                        {"no parts", noParts},
                                                        {"part count past the table", tooManyParts},
                                                        {"magic", badMagic},
                                                        {"empty", {}}}) {
    SCOPED_TRACE(name);
    // Empty results are allowed here, so the refusal cannot be put down to a missing element and
    // has to come from the container.
    EXPECT_FALSE(readOutputs(container, false, false, false, true).ok);
    EXPECT_FALSE(signatureSystemValue(container, kFourCCOsg1, 1));
    EXPECT_FALSE(signatureSemanticName(container, kFourCCOsg1, "TEXCOORD"));
  }
  // The part that is not there.
  Read r;
  // A part that is absent is refused even where an empty one would be accepted: the two are
  // different answers.
  EXPECT_FALSE(signature(good, kFourCCPsg1, r.fields, false, false, false, true));
}

TEST(SignatureReadTest, PartTablesAreCheckedAgainstThePart) {
  std::vector<Element> many(128);
  // Registers wrap at 32 because the reader refuses any above 31, and the semantic index keeps the
  // elements distinct. Element 40, for example, becomes register 8 with index 40.
  for (std::uint32_t i = 0; i < many.size(); ++i) many[i].registerIndex = i % 32, many[i].semanticIndex = i;
  const auto full = withPart(kFourCCOsg1, many);
  EXPECT_EQ(readOutputs(full, false, false, false, false).fields.size(), 128u);
  // This is element 129, one over the reader's limit. Its system value and name occur nowhere else
  // in the table, so the queries below must have looked at the very last element.
  many.push_back({.systemValue = 2, .name = "SV_ClipDistance"});
  const auto over = withPart(kFourCCOsg1, many);
  EXPECT_FALSE(readOutputs(over, false, false, false, false).ok);
  // The queries have no element limit.
  EXPECT_TRUE(signatureSystemValue(over, kFourCCOsg1, 2));
  EXPECT_TRUE(signatureSemanticName(over, kFourCCOsg1, "sv_clipdistance"));

  // An element array at offset 4 overlaps the header: its first element's
  // stream is the offset word. The reader takes it (and skips that
  // element's stream); the queries refuse such a table.
  std::vector<std::uint8_t> part = test::signaturePart({{}, {.name = "COLOR", .registerIndex = 1}});
  std::vector<std::uint8_t> shifted(part.begin(), part.begin() + 4);
  const std::uint32_t four = 4;
  // The word 4 written here serves twice: it is the table's element offset and, because the
  // elements start at byte 4, also the first element's stream.
  shifted.insert(shifted.end(), reinterpret_cast<const std::uint8_t*>(&four),
                 reinterpret_cast<const std::uint8_t*>(&four) + 4);
  // Copying resumes at byte 12, behind the old offset word and the first element's own stream
  // word. Everything from there on now lies 4 bytes earlier.
  shifted.insert(shifted.end(), part.begin() + 12, part.end());  // elements start 4 bytes earlier
  // Name offsets moved down by 4 bytes as well.
  for (std::size_t e = 0; e < 2; ++e) {
    // Name offsets are counted from the start of the part. They sit in the second word of each
    // 32-byte element, here at bytes 8 and 40, and must follow the names down by 4.
    std::uint32_t name;
    std::memcpy(&name, shifted.data() + 4 + 32 * e + 4, 4);
    name -= 4;
    std::memcpy(shifted.data() + 4 + 32 * e + 4, &name, 4);
  }
  const auto overlapped = test::containerOf({{kFourCCOsg1, shifted}});
  // Streams other than 0 are dropped, and the first element now claims stream 4. Only COLOR is
  // left, which shows that the second element is still found at the right place.
  const Read r = readOutputs(overlapped, false, true, false, false);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.fields.size(), 1u);
  EXPECT_EQ(r.fields[0].semanticName, "COLOR");
  EXPECT_FALSE(signatureSemanticName(overlapped, kFourCCOsg1, "COLOR"));
  EXPECT_FALSE(signatureSystemValue(overlapped, kFourCCOsg1, 0));

  // Truncated tables: too small for its header, elements past the end, a
  // name offset outside the part, a name without its NUL.
  auto elementsPast = test::signaturePart({{}});
  // The first byte is the low byte of the element count. The table now promises two elements while
  // one is stored.
  elementsPast[0] = 2;
  auto nameOutside = test::signaturePart({{}});
  // Elements start at byte 8 and the name offset is their second word, so byte 12 is its low byte.
  // It now points to 255, past the end of this small part.
  nameOutside[12] = 0xFF;
  auto unterminated = test::signaturePart({{}});
  unterminated.back() = 'X';
  for (const auto& data :
       {std::vector<std::uint8_t>{1, 0, 0, 0, 8, 0, 0}, elementsPast, nameOutside, unterminated}) {
    const auto c = test::containerOf({{kFourCCOsg1, data}});
    EXPECT_FALSE(readOutputs(c, false, false, false, true).ok);
    EXPECT_FALSE(signatureSemanticName(c, kFourCCOsg1, "TEXCOORD"));
  }

  // An empty table reads only where empty is allowed.
  const auto none = withPart(kFourCCOsg1, {});
  // The part is well formed and merely has no elements, so the empty switch alone decides between
  // refusing and accepting it.
  EXPECT_FALSE(readOutputs(none, false, false, false, false).ok);
  EXPECT_TRUE(readOutputs(none, false, false, false, true).ok);
}

TEST(SignatureReadTest, ElementsAreCheckedAndFolded) {
  // One element, the switches it is read with, and what must come of it. The fields from count
  // onwards matter only when ok is true, and those after count only when a record is left.
  struct Case {
    const char* what;
    Element element;
    bool dropIds, dropStreams, fold;
    bool ok;
    std::size_t count;
    std::uint32_t type;
    bool native;
    const char* hlsl;
  };
  // Folding turns the 16-bit types 4, 5 and 6 into 1, 2 and 3. The minimum precision then decides
  // the type: 0 means a native 16-bit type, and a matching value means a min-precision one. A
  // precision that belongs to another type, such as 4 on an unsigned element, refuses the part.
  const Case cases[] = {
      {"float", {}, false, false, false, true, 1, 3, false, "float"},
      {"stream 2", {.stream = 2}, false, false, false, false, 0, 0, false, nullptr},
      {"stream 2 dropped", {.stream = 2}, false, true, false, true, 0, 0, false, nullptr},
      {"primitive id", {.systemValue = 7}, false, false, false, true, 1, 3, false, "float"},
      {"primitive id dropped", {.systemValue = 7}, true, false, false, true, 0, 0, false, nullptr},
      {"float16 native", {.componentType = 6}, false, false, true, true, 1, 3, true, "float16_t"},
      {"float16 unfolded", {.componentType = 6}, false, false, false, false, 0, 0, false, nullptr},
      {"min10float",
       {.componentType = 6, .minPrecision = 2},
       false,
       false,
       true,
       true,
       1,
       3,
       false,
       "min10float"},
      {"min16float",
       {.componentType = 6, .minPrecision = 1},
       false,
       false,
       true,
       true,
       1,
       3,
       false,
       "min16float"},
      {"min16int",
       {.componentType = 5, .minPrecision = 4},
       false,
       false,
       true,
       true,
       1,
       2,
       false,
       "min16int"},
      {"min16uint",
       {.componentType = 4, .minPrecision = 5},
       false,
       false,
       true,
       true,
       1,
       1,
       false,
       "min16uint"},
      {"uint16 native", {.componentType = 4}, false, false, true, true, 1, 1, true, "uint16_t"},
      {"uint16 with the signed precision",
       {.componentType = 4, .minPrecision = 4},
       false,
       false,
       true,
       false,
       0,
       0,
       false,
       nullptr},
      {"untyped", {.componentType = 0}, false, false, true, false, 0, 0, false, nullptr},
      {"double", {.componentType = 9}, false, false, true, false, 0, 0, false, nullptr},
      {"register 31", {.registerIndex = 31}, false, false, false, true, 1, 3, false, "float"},
      {"register 32", {.registerIndex = 32}, false, false, false, false, 0, 0, false, nullptr},
      {"unpacked register", {.registerIndex = 0xFFFFFFFF}, false, false, false, false, 0, 0, false, nullptr},
      {"mask 0", {.mask = 0}, false, false, false, false, 0, 0, false, nullptr},
      {"mask high bits only", {.mask = 0xF0}, false, false, false, false, 0, 0, false, nullptr},
      {"empty name", {.name = ""}, false, false, false, false, 0, 0, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empty is allowed, so the two cases whose only element is dropped can come back as successes
    // with no records.
    const Read r = readOutputs(withPart(kFourCCOsg1, {c.element}), c.dropIds, c.dropStreams, c.fold, true);
    ASSERT_EQ(r.ok, c.ok);
    if (!c.ok) continue;
    ASSERT_EQ(r.fields.size(), c.count);
    // Two successful cases leave no record, and for them there is no element 0 to look at.
    if (!c.count) continue;
    const SignatureField& f = r.fields[0];
    EXPECT_EQ(f.componentType, c.type);
    EXPECT_EQ(f.nativeLowPrecision, c.native);
    EXPECT_EQ(f.semanticName, c.element.name);
    // Only the low four bits name components. That is also why a mask of 0xF0 is refused above:
    // nothing is left of it once the high bits are gone.
    EXPECT_EQ(f.mask, c.element.mask & 0xFu);
    EXPECT_EQ(f.registerIndex, c.element.registerIndex);
    EXPECT_EQ(f.minPrecision, c.element.minPrecision);
    EXPECT_STREQ(signatureFieldType(f), c.hlsl);
  }
}

TEST(SignatureReadTest, RecordsComeOutByRegisterThenMask) {
  // Stored as B, C, A and expected back as A, C, B. Register 0 comes before register 1, and within
  // register 0 the mask 0x3 comes before 0xC.
  const auto c = withPart(kFourCCIsg1, {{.name = "B", .registerIndex = 1, .mask = 0x1},
                                        {.name = "C", .registerIndex = 0, .mask = 0xC},
                                        {.name = "A", .registerIndex = 0, .mask = 0x3}});
  std::vector<SignatureField> fields;
  ASSERT_TRUE(signature(c, kFourCCIsg1, fields, false, false, false, false));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
  for (const auto& f : fields) got.emplace_back(f.registerIndex, f.mask);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0x3}, {0, 0xC}, {1, 0x1}}));
  EXPECT_EQ(fields[0].semanticName, "A");
}

TEST(SignaturePredicateTest, NamesAndTypes) {
  EXPECT_TRUE(sameName("TexCoord", "TEXCOORD"));
  EXPECT_TRUE(sameName("", ""));
  EXPECT_FALSE(sameName("TEXCOORD", "TEXCOORD1"));
  // The underscore is 0x5F and differs from 0x7F only in bit 0x20, the bit that separates upper
  // from lower case. A comparison that ignored that bit for every character would call these two
  // names equal.
  EXPECT_FALSE(sameName("A_", "A\x7F"));  // only letters fold
  // The table covers the first character, which may not be a digit, the accepted characters, and
  // the length, with 128 as the longest accepted and 129 refused. Bytes outside ASCII are refused
  // even where they spell a letter.
  for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{{"", false},
                                                                          {"1abc", false},
                                                                          {"a.b", false},
                                                                          {"_a1", true},
                                                                          {"ORQ_GS_CAPTURE", true},
                                                                          {std::string(128, 'x'), true},
                                                                          {std::string(129, 'x'), false},
                                                                          {"caf\xC3\xA9", false}})
    EXPECT_EQ(identifier(text), ok) << text;
  // Two combinations without a type name: a float with precision 3, which is neither of the two
  // float precisions, and type 4 left unfolded. The second shows that a name is looked up by the
  // folded type, never by the 16-bit one.
  SignatureField odd;
  odd.componentType = 3;
  odd.minPrecision = 3;
  EXPECT_EQ(signatureFieldType(odd), nullptr);
  odd.componentType = 4;
  odd.minPrecision = 0;
  EXPECT_EQ(signatureFieldType(odd), nullptr);
}

// The default type 3 is float. Everything not passed keeps the record's own defaults, so two
// fields made here differ only in their arguments.
SignatureField field(std::string name, std::uint32_t index, std::uint32_t reg, std::uint32_t mask,
                     std::uint32_t type = 3) {
  SignatureField f;
  f.semanticName = std::move(name);
  f.semanticIndex = index;
  f.registerIndex = reg;
  f.mask = mask;
  f.componentType = type;
  return f;
}

TEST(SignaturePredicateTest, ComparingLists) {
  const std::vector<SignatureField> a{field("COLOR", 0, 0, 0xF), field("TEXCOORD", 1, 1, 0x3)};
  // The same two elements in the other order, in other registers and with other letter case.
  // TEXCOORD moves from mask 0x3 to 0xC and still has two components. With true the order is
  // ignored; with false each element must match the one at its own position.
  const std::vector<SignatureField> moved{field("texcoord", 1, 5, 0xC), field("Color", 0, 2, 0xF)};
  EXPECT_TRUE(compatibleSignature(a, moved, true));
  EXPECT_FALSE(compatibleSignature(a, moved, false));
  EXPECT_FALSE(sameSignature(a, moved));
  EXPECT_TRUE(compatibleSignature({}, {}, true));
  EXPECT_TRUE(sameSignature({}, {}));

  // Two elements of a cannot share one partner.
  const std::vector<SignatureField> twice{field("COLOR", 0, 0, 0xF), field("COLOR", 0, 1, 0xF)};
  // The first COLOR takes the only COLOR in this list, and the second then finds none. A search
  // that did not mark partners as used would match both to the same one.
  const std::vector<SignatureField> once{field("COLOR", 0, 0, 0xF), field("OTHER", 0, 1, 0xF)};
  EXPECT_FALSE(compatibleSignature(twice, once, true));

  auto fewer = moved;
  fewer[0].mask = 0x1;  // one component where two are expected
  EXPECT_FALSE(compatibleSignature(a, fewer, true));
  auto typed = moved;
  typed[1].componentType = 1;
  EXPECT_FALSE(compatibleSignature(a, typed, true));
  auto precise = moved;
  precise[1].nativeLowPrecision = true;
  EXPECT_FALSE(compatibleSignature(a, precise, true));

  // Stream and system value are not compared; register and mask are.
  auto same = a;
  same[0].systemValue = 64;
  same[1].semanticName = "TexCoord";
  EXPECT_TRUE(sameSignature(a, same));
  // Masks 0x3 and 0x6 both have two components, so the lists remain compatible even in order. Only
  // the exact comparison, which looks at the mask itself, tells them apart.
  same[1].mask = 0x6;
  EXPECT_FALSE(sameSignature(a, same));
  EXPECT_TRUE(compatibleSignature(a, same, false));
}

TEST(SignaturePredicateTest, OrderingByMetadataRows) {
  std::vector<SignatureField> list{field("A", 0, 0, 0x3), field("B", 0, 0, 0xC), field("C", 0, 1, 0xF)};
  auto shorter = list;
  // Two rows for three records: the counts must agree, and the check has to come before any record
  // is moved.
  EXPECT_FALSE(orderSignature(shorter, {0x1F, 0x0C}));
  EXPECT_EQ(shorter[0].semanticName, "A");  // nothing moved
  // A row is the register times 16 plus the mask. 0x1F is register 1 with mask 0xF, which is C;
  // 0x0C is B and 0x03 is A, both in register 0.
  ASSERT_TRUE(orderSignature(list, {0x1F, 0x0C, 0x03}));
  EXPECT_EQ(list[0].semanticName, "C");
  EXPECT_EQ(list[1].semanticName, "B");
  EXPECT_EQ(list[2].semanticName, "A");
  EXPECT_FALSE(orderSignature(list, {0x1F, 0x1F, 0x03}));  // one record cannot fill two places
  std::vector<SignatureField> empty;
  EXPECT_TRUE(orderSignature(empty, {}));
}

// ---------------------------------------------------------------------------
// The corpus

/// The raw elements of a part, decoded here from the bytes alone.
struct RawElement {
  // The fields keep the stored values, with nothing folded or dropped, so they can serve as an
  // independent measure for the reader. Only the mask is cut down to its four component bits.
  std::uint32_t stream, index, systemValue, type, reg, mask, minPrecision;
  std::string name;
};

std::optional<std::vector<RawElement>> rawElements(const std::vector<std::uint8_t>& container,
                                                   std::uint32_t code) {
  const auto part = oracle::containerPart(container, code);
  // A container without this part gives no value at all, which the corpus test skips. A part with
  // no elements gives an empty list, and that one is still tested.
  if (!part) return std::nullopt;
  // The words are copied out because the part's bytes have no guaranteed alignment for a 32-bit
  // read.
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, part->data() + at, 4);
    return v;
  };
  std::vector<RawElement> out;
  for (std::uint32_t i = 0; i < u32(0); ++i) {
    // The second word of the part says where the elements begin, and each takes 32 bytes. With the
    // usual offset of 8, element 2 starts at 8 + 64 = 72.
    const std::size_t e = u32(4) + 32 * std::size_t(i);
    const char* name = reinterpret_cast<const char*>(part->data() + u32(e + 4));
    out.push_back({u32(e), u32(e + 8), u32(e + 12), u32(e + 16), u32(e + 20), part->data()[e + 24] & 0xFu,
                   u32(e + 28), std::string(name)});
  }
  return out;
}

TEST(SignatureCorpusTest, EveryContainersPartsReadAsStored) {
  const auto files = oracle::testCorpus(oracle::Corpus::Containers);
  // Without a corpus there is nothing to read, and the counts checked at the end would fail, so
  // the test stops here.
  if (files.empty()) return;
  std::map<std::string, std::string> modules;
  // The modules are keyed by file name, which is how each container finds its own module further
  // down.
  for (auto& m : oracle::testCorpusModules()) modules[m.name] = std::move(m.text);
  std::size_t parts = 0, read = 0, ordered = 0;
  for (const auto& path : files) {
    const auto container = oracle::readBytes(path);
    for (std::uint32_t code : {kFourCCIsg1, kFourCCOsg1, kFourCCPsg1}) {
      const auto raw = rawElements(container, code);
      if (!raw) continue;
      ++parts;
      SCOPED_TRACE(path.filename().string() + " part " + std::to_string(code));
      std::vector<SignatureField> fields;
      // All four switches are on: primitive ids and other streams are dropped, 16-bit types are
      // folded, and an empty result is accepted. The expectation below has to follow the same
      // rules.
      const bool ok = signature(container, code, fields, true, true, true, true);
      // What the reader must refuse in a real container: elements with no
      // packed register (depth, coverage) and types no generated stage
      // carries.
      std::vector<RawElement> kept;
      bool acceptable = true;
      for (const auto& e : *raw) {
        // Dropped elements are skipped before the checks, because an element the reader leaves out
        // must not make it refuse the part, whatever its register or type.
        if (e.systemValue == kSystemValuePrimitiveId || e.stream != 0) continue;
        acceptable &= e.reg <= 31 && e.mask != 0 && e.type >= 1 && e.type <= 6;
        kept.push_back(e);
      }
      // This is checked in both directions: the reader may neither refuse a part that meets the
      // rules nor accept one that breaks them.
      ASSERT_EQ(ok, acceptable);
      // The loop runs over all the stored elements, not just the kept ones. The queries must find
      // system values and names even where the reader drops the element or refuses the part.
      for (const auto& e : *raw) {
        EXPECT_TRUE(signatureSystemValue(container, code, e.systemValue));
        EXPECT_TRUE(signatureSemanticName(container, code, e.name));
      }
      if (!ok) continue;
      ++read;
      using Row =
          std::tuple<std::uint32_t, std::uint32_t, std::string, std::uint32_t, std::uint32_t, std::uint32_t>;
      std::vector<Row> want, got;
      // The expected rows fold the types by the reader's rule, so a stored type 5 is expected as 2
      // and types 1 to 3 stay as they are.
      for (const auto& e : kept)
        want.emplace_back(e.reg, e.mask, e.name, e.index, e.systemValue, e.type > 3 ? e.type - 3 : e.type);
      for (const auto& f : fields) {
        got.emplace_back(f.registerIndex, f.mask, f.semanticName, f.semanticIndex, f.systemValue,
                         f.componentType);
        EXPECT_NE(signatureFieldType(f), nullptr) << f.semanticName;
      }
      // Both lists are sorted by the whole row, so the comparison is about content only. The
      // reader's own order, by register and then mask, is checked separately below.
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, want);
      EXPECT_TRUE(std::is_sorted(fields.begin(), fields.end(), [](const auto& a, const auto& b) {
        return a.registerIndex != b.registerIndex ? a.registerIndex < b.registerIndex : a.mask < b.mask;
      }));
      // The module's own signature metadata orders the same rows.
      const auto module = modules.find(path.filename().string());
      std::vector<std::uint32_t> order;
      // Patch-constant parts are left out here. The row counts must also agree, because the reader
      // may have dropped elements that the module's metadata still lists, and the ordering refuses
      // lists of different length.
      if (code == kFourCCPsg1 || module == modules.end() ||
          !shaderSignatureOrder(module->second, code == kFourCCOsg1, order) || order.size() != fields.size())
        continue;
      auto reordered = fields;
      ASSERT_TRUE(orderSignature(reordered, order));
      // Ordering may only move records. Compared without regard to position, the list must still
      // match the one it came from.
      EXPECT_TRUE(compatibleSignature(fields, reordered, true));
      ++ordered;
    }
  }
  // These two counts keep the test from passing on nothing. If the reader refused most parts, or
  // no module's order could be applied, the loop alone would not report it.
  EXPECT_GT(read, parts / 2) << "most real signature parts should read";
  EXPECT_GT(ordered, 0u);
}

}  // namespace
}  // namespace orq::ddi
