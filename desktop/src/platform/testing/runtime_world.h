// A world of its own for each test that runs against the wsl.exe stand-in, up to the local runtime for real: a
// state folder under the build tree, the stand-in first on PATH, every folder and variable the program reads
// pointed into that folder, a small root archive to import, the stand-in's fault switches and invocation log,
// image registries with the test images, and the clean-up of all of it (distribution, the tracked dockerd,
// registries, variables, folder). Needs root; tests that start dockerd also need docker.io, docker-registry and
// busybox-static (require_engine_tools).
#pragma once

#include "common/testing/build_paths.h"
#include "common/testing/file_text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/src/platform/runtime_state.h"
#include "common/wsl/wsl_commands.h"
#include "common/app_folders/paths_testing.h"

namespace varnex::desktop::platform::testing {

namespace fs = std::filesystem;

using testing_support::read_text;

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A loopback TCP port that nothing listens on right now (bound, read and released); 0 when none was found.
inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0;
  ::close(fd);
  return ok ? ntohs(bound.sin_port) : 0;
}

class RuntimeWorld {
 public:
  static inline const fs::path kImagesSource = varnex::testing_support::source_dir() / "testing" / "images";
  static inline const fs::path kBinary = varnex::testing_support::binary_dir();

  static int host(const std::string& line) { return std::system(line.c_str()); }

  // Empty when the stand-in can run here; otherwise why not (the caller skips).
  static std::string unavailable() {
    // Distributions run in their own PID and mount namespaces.
    if (::geteuid() != 0) return "the wsl.exe stand-in needs root for namespaces and mounts";
    return {};
  }

  // Builds the test images into `images` (idempotent: the same bytes every time).
  static void build_images(const fs::path& images) {
    ASSERT_EQ(host(fmt::format("'{}' '{}' >/dev/null", (kImagesSource / "build.sh").string(), images.string())), 0);
  }

  // Makes the folder test-state/<area>/<suite>.<test>.<pid> and points the program's folders and PATH at it.
  // Fatal failures end the caller's SetUp (check HasFatalFailure there).
  void create(const std::string& area) {
    ASSERT_TRUE(fs::exists(standin_bin() / "wsl.exe")) << "build the wsl_standin target first";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string leaf = fmt::format("{}.{}.{}", info->test_suite_name(), info->name(), ::getpid());
    for (char& c : leaf)
      if (c == '/') c = '_';
    // Not under /tmp: a running distribution has a /tmp of its own.
    base_ = kBinary / "test-state" / area / leaf;
    fs::remove_all(base_);
    for (const char* dir : {"drive-c", "localappdata", "programdata", "registry", "profile"})
      fs::create_directories(base_ / dir);
    const char* path = std::getenv("PATH");
    set("PATH", standin_bin().string() + (path ? std::string(":") + path : ""));
    set("VARNEX_WSL_STATE", state_dir().string());
    set("VARNEX_DRIVE_C", drive_c().string());
    set("LOCALAPPDATA", (base_ / "localappdata").string());
    set("ProgramData", (base_ / "programdata").string());
    set("VARNEX_REGISTRY_ROOT", (base_ / "registry").string());
    set("USERPROFILE", (base_ / "profile").string());
    start_reaper();
  }

  // The programs a test that starts dockerd needs on this machine.
  static void require_engine_tools() {
    for (const char* tool : {"/usr/sbin/dockerd", "/usr/bin/containerd", "/usr/bin/docker-registry", "/bin/busybox"})
      ASSERT_EQ(::access(tool, X_OK), 0)
          << tool << " is missing: apt-get install docker.io docker-registry busybox-static";
  }

  // The run state whose dockerd the clean-up stops (its stop expected, its tracked child killed).
  void track(std::shared_ptr<platform::RuntimeState> runtime) { runtime_ = std::move(runtime); }

