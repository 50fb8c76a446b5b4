// The asset pipeline end to end: testdata/assets went through varnex-embed-assets at build time and was
// compiled into this test; every file must come back byte for byte with its MIME type.
#include "common/testing/build_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "framework/assets.h"

VARNEX_DECLARE_ASSETS(test_assets);

namespace varnex::framework {
namespace {

std::string read_source(const std::string& rel) {
  std::ifstream in(varnex::testing_support::source_dir() / "framework/testdata/assets" / rel, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(EmbeddedAssets, EveryFileComesBackUnchangedWithItsType) {
  struct Case {
    const char* key;
    const char* mime;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/empty.txt", "text/plain"},
      {"/logo.svg", "image/svg+xml"},
      {"/nested/all-bytes.bin", "application/octet-stream"},
      {"/nested/app.js", "text/javascript"},
  };
  AssetTable table = test_assets();
  ASSERT_EQ(table.size(), std::size(cases));
  for (const auto& c : cases) {
    auto served = table.get(c.key);
    ASSERT_TRUE(served.has_value()) << c.key;
    EXPECT_EQ(served->body, read_source(std::string(c.key).substr(1))) << c.key;
    EXPECT_EQ(served->mime, c.mime) << c.key;
    EXPECT_EQ(table.lookup(c.key), served->body) << c.key;
  }
}

TEST(EmbeddedAssets, StoredCompressed) {
  AssetTable table = test_assets();
  std::size_t plain = 0;
  for (const auto& p : table.paths()) plain += table.lookup(p)->size();
  // The repetitive script dominates; brotli must have shrunk the whole table a lot.
  EXPECT_LT(table.stored_bytes() * 10, plain);
}

TEST(EmbeddedAssets, OnlyExactKeysMatch) {
  AssetTable table = test_assets();
  for (const char* miss : {"/", "index.html", "/INDEX.HTML", "/nested", "/nested/", "/index.html?x=1", "/missing.js",
                           "/nested/../index.html"})
    EXPECT_FALSE(table.lookup(miss).has_value()) << miss;
}

TEST(EmbeddedAssets, RoutesAreToldFromFiles) {
  const std::pair<const char*, bool> cases[] = {
      {"/setup/choose", true},      {"/getting-started", true}, {"/settings/endpoint", true}, {"/", true},
      {"/assets/index-x.js", false}, {"/favicon.svg", false},    {"/missing.js", false},       {"", false},
      {"setup", false},
  };
  for (const auto& [path, route] : cases) EXPECT_EQ(is_page_route(path), route) << path;
}

}  // namespace
}  // namespace varnex::framework
