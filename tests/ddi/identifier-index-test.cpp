// The lock-free index of shader identifiers by wide name: readers on other
// threads see each name either not yet or with its own identifier while the
// writer adds names and outgrows table after table, and names that differ
// from an added one in any way are not found.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "driver/ddi/ddi-identifier-index.h"

namespace orq::ddi {
namespace {

// Some names carry characters beyond ASCII, which hash and compare as any;
// some are longer than the names an entry holds in itself.
std::wstring exportNumber(std::size_t i) {
  if (i % 7 == 0) return L"Exp\u00F6rt\U0001F600" + std::to_wstring(i);
  if (i % 5 == 0) return L"ExportOfALongerName" + std::to_wstring(i);
  return L"Export" + std::to_wstring(i);
}

TEST(IdentifierIndexTest, ReadersSeeEachNameWithItsOwnIdentifierWhileTablesGrow) {
  constexpr std::size_t kNames = 600;  // several tables outgrown
  std::vector<std::wstring> names;
  for (std::size_t i = 0; i < kNames; ++i) names.push_back(exportNumber(i));
  std::vector<ShaderIdentifierWire> wires(kNames);
  ShaderIdentifierIndex index;
  EXPECT_EQ(index.find(L"Export0"), nullptr) << "an empty index";

  std::atomic<bool> done = false;
  std::atomic<std::size_t> wrong = 0, seen = 0;
  std::vector<std::thread> readers;
  for (std::size_t t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      while (!done.load()) {
        for (std::size_t i = t; i < kNames; i += 3) {
          const ShaderIdentifierWire* found = index.find(names[i].c_str());
          if (found && found != &wires[i]) ++wrong;
          if (found) ++seen;
        }
      }
    });
  }
  for (std::size_t i = 0; i < kNames; ++i) index.add(index.prepare(names[i].c_str()), &wires[i]);
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0u);

  for (std::size_t i = 0; i < kNames; ++i) ASSERT_EQ(index.find(names[i].c_str()), &wires[i]) << i;
  for (const wchar_t* missing :
       {L"", L"Export", L"export1", L"Export5990", L"Export59\u00E9", L"xport1", L"ExportOfALongerName",
        L"ExportOfALongerName51", L"Export50", L"ExportOfALongerName1"})
    EXPECT_EQ(index.find(missing), nullptr) << "found " << std::wstring(missing).size() << " characters";
}

}  // namespace
}  // namespace orq::ddi
