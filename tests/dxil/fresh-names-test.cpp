// Fresh names: the prefix is new to the module however it spells its names,
// and every name the framework writes reads back in LLVM as the name meant.
#include <gtest/gtest.h>

#include <llvm/AsmParser/Parser.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/LLVMContext.h>
#include <llvm/IR/Metadata.h>
#include <llvm/IR/Module.h>
#include <llvm/Support/SourceMgr.h>

#include "driver/dxil/fresh-names.h"

namespace orq::ddi {
namespace {

TEST(UniquePrefix, IsAbsentFromTheModuleInEverySpelling) {
  struct Case {
    std::string_view text;
    std::string_view prefix;
  };
  const Case cases[] = {
      {"", "orq.idiv."},
      {"  %orq.idiv = add i32 1, 2\n", "orq.idiv."},
      {"  %orq.idiv.0.zero = icmp eq i32 %b, 0\n", "orq.idiv.x"},
      {"%orq.idiv.1 %orq.idiv.x3\n", "orq.idiv.xx"},
      // The same name written with an escape, and split over a comment.
      {"  %\"orq\\2Eidiv.0\" = add i32 1, 2\n", "orq.idiv.x"},
      {"  call void @\"\\01?orq.idiv.x@@\"() ; \"orq.idiv.\"\n", "orq.idiv.xx"},
      {"!0 = !{!\"orq\\2eidiv\\2E\"}\n", "orq.idiv.x"},
      {"  %a = add i32 1, 2 ; \\ a lone backslash, orq.idiv\n", "orq.idiv."},
  };
  for (const Case& c : cases) EXPECT_EQ(uniquePrefix(c.text, "orq.idiv."), c.prefix) << c.text;

  FreshNames names("%orq.fp64.3 = add i64 1, 2\n", "orq.fp64.");
  EXPECT_EQ(names.prefix(), "orq.fp64.x");
  EXPECT_EQ(names.value("7.lo"), "%orq.fp64.x7.lo");
  EXPECT_EQ(names.label("loop"), "orq.fp64.xloop:");
  EXPECT_EQ(names.global("helper"), "@orq.fp64.xhelper");
  EXPECT_EQ(names.value("a b"), "%\"orq.fp64.xa b\"");
  EXPECT_EQ(names.next(), 0u);
  EXPECT_EQ(names.next(), 1u);
}

TEST(LettersToAbsent, OneMoreThanTheLongestRunAfterTheBase) {
  struct Case {
    std::string_view text;
    std::string_view base;
    bool ignoreCase;
    std::size_t letters;
  };
  const Case cases[] = {
      {"", "ab", false, 0},
      {"a b", "ab", false, 0},
      {"ab", "ab", false, 1},
      // The longest run decides, wherever it stands, and it may end the text.
      {"abxxx abx abxx", "ab", false, 4},
      {"abx abxxxxx", "ab", false, 6},
      // Overlapping occurrences of a base made of the letter itself.
      {"xxxxx", "xx", false, 4},
      {"xx.xxxx", "xx", false, 3},
      {"AbXx aBxXx", "ab", true, 4},
      {"AbXx", "ab", false, 0},
      // An empty base occurs at every position.
      {"axxb", "", false, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lettersToAbsent(c.text, c.base, 'x', c.ignoreCase), c.letters) << c.text;

  // A run far longer than any name: one scan gives what lengthening letter
  // by letter would.
  const std::string run = "%orq.idiv." + std::string(100000, 'x') + " = add i32 1, 2\n";
  EXPECT_EQ(uniquePrefix(run, "orq.idiv."), "orq.idiv." + std::string(100001, 'x'));
}

TEST(FreshNames, ReadBackInLlvmAsTheNameMeant) {
  const std::string names[] = {"orq.plain-$_9",   "with space",  "quote\"inside", "back\\slash",
                               "tab\tline\nfeed", "caf\xC3\xA9", "9starts",       "123",
                               "semi;colon",      ":colon"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(isPlainName(name), name == "orq.plain-$_9");
    std::string text = "define void " + globalName(name) + "() {\n" + labelLine(name) + "\n  " +
                       localName(name + "#") + " = add i32 1, 2\n  ret void\n}\n!named = !{!0}\n!0 = !{" +
                       metadataString(name) + "}\n";
    llvm::LLVMContext context;
    llvm::SMDiagnostic error;
    std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(text, error, context);
    ASSERT_TRUE(module) << error.getMessage().str() << "\n" << text;
    llvm::Function* function = module->getFunction(name);
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(function->getEntryBlock().getName().str(), name);
    EXPECT_EQ(function->getEntryBlock().front().getName().str(), name + "#");
    auto* node = module->getNamedMetadata("named")->getOperand(0);
    EXPECT_EQ(llvm::cast<llvm::MDString>(node->getOperand(0))->getString().str(), name);

    std::string decoded;
    std::string written = metadataString(name);
    ASSERT_TRUE(unescapeQuoted(std::string_view(written).substr(2, written.size() - 3), decoded));
    EXPECT_EQ(decoded, name);
  }
  std::string text;
  EXPECT_FALSE(unescapeQuoted("a\\00b", text));
  EXPECT_FALSE(unescapeQuoted("a\\4", text));
  EXPECT_FALSE(unescapeQuoted("a\\zz", text));
  EXPECT_TRUE(unescapeQuoted("\\01?main", text));
  EXPECT_EQ(text, "\x01?main");
}

}  // namespace
}  // namespace orq::ddi
