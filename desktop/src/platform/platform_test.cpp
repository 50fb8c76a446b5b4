#include "desktop/src/platform/platform.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "desktop/src/platform/compose_env.h"
#include "common/app_folders/paths_testing.h"

namespace varnex::desktop::platform {
namespace {

namespace fs = std::filesystem;

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Values a user's folder names or the service could hand over; each must come back byte for byte and run
// nothing.
const std::vector<std::string> kHostileValues = {
    "plain", "a \"quoted\" word", "it's", "$(touch PWNED)", "`touch PWNED`", "back\\slash\\", "two\nlines",
    "line\nEVIL=1", "${HOME}", "tail\\", "", "'; touch PWNED; '",
};

TEST(VmEnvFile, HostileValuesSourceBackExactlyInBash) {
  app_folders::testing::TempDir dir;
  for (const auto& value : kHostileValues) {
    auto content = vm_env_file_content({{"NAME", value}, {"OTHER", "x"}});
    ASSERT_TRUE(content.ok());
    const fs::path file = dir.path() / "env";
    std::ofstream(file, std::ios::binary) << *content;
    const std::string got = run_capture("cd " + wsl::shell_quote(dir.path().string()) + " && env -i bash -c " +
                                        wsl::shell_quote("set -a; . ./env; set +a; printenv NAME; printenv EVIL") + "");
    EXPECT_EQ(got, value + "\n") << value;
    EXPECT_FALSE(fs::exists(dir.path() / "PWNED")) << value;
  }
}

TEST(VmEnvFile, KeysThatAreNotShellNamesAreRefused) {
  for (const std::string key : {"", "1A", "A-B", "A B", "$(x)", "A;touch x", "A\nB"}) {
    auto content = vm_env_file_content({{key, "v"}});
    ASSERT_FALSE(content.ok()) << key;
    EXPECT_EQ(content.error(), "Refusing environment variable with an invalid name: " + key);
  }
  EXPECT_TRUE(vm_env_file_content({{"_A1", "v"}}).ok());
  EXPECT_EQ(*vm_env_file_content({{"A", "x\"$`\\"}}), "A=\"x\\\"\\$\\`\\\\\"\n");
}

// The push runs as root in the distribution and the file holds the token, so it goes into a folder only root
// can enter, through a name nobody can guess; a folder that is a link or someone else's is refused. Each case
// runs the real script in bash, with the folder moved into a test folder.
TEST(VmEnvFile, TheWriteScriptKeepsTheFileInAnOwnerOnlyFolder) {
  const std::string from = fs::path(wsl::kVmEnvFile).parent_path().string();
  ASSERT_NE(from, "/tmp");
  enum class Plant { Nothing, LooseFolder, LooseFile, FolderLink, ForeignFolder, FileLink };
  struct Case {
    const char* name;
    Plant plant;
    bool written;
  } cases[] = {
      {"no folder yet", Plant::Nothing, true},
      {"an own folder open to all is closed first", Plant::LooseFolder, true},
      {"an old file open to all is replaced", Plant::LooseFile, true},
      {"the folder is a link to elsewhere", Plant::FolderLink, false},
      {"the folder belongs to another user", Plant::ForeignFolder, false},
      {"the file is a link to a victim", Plant::FileLink, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.plant == Plant::ForeignFolder && ::geteuid() != 0) continue;  // needs root to hand a folder away
    app_folders::testing::TempDir dir;
    const fs::path folder = dir.path() / "varnex";
    const fs::path elsewhere = dir.path() / "elsewhere";
    const fs::path victim = dir.path() / "victim";
    fs::create_directories(elsewhere);
    std::ofstream(victim) << "victim";
    switch (c.plant) {
      case Plant::Nothing: break;
      case Plant::LooseFolder:
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::all);
        break;
      case Plant::LooseFile:
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        std::ofstream(folder / fs::path(wsl::kVmEnvFile).filename()) << "old";
        fs::permissions(folder / fs::path(wsl::kVmEnvFile).filename(), fs::perms::all);
        break;
      case Plant::FolderLink: fs::create_directory_symlink(elsewhere, folder); break;
      case Plant::ForeignFolder:
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        break;
      case Plant::FileLink:
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
        fs::create_symlink(victim, folder / fs::path(wsl::kVmEnvFile).filename());
        break;
    }
    std::string script = vm_env_write_script();
    for (std::size_t at = 0; (at = script.find(from, at)) != std::string::npos; at += folder.string().size())
      script.replace(at, from.size(), folder.string());
    const std::string ran = run_capture("printf 'A=\"1\"\\n' | bash -c " + wsl::shell_quote(script) + " 2>/dev/null && echo done");
    std::ifstream victim_in(victim);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(victim_in)), std::istreambuf_iterator<char>()), "victim");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    if (!c.written) {
      EXPECT_EQ(ran, "");
      continue;
    }
    EXPECT_EQ(ran, "done\n");
    const fs::path file = folder / fs::path(wsl::kVmEnvFile).filename();
    EXPECT_FALSE(fs::is_symlink(folder));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    if (!fs::is_regular_file(fs::symlink_status(file))) {
      ADD_FAILURE() << file << " is not a plain file";
      continue;
    }
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream in(file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "A=\"1\"\n");
    // Nothing but the file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
}

