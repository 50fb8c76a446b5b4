#include "common/text/strings.h"

#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace varnex::text {
namespace {

// Answers written as text must read back exactly as the JSON library would have written them.
TEST(TextStrings, JsonStringsAreWrittenAsTheJsonLibraryWritesThem) {
  const std::string every_control = [] {
    std::string s;
    for (int c = 0; c < 0x20; ++c) s.push_back(static_cast<char>(c));
    return s;
  }();
  for (const std::string s : {std::string(), std::string("plain name.txt"), std::string("quote \" and back\\slash"),
                              every_control, std::string("\x7f del, /slash/, \u00fcn\u00ef \U0001F600"),
                              std::string("tab\tat end\n"), std::string("\"")}) {
    std::string out = "[";
    append_json_string(out, s);
    out += "]";
    EXPECT_EQ(out, nlohmann::json::array({s}).dump(-1, ' ', false)) << s;
    EXPECT_EQ(nlohmann::json::parse(out).at(0), s);
  }
}

TEST(TextStrings, TrimUnicodeSpace) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {" \t\n https://x \r\n", "https://x"},
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8\xc2\x85", "x"},     // NBSP, ideographic space; line separator, NEL
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                      // zero-width space is no white space
      {"a\xc2\xa0" "b", "a\xc2\xa0" "b"},                            // inner space stays
      {"\xe2\x80\x80\xe2\x80\x8a", ""},                        // only spaces
      {"\xc3\xa9", "\xc3\xa9"},                                // other characters stay
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

TEST(TextStrings, TrimFirstLineAndLowerCase) {
  EXPECT_EQ(trim_ascii_space(" \t\r\n\v\fvarnex-vm\r\n"), "varnex-vm");
  EXPECT_EQ(trim_ascii_space("a b"), "a b");
  EXPECT_EQ(trim_ascii_space(" \n "), "");
  EXPECT_EQ(trim_ascii_space(""), "");
  EXPECT_EQ(trim_ascii_space("\xc2\xa0x"), "\xc2\xa0x");  // only ASCII white space
  EXPECT_EQ(trim_ascii_space_end("  indented\n  report \t\r\n"), "  indented\n  report");
  EXPECT_EQ(trim_ascii_space_end(" \v\f"), "");
  EXPECT_EQ(first_line_or_empty(""), "(empty)");
  EXPECT_EQ(first_line_or_empty("one\r\ntwo"), "one");
  EXPECT_EQ(first_line_or_empty("\nsecond"), "");
  EXPECT_EQ(first_line_or_empty("no line feed\r"), "no line feed\r");
  EXPECT_EQ(to_lower_ascii("OOMKilled Exit SOME(137)"), "oomkilled exit some(137)");
  EXPECT_EQ(to_lower_ascii("ÄB"), "Äb");  // UTF-8 bytes untouched
  EXPECT_EQ(to_upper_ascii("running healthy-ish ä"), "RUNNING HEALTHY-ISH ä");
  // Searching for ASCII words: the two non-ASCII capitals whose lower case holds an ASCII letter fold too.
  EXPECT_EQ(fold_for_ascii_search("NETWOR\u212A down"), "network down");
  EXPECT_EQ(fold_for_ascii_search("\u0130X \u00C4"), "i\u0307x \u00C4");
}

TEST(TextStrings, QuotedListAsLogLinesShowIt) {
  struct Case {
    std::vector<std::string> items;
    std::string shown;
  } cases[] = {
      {{}, "[]"},
      {{"registry.example/orchestrator:1"}, "[\"registry.example/orchestrator:1\"]"},
      {{"a", "b", ""}, "[\"a\", \"b\", \"\"]"},
      {{"say \"hi\""}, "[\"say \"hi\"\"]"},  // nothing is escaped
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_list(c.items), c.shown);
}

}  // namespace
}  // namespace varnex::text

TEST(TextStrings, TrimUnicodeSpaceDropsEveryWhiteSpaceCharacterButKeepsBrokenBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {"\xC2\xA0host\xE3\x80\x80", "host"},          // no-break space, ideographic space
      {"\xE2\x80\xA8x\xE2\x80\x8B", "x\xE2\x80\x8B"},  // line separator goes; zero-width space is no white space
      {"x \xE3\x80", "x \xE3\x80"},                   // a cut sequence at the end is text
      {"\xA0 x", "\xA0 x"},                           // a lone continuation byte is text
      {"\xC2\xA0\xC2\xA0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(varnex::text::trim_unicode_space(c.in), c.out) << c.in;
}
