// The disk diagnostic line: its formatting, and the free-space query on the real file system.
#include "desktop/src/utils/disk_snapshot.h"

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "common/app_folders/paths_testing.h"

namespace varnex::desktop::utils {
namespace {

using app_folders::testing::ScopedEnv;
using app_folders::testing::TempDir;

TEST(DiskSnapshotLine, OneDecimalPlaceOrUnknown) {
  struct Case {
    std::optional<double> gb;
    const char* line;
  };
  const Case cases[] = {
      {12.34, "[DiskSnapshot] reason=image_pull_disk_full host_avail_gb=12.3 guest=na"},
      {0.04, "[DiskSnapshot] reason=image_pull_disk_full host_avail_gb=0.0 guest=na"},
      {1024.96, "[DiskSnapshot] reason=image_pull_disk_full host_avail_gb=1025.0 guest=na"},
      {123456.0, "[DiskSnapshot] reason=image_pull_disk_full host_avail_gb=123456.0 guest=na"},
      {std::nullopt, "[DiskSnapshot] reason=image_pull_disk_full host_avail_gb=unknown guest=na"},
  };
  for (const auto& c : cases) EXPECT_EQ(disk_snapshot_line("image_pull_disk_full", c.gb), c.line);
}

// The line carries the figure of the disk space query (the powershell.exe stand-in measures the mapped drive).
TEST(DiskSnapshot, LogsTheQueryFigureOrUnknown) {
  TempDir drive;
  ScopedEnv drive_c("VARNEX_DRIVE_C", drive.path().string());
  ScopedEnv drive_q("VARNEX_DRIVE_Q", std::nullopt);
  const std::string number = R"(host_avail_gb=\d+\.\d guest=na)";
  struct Case {
    const char* what;
    std::optional<std::string> userprofile;
    bool known;
  };
  const Case cases[] = {
      {"profile on a mapped drive", R"(C:\Users\ana)", true},
      {"profile on an unmapped drive", R"(Q:\Users\ana)", false},
  };
  for (const auto& c : cases) {
    ScopedEnv profile("USERPROFILE", c.userprofile);
    log::ScopedCapture cap;
    log_disk_snapshot("workspace_not_ready");
    std::vector<log::Record> mine;
    for (const auto& r : cap.sink().records())
      if (r.target == kDiskSnapshotLogTarget) mine.push_back(r);
    ASSERT_EQ(mine.size(), 1u) << c.what;
    EXPECT_EQ(mine[0].level, log::Level::Warn);
    const std::string pattern =
        "\\[DiskSnapshot\\] reason=workspace_not_ready " + (c.known ? number : std::string("host_avail_gb=unknown guest=na"));
    EXPECT_TRUE(std::regex_match(mine[0].message, std::regex(pattern))) << c.what << ": " << mine[0].message;
  }
}

}  // namespace
}  // namespace varnex::desktop::utils
