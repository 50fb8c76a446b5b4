// A scripted Windows machine for the installer's tests: drive C: is a folder of the test's own, the registry a
// store of its own, the known folders point into C:, and the Windows tool stand-ins (`wsl.exe`, `reg`) come
// first on PATH with a state folder of their own. Everything goes when the test ends.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/process/cli.h"
#include "common/testing/build_paths.h"
#include "common/testing/scoped_env.h"
#include "common/testing/temp_dir.h"
#include "common/winapi/paths.h"
#include "common/winapi/registry.h"

namespace varnex::installer::scripted {

namespace stdfs = std::filesystem;

inline std::string path_with_standins() {
  const char* old = std::getenv("PATH");
  return (testing_support::binary_dir() / "standins" / "bin").string() + ":" + (old ? old : "/usr/bin:/bin");
}

class ScriptedMachine {
 public:
  testing_support::TempDir tmp;
  stdfs::path drive_c = tmp.path() / "c";
  testing_support::ScopedEnv c_env{"VARNEX_DRIVE_C", (tmp.path() / "c").string()};
  testing_support::ScopedEnv registry_env{"VARNEX_REGISTRY_ROOT", (tmp.path() / "registry").string()};
  testing_support::ScopedEnv wsl_env{"VARNEX_WSL_STATE", (tmp.path() / "wsl-state").string()};
  testing_support::ScopedEnv program_data{"ProgramData", "C:\\ProgramData"};
  testing_support::ScopedEnv program_files{"ProgramFiles", "C:\\Program Files"};
  testing_support::ScopedEnv program_files_x86{"ProgramFiles(x86)", "C:\\Program Files (x86)"};
  testing_support::ScopedEnv public_dir{"PUBLIC", "C:\\Users\\Public"};
  testing_support::ScopedEnv system_drive{"SystemDrive", "C:"};
  testing_support::ScopedEnv path{"PATH", path_with_standins()};

  ScriptedMachine() { stdfs::create_directories(drive_c); }

  winapi::registry::Registry store() const { return winapi::registry::Registry(tmp.path() / "registry"); }
  stdfs::path wsl_state() const { return tmp.path() / "wsl-state"; }

  // The host path of a Windows path on C:.
  stdfs::path host(std::string_view windows_path) const {
    auto mapped = winapi::to_host_path(windows_path);
    EXPECT_TRUE(mapped.ok()) << windows_path;
    return mapped ? *mapped : stdfs::path();
  }
  stdfs::path make_dir(std::string_view windows_path) const {
    const stdfs::path p = host(windows_path);
    stdfs::create_directories(p);
    return p;
  }
  stdfs::path write_file(std::string_view windows_path, std::string_view content) const {
    const stdfs::path p = host(windows_path);
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  void set_string(winapi::registry::Hive hive, std::string_view key, std::string_view name, std::string_view value,
                  winapi::registry::View view = winapi::registry::View::Bits64,
                  winapi::registry::ValueType type = winapi::registry::ValueType::Sz) const {
    auto k = store().create_key(hive, key, view);
    ASSERT_TRUE(k.ok()) << key;
    ASSERT_TRUE(k->set_value(name, winapi::registry::Value::string(value, type)).ok()) << key << " " << name;
  }
  bool key_exists(winapi::registry::Hive hive, std::string_view key,
                  winapi::registry::View view = winapi::registry::View::Bits64) const {
    return store().open_key(hive, key, view).ok();
  }

  // A user profile C:\Users\<user> listed under ProfileList\<sid>; its folder exists.
  std::string add_profile(std::string_view sid, std::string_view user) const {
    const std::string path = "C:\\Users\\" + std::string(user);
    make_dir(path);
    set_string(winapi::registry::Hive::LocalMachine,
               "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + std::string(sid), "ProfileImagePath",
               path);
    return path;
  }

  // Runs a program found on PATH and gives its result (output captured).
  process::ProcessOutput run(const std::string& program, const std::vector<std::string>& args) const {
    process::Command command(program, args);
    command.stdin_mode = process::Stdio::Null;
    command.stdout_mode = process::Stdio::Pipe;
    command.stderr_mode = process::Stdio::Pipe;
    process::RunLimit limit;
    limit.total = std::chrono::seconds(120);
    auto out = process::run_streaming_command(std::move(command), program, limit);
    EXPECT_TRUE(out.ok()) << program << ": " << (out ? "" : out.error());
    return out ? *out : process::ProcessOutput{};
  }

  // A small root archive the wsl stand-in can import.
  stdfs::path distro_archive() const {
    const stdfs::path tarball = tmp.path() / "root.tar";
    if (stdfs::exists(tarball)) return tarball;
    const stdfs::path src = tmp.path() / "archive-src";
    stdfs::create_directories(src / "etc");
    std::ofstream(src / "etc" / "varnex-release") << "varnex test root\n";
    const std::string cmd = "tar -cf '" + tarball.string() + "' -C '" + src.string() + "' .";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return tarball;
  }
  std::string wsl_invocations() const {
    std::ifstream in(wsl_state() / "invocations.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  void wsl_control(std::string_view json) const {
    stdfs::create_directories(wsl_state());
    const stdfs::path tmp_file = wsl_state() / "control.json.tmp";
    std::ofstream(tmp_file) << json;
    stdfs::rename(tmp_file, wsl_state() / "control.json");
  }
};

// A file that cannot be removed, even by root, for as long as this lives (the immutable attribute); the
// folders above it cannot be removed either. `ok()` is false where the file system does not allow it.
class UnremovableFile {
 public:
  explicit UnremovableFile(stdfs::path file) : file_(std::move(file)) {
    stdfs::create_directories(file_.parent_path());
    std::ofstream(file_) << "held";
    ok_ = set(true);
  }
  ~UnremovableFile() { release(); }
  UnremovableFile(const UnremovableFile&) = delete;
  UnremovableFile& operator=(const UnremovableFile&) = delete;
  bool ok() const { return ok_; }
  void release() {
    if (ok_) set(false);
    ok_ = false;
  }

 private:
  bool set(bool on) {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  stdfs::path file_;
  bool ok_ = false;
};

}  // namespace varnex::installer::scripted
