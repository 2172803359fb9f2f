// Small shaders of the variant suites, as module text and as the stand-in
// assembler's containers, and a builder of containers from parts for the
// queries that read parts directly.
#pragma once

#include "tests/shader/shader-test-support.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orq::test {

inline constexpr std::string_view kTargetLines =
    "target datalayout = "
    "\"e-m:e-p:32:32-i1:32-i8:32-i16:32-i32:32-i64:64-f16:32-f32:32-f64:64-n8:16:32:64\"\n"
    "target triple = \"dxil-ms-dx\"\n";

/// A vertex shader with one input and one output: small, and it verifies.
inline std::string vertexFixture() {
  return std::string(kTargetLines) + R"(
define void @main() {
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float 0.000000e+00)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 1, float 0.000000e+00)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 2, float 0.000000e+00)
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 3, float 1.000000e+00)
  ret void
}

declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float) #0

attributes #0 = { nounwind }

!dx.version = !{!1}
!dx.valver = !{!2}
!dx.shaderModel = !{!3}
!dx.viewIdState = !{!4}
!dx.entryPoints = !{!5}

!1 = !{i32 1, i32 0}
!2 = !{i32 1, i32 7}
!3 = !{!"vs", i32 6, i32 0}
!4 = !{[2 x i32] [i32 0, i32 4]}
!5 = !{void ()* @main, !"main", !6, null, null}
!6 = !{!11, !7, null}
!7 = !{!8}
!8 = !{i32 0, !"SV_Position", i8 9, i8 3, !9, i8 4, i32 1, i8 4, i32 0, i8 0, !10}
!9 = !{i32 0}
!10 = !{i32 3, i32 15}
!11 = !{!12}
!12 = !{i32 0, !"POSITION", i8 9, i8 0, !9, i8 0, i32 1, i8 4, i32 0, i8 0, !10}
)";
}

/// A library of shader model 6.minor defining one empty function.
inline std::string libraryFixture(std::uint32_t minor, std::string_view function) {
  return std::string(kTargetLines) + "\ndefine void @" + std::string(function) + "() {\n  ret void\n}\n\n" +
         "!dx.version = !{!1}\n!dx.valver = !{!2}\n!dx.shaderModel = !{!3}\n!dx.entryPoints = !{!4}\n\n" +
         "!1 = !{i32 1, i32 " + std::to_string(minor) +
         "}\n!2 = !{i32 1, i32 7}\n!3 = !{!\"lib\", i32 6, i32 " + std::to_string(minor) +
         "}\n!4 = !{null, !\"\", null, null, null}\n";
}

/// The vertex fixture as the stand-in assembler's container.
inline const std::vector<std::uint8_t>& fixtureContainer() {
  static const std::vector<std::uint8_t> container = assembleText(vertexFixture());
  return container;
}

/// One part of a container built by the tests.
struct Part {
  std::uint32_t code;
  std::vector<std::uint8_t> data;
};

/// A container of the parts in order: magic, zero digest, version 1.0, size,
/// count, offsets, parts.
inline std::vector<std::uint8_t> containerOf(const std::vector<Part>& parts) {
  std::vector<std::uint8_t> c;
  std::size_t total = 32 + 4 * parts.size();
  for (const auto& p : parts) total += 8 + p.data.size();
  ddi::appendU32(c, ddi::kFourCCDxbc);
  c.insert(c.end(), 16, 0);
  ddi::appendU32(c, 1);
  ddi::appendU32(c, std::uint32_t(total));
  ddi::appendU32(c, std::uint32_t(parts.size()));
  std::size_t offset = 32 + 4 * parts.size();
  for (const auto& p : parts) {
    ddi::appendU32(c, std::uint32_t(offset));
    offset += 8 + p.data.size();
  }
  for (const auto& p : parts) {
    ddi::appendU32(c, p.code);
    ddi::appendU32(c, std::uint32_t(p.data.size()));
    c.insert(c.end(), p.data.begin(), p.data.end());
  }
  return c;
}

/// One element of a signature part built by the tests.
struct Element {
  std::uint32_t systemValue = 0;
  std::uint32_t semanticIndex = 0;
  std::uint32_t componentType = 3;
  std::uint32_t minPrecision = 0;
  std::string name = "TEXCOORD";
  std::uint32_t registerIndex = 0;
  std::uint8_t mask = 0xF;
  std::uint32_t stream = 0;
};

/// A signature part: count, element offset 8, the elements, then the names.
inline std::vector<std::uint8_t> signaturePart(const std::vector<Element>& elements) {
  std::vector<std::uint8_t> p;
  ddi::appendU32(p, std::uint32_t(elements.size()));
  ddi::appendU32(p, 8);
  std::uint32_t nameAt = std::uint32_t(8 + 32 * elements.size());
  for (const auto& e : elements) {
    for (std::uint32_t v :
         {e.stream, nameAt, e.semanticIndex, e.systemValue, e.componentType, e.registerIndex})
      ddi::appendU32(p, v);
    ddi::appendU32(p, e.mask);
    ddi::appendU32(p, e.minPrecision);
    nameAt += std::uint32_t(e.name.size() + 1);
  }
  for (const auto& e : elements) p.insert(p.end(), e.name.c_str(), e.name.c_str() + e.name.size() + 1);
  return p;
}

/// A container holding only an output signature ("OSG1") of the elements.
inline std::vector<std::uint8_t> outputsOf(const std::vector<Element>& elements) {
  return containerOf({{ddi::kFourCCOsg1, signaturePart(elements)}});
}

/// An "SFI0" part with the feature flags.
inline std::vector<std::uint8_t> featurePart(std::uint64_t flags) {
  std::vector<std::uint8_t> p;
  ddi::appendU32(p, std::uint32_t(flags));
  ddi::appendU32(p, std::uint32_t(flags >> 32));
  return p;
}

/// A "PSV0" part of `size` bytes whose runtime information says `infoSize`
/// and starts with `words`.
inline std::vector<std::uint8_t> psvPart(const std::vector<std::uint32_t>& words, std::uint32_t infoSize,
                                         std::size_t size) {
  std::vector<std::uint8_t> p;
  ddi::appendU32(p, infoSize);
  for (std::uint32_t w : words) ddi::appendU32(p, w);
  p.resize(size, 0);
  return p;
}

}  // namespace orq::test
