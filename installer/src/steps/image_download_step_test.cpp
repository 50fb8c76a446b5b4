/*
 * Runs the download step against a scripted local HTTP service and checks both the returned error
 * text and the progress records the step emits. The fixture points drive C at a temporary folder,
 * so the image path resolves inside it, and its recorder keeps each payload in order for the tests
 * to index. The cases cover a refused URL, a failure that is not retried, and a failure repeated
 * until the attempts run out.
 */
#include "installer/src/steps/image_download_step.h"

#include "common/testing/scoped_env.h"
#include "common/testing/service_process.h"
#include "common/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <vector>

namespace varnex::installer {
namespace {

using testing_support::ScopedEnv;
using testing_support::ServiceProcess;
using testing_support::TempDir;

struct Recorder {
  std::vector<nlohmann::ordered_json> records;
  // The returned callback holds a pointer to this recorder, so the recorder must outlive any use
  // of it.
  EventEmitter emitter() {
    return [this](std::string_view event, const nlohmann::ordered_json& payload) {
      EXPECT_EQ(event, kProgressEvent);
      records.push_back(payload);
    };
  }
};

class DownloadImageStep : public ::testing::Test {
 protected:
  // Declared before the variables because the next member's initializer reads its path;
  // destruction runs in reverse, so the environment scopes end before the folder goes.
  TempDir drive_;
  ScopedEnv drive_c_{"VARNEX_DRIVE_C", drive_.path().string()};
  ScopedEnv program_data_{"ProgramData", "C:\\ProgramData"};
  Recorder rec_;
};

TEST_F(DownloadImageStep, AnInsecureUrlIsRefusedBeforeAnythingIsLoggedOrEmitted) {
  const Status s = download_image_from(rec_.emitter(), {1, 3, false}, "http://example.com/varnex.wsl.gz");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(),
            "Refusing to download the VM image over an insecure URL: http://example.com/varnex.wsl.gz. Use https:// "
            "(plain http:// is only allowed for localhost).");
  EXPECT_TRUE(rec_.records.empty());
  // The image folder lies below this one, so its absence shows the refusal came before any folder
  // was made.
  EXPECT_FALSE(std::filesystem::exists(drive_.path() / "ProgramData"));
}

TEST_F(DownloadImageStep, TheFirstRecordShowsTheDownloadScreenBeforeAnyByte) {
  ServiceProcess svc;
  svc.script({{"method", "GET"}, {"path", "/windows/varnex.wsl.gz"}, {"status", 404}});
  const Status s = download_image_from(rec_.emitter(), {1, 4, true}, svc.url("/windows/varnex.wsl.gz"));
  EXPECT_EQ(s.error(), "image download failed after 1 attempt(s): server returned HTTP 404");
  // A 404 ends the download on the first attempt, so no retry notice follows the opening record.
  ASSERT_EQ(rec_.records.size(), 1u);
  const auto& first = rec_.records[0];
  EXPECT_EQ(first["phase"], "download_image");
  EXPECT_EQ(first["message"], "Downloading Varnex VM image\u2026");
  EXPECT_EQ(first["percent"], 0);
  // The phase itself stands at 0 percent, so the context's 1 of 4 alone gives 25.
  EXPECT_EQ(first["overall_percent"], 25);
  EXPECT_EQ(first["stage"], "repairing");
  EXPECT_EQ(first["repairing"], true);
  EXPECT_EQ(first["downloaded_bytes"], 0);
  // The size is unknown before a response, so the key is left out instead of being sent as zero.
  EXPECT_FALSE(first.contains("total_bytes"));
  EXPECT_TRUE(std::filesystem::is_directory(drive_.path() / "ProgramData" / "Varnex" / "Desktop" / "shared"));
  EXPECT_EQ(image_download_path(), drive_.path() / "ProgramData" / "Varnex" / "Desktop" / "shared" / "varnex-vm.wsl.gz");
}

// While the downloader waits to try again, the download screen says why and when, and keeps the bytes shown.
TEST_F(DownloadImageStep, EachRetryTellsTheScreenWhyTheDownloadFailed) {
  ServiceProcess svc;
  svc.script({{"method", "GET"}, {"path", "/windows/varnex.wsl.gz"}, {"times", 5}, {"status", 503}});
  DownloadOps ops = default_download_ops();
  std::vector<std::chrono::milliseconds> waits;
  // Replaces the real sleep, so the test runs without delay and keeps each wait for comparison
  // with its message.
  ops.sleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };
  const Status s = download_image_from(rec_.emitter(), {1, 4, false}, svc.url("/windows/varnex.wsl.gz"), ops);
  EXPECT_EQ(s.error(), "image download failed after 5 attempt(s): server returned HTTP 503");
  ASSERT_EQ(rec_.records.size(), 5u) << "the first record and one notice before each of the four waits";
  ASSERT_EQ(waits.size(), 4u);
  // Record 0 is the opening one; record i announces the wait after failed attempt i, which is
  // waits[i - 1].
  for (std::size_t i = 1; i < rec_.records.size(); ++i) {
    const auto& r = rec_.records[i];
    EXPECT_EQ(r["phase"], "download_image");
    EXPECT_EQ(r["stage"], "installing");
    EXPECT_EQ(r["error_class"], "retryable");
    EXPECT_EQ(r["downloaded_bytes"], 0);
    EXPECT_EQ(r["message"], download_retry_message(static_cast<std::uint32_t>(i), "server returned HTTP 503", waits[i - 1]));
  }
  // The loop builds its expected text with the same function the step may use, so this literal
  // pins the wording: failed attempt 1 announces attempt 2.
  EXPECT_EQ(rec_.records[1]["message"],
            "The download was interrupted: server returned HTTP 503. Trying again in 2.1 s (attempt 2 of 5)\u2026");
}

}  // namespace
}  // namespace varnex::installer
