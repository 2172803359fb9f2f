// Collected edits: random sequences against a reference model of the lines,
// refusal without a trace, metadata and declarations.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "driver/dxil/function-types.h"
#include "driver/dxil/module-edits.h"
#include "oracle/llvm-oracle.h"

namespace orq::ddi {
namespace {

using Lines = std::vector<std::string>;

// The lines an edit text stands for, as the edits define them.
Lines linesOf(const std::string& text) {
  // An empty text stands for one blank line, not for no lines. The loop below would give none,
  // since its condition fails at once.
  if (text.empty()) return {""};
  Lines lines;
  size_t start = 0;
  // Stopping at the size makes a final line feed close the last line instead of opening another:
  // "d\n" gives just "d", while "e\n\nf" gives "e", a blank line and "f". Carriage returns are not
  // stripped here, so the texts passed in must hold none.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // With no line feed left, end is the text's size, so start lands one past it and the loop
    // ends.
    start = end + 1;
  }
  return lines;
}

// The edited module as a list of pieces, each tied to the original line it
// stands before, in place of, or after; edits are applied one by one.
class Reference {
 public:
  // Each original line gets exactly one piece of kind line, which is never erased afterwards. That
  // is what lets anchor() find line n after any number of edits.
  explicit Reference(const Lines& lines) {
    for (size_t n = 0; n < lines.size(); ++n) pieces_.push_back({n, Piece::line, {lines[n]}});
  }
  void insertBefore(size_t n, const std::string& text) {
    // The new piece goes directly ahead of the line's own piece, so behind texts inserted before
    // that line earlier: call order is kept. With n equal to the line count, anchor() gives the
    // end and the text is appended.
    pieces_.insert(pieces_.begin() + static_cast<long>(anchor(n)), {n, Piece::before, linesOf(text)});
  }
  void insertAfter(size_t n, const std::string& text) {
    size_t at = anchor(n) + 1;
    while (at < pieces_.size() && pieces_[at].origin == n && pieces_[at].kind == Piece::after) ++at;
    pieces_.insert(pieces_.begin() + static_cast<long>(at), {n, Piece::after, linesOf(text)});
  }
  void replace(size_t n, const std::string& text) { pieces_[anchor(n)].lines = linesOf(text); }
  // The emptied piece stays in the list as an anchor for insertions around the removed line. This
  // differs from replacing with an empty text, which leaves a blank line.
  void remove(size_t n) { pieces_[anchor(n)].lines.clear(); }
  Lines lines() const {
    Lines out;
    for (const Piece& piece : pieces_) out.insert(out.end(), piece.lines.begin(), piece.lines.end());
    return out;
  }

