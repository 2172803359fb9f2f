// dx.op call lines: code parts, parsing, rendering, extractvalue and the
// value names a line refers to.
#include <gtest/gtest.h>

#include "driver/dxil/module-text.h"
#include "driver/dxil/raw-call.h"
#include "oracle/llvm-oracle.h"

namespace orq::ddi {
namespace {

using Elements = std::vector<std::string>;

// A module whose function body holds the call lines the tests parse.
constexpr std::string_view kModule = R"(target datalayout = "e-m:e-p:32:32-i64:64-f80:32-n8:16:32-a:0:32-S32"
target triple = "dxil-ms-dx"

%dx.types.Handle = type { i8* }
%dx.types.ResRet.f32 = type { float, float, float, float }
%"struct;name" = type { i32 }

@"global;name" = external constant i32
@text = constant [6 x i8] c"a;b%c\00"

define void @main() !dbg !7 {
  %v = call float @dx.op.unary.f32(i32 6, float 1.000000e+00)  ; FAbs(value)
  %w = tail call float @dx.op.unary.f32(i32 6, float %v) #0
  call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %w), !dbg !9
  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 0, i32 0, i1 false)
  %r = call %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32 62, %dx.types.Handle %h, %dx.types.Handle %h, float 0.0, float 0.0, float undef, float undef, i32 0, i32 0, i32 undef, float 0.0)
  %x = extractvalue %dx.types.ResRet.f32 %r, 3, !dbg !9
  %"q;v" = load i32, i32* @"global;name"
  %s = call float @dx.op.unary.f32(i32 6, float bitcast (i32 ptrtoint (i32* @"global;name" to i32) to float)) ; ; comment
  ret void
}

declare float @dx.op.unary.f32(i32, float) #0
declare void @dx.op.storeOutput.f32(i32, i32, i32, i8, float)
declare %dx.types.Handle @dx.op.createHandle(i32, i8, i32, i32, i1)
declare %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32, %dx.types.Handle, %dx.types.Handle, float, float, float, float, i32, i32, i32, float)

attributes #0 = { nounwind readnone }

!llvm.dbg.cu = !{!1}
!llvm.module.flags = !{!4}
!1 = distinct !DICompileUnit(language: DW_LANG_C99, file: !2, producer: "x", isOptimized: false, runtimeVersion: 0, emissionKind: FullDebug)
!2 = !DIFile(filename: "a.hlsl", directory: "/")
!4 = !{i32 2, !"Debug Info Version", i32 3}
!7 = distinct !DISubprogram(name: "main", scope: !2, file: !2, line: 1, type: !8, spFlags: DISPFlagDefinition, unit: !1)
!8 = !DISubroutineType(types: !{null})
!9 = !DILocation(line: 1, scope: !7)
)";

// The round-trip test below verifies this module again after rewriting its calls, so it has to be
// valid to begin with.
TEST(RawCall, FixtureVerifies) {
  EXPECT_EQ(oracle::verifyModuleText(kModule), "");
}

// Beyond the cut, rawCode trims blanks at both ends, tabs and carriage returns included. Quotes
// count wherever they stand, in a local or global name, a constant string or a metadata string, so
// a semicolon inside them is text.
TEST(RawCode, CutsAtTheFirstCommentOutsideQuotes) {
  struct Case {
    std::string_view line, code;
  };
  const Case cases[] = {
      {"  ret void  ; done", "ret void"},
      {"  ret void", "ret void"},
      {"; only a comment", ""},
      {"\t \r", ""},
      {"  %\"q;v\" = load i32, i32* @\"global;name\" ; c", "%\"q;v\" = load i32, i32* @\"global;name\""},
      {"@text = constant [6 x i8] c\"a;b%c\\00\"", "@text = constant [6 x i8] c\"a;b%c\\00\""},
      {"!5 = !{!\"x;y\"} ; z", "!5 = !{!\"x;y\"}"},
      {"  call void @f() ; say \"hi;\"", "call void @f()"},
      {"  @\"open;", "@\"open;"},  // an unclosed quote has no comment after it
  };
  for (const Case& c : cases) EXPECT_EQ(rawCode(c.line), c.code) << c.line;
}

