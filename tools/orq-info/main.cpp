// orq-info: what a D3D12 runtime sees of the paravirtual GPU, section by section.
#include <clocale>
#include <cstdio>
#include <vector>

#include "tools/orq-info/sections.h"

namespace orq::info {
namespace {

struct Entry {
  int order;
  const char* title;
  SectionFunction print;
};

std::vector<Entry>& sections() {
  static std::vector<Entry> all;
  return all;
}

}  // namespace

Section::Section(int order, const char* title, SectionFunction print) {
  auto& all = sections();
  auto at = all.begin();
  while (at != all.end() && at->order <= order) ++at;
  all.insert(at, {order, title, print});
}

}  // namespace orq::info

int main() {
  std::setlocale(LC_ALL, "");
  int failed = 0;
  bool first = true;
  for (const auto& section : orq::info::sections()) {
    std::printf("%s== %s\n", first ? "" : "\n", section.title);
    first = false;
    if (section.print(stdout) != 0) {
      std::fprintf(stderr, "orq-info: %s failed\n", section.title);
      failed = 1;
    }
  }
  return failed;
}