 private:
  struct Piece {
    enum Kind {
      before,
      line,
      after
    };
    // For a piece of kind before, this may equal the number of original lines, meaning the end of
    // the module.
    size_t origin;
    Kind kind;
    Lines lines;
  };
  // The piece of the original line n, or the end for n past the last line.
  size_t anchor(size_t n) const {
    // The kind has to be checked as well, because inserted pieces carry the same origin as the
    // line they are tied to.
    for (size_t at = 0; at < pieces_.size(); ++at)
      if (pieces_[at].origin == n && pieces_[at].kind == Piece::line) return at;
    return pieces_.size();
  }
  // Kept in output order, so lines() only has to join them.
  std::vector<Piece> pieces_;
};

std::string rendered(const Lines& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// An edit's text is written as its lines, whether it runs to one line or
// many, with or without carriage returns before its line feeds.
TEST(ModuleEdits, TextsWriteTheirLinesAsCommitted) {
  struct Case {
    const char* text;
    const char* rendered;
  };
  // A text's final line feed adds no blank line, so "\n\n" gives two blank lines, not three. A
  // carriage return is dropped at the end of a line, even the last one without a line feed, but
  // kept inside a line, as in "a\rb".
  const Case kCases[] = {
      {"a", "x\na\ny\n"},
      {"a\nb", "x\na\nb\ny\n"},
      {"a\n", "x\na\ny\n"},
      {"", "x\n\ny\n"},
      {"\n\n", "x\n\n\ny\n"},
      {"a\r\nb\r\n", "x\na\nb\ny\n"},
      {"a\rb\nc\r", "x\na\rb\nc\ny\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    ModuleText model("x\ny\n");
    ModuleEdits edits(model);
    edits.insertAfter(0, c.text);
    std::string out;
    ASSERT_TRUE(edits.render(out));
    EXPECT_EQ(out, c.rendered);
    ASSERT_TRUE(edits.commit());
    EXPECT_EQ(model.render(), c.rendered);

    // A replacement written with the module gives the same lines.
    if (std::string_view(c.text).find('\r') != std::string_view::npos) continue;
    // The extra line z is the one replaced, so the result must equal inserting the same text
    // between x and y.
    ModuleText written("x\nz\ny\n");
    ModuleEdits late(written);
    // The length is given up front and the callback appends exactly that many characters. For the
    // empty text both are zero, and the result must still be one blank line.
    late.replaceWritten(1, std::strlen(c.text), [&c](std::string& to) { to.append(c.text); });
    ASSERT_TRUE(late.render(out));
    EXPECT_EQ(out, c.rendered);
    ASSERT_TRUE(late.commit());
    EXPECT_EQ(written.render(), c.rendered);
  }
}

TEST(ModuleEdits, RandomSequencesMatchTheReference) {
  // The texts mix plain lines, blank lines, several lines in one text and metadata names that
  // repeat, so edits can add, hide or redefine names that the model's index holds.
  const std::string fragments[] = {"  %a = add i32 1, 2",
                                   "",
                                   "!1 = !{}",
                                   "!2 = !{i32 2}",
                                   "!dx.x = !{!1}",
                                   "b\nc",
                                   "d\n",
                                   "\n",
                                   "e\n\nf",
                                   "!7 = !{!\"x\"}\n!1 = !{i32 9}",
                                   "}"};
  std::uint32_t seed = 2024;
  // A fixed seed makes every run produce the same sequences. The low eight bits are dropped
  // because they repeat with short periods in a generator that wraps at a power of two. The bound
  // must not be zero.
  auto next = [&seed](std::uint32_t bound) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (std::uint32_t n = next(8); n > 0; --n) text += fragments[next(std::size(fragments))] + "\n";
    ModuleText model(text);
    // Taken before any edit, to show later that a refused commit changed nothing and to know the
    // starting nextId.
    const ModuleText before = model;
    const size_t count = model.lines.size();
    Reference reference(model.lines);
    ModuleEdits edits(model);
    std::vector<bool> replaced(count, false);
    bool valid = true;
    for (std::uint32_t e = next(10); e > 0; --e) {
      const std::string& piece = fragments[next(std::size(fragments))];
      // An empty module has no line to replace or insert after, so only case 0 may be drawn; the
      // other cases would call next(0). Otherwise draws 2 and 3 both reach the default, making
      // half of the edits replacements or removals.
      switch (next(count ? 4 : 1)) {
        case 0: {
          // The extra position is the one past the last line, where an insertion appends.
          size_t line = next(static_cast<std::uint32_t>(count + 1));
          edits.insertBefore(line, piece);
          reference.insertBefore(line, piece);
          break;
        }
        case 1: {
          size_t line = next(static_cast<std::uint32_t>(count));
          edits.insertAfter(line, piece);
          reference.insertAfter(line, piece);
          break;
        }
        default: {
          size_t line = next(static_cast<std::uint32_t>(count));
          // A removal counts as a replacement: any second replace or remove of one line makes the
          // whole set invalid, even when both ask for the same thing.
          if (replaced[line]) valid = false;
          replaced[line] = true;
          if (next(3) == 0) {
            edits.remove(line);
            reference.remove(line);
          } else {
            edits.replace(line, piece);
            reference.replace(line, piece);
          }
        }
      }
    }
    SCOPED_TRACE(text);
    ASSERT_EQ(edits.valid(), valid);
    // Filled beforehand so that a refused render is seen to clear its output, not merely leave it
    // alone.
    std::string out = "stale";
    if (!valid) {
      // A line replaced twice: nothing is written and the model stays.
      EXPECT_FALSE(edits.render(out));
      EXPECT_EQ(out, "");
      EXPECT_FALSE(edits.commit());
      EXPECT_EQ(model.lines, before.lines);
      EXPECT_EQ(model.index, before.index);
      continue;
    }
    Lines expected = reference.lines();
    ASSERT_TRUE(edits.render(out));
    ASSERT_EQ(out, rendered(expected));
    ASSERT_TRUE(edits.commit());
    ASSERT_EQ(model.lines, expected);
    // The committed model is the model of its own text.
    ModuleText reread(out);
    ASSERT_EQ(model.index, reread.index);
    // Numbers are not given back. If a module's highest node is !7 and its line is removed, nextId
    // stays 8 although the committed text alone would give a lower one.
    ASSERT_EQ(model.nextId, std::max(before.nextId, reread.nextId));
  }
}

TEST(ModuleEdits, ADeclinedOrRefusedPassLeavesTheModuleAsItWas) {
  const std::string text = "define void @f() {\n  ret void\n}\n!0 = !{}\n";
  ModuleText model(text);
  {
    ModuleEdits declined(model);
    declined.insertBefore(1, "  %x = add i32 1, 2");
    declined.set("!0", {"i32 1"});
    // Takes a number inside the edits only; the model's nextId must still be 1 once they are
    // dropped.
    declined.add({});
    declined.declare("@g", "declare void @g()");
  }  // dropped
  EXPECT_EQ(model.render(), text);
  EXPECT_EQ(model.nextId, 1u);

  for (auto bad : {+[](ModuleEdits& e) { e.insertAfter(4, "x"); }, +[](ModuleEdits& e) { e.replace(9, "x"); },
                   +[](ModuleEdits& e) { e.insertBefore(5, "x"); },
                   +[](ModuleEdits& e) {
                     e.replace(3, "x");
                     e.set("!0", {});
                   }}) {
    ModuleEdits edits(model);
    // A good edit comes first, so the checks also show that one bad edit holds back the good ones.
    edits.insertBefore(0, "; first");
    bad(edits);
    std::string out;
    EXPECT_FALSE(edits.valid());
    EXPECT_FALSE(edits.commit());
    EXPECT_FALSE(edits.render(out));
    EXPECT_EQ(model.render(), text);
  }
}

TEST(ModuleEdits, MetadataReadsItsOwnWritesAndNumbersNeverWrap) {
  // The highest number is !5, so the first added node is !6; the gap at !4 is not filled.
  ModuleText model("!dx.a = !{!3}\n!3 = !{i32 1}\n!5 = !{}\n");
  ModuleEdits edits(model);
  std::vector<std::string> elements;
  edits.set("!3", {"i32 2"});
  // Setting one name twice is allowed, unlike replacing one line twice, and the node is still
  // written once.
  edits.set("!3", {"i32 3"});  // the later one wins
  ASSERT_TRUE(edits.get("!3", elements));
  EXPECT_EQ(elements, std::vector<std::string>{"i32 3"});
  EXPECT_EQ(edits.add({"!3"}), "!6");
  // The module has no such name, so this becomes a new line at the end, after the node added
  // before it.
  edits.set("!dx.b", {"!6"});
  ASSERT_TRUE(edits.get("!6", elements));
  EXPECT_EQ(elements, std::vector<std::string>{"!3"});
  EXPECT_TRUE(model.get("!3", elements));  // the model is untouched until commit
  EXPECT_EQ(elements, std::vector<std::string>{"i32 1"});
  ASSERT_TRUE(edits.commit());
  EXPECT_EQ(model.render(), "!dx.a = !{!3}\n!3 = !{i32 3}\n!5 = !{}\n!6 = !{!3}\n!dx.b = !{!6}\n");
  EXPECT_EQ(model.index.at("!dx.b"), 4u);
  EXPECT_EQ(model.nextId, 7u);

  // The next number is 4294967294, the last one add() hands out. After it nextId rests at
  // 4294967295, the largest 32-bit value, instead of wrapping to 0.
  ModuleText full("!4294967292 = !{}\n!4294967293 = !{}\n");
  ModuleEdits last(full);
  EXPECT_EQ(last.add({}), "!4294967294");
  EXPECT_EQ(last.add({}), "");  // nothing lies past it, and !0 up are never taken again
  EXPECT_EQ(last.add({}), "");
  // An add() that finds no number returns an empty name but does not invalidate the edits: the one
  // node that got a number is committed as the third line.
  ASSERT_TRUE(last.commit());
  EXPECT_EQ(full.lines.size(), 3u);
  EXPECT_EQ(full.nextId, 4294967295u);
  // New edits start from the committed nextId, so the numbers stay used up.
  ModuleEdits after(full);
  EXPECT_EQ(after.add({}), "");
}

// A distinct node stays distinct, whether it replaces a line or is new, and
// reads as the model reads one: not as a plain tuple.
TEST(ModuleEdits, DistinctNodesKeepTheirKeyword) {
  ModuleText model("!dx.a = !{!1}\n!1 = distinct !{i32 1}\n");
  ModuleEdits edits(model);
  std::vector<std::string> elements;
  edits.setDistinct("!1", {"i32 2"});
  const std::string added = edits.add({});
  // The node exists only in these edits so far. Setting it again changes its pending line, so the
  // output holds !2 once, in its distinct form.
  edits.setDistinct(added, {"!1"});
  // get() fails for a distinct node although the node exists, so has() is the call that tells
  // whether a name is taken.
  EXPECT_FALSE(edits.get("!1", elements));
  EXPECT_FALSE(edits.get(added, elements));
  EXPECT_TRUE(edits.has(added));
  std::string out;
  ASSERT_TRUE(edits.render(out));
  EXPECT_EQ(out, "!dx.a = !{!1}\n!1 = distinct !{i32 2}\n!2 = distinct !{!1}\n");
  ASSERT_TRUE(edits.commit());
  EXPECT_EQ(model.render(), out);
  EXPECT_EQ(model.index.at("!2"), 2u);
}

TEST(ModuleEdits, DeclaresTypesAndFunctionsOnceWhereTheyBelong) {
  const std::string text = R"(%dx.types.Handle = type { i8* }

define void @main() {
  call void @"dx.op.barrier"(i32 80, i32 1)
  ret void
}

declare void @"dx.op.barrier"(i32, i32) #0

attributes #0 = { nounwind }

!0 = !{}
)";
  ModuleText model(text);
  ModuleEdits edits(model);
  EXPECT_FALSE(
      edits.declare("@dx.op.barrier", "declare void @dx.op.barrier(i32, i32)"));  // quoted in the module
  // This form builds the declaration from return type, name and parameter types. The next call
  // asks for the same function with its name quoted, and finds it already declared.
  EXPECT_TRUE(edits.declare("float", "@dx.op.unary.f32", {"i32", "float"}));
  EXPECT_FALSE(edits.declare("@\"dx.op.unary.f32\"", "declare float @dx.op.unary.f32(i32, float)"));
  EXPECT_FALSE(edits.defineType("%dx.types.Handle", "{ i8* }"));
  EXPECT_TRUE(edits.defineType("%dx.types.ResRet.i32", "{ i32, i32, i32, i32, i32 }"));
  // Globals follow the new types; a name the module or the edits have is
  // not defined again.
  EXPECT_TRUE(edits.defineGlobal("@orq.g", "@orq.g = external constant %dx.types.ResRet.i32, align 4"));
  EXPECT_FALSE(edits.defineGlobal("@orq.g", "@orq.g = external constant i32, align 4"));
  // Functions and globals share one set of names, so a function's name cannot be taken by a
  // global.
  EXPECT_FALSE(edits.defineGlobal("@main", "@main = external constant i32, align 4"));
  EXPECT_TRUE(edits.defineFunction("@orq.helper",
                                   "define internal i32 @orq.helper(i32 %x) alwaysinline {\n"
                                   "  %y = add i32 %x, 1\n  ret i32 %y\n}"));
  EXPECT_FALSE(edits.defineFunction("@main", "define void @main() {\n  ret void\n}"));
  edits.insertBefore(4,
                     "  %r = call float @dx.op.unary.f32(i32 6, float 1.0)\n"
                     "  %h = call i32 @orq.helper(i32 1)\n  %p = alloca %dx.types.ResRet.i32");
  std::string out;
  ASSERT_TRUE(edits.render(out));
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
  EXPECT_NE(out.find("%dx.types.ResRet.i32 = type { i32, i32, i32, i32, i32 }\n"
                     "@orq.g = external constant %dx.types.ResRet.i32, align 4\ndefine void @main"),
            std::string::npos)
      << out;
  // New declarations belong after those the module has and before its attribute groups.
  EXPECT_LT(out.find("declare float @dx.op.unary.f32"), out.find("attributes #0"));
  EXPECT_GT(out.find("declare float @dx.op.unary.f32"), out.find("declare void @\"dx.op.barrier\""));
  ASSERT_TRUE(edits.commit());
  EXPECT_EQ(model.render(), out);
}

// A quoted name may hold " = ": the module's global is the whole of it.
TEST(ModuleEdits, AQuotedGlobalNameIsReadWhole) {
  const std::string text =
      "@\"g = h\" = external constant i32, align 4\n\ndefine void @main() {\n  ret void\n}\n";
  ModuleText model(text);
  ModuleEdits edits(model);
  // Were the name cut at the first " = ", it would not match and the global would be defined
  // twice. The refusal goes by name alone; the differing type plays no part.
  EXPECT_FALSE(edits.defineGlobal("@\"g = h\"", "@\"g = h\" = external constant float, align 4"));
  EXPECT_TRUE(edits.defineGlobal("@g", "@g = external constant i32, align 4"));
  std::string out;
  ASSERT_TRUE(edits.render(out));
  EXPECT_EQ(oracle::verifyModuleText(out), "") << out;
}

// A function the module already has is declared again only when the module
// gives it the asked return and parameter types; names, attributes and
// groups aside. Otherwise the calls a pass writes for the asked type would
// not verify, so the edits refuse to render, and the text check agrees.
TEST(ModuleEdits, AFunctionTheModuleHasWithAnotherTypeMakesTheEditsInvalid) {
  struct Case {
    const char* existing;
    const char* asked;
    DeclarationState state;
  } const cases[] = {
      {"declare float @dx.op.loadInput.f32(i32, i32, i32, i8)",
       "declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) nounwind readnone",
       DeclarationState::conflicting},
      {"declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) #0",
       "declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32) nounwind readnone",
       DeclarationState::same},
      {"declare i32 @dx.op.loadInput.f32(i32, i32, i32, i8, i32)",
       "declare float @dx.op.loadInput.f32(i32, i32, i32, i8, i32)", DeclarationState::conflicting},
      {"declare void @\"dx.op.barrier\"(i32 %mode, i32 noundef) ; a comment (i32)",
       "declare void @dx.op.barrier(i32, i32)", DeclarationState::same},
      {"declare void @dx.op.barrier(i32, i32, i32)", "declare void @dx.op.barrier(i32, i32)",
       DeclarationState::conflicting},
      {"@dx.op.barrier = external global i32", "declare void @dx.op.barrier(i32, i32)",
       DeclarationState::absent},
      {"declare dso_local %dx.types.ResRet.i32 @dx.op.bufferLoad.i32(i32, %dx.types.Handle, i32, i32) #0",
       "declare %dx.types.ResRet.i32 @dx.op.bufferLoad.i32(i32, %dx.types.Handle, i32, i32)",
       DeclarationState::same},
      {"declare %dx.types.ResRet.i32 @dx.op.bufferLoad.i32(i32, %dx.types.ResBind, i32, i32)",
       "declare %dx.types.ResRet.i32 @dx.op.bufferLoad.i32(i32, %dx.types.Handle, i32, i32)",
       DeclarationState::conflicting},
      {"declare { i32, i1 } @f([2 x i32]* nocapture, <4 x float>, void (i32)*)",
       "declare { i32, i1 } @f([2 x i32]*, <4 x float>, void (i32)*)", DeclarationState::same},
      {"declare { i32, i1 } @f([2 x i32]*, <4 x float>, void (i32)*)",
       "declare { i32, i1 } @f([2 x i32]*, <4 x float>, void (i64)*)", DeclarationState::conflicting},
      {"declare void @dx.op.barrier.extra(i32, i32, i32)", "declare void @dx.op.barrier(i32, i32)",
       DeclarationState::absent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.existing) + " / " + c.asked);
    const std::string text = std::string("define void @main() {\n  ret void\n}\n") + c.existing +
                             "\nattributes #0 = { nounwind }\n!0 = !{}\n";
    EXPECT_EQ(declarationState(text, c.asked), c.state);
    ModuleText model(text);
    ModuleEdits edits(model);
    const std::string_view asked = c.asked;
    const size_t at = asked.find('@');
    // The name runs from the @ to the first parenthesis after it, giving "@dx.op.barrier" for
    // instance. The return value is not needed, as a conflict shows in valid() and render().
    edits.declare(asked.substr(at, asked.find('(', at) - at), std::string(asked));
    // A global of the name is no function the calls could reach either.
    const bool refused = c.state == DeclarationState::conflicting || c.existing[0] == '@';
    EXPECT_EQ(edits.valid(), !refused);
    std::string out;
    EXPECT_EQ(edits.render(out), !refused);
  }
}

}  // namespace
}  // namespace orq::ddi