TEST(PlatformPaths, MountPathsAndImageReferences) {
  EXPECT_EQ(*to_vm_mount_path("C:\\Work\\proj"), "/mnt/c/Work/proj");
  EXPECT_EQ(*to_vm_mount_path("D:"), "/mnt/d");
  EXPECT_EQ(*to_vm_mount_path("c:/data"), "/mnt/c/data");
  for (const char* bad : {"\\\\server\\share", "C:data", "/home/x", ""})
    EXPECT_EQ(to_vm_mount_path(bad).error(),
              std::string("Path is not on a Windows drive and cannot be mounted into the analysis VM: ") + bad);

  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(split_image_reference("10.0.0.5:5000/team/orchestrator:1.4"), (Pair{"10.0.0.5:5000/team", "orchestrator:1.4"}));
  EXPECT_EQ(split_image_reference("10.0.0.5:5000/orchestrator:1.4"), (Pair{"10.0.0.5:5000", "orchestrator:1.4"}));
  EXPECT_EQ(split_image_reference("library/orchestrator"), (Pair{"", "library/orchestrator"}));
  EXPECT_EQ(split_image_reference("10.0.0.5:5000/team:x/img"), (Pair{"10.0.0.5:5000", "team:x/img"}));
  EXPECT_EQ(split_image_reference("orchestrator"), (Pair{"", "orchestrator"}));
}

TEST(PlatformHosts, RouteOutputGivesTheGatewayFirst) {
  const auto two = host_candidates_from_route("default via 172.20.160.1 dev eth0 proto kernel\n");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], (HostCandidate{"172.20.160.1", "172.20.160.1", "wsl-nat-gateway"}));
  EXPECT_EQ(two[1], (HostCandidate{"127.0.0.1", std::nullopt, "wsl-mirrored-loopback"}));
  EXPECT_EQ(host_candidates_from_route("").size(), 1u);
  EXPECT_EQ(host_candidates_from_route("default via fe80::1 dev eth0\ndefault via 10.0.0.1\n").size(), 1u);
}

TEST(PlatformHosts, AllowedHostsScriptKeepsAHostileFolderOneWord) {
  app_folders::testing::TempDir dir;
  const fs::path folder = dir.path() / "a b'$(touch PWNED)";
  const std::string script = allowed_hosts_script(folder.string());
  const std::string out = run_capture("cd " + wsl::shell_quote(dir.path().string()) + " && printf '[1]\\r\\n' | bash -c " +
                                      wsl::shell_quote(script) + " && echo done");
  EXPECT_EQ(out, "done\n");
  EXPECT_FALSE(fs::exists(dir.path() / "PWNED"));
  std::ifstream in(folder / "allowed_hosts.json");
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "[1]\n");
  EXPECT_EQ(fs::status(folder / "allowed_hosts.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace varnex::desktop::platform
