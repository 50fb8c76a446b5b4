// Runs the `wsl.exe` stand-in as the program runs it: a real process with its own state folder, importing a
// small root archive built here and running commands in real PID and mount namespaces (the tests need root).
#include "common/testing/build_paths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/eventually.h"
#include "common/testing/file_text.h"
#include "common/text/decode.h"
#include "common/winapi/paths.h"
#include "common/winapi/registry.h"
#include "standins/wsl/output.h"

namespace {

using ::varnex::testing_support::read_text;
using ::varnex::testing_support::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
  int code = -1;       // exit code, or -1 when ended by a signal
  int signal = 0;      // the signal that ended it
  std::string out;     // raw bytes
  std::string err;
};

// One run of the stand-in with pipes on all three standard streams.
class Proc {
 public:
  Proc(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const std::string& input,
       const fs::path& cwd) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>("wsl.exe")};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(WSL_STANDIN_EXE, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    // Inputs here are small: they fit in the pipe, so writing first cannot block.
    if (!input.empty()) {
      EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    ::close(in[1]);
  }

  pid_t pid() const { return pid_; }

  bool still_running() {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      finished_ = true;
      status_ = status;
    }
    return r == 0;
  }

  // Collects the output and the exit status; a run still going after `limit` is killed.
  Outcome finish(std::chrono::seconds limit = 120s) {
    Outcome o;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (out_ >= 0 || err_ >= 0) {
      pollfd p[2];
      int n = 0;
      if (out_ >= 0) p[n++] = {out_, POLLIN, 0};
      if (err_ >= 0) p[n++] = {err_, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ::kill(pid_, SIGKILL);
        ADD_FAILURE() << "wsl.exe run did not end in time";
        break;
      }
      if (::poll(p, n, static_cast<int>(left.count())) <= 0) continue;
      for (int i = 0; i < n; ++i) {
        if (!p[i].revents) continue;
        const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
        int& fd = p[i].fd == out_ ? out_ : err_;
        std::string& sink = p[i].fd == out_ ? o.out : o.err;
        if (got > 0) {
          sink.append(buf, static_cast<std::size_t>(got));
        } else {
          ::close(fd);
          fd = -1;
        }
      }
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    out_ = err_ = -1;
    if (!finished_) {
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
    }
    if (WIFEXITED(status_)) o.code = WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) o.signal = WTERMSIG(status_);
    return o;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool finished_ = false;
  int status_ = 0;
};

std::string decoded(const std::string& bytes) { return varnex::text::decode_wsl_output(bytes); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The state word of a distribution in `--list --verbose` output, read the way the program reads it.
std::string listed_state(const std::string& verbose_text, const std::string& name) {
  const auto lines = lines_of(verbose_text);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string line = lines[i];
    line.erase(0, line.find_first_not_of(" *"));
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == name) return second;
  }
  return {};
}

