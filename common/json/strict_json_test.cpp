/*
 * Holds the strict JSON reader to two yardsticks: tables of exact error texts and values, and the
 * JSON library's own parser run on the same text. Texts go through parse_strict and often also
 * through a TextCursor, whose skip() followed by finish() must give the same yes or no. Fixed
 * tables come first, then seeded random texts and long strings with one special piece moved
 * through them. The later tests take values that parsed() has read and pass them to describe, the
 * typed readers and two small record readers. Nothing is shared between tests except those
 * function-local record readers.
 */
#include "common/json/strict_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <random>

namespace varnex::json {
namespace {

// A failure here is recorded but does not stop the caller, which goes on with a null value. A
// mistyped text in a table therefore shows up twice: once here, and once as a mismatch caused by
// the null.
Json parsed(std::string_view text) {
  auto r = parse_strict(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : Json();
}

TEST(ParseStrict, AcceptsDocuments) {
  // Equality between JSON values ignores the kind of number, so the signed 1 built here equals the
  // unsigned 1 that was read. The kinds are compared in same_document instead.
  EXPECT_EQ(parsed(R"({"a":1,"b":[true,null,"x"],"c":{"a":2}})"),
            Json({{"a", 1}, {"b", {true, nullptr, "x"}}, {"c", {{"a", 2}}}}));
  EXPECT_EQ(parsed(" 2.5 "), Json(2.5));
  EXPECT_EQ(parsed("{}\r\n\t \n"), Json::object());
  // The length 3 is passed explicitly because a string built from the bare literal would end at
  // the NUL and hold only "a".
  EXPECT_EQ(parsed("\"a\\u0000b\" "), Json(std::string("a\0b", 3)));
  // The same key in different objects is no duplicate.
  EXPECT_EQ(parsed(R"([{"a":1},{"a":2}])").size(), 2u);
  // The keys are deliberately not in alphabetical order: a plain Json sorts its members and would
  // dump a, m, z, so only a reader that keeps the text's order passes.
  auto ordered = parse_strict_ordered(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":2,"m":3})");
}

TEST(ParseStrict, ErrorTexts) {
  struct Case {
    // A std::string rather than a C string, since several texts contain NUL bytes that must reach
    // the parser with their full length.
    std::string text;
    std::string error;
  };
  // Columns count bytes from 1, and at the end of input the column is the number of bytes on that
  // line, hence 0 for the empty text. A misplaced token is reported at its last byte: in {"a":1
  // "b":2} the string "b" spans columns 8 to 10 and the error says 10. Trailing characters are
  // reported at their first byte, so "true false" gives 6. A leading zero ends the number, which
  // is why 01 alone has trailing characters while [01] lacks a comma.
  const Case cases[] = {
      {R"({"phase":"a","phase":"b"})", "duplicate field `phase`"},
      {R"({"x":{"k":1,"k":2}})", "duplicate field `k`"},
      {R"([{"k":1,"j":{},"k":2}])", "duplicate field `k`"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 10"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n x", "trailing characters at line 3 column 2"},
      {"trux", "expected ident at line 1 column 4"},
      {"[01]", "expected `,` or `]` at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"// c\n{}", "expected value at line 1 column 1"},
      // Only white space may follow the value: a NUL byte is no end of the text, nor is anything after it.
      {std::string("123\0", 4), "trailing characters at line 1 column 4"},
      {std::string("{\"a\":1}\0", 8), "trailing characters at line 1 column 8"},
      {std::string("\"ab\"\0", 5), "trailing characters at line 1 column 5"},
      {std::string("[1] \n\0", 6), "trailing characters at line 2 column 1"},
      {std::string("1\0{\"x\":[", 8), "trailing characters at line 1 column 2"},
      {std::string("7\0\xff garbage", 11), "trailing characters at line 1 column 2"},
      {std::string("[1,\0]", 5), "expected value at line 1 column 4"},
      {std::string("\0", 1), "expected value at line 1 column 1"},
      {std::string("\"a\0b\"", 5), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"true false", "trailing characters at line 1 column 6"},
      {"\"a b\" \"c\"", "trailing characters at line 1 column 7"},
      {"[\"]\\\"\"]\n  tru", "trailing characters at line 2 column 3"},
      {"-1.5e+3x", "trailing characters at line 1 column 8"},
      {"01", "trailing characters at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    // Must be fatal, because the next line asks for an error that exists only when the parse
    // failed.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
    TextCursor cursor(c.text);
    // Both calls are needed: for "1 2" the value itself is sound, and it is finish() that meets
    // the second number. The cursor gives no error text, so only its refusal is checked.
    EXPECT_FALSE(cursor.skip() && cursor.finish()) << "the cursor passes over " << c.text;
  }
}

TEST(ParseStrict, NestingLimit) {
  // Exactly kMaxDepth brackets, 128, must still be read; the text with 129 further down must not.
  // Together they pin the limit to the very level.
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse_strict(ok).ok());
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  auto r = parse_strict(deep);
  ASSERT_FALSE(r.ok());
  // Unlike the syntax errors, this text carries no line or column.
  EXPECT_EQ(r.error(), "recursion limit exceeded");
  // The cursor passes over the same depths, objects within arrays too.
  for (const std::size_t depth : {kMaxDepth, kMaxDepth + 1}) {
    std::string text;
    // Even levels open an array and odd ones an object, so depth 3 gives [{"k":[0]}]. This shows
    // that both kinds of container count towards the one limit.
    for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "{\"k\":" : "[";
    text += "0";
    // Closes from the innermost level outwards using the same parity, so every bracket matches its
    // opener. The test runs before the decrement, so the body sees depth-1 down to 0 and the
    // unsigned counter is not used after it wraps.
    for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "}" : "]";
    TextCursor cursor(text);
    EXPECT_EQ(cursor.skip() && cursor.finish(), depth == kMaxDepth) << depth;
    EXPECT_EQ(parse_strict(text).ok(), depth == kMaxDepth) << depth;
  }
}

// The same document with the same kinds of value (an unsigned, a signed and a floating-point 1 compare equal as
// JSON values, so the kinds are compared too).
::testing::AssertionResult same_document(const Json& a, const Json& b) {
  // The library has separate types for signed, unsigned and floating-point numbers, so this
  // rejects a 1 read as the wrong kind before any value is compared.
  if (a.type() != b.type()) return ::testing::AssertionFailure() << a.dump() << " is not of the kind of " << b.dump();
  if (a.is_structured()) {
    // With equal sizes and unique keys, finding each key of `a` in `b` is enough to prove that the
    // key sets are the same, so no second pass from `b` is needed.
    if (a.size() != b.size()) return ::testing::AssertionFailure() << a.dump() << " != " << b.dump();
    if (a.is_object()) {
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end()) return ::testing::AssertionFailure() << "no member " << it.key() << " in " << b.dump();
        if (auto r = same_document(it.value(), *other); !r) return r;
      }
    } else {
      for (std::size_t i = 0; i < a.size(); ++i)
        if (auto r = same_document(a[i], b[i]); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  // 0.0 and -0.0 compare equal, so a lost minus sign would slip past the comparison below. The
  // kinds are known to match by now, so `b` is floating point too.
  if (a.is_number_float() && std::signbit(a.get<double>()) != std::signbit(b.get<double>()))
    return ::testing::AssertionFailure() << a.dump() << " and " << b.dump() << " differ in sign";
  if (a != b) return ::testing::AssertionFailure() << a.dump() << " != " << b.dump();
  return ::testing::AssertionSuccess();
}

// Well-formed texts read to the very values the JSON library's own parser gives: the kind of each number (an
// integer without a sign is unsigned, one too large for 64 bits is floating point), escapes, surrogate pairs
// and every length of UTF-8.
TEST(ParseStrict, ReadsValuesAsTheLibraryParserDoes) {
  // The integers sit on both sides of the 64-bit limits: 18446744073709551615 stays unsigned and
  // one more becomes floating point, as does one below -9223372036854775808. 1e-400 is too small
  // for a double yet must be read, whereas 1e400 is an error in the table above. The two adjacent
  // literals of raw UTF-8 have no comma between them and form one text.
  const std::string texts[] = {
      "0", "-0", "1", "-1", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "9223372036854775808", "1.5", "-0.0", "-1.5e-3", "1E+2", "1e2", "2.5E-2", "0.1",
      "123456789012345678901234567890", "1e-320", "1e-400", "4.9406564584124654e-324", "1.7976931348623157e308",
      R"("")", R"("plain text")", R"("\"\\\/\b\f\n\r\t")", R"("\u0041\u00e9\u20AC\uFFFF")",
      R"("\ud83d\ude00 and \uDBFF\uDFFF")", R"("a\u0000b")", "\"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF "
      "\xED\x9F\xBF \xEE\x80\x80\"",
      "true", "false", "null", "[]", "{}", " [ ] ", "\t{\r\n}\n", R"([1,"a",true,null,{"k":[]},[[]]])",
      R"({"b":1,"a":{"c":[1.0,2,-3],"d":{}},"":"empty key","\u00e9":"escaped key"})",
      R"( { "spaced" : [ 1 , 2 ] , "x" : { } } )",
  };
  for (const auto& text : texts) {
    auto r = parse_strict(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    // This form of the library's parse throws on malformed input, so only well-formed texts belong
    // in the table above.
    EXPECT_TRUE(same_document(*r, Json::parse(text))) << text;
  }
  // Near misses, each refused by the library's parser too: malformed UTF-8 (overlong forms, encoded
  // surrogates, beyond U+10FFFF, cut short), lone or mismatched surrogate escapes, and numbers off the grammar.
  const std::string refused[] = {
      "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x80\x80\"", "\"\xE0\x9F\xBF\"", "\"\xED\xA0\x80\"",
      "\"\xED\xBF\xBF\"", "\"\xF0\x80\x80\x80\"", "\"\xF0\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"",
      "\"\xF5\x80\x80\x80\"", "\"\x80\"", "\"\xC3\"", "\"\xE2\x82\"", "\"\xF0\x9F\x98\"",
      R"("\ud800")", R"("\udc00")", R"("\ud800\u0041")", R"("\ud800\n")", R"("\u12")", R"("\u12G4")",
      "01", "1.", ".5", "+1", "1e", "1e+", "--1", "-", "0x1", "1.e5", "[1,]", R"({"a":1,})", "[", R"({"a")",
      R"({"a" 1})", "{1:2}", "tru", "nul", "[] x", "\"\t\"",
  };
  for (const auto& text : refused) {
    // With exceptions turned off the library returns a discarded value instead of throwing.
    // Checking it first proves that the entry is malformed by the library's measure too; a
    // repeated key could not be listed here, because the library accepts it.
    EXPECT_TRUE(Json::parse(text, nullptr, false).is_discarded()) << text;
    EXPECT_FALSE(parse_strict(text).ok()) << text;
  }
}

// Texts made at random, well-formed or broken by a changed, dropped or added byte: whatever reads, reads as the
// library's parser reads it, and whatever that parser refuses is refused.
TEST(ParseStrict, AgreesWithTheLibraryParserOnRandomTexts) {
  // The fixed seed makes a build produce the same texts on every run, so a failing text can be
  // reproduced.
  std::mt19937 random(41);
  // Takes a remainder, so `n` must not be zero. The result lies in 0 to n-1 and can be used
  // directly as an index.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const char* const scalars[] = {"0", "-0", "7", "-12", "3.25", "-1e5", "1E-7", "18446744073709551616", "true",
                                 "false", "null", R"("")", R"("abc")", R"("\n\u00e9\ud83d\ude00")",
                                 "\"\xC3\xA9\xF0\x9F\x98\x80\"", R"("\\\"")"};
  // With so few keys, objects of two or three members often repeat one, which exercises the
  // duplicate check without a special case for it.
  const char* const keys[] = {"a", "b", "Id", "\u00e9", "", "x y"};
  // The empty string is listed twice, so two picks in five add no white space.
  const char* const spaces[] = {"", "", " ", "\n", "\t\r "};
  // A std::function, because the lambda has to call itself through a name it can capture by
  // reference.
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    // From depth 4 on only scalars are made, which ends the recursion and keeps nesting at four
    // containers at most, far from kMaxDepth. Above that, half of the values are scalars and a
    // quarter each are arrays and objects.
    const std::size_t kind = depth >= 4 ? 0 : pick(4);
    std::string out = spaces[pick(std::size(spaces))];
    if (kind == 0 || kind == 1) {
      out += scalars[pick(std::size(scalars))];
    } else if (kind == 2) {
      out += "[";
      // `n` is picked once, in the loop's initialiser, so an array gets 0 to 3 elements; picking
      // in the condition would draw a new limit on each turn.
      for (std::size_t i = 0, n = pick(4); i < n; ++i) out += (i ? "," : "") + value(depth + 1);
      out += "]";
    } else {
      out += "{";
      for (std::size_t i = 0, n = pick(4); i < n; ++i)
        out += std::string(i ? "," : "") + "\"" + keys[pick(std::size(keys))] + "\":" + value(depth + 1);
      out += "}";
    }
    return out + spaces[pick(std::size(spaces))];
  };
  // Mostly bytes that mean something in JSON, so that a single change often lands near the
  // grammar's edges, plus control and broken UTF-8 bytes. The NUL is appended separately because
  // the conversion from a literal stops at the first one.
  const std::string bytes = std::string("{}[],:\"\\0123456789-+.eEtrufalsn \x01\x80\xC3\xED\xF0\xFF") +
                            std::string(1, '\0');
  int read = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = value(0);
    // About half of the texts stay as generated. The emptiness check also keeps pick() from being
    // given a size of zero.
    if (!text.empty() && pick(2) == 0) {
      const std::size_t at = pick(text.size());
      // A replaced byte may happen to equal the old one, so a text that went through here is not
      // certain to be broken; the checks below rely only on what the two parsers say.
      switch (pick(3)) {
        case 0: text[at] = bytes[pick(bytes.size())]; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, bytes[pick(bytes.size())]); break;
      }
    }
    auto ours = parse_strict(text);
    auto theirs = Json::parse(text, nullptr, false);
    TextCursor cursor(text);
    ASSERT_EQ(cursor.skip() && cursor.finish(), ours.ok()) << "the cursor and the parser differ on " << text;
    // The agreement is one-way: what the strict reader accepts, the library must accept with the
    // same values. The reverse cannot be demanded, since {"a":0,"a":7} is fine for the library and
    // a duplicate field here.
    if (ours.ok()) {
      ++read;
      ASSERT_FALSE(theirs.is_discarded()) << text;
      ASSERT_TRUE(same_document(*ours, theirs)) << text;
    } else if (theirs.is_discarded()) {
      EXPECT_FALSE(ours.ok()) << text;
    }
  }
  EXPECT_GT(read, 5000);  // the table above reaches well-formed texts, not only broken ones
}

// Plain text in a string is passed over several bytes at a time: a byte that needs a look of its own (a quote,
// an escape, a control character, the edges of printable ASCII, UTF-8 good or broken) at every place of a run
// longer than two such steps, in a value and in a key, reads as the library's parser reads it.
TEST(ParseStrict, StringsWithAnyByteAtAnyPlaceOfALongRun) {
  // Each entry is a piece of source text placed between the quotes, so "\\n" stands for a two-byte
  // escape while "\x01" is the raw byte. Half of the fourteen may appear in a string; the bare
  // quote, the raw control bytes and the incomplete or stray UTF-8 bytes may not.
  const std::string specials[] = {"\"", "\\n", "\\u0041", std::string(1, '\0'), "\x01", "\x1f", " ", "~",
                                  "\x7f", "\x80", "\xc3\xa9", "\xc3", "\xe2\x82\xac", "\xff"};
  int read = 0;
  for (const auto& special : specials) {
    // Running from 0 to 33 puts the special piece at every offset within a step, and past two
    // whole steps for steps of up to 16 bytes.
    for (std::size_t before = 0; before <= 33; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9, 15, 16, 17}) {
        const std::string inner = std::string(before, 'a') + special + std::string(after, 'z');
        // The second form uses the same run as a key and as a value. The run never equals "k", so
        // the object has no repeated key that would make it fail for another reason.
        for (const std::string& text : {"\"" + inner + "\"", "{\"" + inner + "\":1,\"k\":\"" + inner + "\"}"}) {
          auto ours = parse_strict(text);
          auto theirs = Json::parse(text, nullptr, false);
          TextCursor cursor(text);
          ASSERT_EQ(cursor.skip() && cursor.finish(), ours.ok()) << "the cursor and the parser differ on " << text;
          // Stronger than the random test: with no repeated keys possible, the strict reader and
          // the library must agree in both directions.
          ASSERT_EQ(ours.ok(), !theirs.is_discarded()) << text;
          if (ours.ok()) {
            ++read;
            ASSERT_TRUE(same_document(*ours, theirs)) << text;
          }
        }
      }
    }
  }
  // Seven acceptable pieces at 34 offsets, with 8 tails and 2 forms, make 3808 readable texts, so
  // this bound fails only if reading breaks on a large scale.
  EXPECT_GT(read, 500);
}

