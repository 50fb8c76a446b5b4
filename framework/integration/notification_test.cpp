// Desktop notifications against a real notification server: Debian's dunst on a private session bus, showing on
// an Xvfb display. Permission is the presence of such a service; what is shown is what the server reports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/testing/scoped_env.h"
#include "framework/integration/webdriver.h"
#include "framework/plugins/basic.h"

namespace varnex::framework::testing {
namespace {

namespace fsys = std::filesystem;
using ::varnex::testing_support::ScopedEnv;

class DesktopNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/varnex-notify-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    if (find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
    auto display = VirtualDisplay::start((dir_ / "xvfb.log").string());
    ASSERT_TRUE(display.ok()) << display.error();
    display_ = std::move(*display);
  }
  void TearDown() override {
    env_.clear();
    display_.reset();
    std::error_code ec;
    if (!HasFailure()) fsys::remove_all(dir_, ec);
  }
  void bus(const std::optional<std::string>& address) {
    env_.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", std::nullopt));
  }

  fsys::path dir_;
  std::unique_ptr<VirtualDisplay> display_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Without a session bus, or on one where no notification server runs (nor could be started), there is nothing to
// show notifications: permission is refused and a notification fails with a reason.
TEST_F(DesktopNotifierTest, NoServiceMeansNoPermission) {
  auto notifier = make_desktop_notifier();
  bus(std::nullopt);
  EXPECT_FALSE(notifier->available());
  EXPECT_FALSE(notifier->notify("Varnex Desktop", "title", "body").ok());

  bus("unix:path=" + (dir_ / "no-such-bus").string());
  EXPECT_FALSE(notifier->available());

  auto empty_bus = NotificationServer::start(display_->display(), (dir_ / "empty").string(), false);
  ASSERT_TRUE(empty_bus.ok()) << empty_bus.error();
  bus((*empty_bus)->bus_address());
  EXPECT_FALSE(notifier->available());
  const auto refused = notifier->notify("Varnex Desktop", "title", "body");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("org.freedesktop.Notifications"), std::string::npos) << refused.error();
}

TEST_F(DesktopNotifierTest, TheServerShowsTheNotification) {
  auto server = NotificationServer::start(display_->display(), (dir_ / "dunst").string());
  if (!server.ok()) GTEST_SKIP() << server.error();
  bus((*server)->bus_address());
  auto notifier = make_desktop_notifier();
  EXPECT_TRUE(notifier->available());
  ASSERT_TRUE(notifier->notify("Varnex Desktop", "Environment Setup Failed",
                               "There was an error setting up your environment. Click to view details.")
                  .ok());
  const auto displayed = (*server)->displayed();
  ASSERT_TRUE(displayed.ok()) << displayed.error();
  EXPECT_EQ(*displayed, 1);
  auto shown = (*server)->history();
  ASSERT_TRUE(shown.ok()) << shown.error();
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ((*shown)[0].app_name, "Varnex Desktop");
  EXPECT_EQ((*shown)[0].summary, "Environment Setup Failed");
  EXPECT_EQ((*shown)[0].body, "There was an error setting up your environment. Click to view details.");
}

}  // namespace
}  // namespace varnex::framework::testing
