// orq-info: what a D3D12 runtime sees of the paravirtual GPU, section by section.
#include <clocale>
#include <cstdio>
#include <string_view>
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

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  // It takes no arguments: one it does not know is refused, not ignored.
  if (argc > 1) {
    const std::string_view first = argv[1];
    if (argc == 2 && (first == "--help" || first == "-h")) {
      std::printf("usage: orq-info\nprints what a D3D12 runtime sees of the paravirtual GPU\n");
      return 0;
    }
    std::fprintf(stderr, "orq-info: unknown argument '%s'\norq-info: usage: orq-info\n", argv[1]);
    return 2;
  }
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