std::string base64(const std::string& data) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
  }
  if (i + 1 == data.size()) {
    const unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

// Host processes whose command line is exactly these words.
std::vector<pid_t> host_processes_running(const std::vector<std::string>& words) {
  std::string wanted;
  for (const auto& w : words) wanted += w + '\0';
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_text(entry.path() / "cmdline") == wanted) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

constexpr const char* kName = "varnex-vm";

class WslStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "namespaces and mounts need root";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string leaf = std::string(info->test_suite_name()) + "." + info->name() + "." + std::to_string(::getpid());
    for (char& c : leaf)
      if (c == '/') c = '_';
    base_ = varnex::testing_support::binary_dir() / "test-state" / "wsl" / leaf;
    fs::remove_all(base_);
    fs::create_directories(drive_c());
    env_ = {{"VARNEX_WSL_STATE", state().string()},
            {"VARNEX_DRIVE_C", drive_c().string()},
            {"VARNEX_REGISTRY_ROOT", registry_root().string()}};
  }

  void TearDown() override {
    if (base_.empty()) return;
    fs::remove(state() / "control.json");
    run({"--shutdown"});
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  fs::path state() const { return base_ / "state"; }
  fs::path drive_c() const { return base_ / "drive-c"; }
  fs::path install_dir() const { return base_ / "install" / "wsl"; }
  fs::path registry_root() const { return base_ / "registry"; }

  Proc start(const std::vector<std::string>& args, const std::string& input = {}, const fs::path& cwd = {}) {
    return Proc(args, env_, input, cwd);
  }
  Outcome run(const std::vector<std::string>& args, const std::string& input = {}, const fs::path& cwd = {}) {
    return start(args, input, cwd).finish();
  }
  Outcome sh(const std::string& script) { return run({"-d", kName, "--", "sh", "-c", script}); }

  // A gzipped root archive: a release file, the start script the program runs and, where installed, busybox
  // in a /bin folder of its own (the host's /bin is a link).
  fs::path archive() {
    const fs::path tarball = base_ / "root.tar.gz";
    if (fs::exists(tarball)) return tarball;
    const fs::path src = base_ / "archive-src";
    write_text(src / "etc" / "varnex-release", "varnex test root\n");
    write_text(src / "usr" / "bin" / "start-varnex-vm", "#!/bin/sh\necho started\n");
    fs::permissions(src / "usr" / "bin" / "start-varnex-vm", fs::perms::owner_all | fs::perms::group_read |
                                                                 fs::perms::group_exec | fs::perms::others_read |
                                                                 fs::perms::others_exec);
    if (fs::exists("/usr/bin/busybox")) {
      fs::create_directories(src / "bin");
      fs::copy_file("/usr/bin/busybox", src / "bin" / "busybox");
    }
    const std::string cmd = "tar -czf '" + tarball.string() + "' -C '" + src.string() + "' .";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return tarball;
  }

  void import(const std::string& name = kName) {
    auto o = run({"--import", name, install_dir().string(), archive().string()});
    ASSERT_EQ(o.code, 0) << decoded(o.err);
  }

  void write_control(const std::string& json) { write_text(state() / "control.json", json); }

  fs::path base_;
  std::map<std::string, std::string> env_;
};

TEST(WslStandinOutput, OwnMessagesAreUtf16WithCrlf) {
  struct Case {
    std::string utf8;
    std::string utf16;
  } cases[] = {
      {"a\n", std::string("a\0\r\0\n\0", 6)},
      {"a\r\n", std::string("a\0\r\0\n\0", 6)},  // an existing CR is not doubled
      {"\xC3\xA9", std::string("\xE9\0", 2)},
      {"\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE", 4)},  // outside the BMP: a surrogate pair
      {"\xFF", std::string("\xFD\xFF", 2)},                      // ill-formed: U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(varnex::wsl_standin::to_utf16le(c.utf8), c.utf16) << c.utf8;
}

