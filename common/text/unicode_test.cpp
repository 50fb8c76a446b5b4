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

}  // namespace
}  // namespace varnex::text
