#include "desktop/src/utils/event_emitter.h"

#include "common/log/log.h"
#include "desktop/src/utils/testing/recording_webview.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

namespace varnex::desktop {
namespace {

using nlohmann::json;
using log::Level;

constexpr const char* kLogTarget = "varnex_desktop_lib::utils::event_emitter";
const std::string kEllipsis = "\xE2\x80\xA6";

class EventEmitterTest : public ::testing::Test {
 protected:
  void TearDown() override { log::set_level(Level::Info); }
  std::vector<std::string> messages() { return capture_.sink().messages(); }

  RecordingApp rec_;
  const AppHandle& app_ = rec_.app;
  RecordingWebView& webview_ = *rec_.webview;
  log::ScopedCapture capture_;
};

TEST_F(EventEmitterTest, PayloadOf512BytesIsLoggedWholeAnd513IsCut) {
  const std::string at_limit(510, 'a');   // with its quotes: 512 bytes of JSON
  const std::string over_limit(511, 'a');  // 513 bytes

  ipc_emit(app_, "setup-phase", json(at_limit));
  ipc_emit(app_, "setup-phase", json(over_limit));

  auto recs = capture_.sink().records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].message, "[ipc-emit] setup-phase \"" + at_limit + "\"");
  EXPECT_EQ(recs[0].level, Level::Info);
  EXPECT_EQ(recs[0].target, kLogTarget);
  EXPECT_EQ(recs[1].message, "[ipc-emit] setup-phase \"" + over_limit + kEllipsis + "(truncated 1 bytes)");
  // The web view always gets the whole payload.
  EXPECT_EQ(webview_.payloads_of("setup-phase"), (std::vector<json>{json(at_limit), json(over_limit)}));
}

TEST_F(EventEmitterTest, CutNeverSplitsAUtf8Character) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t kept;
  };
  const std::string a511(511, 'a');
  const Case cases[] = {
      {"two-byte char across the limit", a511 + "\xC3\xA9" + "zz", 511},
      {"three-byte char starting at 510", std::string(510, 'a') + "\xE2\x82\xAC" + "zz", 510},
      {"four-byte char starting at 509", std::string(509, 'a') + "\xF0\x9F\x98\x80" + "zz", 509},
      {"char ends exactly at the limit", std::string(510, 'a') + "\xC3\xA9" + "zz", 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bounded_log_text(c.text),
              c.text.substr(0, c.kept) + kEllipsis + fmt::format("(truncated {} bytes)", c.text.size() - c.kept));
  }
}

TEST_F(EventEmitterTest, SignalLogsEmptyParenthesesAndDeliversNull) {
  ipc_emit_signal(app_, "cleanup-started");

  EXPECT_EQ(messages(), std::vector<std::string>{"[ipc-emit] cleanup-started ()"});
  auto d = webview_.deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].event, "cleanup-started");
  EXPECT_TRUE(d[0].payload.is_null());
}

TEST_F(EventEmitterTest, SummarizedPullProgressLogsSummaryButDeliversSamePayload) {
  PullProgress p{PullStatus::Downloading, 42.5, 1048576u, 3, 1, std::nullopt};

  ipc_emit(app_, "pull-progress", p);
  ipc_emit_summarized(app_, "pull-progress", p, pull_progress_summary(p));

  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "[ipc-emit] pull-progress {\"status\":\"downloading\",\"downloaded_percent\":42.5,"
                            "\"total_size_bytes\":1048576,\"layer_count\":3,\"layers_complete\":1,\"error_detail\":null}",
                            "[ipc-emit] pull-progress {status=Downloading percent=42.5 layers=1/3}"}));
  auto payloads = webview_.payloads_of("pull-progress");
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], payloads[1]);
}

TEST_F(EventEmitterTest, SummaryTexts) {
  EXPECT_EQ(pull_progress_summary({PullStatus::Extracting, 99.96, std::nullopt, 5, 5, std::nullopt}),
            "{status=Extracting percent=100.0 layers=5/5}");
  EXPECT_EQ(wsl_import_progress_summary({512, 1024, 50.0}), "50.0%");
  EXPECT_EQ(file_copy_progress_summary({"notes.txt", 10, 20, 50}), "{filename=notes.txt pct=50}");
  EXPECT_EQ(download_progress_summary({7, 123456, std::nullopt}), "{pct=7 bytes=123456}");
}

