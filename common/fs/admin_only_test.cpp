#include "common/fs/admin_only.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "common/testing/temp_dir.h"

namespace varnex::fs {
namespace {

namespace stdfs = std::filesystem;
constexpr uid_t kOther = 65534;

// A machine's shared data root (root's, sticky, everyone may add names) in a test folder of root's own.
class AdminOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: folders of the administrators and of another user";
    ::chmod(dir_.path().c_str(), 0755);
    stdfs::create_directories(top());
    ::chmod(top().c_str(), 01777);
  }
  stdfs::path top() const { return dir_.path() / "ProgramData"; }
  static unsigned mode(const stdfs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static uid_t owner(const stdfs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : 12345;
  }
  void make(const stdfs::path& p, unsigned m, uid_t uid = 0) const {
    stdfs::create_directories(p);
    ASSERT_EQ(::chmod(p.c_str(), m), 0);
    ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
  }
  std::vector<stdfs::path> set_aside_in(const stdfs::path& folder) const {
    std::vector<stdfs::path> out;
    for (const auto& e : stdfs::directory_iterator(folder))
      if (e.path().filename().string().find(".untrusted-") != std::string::npos) out.push_back(e.path());
    return out;
  }
  std::string reason_of(const stdfs::path& folder) const {
    const auto problem = admin_only_problem(folder, top());
    return problem ? problem->reason : std::string();
  }
  testing_support::TempDir dir_;
};

TEST_F(AdminOnly, TellsWhoElseCanChangeTheChain) {
  struct Case {
    const char* what;
    unsigned vendor_mode;
    uid_t vendor_owner;
    unsigned folder_mode;
    uid_t folder_owner;
    bool folder_is_link;
    const char* problem;  // a part of the reason; empty: admin-only
  } cases[] = {
      {"root's folders under the sticky root", 0755, 0, 0755, 0, false, ""},
      {"root's sticky folder above is still safe", 01777, 0, 0700, 0, false, ""},
      {"the folder itself another user's", 0755, 0, 0755, kOther, false, "is owned by uid 65534"},
      {"the folder above another user's", 0755, kOther, 0755, 0, false, "Vendor is owned by uid 65534"},
      {"the folder writable by everyone", 0755, 0, 0777, 0, false, "can be written by others (mode 0777)"},
      {"the folder sticky but writable by everyone", 0755, 0, 01777, 0, false, "can be written by others"},
      {"a folder above writable by everyone, not sticky", 0777, 0, 0755, 0, false, "Vendor can be written by others"},
      {"the folder a link to root's folder", 0755, 0, 0755, 0, true, "App is a link or not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const stdfs::path vendor = top() / "Vendor", folder = vendor / "App";
    stdfs::remove_all(vendor);
    make(vendor, c.vendor_mode, c.vendor_owner);
    if (c.folder_is_link) {
      make(dir_.path() / "elsewhere", 0755);
      stdfs::create_directory_symlink(dir_.path() / "elsewhere", folder);
    } else {
      make(folder, c.folder_mode, c.folder_owner);
    }
    const auto problem = admin_only_problem(folder, top());
    if (*c.problem == '\0') {
      EXPECT_FALSE(problem) << problem->reason;
    } else {
      ASSERT_TRUE(problem);
      EXPECT_NE(problem->reason.find(c.problem), std::string::npos) << problem->reason;
    }
  }
  EXPECT_NE(reason_of(dir_.path() / "outside").find("does not lie in"), std::string::npos);
  EXPECT_NE(reason_of(top() / "missing").find("cannot be examined"), std::string::npos);
}

TEST_F(AdminOnly, MakesMissingFoldersAndTakesOverWhatAnotherUserPlanted) {
  const stdfs::path vendor = top() / "Vendor", folder = vendor / "App";
  // Missing: made root's, exactly 0755 whatever the umask.
  const mode_t old = ::umask(077);
  auto made = make_admin_only_folder(folder, top());
  ::umask(old);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(mode(vendor), 0755u);
  EXPECT_EQ(mode(folder), 0755u);
  EXPECT_EQ(reason_of(folder), "");

  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* aside_in;  // the folder whose entry was set aside
  } cases[] = {
      {"another user made the vendor folder first, with a link inside",
       [&] {
         make(vendor, 0755, kOther);
         make(folder, 0777, kOther);
         std::ofstream(dir_.path() / "root-only") << "secret";
         stdfs::create_symlink(dir_.path() / "root-only", folder / "file.part");
       },
       "ProgramData"},
      {"a link in the folder's place", [&] {
         make(vendor, 0755);
         make(dir_.path() / "theirs", 0777, kOther);
         stdfs::create_directory_symlink(dir_.path() / "theirs", folder);
       },
       "Vendor"},
      {"a file in the folder's place", [&] {
         make(vendor, 0755);
         std::ofstream(folder) << "x";
       },
       "Vendor"},
      {"the folder writable by everyone", [&] { make(folder, 0777); }, "Vendor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(vendor);
    for (const auto& p : set_aside_in(top())) stdfs::remove_all(p);
    c.plant();
    std::vector<std::string> aside;
    auto taken = make_admin_only_folder(folder, top(), 0755, &aside);
    ASSERT_TRUE(taken.ok()) << taken.error();
    EXPECT_EQ(reason_of(folder), "");
    EXPECT_EQ(owner(folder), 0u);
    EXPECT_TRUE(stdfs::is_empty(folder)) << "nothing planted is left in the folder";
    const auto found = set_aside_in(top() / (std::string(c.aside_in) == "ProgramData" ? "" : c.aside_in));
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(stdfs::path(aside[0]), found[0]);
  }
  std::string kept;
  std::getline(std::ifstream(dir_.path() / "root-only"), kept);
  EXPECT_EQ(kept, "secret");

  // The top is never changed: a shared root that others can rename things in is refused.
  ASSERT_EQ(::chmod(top().c_str(), 0777), 0);
  auto refused = make_admin_only_folder(folder, top());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("ProgramData can be written by others (mode 0777)"), std::string::npos)
      << refused.error();
}

TEST_F(AdminOnly, OpensWithoutFollowingALinkAndTellsAFileOfItsOwn) {
  const stdfs::path target = dir_.path() / "root-only", link = dir_.path() / "planted";
  std::ofstream(target) << "secret";
  stdfs::create_symlink(target, link);
  UniqueFd through = open_no_follow(link, O_WRONLY | O_TRUNC);
  EXPECT_FALSE(through.valid());
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(stdfs::file_size(target), 6u);

  UniqueFd own = open_no_follow(dir_.path() / "own", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(own.valid());
  EXPECT_TRUE(is_own_single_file(own.get()));
  ASSERT_EQ(::link((dir_.path() / "own").c_str(), (dir_.path() / "second-name").c_str()), 0);
  EXPECT_FALSE(is_own_single_file(own.get())) << "a hard link gives it another name";
  ASSERT_EQ(::fchown(own.get(), kOther, kOther), 0);
  stdfs::remove(dir_.path() / "second-name");
  EXPECT_FALSE(is_own_single_file(own.get())) << "another user's";
}

}  // namespace
}  // namespace varnex::fs