TEST_F(WslStandin, ImportCopiesArchiveGraduallyThenListsIt) {
  const fs::path tarball = archive();
  const auto size = fs::file_size(tarball);
  // About two seconds of copying, in 50 ms steps.
  env_["VARNEX_WSL_IMPORT_BYTES_PER_SEC"] = std::to_string(size / 2 + 1);
  const fs::path disk = install_dir() / "ext4.vhdx";
  Proc importer = start({"--import", kName, install_dir().string(), tarball.string()});

  std::vector<std::uintmax_t> partial_sizes;
  std::string state_while_installing;
  bool listed_quietly_while_installing = true;
  // Sampled while the import runs: its disk grows in steps, and the distribution is listed as installing.
  (void)varnex::testing_support::eventually(
      [&] {
        if (!importer.still_running()) return true;
        std::error_code ec;
        const auto now = fs::file_size(disk, ec);
        if (!ec && now > 0 && now < size && (partial_sizes.empty() || partial_sizes.back() != now)) {
          partial_sizes.push_back(now);
          if (state_while_installing.empty()) {
            state_while_installing = listed_state(decoded(run({"--list", "--verbose"}).out), kName);
            listed_quietly_while_installing = decoded(run({"--list", "--quiet"}).out).find(kName) != std::string::npos;
          }
        }
        return false;
      },
      20s, 10ms);
  const Outcome done = importer.finish();
  ASSERT_EQ(done.code, 0) << decoded(done.err);
  EXPECT_NE(decoded(done.out).find("The operation completed successfully."), std::string::npos);

  EXPECT_GE(partial_sizes.size(), 2u) << "the disk file should grow in steps";
  EXPECT_EQ(state_while_installing, "Installing");
  EXPECT_FALSE(listed_quietly_while_installing) << "the plain list leaves out installing distributions";
  EXPECT_EQ(read_text(disk), read_text(tarball));

  EXPECT_EQ(lines_of(decoded(run({"--list", "--quiet"}).out)), std::vector<std::string>{kName});
  const auto verbose = lines_of(decoded(run({"-l", "-v"}).out));
  ASSERT_EQ(verbose.size(), 2u);
  EXPECT_EQ(verbose[0].rfind("  NAME", 0), 0u);
  EXPECT_EQ(verbose[1].rfind("* varnex-vm", 0), 0u) << "the first import becomes the default";
  EXPECT_EQ(listed_state(decoded(run({"-l", "-v"}).out), kName), "Stopped");

  // The name and the disk are taken now.
  const Outcome again = run({"--import", kName, install_dir().string(), tarball.string()});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(decoded(again.err).find("ERROR_ALREADY_EXISTS"), std::string::npos);
}

TEST_F(WslStandin, ListVerboseIsUtf16WithOrWithoutByteOrderMark) {
  import();
  for (bool bom : {false, true}) {
    SCOPED_TRACE(bom ? "with BOM" : "without BOM");
    write_control(bom ? R"({"utf16_bom": true})" : R"({"utf16_bom": false})");
    const Outcome o = run({"--list", "--verbose"});
    ASSERT_EQ(o.code, 0);
    EXPECT_EQ(o.out.rfind("\xFF\xFE", 0) == 0, bom);
    EXPECT_NE(o.out.find(std::string("\r\0\n\0", 4)), std::string::npos) << "CRLF line ends in UTF-16";
    EXPECT_EQ(listed_state(decoded(o.out), kName), "Stopped");
  }

  ASSERT_EQ(run({"-d", kName, "--", "true"}).code, 0);
  EXPECT_EQ(listed_state(decoded(run({"--list", "--verbose"}).out), kName), "Running");
  EXPECT_EQ(lines_of(decoded(run({"--list", "--running", "--quiet"}).out)), std::vector<std::string>{kName});

  write_control(R"({"states": {"varnex-vm": "Uninstalling"}})");
  EXPECT_EQ(listed_state(decoded(run({"--list", "--verbose"}).out), kName), "Uninstalling");
  EXPECT_EQ(decoded(run({"--list", "--quiet"}).out), "") << "the plain list leaves out uninstalling distributions";
}

TEST_F(WslStandin, CommandRunsInItsOwnPidNamespaceWithPrivateFolders) {
  import();
  const std::string host_tmp_file = "/tmp/varnex-wsl-test-" + std::to_string(::getpid());
  write_text(host_tmp_file, "host\n");
  const std::string marker = "marker-" + std::to_string(::getpid());

  const Outcome o = sh("echo $$; cat /proc/1/comm; echo inside > /root/" + marker +
                       "; test -e " + host_tmp_file + " && echo host-tmp-visible; ls -A /run; "
                       "[ /var/run/ -ef /run/ ] && echo var-run-is-run; cat /etc/varnex-release; start-varnex-vm");
  fs::remove(host_tmp_file);
  ASSERT_EQ(o.code, 0) << o.err;
  const auto lines = lines_of(o.out);
  ASSERT_EQ(lines.size(), 6u) << o.out;
  EXPECT_LT(std::stoi(lines[0]), 50) << "process ids count from 1 inside";
  EXPECT_EQ(lines[1], "init");
  EXPECT_EQ(lines[2], "varnex-wsl") << "the host's /run is not visible";
  EXPECT_EQ(lines[3], "var-run-is-run");
  EXPECT_EQ(lines[4], "varnex test root");
  EXPECT_EQ(lines[5], "started") << "the archive's files lie over the host's /usr";

  EXPECT_EQ(read_text(state() / "distros" / kName / "rootfs" / "root" / marker), "inside\n");
  EXPECT_FALSE(fs::exists(fs::path("/root") / marker)) << "/root is the distribution's own";

  if (fs::exists("/usr/bin/busybox")) {
    EXPECT_EQ(run({"-d", kName, "--", "/bin/busybox", "true"}).code, 0) << "the archive's own /bin";
  }
}

