// The wire form of the commands' event payloads (set-up, file copies and downloads, shares) and their log
// summaries.
#include "desktop/src/commands/file/file_download.h"
#include "desktop/src/commands/file/file_upload.h"
#include "desktop/src/commands/local_share_upload.h"
#include "desktop/src/commands/setup/setup_run.h"

#include "desktop/src/utils/testing/payload_wire.h"

#include <gtest/gtest.h>

#include <functional>

namespace varnex::desktop::commands {
namespace {

using utils::testing::deferred_wire_form;

// The comparison is on the exact text, so member order counts, and so does the difference between
// null and left out. An absent code or total_bytes is written as null, while an absent
// error_message or error disappears from the object. A page that reads these events can depend on
// either form.
TEST(CommandPayloads, WireForms) {
  const struct {
    const char* name;
    // Called in the loop below, not while the table is built, so each payload is turned into text
    // right beside its comparison.
    std::function<std::string()> dump;
    const char* expected;
  } cases[] = {
      {"SetupPhasePayload", deferred_wire_form(setup::SetupPhasePayload{"pulling_images"}), R"({"phase":"pulling_images"})"},
      {"LimaSetupCompletePayload without message",
       deferred_wire_form(setup::LimaSetupCompletePayload{true, std::nullopt, std::nullopt}), R"({"success":true,"code":null})"},
      {"LimaSetupCompletePayload with message", deferred_wire_form(setup::LimaSetupCompletePayload{false, 3, "import failed"}),
       R"({"success":false,"code":3,"error_message":"import failed"})"},
      {"FileCopyProgress", deferred_wire_form(file::FileCopyProgress{"ä.txt", 5, 10, 50}),
       R"({"filename":"ä.txt","copied_bytes":5,"total_bytes":10,"percentage":50})"},
      {"DownloadProgress without total", deferred_wire_form(file::DownloadProgress{0, 4096, std::nullopt}),
       R"({"percentage":0,"downloaded_bytes":4096,"total_bytes":null})"},
      {"DownloadProgress with total", deferred_wire_form(file::DownloadProgress{50, 4096, 8192}),
       R"({"percentage":50,"downloaded_bytes":4096,"total_bytes":8192})"},
      {"LocalShareHashProgress", deferred_wire_form(LocalShareHashProgress{"s1", 1, 3, "src/main.rs"}),
       R"({"share_session":"s1","files_done":1,"files_total":3,"current_file":"src/main.rs"})"},
      {"LocalShareUploadProgress without error",
       deferred_wire_form(LocalShareUploadProgress{"sh", "f", "uploading", 1, 2, 0, 1, std::nullopt}),
       R"({"share_id":"sh","file_id":"f","state":"uploading","bytes_done":1,"bytes_total":2,"files_done":0,"files_total":1})"},
      {"LocalShareUploadProgress with error", deferred_wire_form(LocalShareUploadProgress{"sh", "f", "failed", 1, 2, 0, 1, "403"}),
       R"({"share_id":"sh","file_id":"f","state":"failed","bytes_done":1,"bytes_total":2,"files_done":0,"files_total":1,"error":"403"})"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the name tells which payload and
  // variant differed.
  for (const auto& c : cases) EXPECT_EQ(c.dump(), c.expected) << c.name;
}

// The log summaries are shorter than the wire form and are not JSON. The copy summary gives 50
// percent but leaves out the 10 of 20 bytes behind it, and the download summary says nothing about
// a missing total.
TEST(CommandPayloads, SummaryTexts) {
  EXPECT_EQ(file::file_copy_progress_summary({"notes.txt", 10, 20, 50}), "{filename=notes.txt pct=50}");
  EXPECT_EQ(file::download_progress_summary({7, 123456, std::nullopt}), "{pct=7 bytes=123456}");
}

}  // namespace
}  // namespace varnex::desktop::commands