// A definition is a %name, then an equals sign with a blank on each side, then an instruction. The
// text part is everything after the equals sign and so spans the two others: "udiv i32 %a, %b"
// splits into "udiv" and "i32 %a, %b".
TEST(ReadDefinition, SplitsResultInstructionAndOperands) {
  struct Case {
    std::string_view code;
    bool defines;
    ValueDefinition parts;
  };
  // Among the rows that define nothing, "%x=add" lacks the blanks, "% =" has no name and "%x = "
  // no instruction. Type definitions do pass, with "type" as their instruction, so a caller that
  // wants values alone has to tell them apart.
  const Case cases[] = {
      {"  %q = udiv i32 %a, %b", true, {"%q", "udiv", "i32 %a, %b", "udiv i32 %a, %b"}},
      {"%7 = phi i32 [ 0, %1 ], [ %6, %5 ]",
       true,
       {"%7", "phi", "i32 [ 0, %1 ], [ %6, %5 ]", "phi i32 [ 0, %1 ], [ %6, %5 ]"}},
      // A quoted name may hold what ends other names.
      {"%\"a = b\" = load i32, i32* %p", true, {"%\"a = b\"", "load", "i32, i32* %p", "load i32, i32* %p"}},
      {"%dx.types.Handle = type { i8* }", true, {"%dx.types.Handle", "type", "{ i8* }", "type { i8* }"}},
      {"store i32 %a, i32* %p", false, {}},
      {"call void @f(i32 %x) ; %y = add", false, {}},
      {"%x=add i32 1, 2", false, {}},
      {"% = add i32 1, 2", false, {}},
      {"%x = ", false, {}},
  };
  for (const Case& c : cases) {
    ValueDefinition got;
    ASSERT_EQ(readDefinition(c.code, got), c.defines) << c.code;
    // definedInstruction is held to the same verdicts as readDefinition: the parts of a rejected
    // row are value-initialized, so it must return an empty string there.
    EXPECT_EQ(definedInstruction(c.code), c.parts.instruction) << c.code;
    if (!c.defines) continue;
    EXPECT_EQ(got.result, c.parts.result) << c.code;
    EXPECT_EQ(got.instruction, c.parts.instruction) << c.code;
    EXPECT_EQ(got.operands, c.parts.operands) << c.code;
    EXPECT_EQ(got.text, c.parts.text) << c.code;
  }
}

// One call line with the record it should parse to. allowQuoted goes to rawCall as its third
// argument and decides whether a callee written in quotes is taken.
struct CallCase {
  std::string_view line;
  bool allowQuoted;
  bool ok;
  RawCall call;
};

// Operands are split only at commas outside brackets, so a vector, a struct or a nested constant
// expression stays one operand: the sampleLevel row has three. The suffix is what follows the
// closing parenthesis, without the comment, and keeps its leading blank or comma so that rendering
// can append it unchanged. A void call has an empty result, and a tail marker is accepted without
// showing in any part.
TEST(RawCall, ParsesCallLines) {
  const CallCase cases[] = {
      {"  %v = call float @dx.op.unary.f32(i32 6, float %x)  ; FAbs(value)",
       false,
       true,
       {"%v", "float", "@dx.op.unary.f32", "", {"i32 6", "float %x"}}},
      {"  %v = tail call float @dx.op.unary.f32(i32 6, float %x) #0",
       false,
       true,
       {"%v", "float", "@dx.op.unary.f32", " #0", {"i32 6", "float %x"}}},
      {"  tail   call void @dx.op.storeOutput.f32(i32 5, i32 0, i32 0, i8 0, float %w), !dbg !9",
       false,
       true,
       {"", "void", "@dx.op.storeOutput.f32", ", !dbg !9", {"i32 5", "i32 0", "i32 0", "i8 0", "float %w"}}},
      {"  %r = call %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32 62, <2 x i32> <i32 1, i32 2>, "
       "{ i32, i32 } { i32 1, i32 2 })",
       false,
       true,
       {"%r",
        "%dx.types.ResRet.f32",
        "@dx.op.sampleLevel.f32",
        "",
        {"i32 62", "<2 x i32> <i32 1, i32 2>", "{ i32, i32 } { i32 1, i32 2 }"}}},
      {"  %s = call float @dx.op.unary.f32(i32 6, float bitcast (i32 ptrtoint (i32* "
       "@\"global;name\" to i32) to float)) ; ; comment",
       false,
       true,
       {"%s",
        "float",
        "@dx.op.unary.f32",
        "",
        {"i32 6", "float bitcast (i32 ptrtoint (i32* @\"global;name\" to i32) to float)"}}},
      {"  call void @dx.op.discard()", false, true, {"", "void", "@dx.op.discard", "", {}}},
      {"  %v = call float @\"dx.op.unary.f32\"(i32 6, float %x)",
       true,
       true,
       {"%v", "float", "@\"dx.op.unary.f32\"", "", {"i32 6", "float %x"}}},
  };
  for (const CallCase& c : cases) {
    RawCall call;
    ASSERT_EQ(rawCall(c.line, call, c.allowQuoted), c.ok) << c.line;
    EXPECT_EQ(call.result, c.call.result) << c.line;
    EXPECT_EQ(call.type, c.call.type) << c.line;
    EXPECT_EQ(call.callee, c.call.callee) << c.line;
    EXPECT_EQ(call.suffix, c.call.suffix) << c.line;
    EXPECT_EQ(call.args, c.call.args) << c.line;
  }
}