TEST_F(EventEmitterTest, EnumWireAndDisplayNames) {
  const std::pair<ContainerPhase, const char*> phases[] = {
      {ContainerPhase::DockerUnavailable, "docker_unavailable"},
      {ContainerPhase::DockerReady, "docker_ready"},
      {ContainerPhase::OrchestratorStarting, "orchestrator_starting"},
      {ContainerPhase::OrchestratorHealthy, "orchestrator_healthy"},
      {ContainerPhase::SandboxStarting, "sandbox_starting"},
      {ContainerPhase::SandboxReady, "sandbox_ready"},
  };
  for (auto [phase, name] : phases) EXPECT_EQ(container_phase_name(phase), name);

  struct Pull {
    PullStatus status;
    const char* wire;
    const char* display;
  };
  for (const Pull& p : {Pull{PullStatus::Preparing, "preparing", "Preparing"},
                        Pull{PullStatus::Downloading, "downloading", "Downloading"},
                        Pull{PullStatus::Extracting, "extracting", "Extracting"},
                        Pull{PullStatus::Done, "done", "Done"}, Pull{PullStatus::Error, "error", "Error"}}) {
    EXPECT_EQ(pull_status_name(p.status), p.wire);
    EXPECT_EQ(pull_status_display_name(p.status), p.display);
  }
}

