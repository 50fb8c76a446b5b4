/*
 * Checks the choice between variable and default through the function that takes the value as a
 * parameter, leaving the real environment and the cached address untouched.
 */
#include "desktop/src/shell/update_manifest.h"

#include <gtest/gtest.h>

namespace varnex::desktop::shell {
namespace {

TEST(UpdateManifestUrl, BlanksCountAsUnsetAndValuesAreTrimmed) {
  struct Case {
    const char* env;
    std::string expected;
  } cases[] = {
      {nullptr, VARNEX_UPDATE_MANIFEST_URL},
      {"", VARNEX_UPDATE_MANIFEST_URL},
      {"  \t ", VARNEX_UPDATE_MANIFEST_URL},
      {"  https://u.example/latest.json \n", "https://u.example/latest.json"},
  };
  // A null pointer must not be streamed as text, hence the placeholder.
  for (const auto& c : cases) EXPECT_EQ(resolve_update_manifest_url(c.env), c.expected) << (c.env ? c.env : "(unset)");
}

}  // namespace
}  // namespace varnex::desktop::shell