// Finding "@dx.op." in a line is not enough. It has to be the callee of a call instruction and be
// followed by balanced parentheses; a declaration, another instruction, a tail without call or a
// mention inside a comment is refused.
TEST(RawCall, RejectsWhatIsNoDxOpCall) {
  const std::pair<std::string_view, bool> cases[] = {
      {"  v = call float @dx.op.unary.f32(i32 6, float %x)", false},       // result without %
      {"  %v = call float @\"dx.op.unary.f32\"(i32 6, float %x)", false},  // quoted, not allowed
      {"  %v = call float @dx.op.unary.f32(i32 6, float (%x)", false},     // unbalanced
      {"  %v = call float @dx.op.unary.f32(i32 6", false},                 // no ")"
      {"  %v = call float @dx.op.unary.f32)(", false},                     // "(" after ")"
      {"declare float @dx.op.unary.f32(i32, float)", false},
      {"@dx.op.unary.f32(i32 6)", false},  // nothing before
      {"  %v = fadd float @dx.op.unary.f32(i32 6)", false},
      {"  %v = tail @dx.op.unary.f32(i32 6)", false},
      {"  %v = call float @other(i32 6)", false},
      {"  %v = call float @f(i32 6) ; @dx.op.unary.f32(i32 6)", false},
      {"", false},
  };
  for (const auto& [line, allowQuoted] : cases) {
    RawCall call;
    EXPECT_FALSE(rawCall(line, call, allowQuoted)) << line;
  }
  // A refused line leaves the record as it was, so a caller can try line after line with one
  // record and still hold the last call it read.
  RawCall untouched{"%keep", "t", "c", "s", {"a"}};
  EXPECT_FALSE(rawCall("  ret void", untouched));
  EXPECT_EQ(untouched.result, "%keep");
  EXPECT_EQ(untouched.args, std::vector<std::string_view>{"a"});
}

// Rendering writes one fixed layout: two blanks of indent, one blank after each comma, a closing
// newline. The source's tail marker, its extra blanks between operands and its comment do not come
// back, whether or not the suffix is kept.
TEST(RawCall, RendersUnderAnyNameWithOrWithoutSuffix) {
  RawCall call;
  ASSERT_TRUE(rawCall("  %v = tail call float @dx.op.unary.f32(i32 6,   float %x), !dbg !9 ; c", call));
  EXPECT_EQ(rawRender(call, call.args, call.result, false),
            "  %v = call float @dx.op.unary.f32(i32 6, float %x)\n");
  EXPECT_EQ(rawRender(call, {"i32 7", "float 0.0"}, "%n", true),
            "  %n = call float @dx.op.unary.f32(i32 7, float 0.0), !dbg !9\n");
  // An empty result name drops the "%name = " part, and an empty list leaves bare parentheses.
  EXPECT_EQ(rawRender(call, Elements{}, "", false), "  call float @dx.op.unary.f32()\n");
}