// Every payload record's wire form: exact key order in the log line, and the same value delivered.
TEST_F(EventEmitterTest, JsonFormOfEveryPayloadRecord) {
  using Emit = std::function<void(const AppHandle&, const std::string&)>;
  auto emits = [](auto payload) -> Emit {
    return [payload](const AppHandle& app, const std::string& event) { ipc_emit(app, event, payload); };
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  UpdateStatusSnapshot full_update{"downloading", "3.0.17", "3.1.0", "prompt", "Fixes", UpdateProgressSnapshot{40, 400, 1000},
                                   "none", "http://x/pkg.msi", "sig", true};
  UpdateStatusSnapshot minimal_update;
  minimal_update.phase = "idle";
  minimal_update.current_version = "3.0.17";
  struct Case {
    const char* name;
    Emit emit;
    const char* expected;
  };
  const Case cases[] = {
      {"WorkspaceStatus",
       emits(WorkspaceStatus{1700000000, true, true, false, "", "sandbox_starting", ""}),
       R"({"timestamp":1700000000,"vm_running":true,"containers_running":true,"workspace_ready":false,"error":"","container_phase":"sandbox_starting","error_detail":""})"},
      {"ContainerStatusPayload absent texts",
       emits(ContainerStatusPayload{ContainerPhase::OrchestratorStarting, std::nullopt, std::nullopt, std::nullopt, 17}),
       R"({"phase":"orchestrator_starting","orchestrator_status":null,"sandbox_status":null,"error_detail":null,"timestamp":17})"},
      {"ContainerStatusPayload present texts",
       emits(ContainerStatusPayload{ContainerPhase::SandboxReady, "healthy", "running", "none", -1}),
       R"({"phase":"sandbox_ready","orchestrator_status":"healthy","sandbox_status":"running","error_detail":"none","timestamp":-1})"},
      {"PullProgress non-finite percent",
       emits(PullProgress{PullStatus::Error, nan, std::nullopt, 0, 0, "no space"}),
       R"({"status":"error","downloaded_percent":null,"total_size_bytes":null,"layer_count":0,"layers_complete":0,"error_detail":"no space"})"},
      {"PullProgress largest sizes",
       emits(PullProgress{PullStatus::Done, 100.0, std::numeric_limits<std::uint64_t>::max(), 4294967295u, 7, std::nullopt}),
       R"({"status":"done","downloaded_percent":100.0,"total_size_bytes":18446744073709551615,"layer_count":4294967295,"layers_complete":7,"error_detail":null})"},
      {"ExitErrorPayload with code", emits(ExitErrorPayload{-1073741819, "dockerd exited"}),
       R"({"exit_code":-1073741819,"error_message":"dockerd exited"})"},
      {"ExitErrorPayload without code", emits(ExitErrorPayload{std::nullopt, "killed"}),
       R"({"exit_code":null,"error_message":"killed"})"},
      {"SetupStepPayload", emits(SetupStepPayload{2, 5, "Starting engine"}),
       R"({"step":2,"total_steps":5,"description":"Starting engine"})"},
      {"WslImportProgress infinite percent", emits(WslImportProgress{10, 0, inf}),
       R"({"imported_bytes":10,"total_bytes":0,"percent":null})"},
      {"WslImportProgress", emits(WslImportProgress{512, 1024, 50.0}),
       R"({"imported_bytes":512,"total_bytes":1024,"percent":50.0})"},
      {"SetupPhasePayload", emits(SetupPhasePayload{"pulling_images"}), R"({"phase":"pulling_images"})"},
      {"LimaSetupCompletePayload without message", emits(LimaSetupCompletePayload{true, std::nullopt, std::nullopt}),
       R"({"success":true,"code":null})"},
      {"LimaSetupCompletePayload with message", emits(LimaSetupCompletePayload{false, 3, "import failed"}),
       R"({"success":false,"code":3,"error_message":"import failed"})"},
      {"SetupPipelineErrorPayload", emits(SetupPipelineErrorPayload{"gateway unreachable"}),
       R"({"error_message":"gateway unreachable"})"},
      {"FileCopyProgress", emits(FileCopyProgress{"ä.txt", 5, 10, 50}),
       R"({"filename":"ä.txt","copied_bytes":5,"total_bytes":10,"percentage":50})"},
      {"DownloadProgress without total", emits(DownloadProgress{0, 4096, std::nullopt}),
       R"({"percentage":0,"downloaded_bytes":4096,"total_bytes":null})"},
      {"DownloadProgress with total", emits(DownloadProgress{50, 4096, 8192}),
       R"({"percentage":50,"downloaded_bytes":4096,"total_bytes":8192})"},
      {"LocalShareHashProgress", emits(LocalShareHashProgress{"s1", 1, 3, "src/main.rs"}),
       R"({"share_session":"s1","files_done":1,"files_total":3,"current_file":"src/main.rs"})"},
      {"LocalShareUploadProgress without error", emits(LocalShareUploadProgress{"sh", "f", "uploading", 1, 2, 0, 1, std::nullopt}),
       R"({"share_id":"sh","file_id":"f","state":"uploading","bytes_done":1,"bytes_total":2,"files_done":0,"files_total":1})"},
      {"LocalShareUploadProgress with error", emits(LocalShareUploadProgress{"sh", "f", "failed", 1, 2, 0, 1, "403"}),
       R"({"share_id":"sh","file_id":"f","state":"failed","bytes_done":1,"bytes_total":2,"files_done":0,"files_total":1,"error":"403"})"},
      {"SshPassphraseNeededPayload", emits(SshPassphraseNeededPayload{"C:\\Users\\ana\\.ssh\\id_ed25519", "SHA256:abc", "ana@pc", "ssh-ed25519"}),
       R"({"path":"C:\\Users\\ana\\.ssh\\id_ed25519","fingerprint":"SHA256:abc","comment":"ana@pc","algorithm":"ssh-ed25519"})"},
      {"UpdateStatusSnapshot minimal", emits(minimal_update),
       R"({"phase":"idle","currentVersion":"3.0.17"})"},
      {"UpdateStatusSnapshot full", emits(full_update),
       R"({"phase":"downloading","currentVersion":"3.0.17","newVersion":"3.1.0","updateMode":"prompt","notes":"Fixes","progress":{"percentage":40,"downloadedBytes":400,"totalBytes":1000},"error":"none","installPackageUrl":"http://x/pkg.msi","installPackageSignature":"sig","blocking":true})"},
      {"UpdateProgressSnapshot without total",
       emits(UpdateStatusSnapshot{"downloading", "3.0.17", std::nullopt, std::nullopt, std::nullopt,
                                  UpdateProgressSnapshot{0, 0, std::nullopt}, std::nullopt, std::nullopt, std::nullopt, false}),
       R"({"phase":"downloading","currentVersion":"3.0.17","progress":{"percentage":0,"downloadedBytes":0,"totalBytes":null},"blocking":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.sink().clear();
    webview_.clear();
    c.emit(app_, "payload-check");
    EXPECT_EQ(messages(), std::vector<std::string>{std::string("[ipc-emit] payload-check ") + c.expected});
    auto d = webview_.deliveries();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].text, c.expected);  // the web view gets the fields in their declared order
  }
}

TEST_F(EventEmitterTest, VmStartupErrorHasTwoPayloadForms) {
  ipc_emit(app_, "vm-startup-error", ExitErrorPayload{137, "dockerd exited unexpectedly"});
  ipc_emit(app_, "vm-startup-error", vm_startup_error_text("compose up failed"));

  EXPECT_EQ(messages(), (std::vector<std::string>{
                            R"([ipc-emit] vm-startup-error {"exit_code":137,"error_message":"dockerd exited unexpectedly"})",
                            R"([ipc-emit] vm-startup-error {"error":"compose up failed"})"}));
  EXPECT_EQ(webview_.payloads_of("vm-startup-error"),
            (std::vector<json>{json{{"exit_code", 137}, {"error_message", "dockerd exited unexpectedly"}},
                               json{{"error", "compose up failed"}}}));
}

TEST_F(EventEmitterTest, RefusedNameIsDroppedAndCallerCarriesOn) {
  ipc_emit(app_, "setup*step", SetupStepPayload{1, 2, "x"});
  ipc_emit_signal(app_, "cleanup finished");
  ipc_emit_signal(app_, "cleanup-finished");

  auto d = webview_.deliveries();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].event, "cleanup-finished");
  // The log line is written before the send is refused.
  EXPECT_EQ(messages().front(), R"([ipc-emit] setup*step {"step":1,"total_steps":2,"description":"x"})");
}

