// The wire form of the services' event payloads: exact key order and field forms, and their log summaries.
#include "desktop/src/services/container_phase.h"
#include "desktop/src/services/exit_error_payload.h"
#include "desktop/src/services/image_manager.h"
#include "desktop/src/services/setup_pipeline.h"

#include "desktop/src/utils/testing/payload_wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace varnex::desktop::services {
namespace {

using utils::testing::deferred_wire_form;

// Whole strings are compared, so a reordered key, a renamed field or a number written in another
// form fails the test even where the JSON would mean the same to a parser.
TEST(ServicePayloads, WireForms) {
  // JSON has no NaN, so the percent must come out as null while the keys around it stay in place.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each row holds a callable rather than a finished string; the payload's text is asked for in
  // the loop below. The rows pair absent optionals, which must appear as null and not vanish, with
  // present ones, and include negative numbers and the largest unsigned sizes.
  const struct {
    const char* name;
    std::function<std::string()> dump;
    const char* expected;
  } cases[] = {
      {"WorkspaceStatus", deferred_wire_form(WorkspaceStatus{1700000000, true, true, false, "", "sandbox_starting", ""}),
       R"({"timestamp":1700000000,"vm_running":true,"containers_running":true,"workspace_ready":false,"error":"","container_phase":"sandbox_starting","error_detail":""})"},
      {"ContainerStatusPayload absent texts",
       deferred_wire_form(ContainerStatusPayload{platform::ContainerPhase::OrchestratorStarting, std::nullopt, std::nullopt, std::nullopt, 17}),
       R"({"phase":"orchestrator_starting","orchestrator_status":null,"sandbox_status":null,"error_detail":null,"timestamp":17})"},
      {"ContainerStatusPayload present texts",
       deferred_wire_form(ContainerStatusPayload{platform::ContainerPhase::SandboxReady, "healthy", "running", "none", -1}),
       R"({"phase":"sandbox_ready","orchestrator_status":"healthy","sandbox_status":"running","error_detail":"none","timestamp":-1})"},
      {"PullProgress non-finite percent", deferred_wire_form(PullProgress{PullStatus::Error, nan, std::nullopt, 0, 0, "no space"}),
       R"({"status":"error","downloaded_percent":null,"total_size_bytes":null,"layer_count":0,"layers_complete":0,"error_detail":"no space"})"},
      {"PullProgress largest sizes",
       deferred_wire_form(PullProgress{PullStatus::Done, 100.0, std::numeric_limits<std::uint64_t>::max(), 4294967295u, 7, std::nullopt}),
       R"({"status":"done","downloaded_percent":100.0,"total_size_bytes":18446744073709551615,"layer_count":4294967295,"layers_complete":7,"error_detail":null})"},
      {"ExitErrorPayload with code", deferred_wire_form(ExitErrorPayload{-1073741819, "dockerd exited"}),
       R"({"exit_code":-1073741819,"error_message":"dockerd exited"})"},
      {"ExitErrorPayload without code", deferred_wire_form(ExitErrorPayload{std::nullopt, "killed"}),
       R"({"exit_code":null,"error_message":"killed"})"},
      {"SetupPipelineErrorPayload", deferred_wire_form(SetupPipelineErrorPayload{"gateway unreachable"}),
       R"({"error_message":"gateway unreachable"})"},
  };
  // The row's name is attached because all payloads share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(c.dump(), c.expected) << c.name;
}

// The two name forms are separate contracts: lower case goes into the payload, the capitalised
// form into log summaries.
TEST(ServicePayloads, PullStatusNamesAndSummary) {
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
  // One decimal is kept, so 99.96 is shown as 100.0 although the status is still Extracting.
  EXPECT_EQ(pull_progress_summary({PullStatus::Extracting, 99.96, std::nullopt, 5, 5, std::nullopt}),
            "{status=Extracting percent=100.0 layers=5/5}");
  // The initialiser gives the layer count before the completed layers, 3 then 1, while the summary
  // prints them the other way round as 1/3; the size of 1048576 is not part of it.
  EXPECT_EQ(pull_progress_summary({PullStatus::Downloading, 42.5, 1048576u, 3, 1, std::nullopt}),
            "{status=Downloading percent=42.5 layers=1/3}");
}

}  // namespace
}  // namespace varnex::desktop::services