// A pass that changes one operand renders the call's own views with that one
// pointing at its text: the line must come out as from owned copies, and
// every part of the record must lie in the line it was read from.
TEST(RawCall, RendersViewsWithAReplacedOperandAsOwnedOperands) {
  // The record holds views, so this string has to stay alive and unchanged as long as call is
  // used.
  const std::string line =
      "  %r = call %dx.types.ResRet.f32 @dx.op.bufferLoad.f32(i32 68, %dx.types.Handle %h, i32 %i, "
      "i32 undef), !dbg !3";
  RawCall call;
  ASSERT_TRUE(rawCall(line, call));
  const auto inLine = [&](std::string_view part) {
    return part.data() >= line.data() && part.data() + part.size() <= line.data() + line.size();
  };
  for (std::string_view part : {call.result, call.type, call.callee, call.suffix})
    EXPECT_TRUE(inLine(part)) << part;
  for (std::string_view arg : call.args) EXPECT_TRUE(inLine(arg)) << arg;

  std::vector<std::string_view> operands = call.args;
  // operands[2] will point into this string, so it must live until the last render below; a
  // temporary in its place would leave a dangling view.
  std::string index = "i32 " + std::string("%clamped");
  operands[2] = index;
  Elements owned(call.args.begin(), call.args.end());
  owned[2] = index;
  for (bool keepSuffix : {false, true}) {
    EXPECT_EQ(rawRender(call, operands, "%s", keepSuffix), rawRender(call, owned, "%s", keepSuffix));
  }
  EXPECT_EQ(
      rawRender(call, operands, call.result, true),
      "  %r = call %dx.types.ResRet.f32 @dx.op.bufferLoad.f32(i32 68, %dx.types.Handle %h, i32 %clamped, "
      "i32 undef), !dbg !3\n");
  // The call's own operands are left as the line has them.
  EXPECT_EQ(call.args[2], "i32 %i");
}

// Takes each call from text to record, back to text and to a record again. The module verified at
// the end contains the rendered lines, so a line that still parses but is no longer valid IR fails
// too.
TEST(RawCall, EveryFixtureCallSurvivesRenderingAndTheModuleStillVerifies) {
  ModuleText model(kModule);
  size_t calls = 0;
  for (std::string& line : model.lines) {
    RawCall call;
    if (!rawCall(line, call)) continue;
    ++calls;
    std::string rendered = rawRender(call, call.args, call.result, true);
    // rawRender ends with a newline, which has to go before the text is put back as one line of
    // the model.
    rendered.pop_back();
    RawCall again;
    ASSERT_TRUE(rawCall(rendered, again)) << rendered;
    EXPECT_EQ(again.args, call.args);
    EXPECT_EQ(again.suffix, call.suffix);
    // This comes last: call holds views into line, and assigning to it earlier would leave the
    // comparisons above reading overwritten text.
    line = rendered;
  }
  // These are the calls defining %v, %w, %h, %r and %s plus the void storeOutput; without the
  // count, a rawCall that refused every line would pass.
  EXPECT_EQ(calls, 6u);
  EXPECT_EQ(oracle::verifyModuleText(model.render()), "");
}