TEST_F(WslStandin, HostProcessesAreInvisibleInside) {
  import();
  const pid_t host = ::fork();
  if (host == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const Outcome o = run({"-d", kName, "--", "kill", "-0", std::to_string(host)});
  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
  EXPECT_NE(o.code, 0) << "kill -0 reached a host process";
}

TEST_F(WslStandin, CommandFormsPassExitCodesAndSignalDeaths) {
  import();
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"-d", kName, "--", "sh", "-c", "exit 7"}, 7},
      {{"-d", kName, "sh", "-c", "exit 7"}, 7},
      {{"-d", kName, "-e", "sh", "-c", "exit 7"}, 7},
      {{"--distribution", kName, "--exec", "sh", "-c", "exit 7"}, 7},
      {{"--", "sh", "-c", "exit 7"}, 7},  // the default distribution
      {{"sh", "-c", "exit 7"}, 7},
      {{"-d", kName, "-u", "root", "--", "sh", "-c", "exit $(id -u)"}, 0},
      {{"-d", kName, "--", "bash", "-lc", "exit 9"}, 9},
      {{"-d", kName, "--", "sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
      {{"-d", kName, "--", "sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
      {{"-d", kName, "--", "no-such-program-here"}, 1},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    const Outcome o = run(c.args);
    EXPECT_EQ(o.code, c.code) << shown << "\n" << o.err;
  }
}

TEST_F(WslStandin, StandardStreamsPassThroughUntouched) {
  import();
  // The program hands a payload over as bash_with_stdin does: a script on standard input.
  const std::string payload = "h\xC3\xA9llo w\xC3\xB6rld\n";
  const std::string script = "VARNEX_STDIN_FILE=$(mktemp); export VARNEX_STDIN_FILE; echo '" + base64(payload) +
                             "' | base64 -d > \"$VARNEX_STDIN_FILE\"; cat \"$VARNEX_STDIN_FILE\"; false\n"
                             "__rc=$?; rm -f \"$VARNEX_STDIN_FILE\"; exit $__rc\n";
  const Outcome b = run({"-d", kName, "--", "bash", "-s"}, script);
  EXPECT_EQ(b.code, 1);
  EXPECT_EQ(b.out, payload) << "UTF-8 from inside stays UTF-8";

  const Outcome s = run({"-d", kName, "--", "sh", "-s"}, "echo to-out; echo to-err >&2; exit 5\n");
  EXPECT_EQ(s.code, 5);
  EXPECT_EQ(s.out, "to-out\n");
  EXPECT_EQ(s.err, "to-err\n");

  // Writing a file through standard input, as the daemon.json write does.
  const Outcome w = run({"-d", kName, "--", "bash", "-c", "mkdir -p /etc/docker && cat > /etc/docker/daemon.json"},
                        "{\n  \"host-gateway-ip\": \"172.17.0.1\"\n}\n");
  EXPECT_EQ(w.code, 0) << w.err;
  EXPECT_EQ(sh("cat /etc/docker/daemon.json").out, "{\n  \"host-gateway-ip\": \"172.17.0.1\"\n}\n");
}

TEST_F(WslStandin, TerminateKillsEverythingInsideAndKeepsTheDisk) {
  import();
  // A number no other test uses, so the host's process table tells whether this sleep still runs.
  const std::string tag = std::to_string(800000 + ::getpid() % 100000);
  const Outcome bg = sh("sleep " + tag + " >/dev/null 2>&1 & echo kept > /root/kept; touch /tmp/scratch "
                        "/var/lib/docker/layer; echo '{}' > /etc/docker/daemon.json");
  ASSERT_EQ(bg.code, 0) << bg.err;
  EXPECT_EQ(host_processes_running({"sleep", tag}).size(), 1u) << "the background process outlives its command";

  const Outcome t = run({"--terminate", kName});
  EXPECT_EQ(t.code, 0);
  EXPECT_NE(decoded(t.out).find("The operation completed successfully."), std::string::npos);
  EXPECT_TRUE(host_processes_running({"sleep", tag}).empty());
  const Outcome running = run({"--list", "--running", "--quiet"});
  EXPECT_EQ(running.code, 0);
  EXPECT_EQ(decoded(running.out), "");

  // The next command starts it again: its disk survived, its /tmp did not.
  const Outcome after = sh("cat /root/kept /etc/docker/daemon.json; ls /var/lib/docker; ls -A /tmp");
  EXPECT_EQ(after.out, "kept\n{}\nlayer\n");
  EXPECT_FALSE(fs::exists("/etc/docker/daemon.json") && read_text("/etc/docker/daemon.json") == "{}\n")
      << "the host's /etc is not written";
}

TEST_F(WslStandin, ConcurrentFirstCommandsShareOneInit) {
  import();
  std::vector<Proc> runs;
  for (int i = 0; i < 4; ++i) runs.push_back(start({"-d", kName, "--", "readlink", "/proc/1/ns/pid"}));
  std::vector<std::string> namespaces;
  for (auto& r : runs) {
    const Outcome o = r.finish();
    EXPECT_EQ(o.code, 0) << o.err;
    namespaces.push_back(o.out);
  }
  for (const auto& ns : namespaces) EXPECT_EQ(ns, namespaces[0]);
}

TEST_F(WslStandin, InjectedServiceErrorFailsOnceThenRunsNormally) {
  import();
  write_control(R"({"faults": [{"action": "error", "match": ["--list"], "count": 1,
                   "text": "Catastrophic failure\nError code: Wsl/Service/E_UNEXPECTED"}]})");
  const Outcome first = run({"--list", "--quiet"});
  EXPECT_EQ(first.code, 1);
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(lines_of(decoded(first.err)),
            (std::vector<std::string>{"Catastrophic failure", "Error code: Wsl/Service/E_UNEXPECTED"}));
  EXPECT_EQ(first.err.rfind("C\0", 0), 0u) << "UTF-16LE";

  const Outcome second = run({"--list", "--quiet"});
  EXPECT_EQ(second.code, 0);
  EXPECT_EQ(lines_of(decoded(second.out)), std::vector<std::string>{kName});
  EXPECT_NE(read_text(state() / "control.json").find("\"count\": 0"), std::string::npos);

  int logged = 0;
  for (const auto& line : lines_of(read_text(state() / "invocations.log")))
    if (line.find(R"("args":["--list","--quiet"])") != std::string::npos) ++logged;
  EXPECT_EQ(logged, 2);
}

