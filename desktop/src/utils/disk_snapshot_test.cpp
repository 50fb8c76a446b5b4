// The disk diagnostic line: its formatting, and the free-space query on the real file system.
#include "desktop/src/utils/disk_snapshot.h"

#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "desktop/src/utils/paths_testing.h"

namespace varnex::desktop::utils {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(DiskSnapshotLine, OneDecimalPlaceOrUnknown) {
  struct Case {
    Result<double> gb;
    const char* line;
  };
  const Case cases[] = {
      {12.34, "[DiskSnapshot] reason=image_pull_disk_full host_avail_gb=12.3 guest=na"},
      {0.04, "[DiskSnapshot] reason=image_pull_disk_full host_avail_gb=0.0 guest=na"},
      {1024.96, "[DiskSnapshot] reason=image_pull_disk_full host_avail_gb=1025.0 guest=na"},
      {123456.0, "[DiskSnapshot] reason=image_pull_disk_full host_avail_gb=123456.0 guest=na"},
      {Result<double>(err("statvfs failed")), "[DiskSnapshot] reason=image_pull_disk_full host_avail_gb=unknown guest=na"},
  };
  for (const auto& c : cases) EXPECT_EQ(disk_snapshot_line("image_pull_disk_full", c.gb), c.line);
}

TEST(DiskSnapshot, MeasuresTheHomeDriveOrSaysUnknown) {
  TempDir drive;
  std::filesystem::create_directories(drive.path() / "Users" / "ana");
  ScopedEnv drive_c("VARNEX_DRIVE_C", drive.path().string());
  const std::string number = R"(host_avail_gb=\d+\.\d guest=na)";
  struct Case {
    const char* what;
    std::optional<std::string> userprofile, home;
    bool known;
  };
  const Case cases[] = {
      {"Windows-form profile on a mapped drive", R"(C:\Users\ana)", std::nullopt, true},
      {"host path profile", drive.path().string(), std::nullopt, true},
      {"no profile: HOME", std::nullopt, drive.path().string(), true},
      {"profile folder missing", (drive.path() / "gone").string(), drive.path().string(), false},
      {"neither set", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ScopedEnv profile("USERPROFILE", c.userprofile);
    ScopedEnv home("HOME", c.home);
    const auto gb = get_available_disk_space_gb();
    EXPECT_EQ(gb.ok(), c.known) << c.what;
    if (gb) {
      EXPECT_GT(*gb, 0.0) << c.what;
    }

    log::ScopedCapture cap;
    log_disk_snapshot("workspace_not_ready");
    const auto records = cap.sink().records();
    ASSERT_EQ(records.size(), 1u) << c.what;
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, kDiskSnapshotLogTarget);
    const std::string pattern =
        "\\[DiskSnapshot\\] reason=workspace_not_ready " + (c.known ? number : std::string("host_avail_gb=unknown guest=na"));
    EXPECT_TRUE(std::regex_match(records[0].message, std::regex(pattern))) << c.what << ": " << records[0].message;
  }
}

}  // namespace
}  // namespace varnex::desktop::utils