// The cursor hands over what it is asked for as the parser would read it, keys with escapes as their text, and
// passes over the rest.
TEST(TextCursor, ReadsTheValuesItIsAskedFor) {
  const std::string text =
      R"( {"a\u0062":"x\ny\u00e9", "n":[-3, 18446744073709551615, 1.5, 18446744073709551616, 0],)"
      R"( "t":true, "f":false, "skip": {"deep":[1,{"z":null}]} , "last":null} )";
  TextCursor c(text);
  std::vector<std::string> keys;
  std::string s;
  std::vector<Number> numbers;
  bool t = false, f = true;
  std::string_view skipped;
  ASSERT_TRUE(c.object([&](std::string_view key) {
    // Copied into a string of its own, since the key is handed over only as a view.
    keys.emplace_back(key);
    if (key == "ab") return c.string(s);
    // Each element appends a fresh Number and reads into it directly through the reference
    // emplace_back returns, so the vector holds one entry for each call of the callback.
    if (key == "n") return c.array([&] { return c.number(numbers.emplace_back()); });
    if (key == "t") return c.boolean(t);
    if (key == "f") return c.boolean(f);
    if (key == "skip") return c.skip(skipped);
    // Only "last" gets this far. peek() does not consume the value, so the skip() after it is
    // still required for the object to go on to its end.
    EXPECT_EQ(c.peek(), TextCursor::Kind::Null);
    return c.skip();
  }));
  // The object ended before the final space, which finish() passes over.
  EXPECT_TRUE(c.finish());
  EXPECT_EQ(keys, (std::vector<std::string>{"ab", "n", "t", "f", "skip", "last"}));
  EXPECT_EQ(s, "x\ny\u00e9");
  ASSERT_EQ(numbers.size(), 5u);
  EXPECT_TRUE(numbers[0].kind == Number::Kind::Signed && numbers[0].i == -3);
  EXPECT_TRUE(numbers[1].kind == Number::Kind::Unsigned && numbers[1].u == std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(numbers[2].kind == Number::Kind::Float && numbers[2].d == 1.5);
  // 18446744073709551616 is 2 to the power 64, which a double holds exactly, so comparing with ==
  // is sound here.
  EXPECT_TRUE(numbers[3].kind == Number::Kind::Float && numbers[3].d == 18446744073709551616.0);
  EXPECT_TRUE(numbers[4].kind == Number::Kind::Unsigned && numbers[4].u == 0);
  EXPECT_TRUE(t);
  EXPECT_FALSE(f);
  // The span runs from the opening to the closing brace: the spaces around the value in the text
  // are not part of it.
  EXPECT_EQ(skipped, R"({"deep":[1,{"z":null}]})");

  // Asked for a kind the value is not, it refuses; a repeated key, even one spelt with an escape, fails the object.
  TextCursor number_as_text("5");
  EXPECT_FALSE(number_as_text.string(s));
  TextCursor repeated(R"({"Id":1,"\u0049d":2})");
  EXPECT_FALSE(repeated.skip());
}

// The cursor finds a repeated key wherever it stands in an object of any size, and only a true repeat: keys
// that differ in a single byte anywhere (in the middle of long keys that begin and end alike too) are no repeat.
TEST(TextCursor, RepeatedKeysInObjectsOfAnySize) {
  // Keys of every length from 0 to 40, and for the longer ones a twin of the same length that begins and ends
  // with the same eight bytes and differs only in between.
  std::vector<std::string> keys;
  // Lengths 0 to 40 give 41 keys and the twins from 17 up add 24, making 65, one past the 64 the
  // cursor reserves room for. No two are equal: plain keys differ in length, and a twin has
  // capital Qs where its original has small letters.
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string key;
    for (std::size_t i = 0; i < n; ++i) key += static_cast<char>('a' + (n + i) % 26);
    keys.push_back(key);
    // Length 17 is the first that leaves a byte between the two eight-byte ends: n - 16 is then 1,
    // so a single Q tells the twin from its original.
    if (n >= 17) keys.push_back(key.substr(0, 8) + std::string(n - 16, 'Q') + key.substr(n - 8));
  }
  auto object = [](const std::vector<std::string>& names) {
    std::string text = "{";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ",\"" : "\"") + names[i] + "\":" + std::to_string(i);
    return text + "}";
  };
  const std::string all = object(keys);
  std::vector<std::string> first_again = keys;
  // The first key is the empty one, so the two occurrences stand at opposite ends with 64 other
  // keys between them.
  first_again.push_back(keys.front());
  std::vector<std::string> right_after = keys;
  // keys[29] is the 23-letter key, and its copy lands at index 30, between it and its twin, so a
  // true repeat sits right next to a near miss.
  right_after.insert(right_after.begin() + 30, keys[29]);
  std::string nested = all;
  // Inserted just before the closing brace of the large object. The outer keys stay unique, so
  // only the second "x" inside the inner object can cause the failure.
  nested.insert(nested.size() - 1, ",\"inner\":" + object({"x", "y", "x"}));
  const struct Case {
    const char* what;
    std::string text;
    bool repeated;
  } cases[] = {
      {"every key once", all, false},
      {"the first key again at the end", object(first_again), true},
      {"a long key again right after itself", object(right_after), true},
      {"a key spelt with an escape", object({"", "\\u0061", "a"}), true},
      {"the empty key twice", object({"", "b", ""}), true},
      {"a repeat in an object within a large one", nested, true},
  };
  for (const auto& c : cases) {
    // This local hides the parsed() helper, which would report the refusals expected here as test
    // failures.
    auto parsed = parse_strict(c.text);
    EXPECT_EQ(!parsed.ok(), c.repeated) << c.what << ": " << (parsed.ok() ? "read" : parsed.error());
    if (!parsed.ok()) {
      // Only the beginning is compared, because the repeated key differs from case to case.
      EXPECT_TRUE(parsed.error().starts_with("duplicate field `")) << c.what << ": " << parsed.error();
    }
    TextCursor cursor(c.text);
    EXPECT_EQ(cursor.skip() && cursor.finish(), !c.repeated) << c.what;
  }
}

