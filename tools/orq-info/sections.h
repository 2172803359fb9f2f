// orq-info prints its report in sections. Each source file of this folder may
// add one with a single line at namespace scope:
//
//   ORQ_INFO_SECTION(200, "D3D12 adapter", printAdapter);
//
// Sections print in ascending order; the program fails if any section does.
#pragma once

#include <cstdio>

namespace orq::info {

/// Prints one section to `out`; returns 0 on success.
using SectionFunction = int (*)(std::FILE* out);

/// Registers a section while the program starts.
struct Section {
  Section(int order, const char* title, SectionFunction print);
};

}  // namespace orq::info

#define ORQ_INFO_CONCAT2(a, b) a##b
#define ORQ_INFO_CONCAT(a, b) ORQ_INFO_CONCAT2(a, b)
#define ORQ_INFO_SECTION(order, title, print) \
  static const ::orq::info::Section ORQ_INFO_CONCAT(orqInfoSection, __LINE__)(order, title, print)