  // Removes everything the test started or changed; safe after a SetUp that ended early.
  void destroy() {
    if (base_.empty()) return;
    stop_reaper();
    if (runtime_) runtime_->expect_dockerd_stop();
    fs::remove(state_dir() / "control.json");
    // Unregistering kills the distribution's init and everything in its namespaces, dockerd included.
    (void)wsl::run_wsl({"--unregister", wsl::kDistroName});
    (void)wsl::run_wsl({"--shutdown"});
    if (runtime_) {
      if (auto left = runtime_->dockerd_process().take()) {
        (void)left->child.kill();
        (void)left->child.wait();
      }
    }
    for (const auto& dir : registries_)
      host(fmt::format("'{}' stop '{}'", (kImagesSource / "registry.sh").string(), dir.string()));
    registries_.clear();
    env_.clear();
    std::error_code ec;
    fs::remove_all(base_, ec);
    base_.clear();
  }

  void set(const char* name, const std::string& value) {
    env_.push_back(std::make_unique<app_folders::testing::ScopedEnv>(name, value));
  }
  const fs::path& base() const { return base_; }
  static fs::path standin_bin() { return kBinary / "standins" / "bin"; }
  fs::path state_dir() const { return base_ / "state"; }
  fs::path drive_c() const { return base_ / "drive-c"; }
  fs::path install_dir() const { return base_ / "install" / "wsl"; }

  // Puts the installer-laid files of `images` (what build.sh wrote) into the user's profile.
  void install_profile(const fs::path& images) {
    fs::copy(images / "userprofile" / ".varnex", base_ / "profile" / ".varnex", fs::copy_options::recursive);
  }

  // Starts a registry on a free loopback port in `dir` and pushes the images of `images` to it; its
  // "127.0.0.1:PORT".
  std::string start_registry(const fs::path& dir, const fs::path& images) { return start_registry(dir, images, {}); }

  // How start_registry lays a registry out: the images pushed under a path prefix (such as "library/") or not
  // at all, and an htpasswd file that makes it refuse anonymous pulls with 401.
  struct RegistryLayout {
    bool push = true;
    std::string prefix;
    std::string htpasswd;  // a file's path; empty: no credentials asked
  };
  // A port found free may be taken by another test's server before the registry binds it: the registry then
  // ends at once (registry.sh says so) and is started again on another port.
  std::string start_registry(const fs::path& dir, const fs::path& images, const RegistryLayout& layout) {
    const std::string auth = layout.htpasswd.empty() ? "" : "REGISTRY_HTPASSWD='" + layout.htpasswd + "' ";
    std::string address;
    for (int attempt = 1; address.empty(); ++attempt) {
      if (attempt > 5) {
        ADD_FAILURE() << "no registry started in " << dir << " on 5 ports";
        return {};
      }
      const std::uint16_t port = free_loopback_port();
      EXPECT_NE(port, 0);
      if (port == 0) return {};
      if (host(fmt::format("{}'{}' start '{}' {} >/dev/null 2>&1", auth, (kImagesSource / "registry.sh").string(),
                           dir.string(), port)) == 0)
        address = fmt::format("127.0.0.1:{}", port);
    }
    registries_.push_back(dir);
    if (layout.push)
      EXPECT_EQ(host(fmt::format("'{}' '{}' {} test '{}' >/dev/null", (kImagesSource / "push.sh").string(),
                                 images.string(), address, layout.prefix)),
                0);
    return address;
  }

  // A gzipped root archive with a release file; everything else comes from the host's root beneath it.
  fs::path archive() {
    const fs::path tarball = base_ / "root.tar.gz";
    if (fs::exists(tarball)) return tarball;
    const fs::path src = base_ / "archive-src";
    write_text(src / "etc" / "varnex-release", "varnex test root\n");
    const std::string cmd = "tar -czf " + wsl::shell_quote(tarball.string()) + " -C " +
                            wsl::shell_quote(src.string()) + " .";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return tarball;
  }

  // Imports the archive as `varnex-vm` into install_dir().
  void import() {
    auto o = wsl::run_wsl({"--import", wsl::kDistroName, install_dir().string(), archive().string()});
    ASSERT_TRUE(o.ok()) << o.error().display();
    ASSERT_EQ(o->exit_code(), 0) << o->stderr;
    forget_invocations();
  }