// A document kept as text is read once, when first asked for, and its copies share it.
TEST(LazyDocument, ReadsTheKeptTextOnFirstUse) {
  auto text = std::make_shared<const std::string>(R"([{"a":1},{"b":[2]}])");
  // In the kept text the bracket, the seven bytes of {"a":1} and the comma take offsets 0 to 8, so
  // {"b":[2]} starts at 9 and is 9 bytes long.
  const auto second = LazyDocument::of_text(text, std::string_view(*text).substr(9, 9));
  // Copied before anything is built, so the checks below show that the copies share later work and
  // not merely a finished value.
  const LazyDocument copy = second;
  EXPECT_FALSE(second.built());
  EXPECT_EQ(copy.value(), Json({{"b", {2}}}));
  // Only the copy was asked for its value, yet the original now reports it as built.
  EXPECT_TRUE(second.built());
  // Equal addresses prove there is one value object; equal contents would also hold if each copy
  // had parsed the text for itself.
  EXPECT_EQ(&copy.value(), &second.value());
  EXPECT_TRUE(LazyDocument().value().is_null());
  EXPECT_EQ(LazyDocument(Json{{"c", 3}}).value(), Json({{"c", 3}}));
}

// One named object may let a repeated key keep its last value; every other object still refuses one.
TEST(ParseStrict, RepeatedKeysKeepTheLastValueOnlyWhereAllowed) {
  // The outer braces make the options and the inner ones the path, here the single step from the
  // root to its "platforms" member.
  const ParseOptions platforms{{"platforms"}};
  struct Case {
    const char* text;
    const char* result;  // the compact document, or the error
  } cases[] = {
      {R"({"platforms":{"a":1,"b":2,"a":3}})", R"({"platforms":{"a":3,"b":2}})"},
      {R"({"platforms":{"a":{"x":1},"a":{"y":2}}})", R"({"platforms":{"a":{"y":2}}})"},
      {R"({"platforms":{"a":{"x":1,"x":2}}})", "duplicate field `x`"},
      {R"({"platforms":{},"platforms":{}})", "duplicate field `platforms`"},
      {R"({"other":{"a":1,"a":2}})", "duplicate field `a`"},
      {R"({"other":{"platforms":{"a":1,"a":2}}})", "duplicate field `a`"},
      {R"([{"platforms":{"a":1,"a":2}}])", "duplicate field `a`"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text, platforms);
    EXPECT_EQ(r.ok() ? r->dump() : r.error(), c.result) << c.text;
  }
  // The same kind of text without options is refused, so the allowance has to be asked for.
  EXPECT_EQ(parse_strict(R"({"platforms":{"a":1,"a":2}})").error(), "duplicate field `a`");
}

