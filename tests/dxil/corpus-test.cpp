// Real modules: each survives the model and the call parser, pruning or
// normalising never turns a verifying module into one that fails, and the
// entry name and signature order read from the text are what LLVM 14 reads
// from the same metadata.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "driver/dxil/legacy-module.h"
#include "driver/dxil/module-queries.h"
#include "driver/dxil/module-text.h"
#include "driver/dxil/raw-call.h"
#include "oracle/expected-rendering.h"
#include "oracle/llvm-oracle.h"
#include "oracle/test-corpus.h"

namespace orq::ddi {
namespace {

using oracle::MetadataValue;
using Kind = MetadataValue::Kind;

TEST(Corpus, ModulesSurviveTheToolkit) {
  std::vector<oracle::CorpusModule> modules = oracle::testCorpusModules();
  if (modules.empty()) return;
  size_t normalised = 0, calls = 0;
  for (const oracle::CorpusModule& module : modules) {
    SCOPED_TRACE(module.name);
    const std::string& text = module.text;
    ASSERT_EQ(oracle::verifyModuleText(text), "");

    ModuleText model(text);
    ASSERT_EQ(model.render(), oracle::expectedRendering(text));

    for (const std::string& line : model.lines) {
      RawCall call;
      if (!rawCall(line, call, true)) continue;
      ++calls;
      std::string again = rawRender(call, call.args, call.result, true);
      RawCall reparsed;
      ASSERT_TRUE(rawCall(again, reparsed, true)) << line;
      EXPECT_EQ(reparsed.args, call.args) << line;
      EXPECT_EQ(reparsed.type, call.type) << line;
      EXPECT_EQ(reparsed.callee, call.callee) << line;
    }

    ModuleText pruned(text);
    ASSERT_TRUE(removeUnusedDxilDeclarations(pruned));
    EXPECT_EQ(oracle::verifyModuleText(pruned.render()), "");

    ModuleText legacy(text);
    if (normalizeLegacyModule(legacy)) {
      ++normalised;
      EXPECT_EQ(oracle::verifyModuleText(legacy.render()), "");
    }
  }
  EXPECT_GT(calls, 1000u);
  EXPECT_GT(normalised, 0u);
}

// The node an operand names when the toolkit can read it: a tuple written
// without "distinct", of `operands` operands unless that is 0 (any number).
const MetadataValue* plainNode(const MetadataValue& value, size_t operands = 0) {
  if (value.kind != Kind::Node || value.distinct) return nullptr;
  return operands == 0 || value.operands.size() == operands ? &value : nullptr;
}

// The entry tuple: the one operand of !dx.entryPoints, of five operands.
const MetadataValue* entryTuple(const oracle::NamedMetadata& entryPoints) {
  if (!entryPoints.present || entryPoints.node.operands.size() != 1) return nullptr;
  return plainNode(entryPoints.node.operands[0], 5);
}

std::optional<std::string> expectedEntryName(const MetadataValue* entry) {
  if (!entry) return std::nullopt;
  const MetadataValue& name = entry->operands[1];
  // An empty name, or one holding a NUL byte (written "\00"), names nothing.
  if (name.kind != Kind::String || name.string.empty() || name.string.find('\0') != std::string::npos)
    return std::nullopt;
  return name.string;
}

// An integer field as the toolkit's typed readers take it. Module text
// prints integers signed, and the i8 reader takes no sign: an i8 field
// above 127 does not read.
std::optional<std::uint64_t> field(const MetadataValue& value, unsigned bits) {
  if (value.kind != Kind::Integer || value.bits != bits || (bits == 8 && value.value > 127))
    return std::nullopt;
  return value.value;
}

// System values that the compiler lists with start row -1 when the shader
// reaches them without a register: output control point id, domain
// location, GS instance id, sample index, coverage, inner coverage, the
// four depth and stencil outputs, the four compute thread ids, view id and
// cull primitive.
bool mayLackARegister(std::uint64_t kind) {
  static constexpr std::uint64_t kKinds[] = {8, 9, 11, 12, 14, 15, 17, 18, 19, 20, 21, 22, 23, 24, 27, 30};
  return std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds);
}

// Every occupied register row of the signature as row * 16 + (component
// mask << start column), in element order; nothing when any element cannot
// be read or lies outside the 32 rows of 4 components.
std::optional<std::vector<std::uint32_t>> expectedSignatureOrder(const MetadataValue* entry, bool output) {
  constexpr std::uint64_t kPrimitiveId = 10;  // never holds a register
  constexpr std::uint64_t kNoRow = 0xFFFFFFFF;
  const MetadataValue* signatures = entry ? plainNode(entry->operands[2], 3) : nullptr;
  const MetadataValue* signature = signatures ? plainNode(signatures->operands[output ? 1 : 0]) : nullptr;
  if (!signature) return std::nullopt;
  std::vector<std::uint32_t> order;
  for (const MetadataValue& operand : signature->operands) {
    const MetadataValue* element = plainNode(operand, 11);
    std::optional<std::uint64_t> kind = element ? field(element->operands[3], 8) : std::nullopt;
    if (!kind) return std::nullopt;
    if (*kind == kPrimitiveId) continue;
    std::optional<std::uint64_t> rows = field(element->operands[6], 32),
                                 columns = field(element->operands[7], 8),
                                 startRow = field(element->operands[8], 32),
                                 startColumn = field(element->operands[9], 8);
    if (startRow == kNoRow && mayLackARegister(*kind)) continue;
    if (!rows || !columns || !startRow || !startColumn || *rows < 1 || *columns < 1 || *startRow > 31 ||
        *startRow + *rows > 32 || *startColumn > 3 || *startColumn + *columns > 4)
      return std::nullopt;
    for (std::uint64_t row = *startRow; row < *startRow + *rows; ++row)
      order.push_back(std::uint32_t(row * 16 + (((1u << *columns) - 1) << *startColumn)));
  }
  if (order.empty()) return std::nullopt;
  return order;
}

TEST(Corpus, EntryQueriesAgreeWithLlvmsReadingOfTheMetadata) {
  std::vector<oracle::CorpusModule> modules = oracle::testCorpusModules();
  if (modules.empty()) return;
  size_t names = 0, orders = 0;
  for (const oracle::CorpusModule& module : modules) {
    SCOPED_TRACE(module.name);
    // Named metadata, entry, signatures, signature, element: five levels.
    oracle::NamedMetadata entryPoints = oracle::readNamedMetadata(module.text, "dx.entryPoints", 5);
    ASSERT_EQ(entryPoints.diagnostic, "");
    const MetadataValue* entry = entryTuple(entryPoints);

    std::optional<std::string> expectedName = expectedEntryName(entry);
    std::string name;
    ASSERT_EQ(shaderEntryPointName(module.text, name), expectedName.has_value());
    if (expectedName) {
      EXPECT_EQ(name, *expectedName);
      ++names;
    }

    for (bool output : {false, true}) {
      SCOPED_TRACE(output ? "output signature" : "input signature");
      std::optional<std::vector<std::uint32_t>> expectedOrder = expectedSignatureOrder(entry, output);
      std::vector<std::uint32_t> order{7};
      ASSERT_EQ(shaderSignatureOrder(module.text, output, order), expectedOrder.has_value());
      if (expectedOrder) {
        EXPECT_EQ(order, *expectedOrder);
        ++orders;
      }
    }
  }
  // Both queries must find what they read in most real modules, not only
  // agree on refusing them.
  EXPECT_GT(names, modules.size() / 2);
  EXPECT_GT(orders, modules.size() / 2);
}

}  // namespace
}  // namespace orq::ddi
