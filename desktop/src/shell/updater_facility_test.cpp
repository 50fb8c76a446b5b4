// The update check installing through the framework's updater, against the service stand-in's update host.
#include "desktop/src/shell/updater_facility.h"

#include "common/log/log.h"
#include "common/testing/minisign_tools.h"
#include "common/testing/service_process.h"
#include "common/testing/temp_dir.h"
#include "desktop/src/services/auto_updater/status.h"
#include "desktop/src/utils/testing/recording_webview.h"

#include <gtest/gtest.h>

#include <mutex>

namespace varnex::desktop::shell {
namespace {

namespace au = services::auto_updater;
namespace fw = varnex::framework;
namespace ts = varnex::testing_support;
namespace fsys = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class UpdaterFacilityTest : public ts::ServiceSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_->running());
    service_->reset();
    au::UpdateSettings settings;
    settings.manifest_url = manifest_url();
    settings.current_version = "3.0.17";
    settings.public_key_base64 = ts::base64(ts::build_update_key().public_text());
    update_service_ = std::make_shared<au::UpdateService>(settings);
    rec_.app.state().manage(update_service_);
    rec_.app.state().manage(std::make_shared<au::AutoUpdaterState>());
    // The lambda runs when an install asks for an updater, not during set-up, so the fixture's
    // members it uses must still be alive then.
    rec_.app.state().manage(std::make_shared<au::UpdaterFacility>(framework_updater_facility([this] {
      fw::Updater::Parts parts;
      parts.config.endpoints = {manifest_url()};
      parts.config.pubkey = ts::base64(ts::build_update_key().public_text());
      parts.current_version = "3.0.17";
      parts.download_dir = dir_.path() / "Updates";
      parts.user_agent = "varnex-updater/test";
      // Exit and start are replaced by recorders: the real ones would end the test process or run
      // the downloaded package.
      parts.exit = [this](int code) {
        std::lock_guard lock(mutex_);
        exits_.push_back(code);
      };
      parts.start = [this](const fsys::path& program, const std::vector<std::string>&) -> Status {
        std::lock_guard lock(mutex_);
        started_.push_back(program.filename().string());
        return {};
      };
      return fw::Updater::build(std::move(parts));
    })));
  }
  void TearDown() override { update_service_->stop(); }

  std::string manifest_url() const { return service_->url("/windows/v3/latest.json"); }
  // A release on the stand-in: its package (made and signed for `version`) and its manifest.
  json release(const std::string& version) {
    // The package is signed with the secret half of the build key whose public half both the
    // service and the updater were given. The address and signature in the manifest come from the
    // host's reply, so they belong to this very package.
    const json pkg = service_->post("update/package", {{"name", "Varnex_" + version + "_x64-setup.exe"},
                                                        {"version", version},
                                                        {"recordTo", (dir_.path() / "starts.tsv").string()},
                                                        {"secretKey", ts::build_update_key().secret_key.string()}});
    return {{"version", version},
            {"pubDate", "2026-12-01T00:00:00Z"},
            {"platforms", {{"windows-x86_64", {{"url", pkg["url"]}, {"signature", pkg["signature"]}}}}}};
  }
  // The host answers with a list of the requests made for the path, and its length is the count.
  std::size_t requests(const std::string& path) { return service_->get("requests?path=" + path).size(); }

  ts::TempDir dir_;
  utils::testing::RecordingApp rec_;
  std::shared_ptr<au::UpdateService> update_service_;
  std::mutex mutex_;
  std::vector<int> exits_;
  std::vector<std::string> started_;
};

// A host that answers the check with a patch and anything later with a major release must not turn the major
// release (which takes the reinstall prompt) into a silent patch: what installs is what the check approved.
TEST_F(UpdaterFacilityTest, TheInstallIsTheReleaseTheCheckApproved) {
  log::ScopedCapture capture;
  // Making a release only prepares its package and returns the manifest. The standing manifest is
  // then set to 4.0.0, while the scripted answer gives the check 3.0.18, so an updater that asked
  // again would be offered the major release.
  const json patch = release("3.0.18");
  service_->post("update/manifest", {{"manifest", release("4.0.0")}});
  service_->script({{"method", "GET"}, {"path", "/windows/v3/latest.json"}, {"json", patch}});

  // One call covers check, download and start, so the recorders can be read as soon as it returns.
  auto checked = au::check_for_update(rec_.app, {});
  ASSERT_TRUE(checked) << checked.error();
  // The recorded file name carries the version, which proves that the 3.0.18 package was started,
  // and started once.
  EXPECT_EQ(started_, std::vector<std::string>{"Varnex_3.0.18_x64-setup.exe"});
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(requests("/windows/v3/latest.json"), 1u) << "the manifest is read once, by the check";
  EXPECT_EQ(requests("/windows/v3/packages/Varnex_4.0.0_x64-setup.exe"), 0u);
  // This log text would mean that the installed version and the approved one had parted.
  EXPECT_FALSE(capture.sink().contains("different version"));
  EXPECT_TRUE(capture.sink().contains("\"platform\":\"windows-x86_64\",\"to_version\":\"3.0.18\"}"))
      << "the install is recorded under the version installed";
}

}  // namespace
}  // namespace varnex::desktop::shell