// rawExtract accepts a line only if it names the call's exact result type and value, so %r2 does
// not pass for %r, nor ResRet.i32 for ResRet.f32. It must answer the same from the full record and
// from what rawCallResult returns.
TEST(RawExtract, RecognisesOneElementOfTheCallsResult) {
  RawCall call;
  const std::string_view callLine = "  %r = call %dx.types.ResRet.f32 @dx.op.sampleLevel.f32(i32 62)";
  ASSERT_TRUE(rawCall(callLine, call));
  // The result kept as views into the call's line reads the same extracts.
  const RawCallResult views = rawCallResult(callLine, call);
  EXPECT_EQ(views.result, "%r");
  EXPECT_EQ(views.type, "%dx.types.ResRet.f32");
  EXPECT_TRUE(views.result.data() >= callLine.data() &&
              views.type.data() < callLine.data() + callLine.size());
  struct Case {
    std::string_view line;
    bool ok;
    std::string_view value;
    std::uint32_t index;
  };
  // Several blanks may precede the index, and a comma or a comment may follow it, but a second
  // number, a sign or no number is refused. Four is the highest index taken: DXIL's ResRet types
  // carry a status value behind four elements. A second blank right after extractvalue is refused
  // too.
  const Case cases[] = {
      {"  %x = extractvalue %dx.types.ResRet.f32 %r, 3, !dbg !9", true, "%x", 3},
      {"  %x = extractvalue %dx.types.ResRet.f32 %r,   0 ; c", true, "%x", 0},
      {"  %x = extractvalue %dx.types.ResRet.f32 %r, 4", true, "%x", 4},
      {"  %x = extractvalue %dx.types.ResRet.f32 %r, 5", false, "", 0},
      {"  %x = extractvalue  %dx.types.ResRet.f32 %r, 3", false, "", 0},
      {"  %x = extractvalue %dx.types.ResRet.f32 %r2, 3", false, "", 0},
      {"  %x = extractvalue %dx.types.ResRet.f32 %r, 3 4", false, "", 0},
      {"  %x = extractvalue %dx.types.ResRet.f32 %r, -1", false, "", 0},
      {"  %x = extractvalue %dx.types.ResRet.f32 %r, ", false, "", 0},
      {"  x = extractvalue %dx.types.ResRet.f32 %r, 3", false, "", 0},
      {"  %x = extractvalue %dx.types.ResRet.i32 %r, 3", false, "", 0},
      {"a", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string value;
    std::uint32_t index = 99;
    ASSERT_EQ(rawExtract(c.line, call, value, index), c.ok) << c.line;
    std::string viewValue;
    std::uint32_t viewIndex = 99;
    EXPECT_EQ(rawExtract(c.line, views, viewValue, viewIndex), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(viewValue, c.value);
    EXPECT_EQ(viewIndex, c.index);
  }
  // A void call has no result to extract from, yet its empty name makes "extractvalue void , 0"
  // fit a plain comparison of type and name. The empty result therefore has to be refused on its
  // own account, for both kinds of record.
  RawCall noResult;
  const std::string_view discard = "  call void @dx.op.discard()";
  ASSERT_TRUE(rawCall(discard, noResult));
  std::string value;
  std::uint32_t index = 0;
  EXPECT_FALSE(rawExtract("  %x = extractvalue void , 0", noResult, value, index));
  EXPECT_FALSE(rawExtract("  %x = extractvalue void , 0", rawCallResult(discard, noResult), value, index));
}

// The scan reports the defined name as well as the used ones, and type names such as
// %dx.types.Handle, so callers that want operands only must filter. A percent sign without a name
// after it gives nothing. An escaped quote does not end a quoted name, and an unclosed name runs
// to the end of the line.
TEST(RawReferences, ReportsEveryValueNameInOrder) {
  struct Case {
    std::string_view line;
    Elements names;
  };
  const Case cases[] = {
      {"  %a = add i32 %b, %\"c d\" ; %e", {"%a", "%b", "%\"c d\""}},
      {"  ret void", {}},
      {"  %h = call %dx.types.Handle @dx.op.createHandle(i32 57, i8 0, i32 %i.1, i32 %$-x_2, i1 false)",
       {"%h", "%dx.types.Handle", "%i.1", "%$-x_2"}},
      {"  %1 = urem i32 %0, 5", {"%1", "%0"}},
      {"  %x = load i32, i32* @\"a%b\"", {"%x"}},  // a quoted global name is no reference
      {"@text = constant [6 x i8] c\"a;b%c\\00\"", {}},
      {"  %\"esc\\\"aped\" = add i32 %% , %", {"%\"esc\\\"aped\""}},
      {"  %\"open = add", {"%\"open = add"}},
      // Strings and quoted names in turn, each "%" after one still found.
      {"  %\"a\" = call i8 @f(i8 %b, metadata !\"c%d\", i8 %e, [2 x i8] c\"%f\", i8 %\"g\")",
       {"%\"a\"", "%b", "%e", "%\"g\""}},
  };
  for (const Case& c : cases) {
    Elements names;
    rawReferences(c.line, [&](std::string_view name) { names.emplace_back(name); });
    EXPECT_EQ(names, c.names) << c.line;
  }
}

}  // namespace
}  // namespace orq::ddi
