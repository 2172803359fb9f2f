// Functions, blocks and landmarks of a module's lines.
#include <gtest/gtest.h>

#include "driver/dxil/module-ranges.h"
#include "oracle/llvm-oracle.h"

namespace orq::ddi {
namespace {

constexpr std::string_view kModule = R"(%T = type { i32 }

@g = global i32 0

; Function Attrs: nounwind
define i32 @first(i32 %x) #0 {
  %a = add i32 %x, 1
  br label %loop

loop:                                             ; preds = %0, %loop
  %i = phi i32 [ 0, %0 ], [ %n, %loop ]
  ; a comment line
  %n = add i32 %i, 1
  %c = icmp ult i32 %n, %a
  br i1 %c, label %loop, label %"exit block"

"exit block":                                     ; preds = %loop
  switch i32 %n, label %1 [
    i32 0, label %1
  ]

1:
  ret i32 %n
}

declare void @ext()

define void @"\01?second@@"() {
entry:
  ret void
}

attributes #0 = { nounwind }

!0 = !{}
)";

TEST(ModuleRanges, FindsFunctionsBlocksAndLandmarks) {
  ASSERT_EQ(oracle::verifyModuleText(kModule), "");
  ModuleText model(kModule);
  ModuleLayout layout;
  ASSERT_TRUE(readLayout(model, layout));
  EXPECT_EQ(layout.firstGlobal, 2u);
  EXPECT_EQ(layout.firstMetadata, 32u);
  ASSERT_EQ(layout.functions.size(), 2u);
  EXPECT_EQ(layout.functions[0].name, "@first");
  EXPECT_EQ(layout.functions[0].define, 5u);
  EXPECT_EQ(layout.functions[0].close, 23u);
  EXPECT_EQ(layout.functions[1].name, "@\"\\01?second@@\"");
  // The result points into layout.functions, so it is valid only while that vector is left
  // unchanged.
  EXPECT_EQ(findFunction(layout, "@\"\\01?second@@\""), &layout.functions[1]);
  EXPECT_EQ(findFunction(layout, "@ext"), nullptr);  // declared, not defined

  std::vector<BlockRange> blocks = blockRanges(model, layout.functions[0]);
  ASSERT_EQ(blocks.size(), 4u);
  const std::string_view names[] = {"", "loop", "\"exit block\"", "1"};
  const size_t labels[] = {5, 9, 16, 21};
  for (size_t b = 0; b < blocks.size(); ++b) {
    EXPECT_EQ(blocks[b].name, names[b]);
    EXPECT_EQ(blocks[b].label, labels[b]);
    EXPECT_EQ(blocks[b].begin, labels[b] + 1);
    EXPECT_EQ(blocks[b].end, b + 1 < blocks.size() ? labels[b + 1] : 23u);
  }
  EXPECT_EQ(firstInsertionLine(model, blocks[0]), 6u);
  EXPECT_EQ(firstInsertionLine(model, blocks[1]), 12u);  // past the phi and the comment
  EXPECT_EQ(terminatorLine(model, blocks[0]), 7u);
  EXPECT_EQ(terminatorLine(model, blocks[1]), 14u);
  EXPECT_EQ(terminatorLine(model, blocks[2]), 17u);  // the switch, not its "]"
  // The body opens with a label of its own, and no empty unnamed block may be reported before it.
  EXPECT_EQ(blockRanges(model, layout.functions[1]).size(), 1u);
}

// The three texts lack a closing brace, lack an opening brace, and start a second function inside
// an open one.
TEST(ModuleRanges, RefusesBodiesItCannotDelimit) {
  for (std::string_view text : {"define void @f() {\n  ret void\n", "define void @f()\n",
                                "define void @f() {\n"
                                "define void @g() {\n}\n"}) {
    ModuleText model(text);
    ModuleLayout layout;
    EXPECT_FALSE(readLayout(model, layout)) << text;
  }
  ModuleText empty("");
  ModuleLayout layout;
  ASSERT_TRUE(readLayout(empty, layout));
  EXPECT_EQ(layout.firstGlobal, 0u);
  EXPECT_EQ(layout.firstMetadata, 0u);
}

}  // namespace
}  // namespace orq::ddi
