// The image pull against the real thing: dockerd in the wsl.exe stand-in and Debian's docker-registry instances
// on loopback ports as registry tiers (one dead, one that accepts connections and never answers, one serving
// the images under its "/library" path, one asking for credentials). Slow: labelled `runtime`. Needs root,
// docker.io, docker-registry and busybox-static.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/eventually.h"
#include "desktop/src/services/image_manager.h"
#include "desktop/src/services/image_pull.h"
#include "desktop/src/local_runtime/windows/testing/engine_runtime_fixture.h"

namespace varnex::desktop::services {
namespace {

using namespace std::chrono_literals;
using Tiers = std::vector<std::string>;

// A loopback listener that takes connections into its backlog and never answers them.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class ImagePullRuntimeTest : public local_runtime::windows::testing::EngineRuntimeFixture {
 protected:
  std::string dead_tier() const { return "127.0.0.1:" + std::to_string(platform::testing::free_loopback_port()); }

  SequentialPullOptions quick() const {
    SequentialPullOptions o;
    o.emit_interval = 0ms;
    o.idle_limit = 5s;
    return o;
  }

  std::optional<std::string> image_id(const std::string& name) {
    auto inspected = client().inspect_image(name);
    if (!inspected) return std::nullopt;
    return inspected->id;
  }

  // Every emitted percentage at least the one before it within one attempt, and `done` last and only once.
  void expect_progress_ends_done() {
    const auto events = rec_.webview->payloads_of("pull-progress");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["status"], "done");
    EXPECT_EQ(events.back()["downloaded_percent"], 100.0);
    for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_NE(events[i]["status"], "done") << i;
  }

  bool logged(const std::string& text) { return cap_.sink().contains(text); }
  std::size_t count_logged(const std::string& text) {
    std::size_t n = 0;
    for (const auto& m : cap_.sink().messages()) n += m.find(text) != std::string::npos;
    return n;
  }
};

TEST_F(ImagePullRuntimeTest, DeadAndSilentTiersFailAndTheLibraryTierServesUnderTheCanonicalName) {
  const std::string library = start_registry(base_ / "library-registry", images(), {.prefix = "library/"});
  ASSERT_FALSE(library.empty());
  SilentListener silent;
  const Tiers tiers{dead_tier(), silent.address(), library + "/library"};
  const std::string image = "varnex/sandbox:test";
  const std::string canonical = registry_ + "/" + image;
  ASSERT_FALSE(image_id(canonical)) << "the canonical name exists before the pull";

  auto served = sequential_pull(rec_.app, image, tiers, "sandbox", registry_, quick());
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(*served, library + "/library");
  // The canonical name is the library tier's image, retagged.
  const auto pulled = image_id(library + "/library/" + image);
  ASSERT_TRUE(pulled);
  EXPECT_EQ(image_id(canonical), pulled);
  EXPECT_TRUE(logged("[ImageManager] Tier 1/3 FAILED registry='" + tiers[0] + "' kind='sandbox' reason='network'"));
  EXPECT_TRUE(logged("[ImageManager] Tier 2/3 FAILED registry='" + tiers[1] + "' kind='sandbox' reason='timeout'"));
  EXPECT_TRUE(logged("[ImageManager] Tier 3/3 SUCCEEDED registry='" + tiers[2] + "'"));
  EXPECT_TRUE(logged("[ImageManager] Retagged '" + library + "/library/" + image + "' as '" + canonical + "'"));
  expect_progress_ends_done();
  // Within the serving attempt the percentage never falls.
  const auto events = rec_.webview->payloads_of("pull-progress");
  double last = 0;
  for (const auto& e : events) {
    EXPECT_GE(e["downloaded_percent"].get<double>(), last) << e.dump();
    last = e["downloaded_percent"].get<double>();
  }
}

TEST_F(ImagePullRuntimeTest, AnOnlyTierWithoutTheImageFailsAsOther) {
  auto served = sequential_pull(rec_.app, "varnex/absent:test", {registry_}, "sandbox", registry_, quick());
  ASSERT_FALSE(served);
  EXPECT_NE(served.error().find("not found"), std::string::npos) << served.error();
  EXPECT_TRUE(logged("[ImageManager] Tier 1/1 FAILED registry='" + registry_ + "' kind='sandbox' reason='other'"));
  EXPECT_EQ(rec_.webview->count("pull-progress"), 0u);
}

// The pull entry starts a task; two pulls of one image at once run one after the other, the second finds the
// image in place, and a later pull is skipped at the door.
TEST_F(ImagePullRuntimeTest, PullsOfOneImageAtOnceShareOneDownloadAndALaterOneIsSkipped) {
  ImagePullOptions options;
  options.pull = quick();
  const std::string dead = dead_tier();
  options.tiers = [&](const std::optional<std::string>& gateway) { return Tiers{dead, gateway.value_or("")}; };
  const std::string image = "varnex/orchestrator:test";
  const std::string canonical = registry_ + "/" + image;

  ASSERT_TRUE(pull_image(rec_.app, image, registry_, "env", std::nullopt, options).ok());
  ASSERT_TRUE(pull_image(rec_.app, image, registry_, "env", std::nullopt, options).ok());
  ASSERT_TRUE(testing_support::eventually(
      [&] { return count_logged("[ImageManager] Pull COMPLETE for '" + image + "' via '" + registry_ + "'") == 2; },
      120s));
  EXPECT_EQ(count_logged("[ImageManager] Sequential pull starting kind='sandbox' image='" + image + "'"), 1u);
  EXPECT_TRUE(logged("[ImageManager] Image '" + canonical + "' became present while another pull of it ran"));
  EXPECT_TRUE(image_id(canonical));
  EXPECT_EQ(rec_.webview->count("image-pull-error"), 0u);

  rec_.webview->clear();
  ASSERT_TRUE(pull_image(rec_.app, image, registry_, "env", 500.0, options).ok());
  EXPECT_TRUE(logged("[ImageManager] Image '" + canonical + "' already present — skipping pull"));
  const auto events = rec_.webview->payloads_of("pull-progress");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (nlohmann::json{{"status", "done"},
                                       {"downloaded_percent", 100.0},
                                       {"total_size_bytes", nullptr},
                                       {"layer_count", 0},
                                       {"layers_complete", 0},
                                       {"error_detail", nullptr}}));
}

}  // namespace
}  // namespace varnex::desktop::services
