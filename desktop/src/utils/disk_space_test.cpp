// Reading PowerShell's answer to the disk query: the split at any Unicode white space, the float forms a byte
// count may take, and the error texts of a short or unreadable answer. The query itself runs against the
// powershell.exe stand-in in the check_disk_space command's tests.
#include "desktop/src/utils/disk_space.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace varnex::desktop::utils {
namespace {

TEST(DiskSpaceOutput, ParsesOrNamesTheFault) {
  struct Case {
    const char* what;
    std::string out;
    std::optional<std::pair<double, double>> gb;
    std::string error;
  };
  const Case cases[] = {
      {"CRLF and blanks", "  1073741824 2147483648  \r\n", std::pair{1.0, 2.0}, ""},
      {"no-break space between", "1073741824\xc2\xa0" "2147483648", std::pair{1.0, 2.0}, ""},
      {"ideographic space before", "\xe3\x80\x80" "1073741824 2147483648", std::pair{1.0, 2.0}, ""},
      {"exponent and plus sign", "+1.073741824e9 2147483648.0", std::pair{1.0, 2.0}, ""},
      {"lines", "1073741824\n2147483648\n", std::pair{1.0, 2.0}, ""},
      {"one number", "1073741824\r\n", std::nullopt, "Unexpected PowerShell output: 1073741824"},
      {"empty", "", std::nullopt, "Unexpected PowerShell output: "},
      {"comma decimal", "1,5 2", std::nullopt, "Failed to parse free space: invalid float literal"},
      {"trailing letters", "1 2GB", std::nullopt, "Failed to parse total space: invalid float literal"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_disk_space_output(c.out);
    if (c.gb) {
      ASSERT_TRUE(parsed.ok()) << c.what << ": " << parsed.error();
      EXPECT_EQ(parsed->available_gb, c.gb->first) << c.what;
      EXPECT_EQ(parsed->total_gb, c.gb->second) << c.what;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.what;
      EXPECT_EQ(parsed.error(), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace varnex::desktop::utils
