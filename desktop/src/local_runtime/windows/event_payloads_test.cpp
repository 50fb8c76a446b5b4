// The wire form of the runtime start's event payloads, and the two payload forms of `vm-startup-error`.
#include "desktop/src/local_runtime/windows/compose_recovery.h"
#include "desktop/src/local_runtime/windows/vm_start.h"
#include "desktop/src/services/exit_error_payload.h"
#include "desktop/src/utils/testing/recording_webview.h"

#include "desktop/src/utils/testing/payload_wire.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/log/log.h"

namespace varnex::desktop::local_runtime::windows {
namespace {

using utils::testing::wire_form;

TEST(RuntimeStartPayloads, WireFormsAndSummary) {
  // JSON has no infinity. With a total of 0 bytes the percent is infinite, and the wire form must
  // carry null instead of an invalid number.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(wire_form(local_runtime::windows::SetupStepPayload{2, 5, "Starting engine"}),
            R"({"step":2,"total_steps":5,"description":"Starting engine"})");
  EXPECT_EQ(wire_form(local_runtime::windows::WslImportProgress{10, 0, inf}), R"({"imported_bytes":10,"total_bytes":0,"percent":null})");
  EXPECT_EQ(wire_form(local_runtime::windows::WslImportProgress{512, 1024, 50.0}),
            R"({"imported_bytes":512,"total_bytes":1024,"percent":50.0})");
  // The summary keeps one decimal: 512 of 1024 bytes reads as 50.0%, not 50%.
  EXPECT_EQ(local_runtime::windows::wsl_import_progress_summary({512, 1024, 50.0}), "50.0%");
}

// One event name carries two shapes, so a listener has to tell them apart by key: exit_code with
// error_message for a dockerd exit, a lone error for a failed start.
TEST(RuntimeStartPayloads, VmStartupErrorHasTwoPayloadForms) {
  utils::testing::RecordingApp rec;
  log::ScopedCapture capture;
  ipc_emit(rec.app, "vm-startup-error", services::ExitErrorPayload{137, "dockerd exited unexpectedly"});
  ipc_emit(rec.app, "vm-startup-error", vm_startup_error_text("compose up failed"));

  // Compares the complete log, so each emit must write exactly one line. As text, it also pins the
  // order of the keys, with exit_code first.
  EXPECT_EQ(capture.sink().messages(),
            (std::vector<std::string>{
                R"([ipc-emit] vm-startup-error {"exit_code":137,"error_message":"dockerd exited unexpectedly"})",
                R"([ipc-emit] vm-startup-error {"error":"compose up failed"})"}));
  // The webview side is compared as parsed JSON, where key order does not count but names, values
  // and the order of the two events do.
  EXPECT_EQ(rec.webview->payloads_of("vm-startup-error"),
            (std::vector<nlohmann::json>{nlohmann::json{{"exit_code", 137}, {"error_message", "dockerd exited unexpectedly"}},
                                         nlohmann::json{{"error", "compose up failed"}}}));
}

}  // namespace
}  // namespace varnex::desktop::local_runtime::windows