TEST_F(WslStandin, FailingShutdownLeavesDistributionsRunning) {
  import();
  ASSERT_EQ(run({"-d", kName, "--", "true"}).code, 0);
  write_control(R"({"faults": [{"match": ["--shutdown"], "stream": "stdout", "exit_code": 1,
                   "text": "The service cannot be started"}]})");
  const Outcome o = run({"--shutdown"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(lines_of(decoded(o.out)), std::vector<std::string>{"The service cannot be started"});
  EXPECT_EQ(lines_of(decoded(run({"--list", "--running", "--quiet"}).out)), std::vector<std::string>{kName});
}

TEST_F(WslStandin, HangingRunIsEndedByItsCaller) {
  import();
  ASSERT_EQ(run({"-d", kName, "--", "true"}).code, 0);
  write_control(R"({"faults": [{"action": "hang", "match": ["--terminate", "varnex-vm"]}]})");
  Proc hung = start({"--terminate", kName});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(hung.still_running());
  ::kill(hung.pid(), SIGKILL);
  const Outcome o = hung.finish();
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_EQ(listed_state(decoded(run({"--list", "--verbose"}).out), kName), "Running") << "nothing was terminated";
}

TEST_F(WslStandin, StalledImportStopsGrowingItsDiskUntilKilled) {
  const fs::path tarball = archive();
  const auto stall_at = fs::file_size(tarball) / 2;
  ASSERT_GT(stall_at, 0u);
  write_control(R"({"faults": [{"action": "stall", "match": ["--import"], "bytes": )" + std::to_string(stall_at) +
                "}]}");
  const fs::path disk = install_dir() / "ext4.vhdx";
  Proc importer = start({"--import", kName, install_dir().string(), tarball.string()});
  std::uintmax_t size = 0;
  (void)varnex::testing_support::eventually(
      [&] {
        std::error_code ec;
        const auto now = fs::file_size(disk, ec);
        if (!ec) size = now;
        return size >= stall_at;
      },
      5s, 10ms);
  EXPECT_EQ(size, stall_at);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(importer.still_running());
  EXPECT_EQ(fs::file_size(disk), stall_at) << "a stalled disk does not grow";
  ::kill(importer.pid(), SIGKILL);
  EXPECT_EQ(importer.finish().signal, SIGKILL);
}

TEST_F(WslStandin, DriveFoldersAreMountedUnderMnt) {
  import();
  write_text(drive_c() / "hello.txt", "hello from C\n");
  fs::create_directories(drive_c() / "proj" / "sub");

  EXPECT_EQ(sh("cat /mnt/c/hello.txt").out, "hello from C\n");
  EXPECT_EQ(sh("echo from-inside > /mnt/c/proj/out.txt").code, 0);
  EXPECT_EQ(read_text(drive_c() / "proj" / "out.txt"), "from-inside\n");
  EXPECT_EQ(run({"-d", kName, "pwd"}, {}, drive_c() / "proj" / "sub").out, "/mnt/c/proj/sub\n");
  EXPECT_EQ(run({"-d", kName, "--cd", "C:\\proj", "pwd"}).out, "/mnt/c/proj\n");

  // The host root is drive Z:, mounted as every other drive is: a folder anywhere on the host is there,
  // read-write, and a command started in it starts there.
  const fs::path elsewhere = base_ / "home" / "ana" / "my proj";
  write_text(elsewhere / "notes.txt", "from the host\n");
  const std::string inside = "/mnt/z" + elsewhere.string();
  EXPECT_EQ(run({"-d", kName, "--", "cat", inside + "/notes.txt"}).out, "from the host\n");
  EXPECT_EQ(run({"-d", kName, "--", "sh", "-c", "echo back > \"$1\"/reply.txt", "sh", inside}).code, 0);
  EXPECT_EQ(read_text(elsewhere / "reply.txt"), "back\n");
  EXPECT_EQ(run({"-d", kName, "pwd"}, {}, elsewhere).out, inside + "\n");
  // A drive inside another (C: lies under the host root) is still reached by its own letter.
  EXPECT_EQ(run({"-d", kName, "pwd"}, {}, drive_c() / "proj").out, "/mnt/c/proj\n");
}

TEST_F(WslStandin, CorruptionSignatureLastsUntilReimport) {
  import();
  write_control(R"({"corrupt": ["varnex-vm"]})");
  const Outcome broken = run({"-d", kName, "--", "id", "-u"});
  EXPECT_NE(broken.code, 0);
  const std::string text = decoded(broken.out) + "\n" + decoded(broken.err);
  for (const char* marker : {"CreateProcessCommon:807", "UtilInitGroups", "getpwnam(root) failed 5"})
    EXPECT_NE(text.find(marker), std::string::npos) << marker;

  const Outcome gone = run({"--unregister", kName});
  EXPECT_EQ(gone.code, 0);
  EXPECT_FALSE(fs::exists(install_dir() / "ext4.vhdx"));
  EXPECT_FALSE(fs::exists(state() / "distros" / kName));
  EXPECT_EQ(decoded(run({"--list", "--quiet"}).out), "");

  import();
  const Outcome healthy = run({"-d", kName, "--", "id", "-u"});
  EXPECT_EQ(healthy.code, 0);
  EXPECT_EQ(healthy.out, "0\n");
}

TEST_F(WslStandin, NetworkAnswersDefaultToLoopbackAndCanBeSet) {
  import();
  EXPECT_EQ(run({"-d", kName, "--", "bash", "-lc", "hostname -I"}).out, "127.0.0.1 \n");
  EXPECT_EQ(run({"-d", kName, "--", "bash", "-s"}, "ip -4 route show default 2>/dev/null\n").out,
            "default via 127.0.0.1 dev lo \n");
  EXPECT_EQ(run({"-d", kName, "--", "hostname"}).code, 0) << "other uses reach the real tool";

  write_control(R"({"answers": {"hostname -I": "172.21.64.2 fd00::5 \n",
                                "ip -4 route show default": {"stdout": "", "stderr": "no route\n", "exit_code": 2}}})");
  EXPECT_EQ(run({"-d", kName, "--", "hostname", "-I"}).out, "172.21.64.2 fd00::5 \n");
  const Outcome route = run({"-d", kName, "--", "ip", "-4", "route", "show", "default"});
  EXPECT_EQ(route.code, 2);
  EXPECT_EQ(route.err, "no route\n");
}

