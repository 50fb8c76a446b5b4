#include "common/text/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnex::text {
namespace {

// Both the update check and the installer's own package check read the signed version this way, so a token
// that merely contains "version:" (a file name, say) must never count.
TEST(SignedVersions, OnlyItemsThatStartWithVersionCount) {
  const struct {
    const char* comment;
    std::vector<std::string> versions;
  } cases[] = {
      {"timestamp:1700000000\tfile:setup.exe version:4.0.0", {"4.0.0"}},
      {"version:3.1.0-beta.2", {"3.1.0-beta.2"}},
      {"timestamp:1 file:version:9.9.9", {}},
      {"", {}},
      {" \t ", {}},
      {"version:1.0.0 version:2.0.0", {"1.0.0", "2.0.0"}},
      {"version: 1.0.0", {""}},
  };
  for (const auto& c : cases) {
    const auto found = signed_versions(c.comment);
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.end()), c.versions) << c.comment;
  }
}

}  // namespace
}  // namespace varnex::text
