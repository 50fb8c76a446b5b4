#include "common/text/unicode.h"

#include <gtest/gtest.h>

namespace varnex::text {
namespace {

TEST(UnicodeLower, FullMappingOfTheWholeText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"README.md", "readme.md"},
      {"ÄRGER", "ärger"},
      {"ΟΔΟΣ", "οδος"},        // the sigma that ends the word becomes the final sigma
      {"ΣΑΣ ΟΔΟΣ", "σας οδος"},
      {"İ", "i\xCC\x87"},       // full mapping: one letter becomes two code points
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(TrimUnicodeSpace, EveryWhiteSpaceCharacterAtBothEnds) {
  EXPECT_EQ(trim_unicode_space(" \t a b \n"), "a b");
  EXPECT_EQ(trim_unicode_space("\xC2\xA0x\xE2\x80\x83"), "x");  // no-break space, em space
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80"), "");              // ideographic space
  EXPECT_EQ(trim_unicode_space("x\xE2\x80\x8B"), "x\xE2\x80\x8B");  // zero-width space is not white space
}

}  // namespace
}  // namespace varnex::text