TEST_F(WslStandin, SysAndDevAreThereWithoutTheUnifiedCgroup) {
  import();
  const bool host_had_unified = read_text("/proc/self/mountinfo").find(" /sys/fs/cgroup/unified ") != std::string::npos;
  const Outcome o = sh("test -c /dev/null && test -d /sys/class && test -d /proc/self && "
                       "! grep -q ' /sys/fs/cgroup/unified ' /proc/self/mountinfo && echo ok");
  EXPECT_EQ(o.out, "ok\n") << o.err;
  EXPECT_EQ(read_text("/proc/self/mountinfo").find(" /sys/fs/cgroup/unified ") != std::string::npos, host_had_unified)
      << "the host keeps its own mounts";
}

TEST_F(WslStandin, ManagementCommandsAnswerLikeTheRealTool) {
  // Before any import.
  EXPECT_EQ(run({"--list", "--quiet"}).code, 0);
  const Outcome none = run({"--list", "--verbose"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(decoded(none.err).find("has no installed distributions"), std::string::npos);

  import();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string text;  // expected in the decoded output (both streams)
  } cases[] = {
      {{"--set-default-version", "2"}, 0, "The operation completed successfully."},
      {{"--status"}, 0, "Default Version: 2"},
      {{"--status"}, 0, "Default Distribution: varnex-vm"},
      {{"--status"}, 0, "Kernel version: 5.15.153.1-microsoft-standard-WSL2"},
      {{"--update"}, 0, "already installed"},
      {{"--set-default", kName}, 0, "The operation completed successfully."},
      {{"--set-default", "nope"}, 1, "There is no distribution with the supplied name."},
      {{"-d", "nope", "--", "true"}, 1, "There is no distribution with the supplied name."},
      {{"--terminate", "nope"}, 1, "There is no distribution with the supplied name."},
      {{"--unregister", "nope"}, 1, "There is no distribution with the supplied name."},
      {{"--bogus"}, 1, "Invalid command line argument: --bogus"},
      {{"--import", "only-a-name"}, 1, "Invalid command line argument"},
      {{"--import", "bad/name", install_dir().string(), archive().string()}, 1, "not valid"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    const Outcome o = run(c.args);
    EXPECT_EQ(o.code, c.code) << shown;
    EXPECT_NE((decoded(o.out) + decoded(o.err)).find(c.text), std::string::npos) << shown;
  }
}

TEST_F(WslStandin, MachineSwitchesStandForMissingWslAndMissingWsl2) {
  write_control(R"({"wsl_installed": false})");
  for (const auto& args : std::vector<std::vector<std::string>>{{"--list", "--quiet"}, {"--status"}}) {
    const Outcome o = run(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(decoded(o.err).find("Windows Subsystem for Linux is not installed"), std::string::npos);
  }

  // Without WSL 2, version 1 is all there is: the default stays 1 and an import is a version-1 distribution.
  write_control(R"({"wsl2_supported": false})");
  ASSERT_EQ(run({"--set-default-version", "1"}).code, 0);
  const Outcome refused = run({"--set-default-version", "2"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(decoded(refused.err).find("Virtual Machine Platform"), std::string::npos);
  EXPECT_NE(decoded(run({"--status"}).out).find("Default Version: 1"), std::string::npos);
  EXPECT_EQ(run({"--import", "other", (install_dir() / "other").string(), archive().string(), "--version", "2"}).code,
            1);
  import();
  const std::string listed = decoded(run({"--list", "--verbose"}).out);
  EXPECT_NE(listed.find(kName), std::string::npos);
  EXPECT_EQ(listed.substr(listed.find_last_not_of("\r\n "), 1), "1") << listed;
}

TEST_F(WslStandin, FixedStatesCanStayInThePlainLists) {
  import();
  write_control(R"({"states": {"varnex-vm": "Uninstalling"}})");
  EXPECT_EQ(decoded(run({"--list", "--quiet"}).out), "");
  write_control(R"({"states": {"varnex-vm": "Uninstalling"}, "states_in_plain_lists": true})");
  EXPECT_NE(decoded(run({"--list", "--quiet"}).out).find(kName), std::string::npos);
  EXPECT_NE(decoded(run({"--list", "--verbose"}).out).find("Uninstalling"), std::string::npos);
}

// WSL keeps a record of each registration in the user's registry; programs that scan every user's records find
// the stand-in's distributions there, and an unregistered one is gone from it.
TEST_F(WslStandin, RegistrationsAreMirroredInTheUsersRegistry) {
  namespace reg = varnex::winapi::registry;
  const reg::Registry store(registry_root());
  const std::string lxss = "Software\\Microsoft\\Windows\\CurrentVersion\\Lxss";
  auto records = [&] {
    std::vector<std::pair<std::string, std::string>> out;  // DistributionName, BasePath
    auto key = store.open_key(reg::Hive::CurrentUser, lxss);
    if (!key) return out;
    const auto ids = key->subkey_names();
    for (const auto& id : *ids) {
      auto k = store.open_key(reg::Hive::CurrentUser, lxss + "\\" + id);
      EXPECT_TRUE(id.starts_with("{") && id.ends_with("}")) << id;
      out.emplace_back(k->query_value("DistributionName")->text(), k->query_value("BasePath")->text());
    }
    return out;
  };
  const fs::path other_dir = drive_c() / "Users" / "ana" / "AppData" / "Local" / "Varnex" / "Data" / "wsl";
  ASSERT_EQ(run({"--import", "other", "C:\\Users\\ana\\AppData\\Local\\Varnex\\Data\\wsl", archive().string()}).code, 0);
  import();
  auto both = records();
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::pair<std::string, std::string>>{
                      {"other", "C:\\Users\\ana\\AppData\\Local\\Varnex\\Data\\wsl"},
                      {kName, *varnex::winapi::to_windows_path(install_dir())}}));
  // The record lies under the user's own key of HKEY_USERS, where a scan of every user sees it.
  EXPECT_TRUE(store.open_key(reg::Hive::Users, reg::current_user_sid() + "\\" + lxss).ok());

  ASSERT_EQ(run({"--unregister", kName}).code, 0);
  EXPECT_EQ(records(), (std::vector<std::pair<std::string, std::string>>{
                           {"other", "C:\\Users\\ana\\AppData\\Local\\Varnex\\Data\\wsl"}}));
  EXPECT_TRUE(fs::exists(other_dir / "ext4.vhdx"));
}

}  // namespace