TEST(Describe, ValuesInTheWordsOfTheErrorTexts) {
  struct Case {
    Json value;
    std::string text;
  };
  // A floating-point value always shows that it is one: 20.0 keeps its fraction so that it cannot
  // be taken for the integer 20. Large and small magnitudes switch to an exponent, with
  // 1234567890123456.0 and 0.0001 still written out but 1e16 and 1e-7 not.
  const Case cases[] = {
      {Json(22), "integer `22`"},
      {Json(-1), "integer `-1`"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "integer `18446744073709551615`"},
      {Json(std::numeric_limits<std::int64_t>::min()), "integer `-9223372036854775808`"},
      {Json(2.5), "floating point `2.5`"},
      {Json(20.0), "floating point `20.0`"},
      {Json(-0.5), "floating point `-0.5`"},
      {Json(0.0), "floating point `0.0`"},
      {Json(1e16), "floating point `1e16`"},
      {Json(1234567890123456.0), "floating point `1234567890123456.0`"},
      {Json(1.5e20), "floating point `1.5e20`"},
      {Json(0.0001), "floating point `0.0001`"},
      {Json(1e-7), "floating point `1e-7`"},
      {Json("abc"), "string \"abc\""},
      {Json("a\"b\n"), R"(string "a\"b\n")"},
      {Json(true), "boolean `true`"},
      {Json(false), "boolean `false`"},
      {Json(nullptr), "null"},
      {Json::object(), "map"},
      {Json::array(), "sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.value), c.text) << c.value.dump();
}

TEST(ValueReaders, TypeAndRangeErrors) {
  struct Case {
    std::string json;
    std::function<std::string(const Json&)> read;  // "" on success, else the error text
    std::string error;
  };
  // Reduces a result of whatever type to a plain string, so that readers with different return
  // types fit the one function type in Case.
  auto err_of = [](auto r) { return r.ok() ? std::string() : r.error(); };
  auto str = [&](const Json& v) { return err_of(read_string(v)); };
  auto boolean = [&](const Json& v) { return err_of(read_bool(v)); };
  auto u8 = [&](const Json& v) { return err_of(read_u8(v)); };
  auto u32 = [&](const Json& v) { return err_of(read_u32(v)); };
  auto u64 = [&](const Json& v) { return err_of(read_u64(v)); };
  auto i32 = [&](const Json& v) { return err_of(read_i32(v)); };
  auto i64 = [&](const Json& v) { return err_of(read_i64(v)); };
  auto f64 = [&](const Json& v) { return err_of(read_f64(v)); };
  auto texts = [&](const Json& v) { return err_of(read<std::vector<std::string>>(v)); };
  // Each integer type is tried at its limit and one step past it, such as 255 and 256 for u8.
  // Being out of range is an invalid value, while 20.0 and 1e3 are an invalid type although they
  // are whole numbers, because what counts is how the number was written. A bad list element is
  // reported in its own words, without its position.
  const Case cases[] = {
      {R"("abc")", str, ""},
      {"22", str, "invalid type: integer `22`, expected a string"},
      {"null", str, "invalid type: null, expected a string"},
      {"{}", str, "invalid type: map, expected a string"},
      {"[]", str, "invalid type: sequence, expected a string"},
      {"true", boolean, ""},
      {R"("true")", boolean, R"(invalid type: string "true", expected a boolean)"},
      {"255", u8, ""},
      {"256", u8, "invalid value: integer `256`, expected u8"},
      {"0", u32, ""},
      {"4294967295", u32, ""},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
      {"-1", u32, "invalid value: integer `-1`, expected u32"},
      {"2.5", u32, "invalid type: floating point `2.5`, expected u32"},
      {"20.0", u32, "invalid type: floating point `20.0`, expected u32"},
      {R"("7")", u32, R"(invalid type: string "7", expected u32)"},
      {"18446744073709551615", u64, ""},
      {"-1", u64, "invalid value: integer `-1`, expected u64"},
      {"1e3", u64, "invalid type: floating point `1000.0`, expected u64"},
      {"-2147483648", i32, ""},
      {"-2147483649", i32, "invalid value: integer `-2147483649`, expected i32"},
      {"2147483648", i32, "invalid value: integer `2147483648`, expected i32"},
      {"-9223372036854775808", i64, ""},
      {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64"},
      {"20", f64, ""},
      {"-1.5", f64, ""},
      {"false", f64, "invalid type: boolean `false`, expected f64"},
      {R"(["a","b"])", texts, ""},
      {R"(["a",1])", texts, "invalid type: integer `1`, expected a string"},
      {R"("a")", texts, R"(invalid type: string "a", expected a sequence)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(parsed(c.json)), c.error) << c.json;
  // The table sees only error texts, so a reader that succeeded with a wrong number would pass it;
  // these lines check the values at the limits.
  EXPECT_EQ(read_i32(parsed("-2147483648")).value(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(read_i64(parsed("-9223372036854775808")).value(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read_f64(parsed("20")).value(), 20.0);
  EXPECT_EQ(read<std::optional<std::uint32_t>>(parsed("null")).value(), std::nullopt);
}

// Two records shaped like the program's own: a nested record, required, optional and defaulted fields.
struct Progress {
  std::uint32_t percentage = 0;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};
// Within this namespace the name hides the Status that the header's field readers return. The
// header's own templates are unaffected, since they looked that name up where they were defined.
struct Status {
  std::string phase;
  std::optional<std::string> notes;
  std::optional<Progress> progress;
  bool blocking = false;
  // A default that is not empty, so a test can tell a field that was left alone from one that was
  // cleared.
  std::vector<std::string> hosts{"default"};
};

const RecordReader<Progress>& progress_reader() {
  // The order of the fields is also their position in the array form, so reordering them changes
  // what [1,2,null] means.
  static const auto r = record<Progress>("Progress", required("percentage", &Progress::percentage),
                                         required("downloadedBytes", &Progress::downloaded),
                                         optional("totalBytes", &Progress::total));
  return r;
}
const RecordReader<Status>& status_reader() {
  // The nested reader is copied into the "progress" field, where null or a missing key leaves the
  // member absent and anything else is read as a Progress. Both defaulted fields stand last, which
  // is what lets the array form leave them out.
  static const auto r = record<Status>(
      "Status", required("phase", &Status::phase), optional("notes", &Status::notes),
      optional("progress", &Status::progress, progress_reader()),
      defaulted("blocking", &Status::blocking), defaulted("hosts", &Status::hosts));
  return r;
}

std::string status_error(std::string_view text) {
  auto r = status_reader().read(parsed(text));
  return r.ok() ? std::string() : r.error();
}

TEST(RecordReader, ObjectForm) {
  // Covers three ways of not giving a value: "notes" is null, "totalBytes" is missing from the
  // nested record, and "blocking" and "hosts" are missing from the outer one. "unknown" matches no
  // field and is skipped.
  auto r = status_reader().read(parsed(
      R"({"phase":"idle","notes":null,"unknown":[1],"progress":{"percentage":5,"downloadedBytes":10}})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->phase, "idle");
  EXPECT_FALSE(r->notes.has_value());
  ASSERT_TRUE(r->progress.has_value());
  EXPECT_EQ(r->progress->percentage, 5u);
  EXPECT_FALSE(r->progress->total.has_value());
  EXPECT_FALSE(r->blocking);
  EXPECT_EQ(r->hosts, std::vector<std::string>{"default"});  // a defaulted field keeps the record's default
}

TEST(RecordReader, ErrorTexts) {
  struct Case {
    std::string json;
    std::string error;
  };
  // A defaulted field may be missing but not null, so "blocking":null is a type error. In the
  // array form ["idle"] fails at position 1, the optional "notes", whereas ["idle",null,null] has
  // only defaulted positions left and passes. Six elements are refused after all five fields have
  // been read, so the length reported is 6.
  const Case cases[] = {
      {R"({})", "missing field `phase`"},
      {R"({"Phase":"idle"})", "missing field `phase`"},  // names match exactly
      {R"({"phase":22})", "invalid type: integer `22`, expected a string"},
      {R"({"phase":null})", "invalid type: null, expected a string"},
      {R"({"phase":"a","blocking":null})", "invalid type: null, expected a boolean"},
      {R"({"phase":"a","blocking":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"phase":"a","progress":{"percentage":-1,"downloadedBytes":0}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"phase":"a","progress":{"percentage":1}})", "missing field `downloadedBytes`"},
      {R"({"phase":"a","progress":7})", "invalid type: integer `7`, expected struct Progress"},
      {R"("idle")", R"(invalid type: string "idle", expected struct Status)"},
      {"null", "invalid type: null, expected struct Status"},
      // Array form: required and optional positions must be there; defaulted trailing ones may be left out.
      {R"([])", "invalid length 0, expected struct Status with 5 elements"},
      {R"(["idle"])", "invalid length 1, expected struct Status with 5 elements"},
      {R"(["idle",null,null])", ""},
      {R"(["idle",null,null,true,["h"]])", ""},
      {R"(["idle",null,null,true,["h"],1])", "invalid length 6, expected fewer elements in array"},
      {R"(["idle",null,[1]])", "invalid length 1, expected struct Progress with 3 elements"},
      {R"(["idle",null,[1,2,null]])", ""},
      {R"([7])", "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_error(c.json), c.error) << c.json;
}

TEST(RecordReader, ArrayFormCanBeRefused) {
  // Lists only one of the three members; the others keep the values the record is constructed
  // with.
  const auto reader = record_object_only<Progress>("Progress", required("percentage", &Progress::percentage));
  auto r = reader.read(parsed("[1]"));
  ASSERT_FALSE(r.ok());
  // The array [1] would fit the single field by position, so this error comes from the refused
  // array form alone.
  EXPECT_EQ(r.error(), "invalid type: sequence, expected struct Progress");
  EXPECT_TRUE(reader.read(parsed(R"({"percentage":1})")).ok());
}

}  // namespace
}  // namespace varnex::json
