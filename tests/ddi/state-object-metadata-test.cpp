// The runtime-data reader of libraries: every corpus library reads with the
// names its function table holds, and each malformation of a small library
// is refused with the output left as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "driver/ddi/ddi-state-object-metadata.h"
#include "oracle/test-corpus.h"

namespace orq::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Grows the buffer before copying, so a word can land at an unaligned position, as happens after
// the 27-byte string table.
void put(Bytes& out, std::uint32_t value) {
  const size_t at = out.size();
  out.resize(at + sizeof value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

// A library of two functions (the first calls "helper") and one subobject,
// with the parts and tables its fields place; edits reach into the pieces
// before they are assembled.
struct Library {
  // The explicit length keeps the embedded terminators and the last one. The strings start at
  // offsets 0, 12, 16 and 23, and offset 11 is the terminator of the first, which reads as an
  // empty name.
  std::string strings = std::string("?gen@@YAXXZ\0gen\0helper\0grs\0", 27);
  // A count followed by that many string offsets: one dependency, the string at 16, "helper".
  std::vector<std::uint32_t> indices = {1, 16};
  std::uint32_t functionStride = 44;
  // Words 0 and 1 are string offsets of the name and unmangled name, word 3 is the position in
  // indices where the dependencies start (0xFFFFFFFF for none), and word 4 is the shader kind.
  std::vector<std::vector<std::uint32_t>> functions = {{0, 12, 0xFFFFFFFF, 0, 7},
                                                       {16, 12, 0xFFFFFFFF, 0xFFFFFFFF, 6}};
  std::vector<std::uint32_t> subobjectNames = {23};
  bool secondRuntimeData = false;

  // Sizes and offsets are derived from the current fields, so an edited library is still
  // consistently framed and just the edited value is wrong.
  Bytes runtimeData() const {
    std::vector<std::pair<std::uint32_t, Bytes>> tables;
    tables.push_back({1, Bytes(strings.begin(), strings.end())});
    Bytes index;
    for (std::uint32_t v : indices) put(index, v);
    tables.push_back({2, index});
    Bytes table;
    put(table, std::uint32_t(functions.size()));
    put(table, functionStride);
    for (const auto& f : functions) {
      Bytes record(functionStride, 0);
      // Five words fill 20 bytes of a 44-byte record and the rest stays zero; the minimum stops a
      // smaller stride from overrunning the record.
      std::memcpy(record.data(), f.data(), std::min<std::size_t>(f.size() * 4, functionStride));
      table.insert(table.end(), record.begin(), record.end());
    }
    tables.push_back({4, table});
    Bytes subobjects;
    put(subobjects, std::uint32_t(subobjectNames.size()));
    put(subobjects, 8);
    for (std::uint32_t name : subobjectNames) {
      put(subobjects, 1);
      put(subobjects, name);
    }
    tables.push_back({6, subobjects});
    Bytes out;
    put(out, 0x10);
    put(out, std::uint32_t(tables.size()));
    // Offsets count from the start of the runtime data. Four tables put the first at 8 + 16 = 24,
    // and the next at 24 + 8 + 27 = 59, as nothing is padded.
    std::uint32_t offset = 8 + 4 * std::uint32_t(tables.size());
    for (const auto& t : tables) {
      put(out, offset);
      offset += 8 + std::uint32_t(t.second.size());
    }
    for (const auto& t : tables) {
      put(out, t.first);
      put(out, std::uint32_t(t.second.size()));
      out.insert(out.end(), t.second.begin(), t.second.end());
    }
    return out;
  }

  Bytes container() const {
    std::vector<Bytes> parts = {runtimeData()};
    if (secondRuntimeData) parts.push_back(runtimeData());
    std::uint32_t size = 32 + 4 * std::uint32_t(parts.size());
    for (const Bytes& p : parts) size += 8 + std::uint32_t(p.size());
    // Bytes 4 to 23 stay zero, and the reader is still expected to accept the container.
    Bytes out(24, 0);
    std::memcpy(out.data(), "DXBC", 4);
    put(out, size);
    put(out, std::uint32_t(parts.size()));
    std::uint32_t offset = 32 + 4 * std::uint32_t(parts.size());
    for (const Bytes& p : parts) {
      put(out, offset);
      offset += 8 + std::uint32_t(p.size());
    }
    for (const Bytes& p : parts) {
      put(out, 0x54414452);
      put(out, std::uint32_t(p.size()));
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  }
};

TEST(ShaderLibraryMetadata, ReadsNamesKindsAndDependencies) {
  ShaderLibraryMetadata m;
  const Bytes bytes = Library{}.container();
  ASSERT_TRUE(readShaderLibraryMetadata(bytes.data(), bytes.size(), m));
  ASSERT_EQ(m.functions.size(), 2u);
  EXPECT_EQ(m.functions[0].name, "?gen@@YAXXZ");
  EXPECT_EQ(m.functions[0].unmangledName, "gen");
  EXPECT_EQ(m.functions[0].shaderKind, 7u);
  EXPECT_EQ(m.functions[0].dependencies, std::vector<std::string>{"helper"});
  EXPECT_EQ(m.functions[1].unmangledName, "gen");
  EXPECT_TRUE(m.functions[1].dependencies.empty());
  EXPECT_EQ(m.subobjectNames.count("grs"), 1u);
  // Expected even though the second function takes its own name from offset 16, "helper".
  EXPECT_TRUE(externalLibraryDependencies(m));

  // A stride above 44 must still read. Reusing m also shows that a successful read replaces the
  // earlier two functions.
  Library wide;
  wide.functionStride = 48;
  wide.functions.pop_back();
  wide.functions[0][3] = 0xFFFFFFFF;
  const Bytes wider = wide.container();
  ASSERT_TRUE(readShaderLibraryMetadata(wider.data(), wider.size(), m));
  EXPECT_EQ(m.functions.size(), 1u);
  EXPECT_FALSE(externalLibraryDependencies(m));
}

TEST(ShaderLibraryMetadata, MalformedLibrariesLeaveTheOutput) {
  // An edit runs before assembly and a cut on the finished bytes; a null one is skipped.
  struct Case {
    const char* name;
    std::function<void(Library&)> edit;
    std::function<void(Bytes&)> cut;
  };
  // The cuts rely on a container with one part: size at byte 24, part count at 28, the part's
  // offset at 32 and its data at 36 + 8 = 44. Setting byte 33 turns offset 36 into 0xFF24, far
  // past the 247 bytes there are.
  const Case cases[] = {
      {"a container size one byte off", nullptr, [](Bytes& b) { b[24] += 1; }},
      {"a buffer one byte longer than its size", nullptr, [](Bytes& b) { b.push_back(0); }},
      {"a function stride of 40", [](Library& l) { l.functionStride = 40; }, nullptr},
      {"an empty function name", [](Library& l) { l.functions[0][0] = 11; }, nullptr},
      {"a name offset past the strings", [](Library& l) { l.functions[0][1] = 27; }, nullptr},
      {"a last string without its end", [](Library& l) { l.strings.pop_back(); }, nullptr},
      {"a dependency array past the index arrays",
       [](Library& l) {
         // The count claims two entries, but one word follows it.
         l.indices = {2, 16};
       },
       nullptr},
      {"a dependency index past the index arrays", [](Library& l) { l.functions[0][3] = 2; }, nullptr},
      {"an empty dependency name",
       [](Library& l) {
         // Offset 11 is a terminator, so the dependency's name is empty.
         l.indices = {1, 11};
       },
       nullptr},
      {"two subobjects of one name",
       [](Library& l) {
         // Both entries name "grs".
         l.subobjectNames = {23, 23};
       },
       nullptr},
      {"two runtime-data parts", [](Library& l) { l.secondRuntimeData = true; }, nullptr},
      {"a part offset past the container", nullptr, [](Bytes& b) { b[33] = 0xFF; }},
      {"no parts", nullptr, [](Bytes& b) { b[28] = 0; }},
      {"a runtime-data version below 0x10", nullptr, [](Bytes& b) { b[44] = 0x0F; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Library library;
    if (c.edit) c.edit(library);
    Bytes bytes = library.container();
    if (c.cut) c.cut(bytes);
    ShaderLibraryMetadata m;
    // A marker entry, so that a refused read which cleared or partly filled the output would show.
    m.functions.push_back({"kept", "", 0, {}});
    EXPECT_FALSE(readShaderLibraryMetadata(bytes.data(), bytes.size(), m));
    ASSERT_EQ(m.functions.size(), 1u);
    EXPECT_EQ(m.functions[0].name, "kept");
  }
}

TEST(ShaderLibraryMetadata, CorpusLibrariesRead) {
  int libraries = 0;
  for (const auto& path : oracle::testCorpus(oracle::Corpus::Containers)) {
    const Bytes bytes = oracle::readBytes(path);
    const auto parts = oracle::containerParts(bytes);
    // Files that do not parse as containers are passed over, not counted as failures.
    if (!parts) continue;
    bool hasRuntimeData = false;
    for (const auto& part : *parts) hasRuntimeData |= part.code == oracle::fourCC("RDAT");
    if (!hasRuntimeData) continue;
    SCOPED_TRACE(path.filename().string());
    ShaderLibraryMetadata m;
    EXPECT_TRUE(readShaderLibraryMetadata(bytes.data(), bytes.size(), m));
    for (const auto& f : m.functions) EXPECT_FALSE(f.name.empty());
    ++libraries;
  }
  // Without this, a corpus holding no library would pass with nothing checked.
  if (libraries == 0) GTEST_SKIP() << "no library in the corpus";
}

}  // namespace
}  // namespace orq::test
