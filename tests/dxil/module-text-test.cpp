// The module text model: splitting and rendering, the metadata index, tuples
// and constants.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "driver/dxil/module-queries.h"
#include "driver/dxil/module-text-internal.h"
#include "driver/dxil/module-text.h"
#include "oracle/expected-rendering.h"

namespace orq::ddi {
namespace {

using Elements = std::vector<std::string>;

// A final line break ends the last line and does not start another, so "\n" is one empty line
// while the empty text has none.
TEST(ModuleText, SplitsLines) {
  struct Case {
    std::string_view text;
    Elements lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"\r", {""}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\r\n", {"a\r"}},  // one carriage return only
      {"\n\n", {"", ""}},
      {"  x \r", {"  x "}},
  };
  for (const Case& c : cases) {
    ModuleText model(c.text);
    // PrintToString escapes the control characters, which keeps a failure message on these inputs
    // readable.
    EXPECT_EQ(model.lines, c.lines) << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(model.render(), oracle::expectedRendering(c.text))
        << testing::PrintToString(std::string(c.text));
  }
}

TEST(ModuleText, IndexesMetadataAndNumbersNewNodes) {
  ModuleText model(
      "!3 = !{i32 1}\n"
      "define void @main() {\n"
      "  ret void ; !99 = !{}\n"
      "}\n"
      "!dx.entryPoints = !{!3}\n"
      "!10 = !{!\"a\", i32 2}\n"
      "!10 = !{i32 7}\n"  // a later duplicate is ignored
      "!x=!{}\n");        // no " = ": not indexed
  // The highest numbered node is !10, so the next is 11. The !99 in the comment does not count,
  // because it does not start its line.
  EXPECT_EQ(model.nextId, 11u);
  EXPECT_TRUE(model.has("!3"));
  EXPECT_TRUE(model.has("!dx.entryPoints"));
  EXPECT_FALSE(model.has("!99"));
  EXPECT_FALSE(model.has("!x=!{}"));
  Elements elements;
  ASSERT_TRUE(model.get("!10", elements));
  EXPECT_EQ(elements, (Elements{"!\"a\"", "i32 2"}));
  EXPECT_FALSE(model.get("!11", elements));
  EXPECT_EQ(elements, (Elements{"!\"a\"", "i32 2"}));  // untouched on a miss

  EXPECT_EQ(model.add({"i32 5"}), "!11");
  EXPECT_EQ(model.add({}), "!12");
  EXPECT_EQ(model.lines.size(), 10u);
  EXPECT_EQ(model.lines[8], "!11 = !{i32 5}");
  EXPECT_EQ(model.lines[9], "!12 = !{}");

  // Setting a node that exists rewrites its line in place, so its position in the module stays the
  // same. The empty last element still gets its separator.
  model.set("!3", {"i32 9", ""});
  EXPECT_EQ(model.lines[0], "!3 = !{i32 9, }");
  EXPECT_EQ(model.render().substr(0, 16), "!3 = !{i32 9, }\n");
}

// Adding one to 4294967295 would wrap to 0 in 32 bits, and 4294967296 does not fit at all. Neither
// moves nextId, yet both nodes are still indexed by name.
TEST(ModuleText, NextIdIgnoresNumbersThatDoNotFit) {
  for (std::string_view text : {"!4294967295 = !{}\n", "!4294967296 = !{}\n"}) {
    ModuleText model(text);
    EXPECT_EQ(model.nextId, 0u) << text;
    EXPECT_EQ(model.index.size(), 1u) << text;
  }
}

TEST(ModuleText, SetDoesNotMoveNextIdAndAddNeverReusesANode) {
  ModuleText model("!4 = !{}\n");
  model.set("!7", {"i32 1"});
  EXPECT_EQ(model.lines.back(), "!7 = !{i32 1}");
  // nextId is still 5 after the set above, so numbering goes on from !4, and add has to check the
  // index to step over !7.
  EXPECT_EQ(model.add({}), "!5");
  EXPECT_EQ(model.add({}), "!6");
  EXPECT_EQ(model.add({}), "!8");  // !7 was set by hand

  // Numbers never wrap round to the free ones below: past the largest a
  // module holds, add refuses and writes nothing.
  ModuleText full("!0 = !{i32 7}\n!4294967293 = !{}\n");
  // The highest node leaves exactly one number to hand out. From then on the empty string is the
  // failure signal, and the line count of three shows that the failed calls append nothing.
  EXPECT_EQ(full.add({}), "!4294967294");
  EXPECT_EQ(full.add({}), "");
  EXPECT_EQ(full.add({}), "");
  EXPECT_EQ(full.lines.size(), 3u);
  EXPECT_EQ(full.lines[0], "!0 = !{i32 7}");
}

TEST(ModuleText, GetReadsOnlyPlainTuples) {
  ModuleText model(
      "!1 = distinct !{i32 1}\n"
      "!2 = !\"text\"\n"
      "!3 = !{i32 1, !{i32 2}\n"
      "!dx.a = !{ }\n");
  Elements elements{"keep"};
  // A distinct node and a string node are indexed but are not plain tuples, so get refuses them
  // and leaves the output alone.
  EXPECT_FALSE(model.get("!1", elements));
  EXPECT_FALSE(model.get("!2", elements));
  EXPECT_EQ(elements, Elements{"keep"});
  // The inner brace closes but the outer one does not. The output is not checked after this, since
  // a failure found while splitting may already have changed it.
  EXPECT_FALSE(model.get("!3", elements));
  EXPECT_TRUE(model.get("!dx.a", elements));
  // A tuple holding only a blank is a success with no elements, and the old contents are cleared.
  EXPECT_TRUE(elements.empty());
  // A caller that shrank the lines finds the stale entries absent.
  model.lines.resize(1);
  EXPECT_FALSE(model.get("!dx.a", elements));
}

TEST(ModuleText, CopyIsDeepAndMoveEmptiesTheSource) {
  ModuleText model("!0 = !{}\n!1 = !{i32 1}\n");
  ModuleText copy(model);
  copy.set("!0", {"i32 3"});
  EXPECT_EQ(model.lines[0], "!0 = !{}");
  ModuleText target;
  target = std::move(copy);
  EXPECT_EQ(target.lines[0], "!0 = !{i32 3}");
  EXPECT_EQ(target.nextId, 2u);
  EXPECT_TRUE(copy.lines.empty());
  EXPECT_TRUE(copy.index.empty());
  // A memberwise move would copy a plain integer and leave 2 behind. The source must be reset to 0
  // to match its empty lines and index.
  EXPECT_EQ(copy.nextId, 0u);
  ModuleText moved(std::move(target));
  EXPECT_EQ(moved.index.size(), 2u);
  EXPECT_TRUE(target.lines.empty());
}

// A newline is left in place, as the last check shows.
TEST(Trim, RemovesSpaceTabAndCarriageReturnOnly) {
  EXPECT_EQ(trim(" \t\rab c\r\t "), "ab c");
  EXPECT_EQ(trim(" \t\r"), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("\na\n"), "\na\n");
}

TEST(Tuple, SplitsTopLevelElements) {
  struct Case {
    std::string_view text;
    bool ok;
    Elements elements;
  };
  // Commas split only outside strings and at bracket depth zero, with <> counted as brackets too.
  // Inside a string an escaped quote does not end it. Empty elements are kept, so "!{i32 1,}" has
  // two, but a body that is blank throughout has none. Each closing bracket must match the kind
  // that was opened, which is why "(]" fails.
  const Case cases[] = {
      {"  !{ i32 6 , !\"a,b\" ,  !{i32 1, i32 2} }  ", true, {"i32 6", "!\"a,b\"", "!{i32 1, i32 2}"}},
      {"!{!\"q\\\", r\", i32 1}", true, {"!\"q\\\", r\"", "i32 1"}},
      {"!{i32 1,,i32 3}", true, {"i32 1", "", "i32 3"}},
      {"!{,i32 1}", true, {"", "i32 1"}},
      {"!{i32 1,}", true, {"i32 1", ""}},
      {"!{}", true, {}},
      {"!{ \t }", true, {}},
      {"!{<4 x i32> <i32 1, i32 2>, [2 x i8] [i8 1, i8 2], { i32, i32 } zeroinitializer}",
       true,
       {"<4 x i32> <i32 1, i32 2>", "[2 x i8] [i8 1, i8 2]", "{ i32, i32 } zeroinitializer"}},
      {"!{void (i32)* @f, !\"(\"}", true, {"void (i32)* @f", "!\"(\""}},
      {"!{a\\,b}", true, {"a\\", "b"}},  // a backslash outside strings is ordinary
      {"!{(]}", false, {}},
      {"!{i32 1)}", false, {}},
      {"!{!\"open}", false, {}},
      {"!{[i32 1}", false, {}},
      {"!{", false, {}},
      {"{}", false, {}},
      {"!{}x", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    Elements elements{"sentinel"};
    bool ok = tuple(c.text, elements);
    EXPECT_EQ(ok, c.ok) << c.text;
    // After a failure the elements may be partly filled, so they are compared only on success.
    if (ok) {
      EXPECT_EQ(elements, c.elements) << c.text;
    }
  }
  Elements elements{"sentinel"};
  EXPECT_FALSE(tuple("!{", elements));
  EXPECT_FALSE(tuple("{}", elements));
  EXPECT_EQ(elements, Elements{"sentinel"});  // rejected before splitting
}

// The scan for the next quote, bracket or comma steps over several
// characters at once: every byte value, at every place before, inside and
// after a step and from every start, stops where a byte-at-a-time scan does.
TEST(ListStops, NextStopIsTheFirstStopFromTheStart) {
  // This is the plain reference scan. It returns the text's size when no stop is left, and
  // nextListStop must do the same.
  const auto firstStop = [](std::string_view text, size_t from) {
    while (from < text.size() && !detail::isListStop(text[from])) ++from;
    return from;
  };
  for (size_t length = 0; length <= 11; ++length) {
    for (size_t at = 0; at < length; ++at) {
      // The counter is an int because a char could never reach 256, and the loop would not end.
      for (int byte = 0; byte < 256; ++byte) {
        // The filler is not a stop, so the one varied byte is the only place to halt. A scan that
        // starts beyond it has to run to the end, and a start equal to the length must return the
        // length.
        std::string text(length, 'a');
        text[at] = static_cast<char>(byte);
        for (size_t from = 0; from <= length; ++from)
          ASSERT_EQ(detail::nextListStop(text, from), firstStop(text, from))
              << "length " << length << ", byte " << byte << " at " << at << ", from " << from;
      }
    }
  }
  // Only the ten stops stop it.
  const std::string_view stops = "\"()[]{}<>,";
  for (int byte = 0; byte < 256; ++byte) {
    const std::string text(1, static_cast<char>(byte));
    // For a one-character text the scan returns 0 at a stop and 1 otherwise. Searching a
    // string_view keeps byte 0 from matching, whereas strchr would find the terminator.
    EXPECT_EQ(detail::nextListStop(text, 0) == 0,
              stops.find(static_cast<char>(byte)) != std::string_view::npos)
        << byte;
  }
}

// Elements of every length up to past two steps, side by side, split where
// their commas are.
TEST(Tuple, SplitsElementsOfEveryLength) {
  // The first length starts at 0 to cover an empty element before a comma. With lengths 2 and 3
  // the text is "!{aa,bbb,{aa}}", which must give aa, bbb and {aa}.
  for (size_t first = 0; first <= 9; ++first) {
    for (size_t second = 1; second <= 9; ++second) {
      const std::string a(first, 'a'), b(second, 'b');
      Elements elements;
      ASSERT_TRUE(tuple("!{" + a + "," + b + ",{" + a + "}}", elements)) << first << " " << second;
      EXPECT_EQ(elements, (Elements{a, b, "{" + a + "}"})) << first << " " << second;
    }
  }
}

TEST(Tuple, RendersAndRoundTrips) {
  EXPECT_EQ(renderTuple({}), "!{}");
  EXPECT_EQ(renderTuple({"i32 1", "!2"}), "!{i32 1, !2}");
  // A separator is written only once there is text before it, so a leading empty element vanishes
  // and would not survive a round trip. The lists tried below therefore begin with a non-empty
  // element.
  EXPECT_EQ(renderTuple({"", "i32 1"}), "!{i32 1}");
  EXPECT_EQ(renderTuple({"i32 1", ""}), "!{i32 1, }");
  for (const Elements& elements :
       {Elements{"i32 1", "!\"a, b\"", "!{!3, null}"}, Elements{"i32 1", "", "i32 3"}}) {
    Elements again;
    ASSERT_TRUE(tuple(renderTuple(elements), again));
    EXPECT_EQ(again, elements);
  }
}

TEST(TypedConstants, ReadAsTheirTypesAllow) {
  struct Case {
    std::string_view text;
    bool ok8, ok32, ok64;
    std::uint64_t value;
  };
  // Exactly the type's own reader accepts a constant. An i8 must lie in 0 to 255 with no sign,
  // while i32 and i64 take both signed and unsigned ranges and return the two's complement bits:
  // i32 -1 reads as 4294967295. The type must be followed by a space, not a tab, though further
  // spaces may come before the digits.
  const Case cases[] = {
      {"i8 255", true, false, false, 255},
      {"  i8    7 \t", true, false, false, 7},
      {"i8 256", false, false, false, 0},
      {"i8 -1", false, false, false, 0},
      {"i8\t5", false, false, false, 0},
      {"i8 ", false, false, false, 0},
      {"i32 -2147483648", false, true, false, 2147483648u},
      {"i32 -1", false, true, false, 4294967295u},
      {"i32 -0", false, true, false, 0},
      {"i32 4294967295", false, true, false, 4294967295u},
      {"i32 -2147483649", false, false, false, 0},
      {"i32 4294967296", false, false, false, 0},
      {"i32 +5", false, false, false, 0},
      {"i32 - 5", false, false, false, 0},
      {"i32 5x", false, false, false, 0},
      {"i32 -", false, false, false, 0},
      {"i64 18446744073709551615", false, false, true, 18446744073709551615ull},
      {"i64 18446744073709551616", false, false, false, 0},
      {"i64 -9223372036854775808", false, false, true, 9223372036854775808ull},
      {"i64 -9223372036854775809", false, false, false, 0},
      {"i64 -1", false, false, true, 18446744073709551615ull},
      {"i64 12 ", false, false, true, 12},
  };
  for (const Case& c : cases) {
    std::uint32_t v8 = 0, v32 = 0;
    std::uint64_t v64 = 0;
    EXPECT_EQ(value8(c.text, v8), c.ok8) << c.text;
    EXPECT_EQ(value32(c.text, v32), c.ok32) << c.text;
    EXPECT_EQ(value64(c.text, v64), c.ok64) << c.text;
    if (c.ok8) {
      EXPECT_EQ(v8, c.value) << c.text;
    }
    if (c.ok32) {
      EXPECT_EQ(v32, c.value) << c.text;
    }
    if (c.ok64) {
      EXPECT_EQ(v64, c.value) << c.text;
    }
  }
}

TEST(TypedConstants, AgreeWithTheCLibraryAndTwosComplement) {
  // The samples sit on both sides of the limits where a reader must change its answer, such as
  // 2147483647 and 2147483648, or 4294967295 and 4294967296.
  const std::uint64_t samples[] = {0,
                                   1,
                                   9,
                                   10,
                                   255,
                                   256,
                                   65535,
                                   2147483647,
                                   2147483648,
                                   4294967295,
                                   4294967296,
                                   99999999999ull,
                                   9223372036854775807ull,
                                   9223372036854775808ull,
                                   18446744073709551615ull};
  for (std::uint64_t n : samples) {
    std::string digits = std::to_string(n);
    // strtoull reports overflow through errno but never clears it, so an earlier error would
    // otherwise fail the check below.
    errno = 0;
    unsigned long long expected = std::strtoull(digits.c_str(), nullptr, 10);
    ASSERT_EQ(errno, 0);
    std::uint64_t v64 = 0;
    ASSERT_TRUE(value64("i64 " + digits, v64)) << digits;
    EXPECT_EQ(v64, expected);
    std::uint32_t v32 = 0;
    EXPECT_EQ(value32("i32 " + digits, v32), n <= UINT32_MAX) << digits;
    if (n <= UINT32_MAX) {
      EXPECT_EQ(v32, n);
    }
    std::uint32_t plain = 0;
    EXPECT_EQ(number(" " + digits + " ", plain), n <= UINT32_MAX) << digits;
    // The negative range reaches one further than the positive one: -2147483648 is a valid i32
    // although 2147483648 is above the signed maximum.
    if (n <= 2147483648u) {
      ASSERT_TRUE(value32("i32 -" + digits, v32)) << digits;
      EXPECT_EQ(v32, static_cast<std::uint32_t>(-static_cast<std::int64_t>(n)));
    }
    if (n <= 9223372036854775808ull) {
      ASSERT_TRUE(value64("i64 -" + digits, v64)) << digits;
      // Subtracting from an unsigned zero wraps by definition. Negating as int64_t, as in the
      // 32-bit check, would overflow for 9223372036854775808.
      EXPECT_EQ(v64, static_cast<std::uint64_t>(0) - n);
    }
  }
}

// Blanks around the digits are accepted, but a sign, a type prefix, trailing letters or a value
// above 32 bits is not.
TEST(TypedConstants, NumberIsABareDecimal) {
  std::uint32_t v = 0;
  EXPECT_TRUE(number("  42 \t", v));
  EXPECT_EQ(v, 42u);
  EXPECT_FALSE(number("4a", v));
  EXPECT_FALSE(number("", v));
  EXPECT_FALSE(number(" ", v));
  EXPECT_FALSE(number("-1", v));
  EXPECT_FALSE(number("i32 1", v));
  EXPECT_FALSE(number("4294967296", v));
}

TEST(AttributeGroups, AFunctionHasAnAttributeInlineOrThroughItsLastGroup) {
  constexpr std::string_view kFtz = "\"fp32-denorm-mode\"=\"ftz\"";
  // Only an attributes line whose braces hold the exact key and value yields a group name. The
  // same key set to "preserve" yields none, nor does a define line that carries the attribute
  // itself.
  const struct {
    std::string_view code, group;
  } lines[] = {
      {"attributes #0 = { nounwind \"fp32-denorm-mode\"=\"ftz\" }", "#0"},
      {"attributes #12 = { \"fp32-denorm-mode\"=\"ftz\" }", "#12"},
      {"attributes #1 = { nounwind \"fp32-denorm-mode\"=\"preserve\" }", ""},
      {"attributes #2 = { nounwind }", ""},
      {"attributes #3", ""},
      {"define void @f() \"fp32-denorm-mode\"=\"ftz\" {", ""},
  };
  AttributeGroups groups;
  // The set must be complete before any function is looked up, as a define line names only its
  // group. It ends up holding #0 and #12.
  for (const auto& line : lines) {
    EXPECT_EQ(attributeGroupWith(line.code, kFtz), line.group) << line.code;
    if (!line.group.empty()) groups.emplace(line.group);
  }
  const struct {
    std::string_view code;
    bool has;
  } functions[] = {
      {"define void @main() #0 {", true},  {"define void @main() #12 {", true},
      {"define void @main() #1 {", false}, {"define void @main() \"fp32-denorm-mode\"=\"ftz\" {", true},
      {"define void @main() {", false},
  };
  for (const auto& f : functions) EXPECT_EQ(functionHasAttribute(f.code, kFtz, groups), f.has) << f.code;
}

}  // namespace
}  // namespace orq::ddi
