#include "common/text/version.h"

#include <gtest/gtest.h>

#include <optional>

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

// The form a version must have to be taken at its word: the offered release, a recorded installation.
TEST(ExactVersion, ThreeNumbersAndAnOptionalLabel) {
  const struct {
    const char* text;
    std::optional<VersionTriple> read;
    const char* label;
  } cases[] = {
      {"3.0.18", VersionTriple{3, 0, 18}, ""},
      {"03.0.1", VersionTriple{3, 0, 1}, ""},
      {"3.0.17-hotfix", VersionTriple{3, 0, 17}, "hotfix"},
      {"1.2.3-rc.1+b5", VersionTriple{1, 2, 3}, "rc.1+b5"},
      {"4294967295.0.0", VersionTriple{4294967295u, 0, 0}, ""},
      {"v3.0.18", std::nullopt, nullptr},
      {"99999999999999999999.4.0", std::nullopt, nullptr},
      {"4294967296.0.0", std::nullopt, nullptr},
      {"3.0", std::nullopt, nullptr},
      {"3.0.17.1", std::nullopt, nullptr},
      {"3..17", std::nullopt, nullptr},
      {"3.0.17-", std::nullopt, nullptr},
      {"3.0.17-rc_1", std::nullopt, nullptr},
      {"3.0.17+b5", std::nullopt, nullptr},
      {"+3.0.17", std::nullopt, nullptr},
      {" 3.0.17", std::nullopt, nullptr},
      {"3.0. 17", std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_exact_version(c.text), c.read) << c.text;
    const auto label = exact_version_label(c.text);
    EXPECT_EQ(label.has_value(), c.label != nullptr) << c.text;
    if (label && c.label) EXPECT_EQ(*label, c.label) << c.text;
  }
}

}  // namespace
}  // namespace varnex::text
