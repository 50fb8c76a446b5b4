/*
 * Checks the exact characters of the shared written forms, since a log reader sees them literally.
 * The larger tests keep a local table of inputs and expected texts and run one loop over it,
 * streaming the input so that a failing row can be told apart. The rows sit mostly at the edges
 * where the form changes: the last value before a larger unit, the first year with five digits, a
 * byte sequence cut short.
 */
#include "common/text/formats.h"

#include <gtest/gtest.h>

#include <limits>

namespace varnex::text {
namespace {

using namespace std::chrono_literals;

TEST(OptionalForm, NumbersAndFlags) {
  EXPECT_EQ(optional_form(std::optional<int>(1)), "Some(1)");
  EXPECT_EQ(optional_form(std::optional<int>(-1)), "Some(-1)");
  EXPECT_EQ(optional_form(std::optional<std::int32_t>()), "None");
  EXPECT_EQ(optional_form(std::optional<std::uint32_t>(4312)), "Some(4312)");
  // The largest unsigned 64-bit value would read as -1 if the conversion went through a signed
  // type.
  EXPECT_EQ(optional_form(std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max())),
            "Some(18446744073709551615)");
  // A flag must read as a word; std::to_string on a bool would give 1 or 0.
  EXPECT_EQ(optional_form(std::optional<bool>(true)), "Some(true)");
  EXPECT_EQ(optional_form(std::optional<bool>(false)), "Some(false)");
  EXPECT_EQ(optional_form(std::optional<bool>()), "None");
}

TEST(DebugText, EscapesLikeTheDebugFormOfAString) {
  struct Case {
    // std::string rather than const char*, because one row holds a NUL byte: it is built with an
    // explicit length of 7, and a plain C string would end at "nul".
    std::string in;
    std::string out;
  };
  // Some literals are split, as in "\xc2\xa0" "b", because a hex escape takes in every hex digit
  // that follows it; unsplit, the b would become part of the escape.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(C:\Users\ana)", R"("C:\\Users\\ana")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"it's", R"("it's")"},  // a single quote stays as it is
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\x01\x1f", R"("\u{1}\u{1f}")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85", R"("\u{85}")"},           // a C1 control
      {"a\xc2\xa0" "b", R"("a\u{a0}b")"},    // no-break space
      {"\xe2\x80\x8b", R"("\u{200b}")"},     // zero width space
      {"\xe2\x80\xa8", R"("\u{2028}")"},     // line separator
      {"\xef\xbb\xbf", R"("\u{feff}")"},     // byte order mark
      {"e\xcc\x81", R"("e\u{301}")"},        // combining acute accent
      {"\xee\x80\x80", R"("\u{e000}")"},     // private use
      {"bad\xff" "byte", "\"bad\xef\xbf\xbd" "byte\""},  // ill-formed input shown as U+FFFD
      {"cut\xe2\x82", "\"cut\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.in), c.out) << c.in;
}

// Escaping works per byte, not per broken sequence: the cut e2 82 gives two escapes here but a
// single U+FFFD in the replacing form. In c3 28 the second byte is no continuation byte, so c3
// alone is escaped and 28 stays the "(" it is.
TEST(DebugText, IllFormedBytesShownOneByOne) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"A\xff", R"("A\xff")"},
      {"cut\xe2\x82", R"("cut\xe2\x82")"},
      {"A\xc3\x28", R"("A\xc3(")"},
      {"caf\xc3\xa9\xc2\xa0\n", "\"caf\xc3\xa9\\u{a0}\\n\""},  // well-formed text as in the replacing form
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.in, IllFormedBytes::Escaped), c.out) << c.in;
  EXPECT_EQ(debug_optional_text(std::string("a\xff"), IllFormedBytes::Escaped), R"(Some("a\xff"))");
}

TEST(DebugText, OptionalText) {
  EXPECT_EQ(debug_optional_text(std::nullopt), "None");
  EXPECT_EQ(debug_optional_text(std::string("varnex/sandbox:base")), R"(Some("varnex/sandbox:base"))");
  EXPECT_EQ(debug_optional_text(std::string("a\"b")), R"(Some("a\"b"))");
  // An empty text that is present must stay distinct from an absent one.
  EXPECT_EQ(debug_optional_text(std::string()), R"(Some(""))");
}

TEST(CompactDuration, PicksTheUnitAndTrimsTrailingZeros) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string out;
  };
  // The unit follows from the size without rounding: 999999999ns is still below a second, so it
  // reads 999.999999ms and not 1s. The largest count needs 19 exact digits, more than a double can
  // hold.
  const Case cases[] = {
      {0ns, "0ns"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1001ns, "1.001µs"},
      {999999ns, "999.999µs"},
      {1ms, "1ms"},
      {850ms, "850ms"},
      {1500us, "1.5ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {10s, "10s"},
      {2503ms, "2.503s"},
      {1000000001ns, "1.000000001s"},
      {3s + 100ms, "3.1s"},
      {3600s, "3600s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "9223372036.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_duration(c.in), c.out) << c.in.count();
}

TEST(Rfc3339, FractionUsesTheFewestExactDigits) {
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    std::optional<std::string> out;
  };
  // Digits come in groups of three, so 120000000ns keeps its zero as .120, while 1ns needs nine
  // digits. Year 0 starts at -62167219200, and one day (86400s) earlier is the last day of year
  // -1. The absent results come from a nanosecond part one above its limit and from seconds far
  // outside the year range.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1709622489, 0, "2024-03-05T07:08:09+00:00"},
      {1709622489, 120000000, "2024-03-05T07:08:09.120+00:00"},
      {1709622489, 123456000, "2024-03-05T07:08:09.123456+00:00"},
      {1709622489, 1, "2024-03-05T07:08:09.000000001+00:00"},
      {951782400, 0, "2000-02-29T00:00:00+00:00"},  // leap day
      {-1, 0, "1969-12-31T23:59:59+00:00"},
      {-62135596800, 0, "0001-01-01T00:00:00+00:00"},
      {-62167219200 - 86400, 0, "-0001-12-31T00:00:00+00:00"},
      {253402300800, 0, "+10000-01-01T00:00:00+00:00"},
      {0, 1000000000, std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), 0, std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.secs, c.nanos), c.out) << c.secs;
}

TEST(Rfc3339, TimePointsIncludingBeforeTheEpoch) {
  using std::chrono::system_clock;
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(std::chrono::seconds(1709622489) + 5ms)),
            "2024-03-05T07:08:09.005+00:00");
  // One millisecond before the epoch is second -1 plus 999ms; rounding the seconds toward zero
  // instead would land in 1970 with a negative fraction.
  EXPECT_EQ(rfc3339_utc(system_clock::time_point(-1ms)), "1969-12-31T23:59:59.999+00:00");
}

}  // namespace
}  // namespace varnex::text