  // The stand-in's fault switches.
  void write_control(const std::string& json) { write_text(state_dir() / "control.json", json); }
  void clear_control() { fs::remove(state_dir() / "control.json"); }

  struct Invocation {
    long long pid = 0;
    std::vector<std::string> args;
  };
  // Runs of the stand-in since the last forget_invocations().
  std::vector<Invocation> invocations() const {
    std::vector<Invocation> out;
    const std::string text = read_text(state_dir() / "invocations.log");
    std::size_t start = 0, lf;
    std::size_t index = 0;
    while ((lf = text.find('\n', start)) != std::string::npos) {
      const std::string line = text.substr(start, lf - start);
      start = lf + 1;
      if (index++ < skipped_invocations_) continue;
      const auto j = nlohmann::json::parse(line);
      out.push_back({j.at("pid").get<long long>(), j.at("args").get<std::vector<std::string>>()});
    }
    return out;
  }
  std::vector<std::vector<std::string>> invoked_args() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& i : invocations()) out.push_back(i.args);
    return out;
  }
  void forget_invocations() {
    skipped_invocations_ = 0;
    const std::string text = read_text(state_dir() / "invocations.log");
    for (char c : text)
      if (c == '\n') ++skipped_invocations_;
  }

  fs::path base_;

 private:
  // A test process that ends without its TearDown (killed at the test runner's time limit, or crashed) would
  // leave the distribution with its dockerd, and the registries, running after it: a reaper outlives the process
  // and, once the process is gone, takes down the world's distributions and every registry started under its
  // folder. It is no child of the test (started through a second fork), since a runner that kills a test kills
  // the test's children with it, and it holds none of the test's descriptors. destroy() does the clean-up itself
  // and ends the reaper first.
  void start_reaper() {
    const auto q = [](const fs::path& p) { return wsl::shell_quote(p.string()); };
    const std::string script = fmt::format(
        "tail --pid={} -f /dev/null; export PATH={}:\"$PATH\" VARNEX_WSL_STATE={}; "
        "wsl.exe --unregister {}; wsl.exe --shutdown; "
        "find {} -name registry.pid | while read -r f; do {} stop \"$(dirname \"$f\")\"; done",
        ::getpid(), q(standin_bin()), q(state_dir()), wsl::kDistroName, q(base_),
        q(kImagesSource / "registry.sh"));
    // Only async-signal-safe calls between the fork and the exec: everything is made ready before.
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << "the reaper did not start";
    if (child == 0) {
      const pid_t reaper = ::fork();
      if (reaper == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        ::execve("/bin/sh", const_cast<char* const*>(argv), environ);
        ::_exit(127);
      }
      [[maybe_unused]] auto n = ::write(pipe_fds[1], &reaper, sizeof reaper);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    pid_t reaper = -1;
    const bool read = ::read(pipe_fds[0], &reaper, sizeof reaper) == static_cast<ssize_t>(sizeof reaper);
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(read && reaper > 0) << "the reaper did not start";
    reaper_ = reaper;
  }
  // The reaper leads its own process group (setsid): the group goes, its wait included.
  void stop_reaper() {
    if (reaper_ > 0) ::kill(-reaper_, SIGKILL);
    reaper_ = -1;
  }

  pid_t reaper_ = -1;
  std::shared_ptr<platform::RuntimeState> runtime_;
  std::vector<fs::path> registries_;
  std::vector<std::unique_ptr<app_folders::testing::ScopedEnv>> env_;
  std::size_t skipped_invocations_ = 0;
};

// A test with a world of its own, made before and removed after each test; skipped where the stand-in cannot
// run.
class RuntimeWorldTest : public ::testing::Test, public RuntimeWorld {
 protected:
  // `area` names the folder under test-state/ that holds the worlds of these tests.
  explicit RuntimeWorldTest(std::string area = "platform") : area_(std::move(area)) {}

  void SetUp() override {
    if (auto why = unavailable(); !why.empty()) GTEST_SKIP() << why;
    create(area_);
  }
  void TearDown() override { destroy(); }

  const std::string area_;
};

}  // namespace varnex::desktop::platform::testing
