#include "common/docker/engine_query.h"

#include "common/docker/engine_errors.h"

#include <gtest/gtest.h>

namespace varnex::docker {
namespace {

TEST(EngineErrors, ADisconnectIsABrokenBodyOrAFailedConnectionOrSend) {
  struct Case {
    std::string error;
    bool disconnect;
  };
  const Case cases[] = {
      {std::string(kBodyReadError), true},
      {"pulling busybox: " + std::string(kBodyReadError) + ": unexpected EOF", true},
      {std::string(kConnectError), true},
      {std::string(kSendRequestError), true},
      {std::string(kTimeoutError), false},
      {"Docker responded with status code 500: pull access denied", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_engine_disconnect(c.error), c.disconnect) << c.error;
}

TEST(ApiVersionNegotiation, TheLowerOfTheEnginesAndTheNewestKnown) {
  struct Case {
    std::string engine;
    std::string spoken;
  } cases[] = {
      {"1.41", "1.41"},  // the engine of this platform
      {"1.52", "1.52"},
      {"1.53", "1.52"},  // a newer engine still speaks the older version
      {"1.100", "1.52"},  // compared by number, not as text
      {"1.9", "1.9"},
      {"2.0", "1.52"},
  };
  for (const auto& c : cases) {
    auto v = negotiate_api_version(c.engine);
    ASSERT_TRUE(v.ok()) << c.engine << ": " << v.error();
    EXPECT_EQ(v->text(), c.spoken) << c.engine;
  }
}

TEST(ApiVersionNegotiation, AVersionThatIsNotMajorDotMinorIsRefused) {
  for (const std::string bad : {"", "1", "1.", ".41", "v1.41", "1.41.0", "1.4a", "one.two", " 1.41"}) {
    auto v = negotiate_api_version(bad);
    ASSERT_FALSE(v.ok()) << bad;
    EXPECT_EQ(v.error(), "Failed to parse API version: " + bad);
  }
}

TEST(EngineQuery, FiltersAreAJsonObjectOfListsInTheQuery) {
  EXPECT_EQ(encode_filters({}), "{}");
  EXPECT_EQ(encode_filters({{"name", {"orchestrator"}}}), R"({"name":["orchestrator"]})");
  EXPECT_EQ(encode_filters({{"type", {"container"}}, {"event", {"start", "die"}}}),
            R"({"event":["start","die"],"type":["container"]})");
  EXPECT_EQ(query_string({{"all", "true"}, {"filters", encode_filters({{"name", {"orchestrator"}}})}}),
            "?all=true&filters=%7B%22name%22%3A%5B%22orchestrator%22%5D%7D");
  EXPECT_EQ(query_string({}), "");
  // A value cannot add parameters of its own.
  EXPECT_EQ(query_string({{"repo", "a&tag=b c"}}), "?repo=a%26tag%3Db%20c");
}

TEST(EngineQuery, PathComponentsKeepImageReferencesReadable) {
  EXPECT_EQ(path_component("127.0.0.1:5000/varnex/sandbox:test"), "127.0.0.1:5000/varnex/sandbox:test");
  EXPECT_EQ(path_component("busybox@sha256:ab12"), "busybox@sha256:ab12");
  EXPECT_EQ(path_component("a b?c#d%"), "a%20b%3Fc%23d%25");
}

TEST(EngineErrors, AStatusErrorCarriesTheEnginesMessage) {
  EXPECT_EQ(status_error(404, R"({"message":"No such container: abc"})"),
            "Docker responded with status code 404: No such container: abc");
  EXPECT_EQ(status_error(500, "  plain failure\n"), "Docker responded with status code 500: plain failure");
  EXPECT_EQ(status_error(409, R"({"other":1})"), R"(Docker responded with status code 409: {"other":1})");
  EXPECT_EQ(stream_error("manifest unknown"), "Docker stream error: manifest unknown");
}

}  // namespace
}  // namespace varnex::docker