TEST_F(EventEmitterTest, FailingDeliveryAndMissingWebViewsDoNotReachTheCaller) {
  struct ThrowingWebView : WebViewSink {
    void deliver(const std::string&, const nlohmann::ordered_json&) override { throw std::runtime_error("web view gone"); }
  };
  AppHandle throwing(std::make_shared<ThrowingWebView>());
  AppHandle detached;
  EXPECT_NO_THROW(ipc_emit(throwing, "setup-phase", SetupPhasePayload{"x"}));
  EXPECT_NO_THROW(ipc_emit_signal(throwing, "cleanup-started"));
  EXPECT_NO_THROW(ipc_emit_summarized(detached, "download-progress", DownloadProgress{1, 2, 3}, "s"));
  EXPECT_EQ(messages().size(), 3u);
}

TEST_F(EventEmitterTest, UnserializablePayloadIsLoggedAsErrorAndStillSent) {
  ipc_emit(app_, "setup-pipeline-error", SetupPipelineErrorPayload{"bad \xFF byte"});

  auto msgs = messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].rfind("[ipc-emit] setup-pipeline-error <serialize error: ", 0), 0u) << msgs[0];
  EXPECT_TRUE(msgs[0].ends_with(">"));
  EXPECT_EQ(webview_.count("setup-pipeline-error"), 1u);
}

TEST_F(EventEmitterTest, AboveInfoNothingIsLoggedButEventsAreSent) {
  log::set_level(Level::Warn);
  ipc_emit(app_, "setup-step", SetupStepPayload{1, 2, "x"});
  ipc_emit_summarized(app_, "download-progress", DownloadProgress{1, 2, 3}, "s");
  ipc_emit_signal(app_, "update-mount-done");
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(webview_.deliveries().size(), 3u);
}

TEST_F(EventEmitterTest, ConcurrentSendersAllArrive) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) ipc_emit(app_, "file-copy-progress", FileCopyProgress{"f", 0, 0, 0u + t});
    });
  EXPECT_TRUE(webview_.wait_for("file-copy-progress", std::chrono::seconds(30), kThreads * kEach));
  for (auto& th : threads) th.join();
  EXPECT_EQ(webview_.count("file-copy-progress"), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(messages().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace varnex::desktop
