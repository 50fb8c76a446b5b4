#include "standins/wsl/distro_runtime.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/fs/atomic_file.h"
#include "common/fs/fd.h"
#include "common/winapi/paths.h"

namespace varnex::wsl_standin {
namespace fs = std::filesystem;

namespace {

// Failures while the init builds its root; they end the init and reach the starter as text.
class SetupFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void check(bool ok, const std::string& what) {
  if (!ok) throw SetupFailure(what + ": " + std::strerror(errno));
}

void do_mount(const std::string& source, const fs::path& target, const char* type, unsigned long flags,
              const std::string& data, const std::string& what) {
  const int rc = ::mount(source.empty() ? nullptr : source.c_str(), target.c_str(), type, flags,
                         data.empty() ? nullptr : data.c_str());
  check(rc == 0, what);
}

bool lstat_ok(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

void make_dir(const fs::path& p, mode_t mode) {
  struct stat st;
  if (lstat_ok(p, st)) return;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  check(::mkdir(p.c_str(), mode) == 0 || errno == EEXIST, "mkdir " + p.string());
  ::chmod(p.c_str(), mode);  // the umask must not narrow /tmp's mode
}

// A folder of the distribution that hides the host's folder of the same name in the overlay below it.
void own_folder(const fs::path& dir) {
  struct stat st;
  if (lstat_ok(dir, st) && !S_ISDIR(st.st_mode)) return;
  make_dir(dir, 0755);
  check(::setxattr(dir.c_str(), "trusted.overlay.opaque", "y", 1, 0) == 0, "mark " + dir.string() + " opaque");
}

// Host system folders under the distribution's own: /usr, /etc and the top-level library and program folders.
void layer_host_folder(const fs::path& rootfs, const fs::path& top, const fs::path& work, const std::string& name) {
  const fs::path host = fs::path("/") / name;
  struct stat hst;
  if (!lstat_ok(host, hst)) return;
  const fs::path own = rootfs / name;
  struct stat ost;
  const bool own_exists = lstat_ok(own, ost);
  if (own_exists && !S_ISDIR(ost.st_mode)) return;  // the archive's own layout (a link, say) decides
  if (S_ISLNK(hst.st_mode) && !own_exists) {
    fs::create_symlink(fs::read_symlink(host), own);  // usrmerge: /bin -> usr/bin
    return;
  }
  std::error_code ec;
  const fs::path lower = fs::canonical(host, ec);
  if (ec || !fs::is_directory(lower, ec)) return;
  if (!own_exists) make_dir(own, 0755);
  if (name == "usr") {
    own_folder(own / "local");
    make_dir(own / "local" / "sbin", 0755);
  }
  if (name == "etc") own_folder(own / "docker");
  const fs::path w = work / name;
  fs::create_directories(w);
  const std::string data = "lowerdir=" + lower.string() + ",upperdir=" + own.string() + ",workdir=" + w.string() +
                           ",index=off";
  do_mount("overlay", top / name, "overlay", 0, data, "overlay on /" + name);
}

std::string find_tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

constexpr const char* kAnswersDir = "/run/varnex-wsl/answers";

// A tool replaced for one form of call: `key` names the answer files, `test` is the shell test of the form.
void write_shim(const std::string& tool, const std::string& key, const std::string& test) {
  const std::string real = find_tool(tool);
  std::string text = "#!/bin/sh\n# Fixed answer of the wsl.exe stand-in; every other use goes to the real tool.\n";
  text += "a=" + std::string(kAnswersDir) + "/" + key + "\n";
  text += "if " + test + " && [ -e \"$a.code\" ]; then\n";
  text += "  cat \"$a.out\"; cat \"$a.err\" >&2; exit \"$(cat \"$a.code\")\"\nfi\n";
  if (real.empty()) {
    text += "echo \"" + tool + ": command not found\" >&2\nexit 127\n";
  } else {
    text += "exec " + real + " \"$@\"\n";
  }
  const fs::path path = fs::path("/usr/local/sbin") / tool;
  std::ofstream(path) << text;
  check(::chmod(path.c_str(), 0755) == 0, "chmod " + path.string());
}

void build_root(const StateDir& state, const std::string& name) {
  const fs::path rootfs = state.rootfs(name);
  const fs::path top = state.mount_point(name);
  const fs::path work = state.overlay_work(name);

  // Nothing mounted from here on may leak back to the host.
  do_mount("", "/", nullptr, MS_REC | MS_PRIVATE, "", "make / private");
  fs::create_directories(top);
  fs::create_directories(work);
  do_mount(rootfs.string(), top, nullptr, MS_BIND, "", "bind the root file system");

  // Every mapped drive, as WSL mounts each fixed drive: read-write, with what is mounted below it. The host root
  // (Z: by default) too, so a folder anywhere on the host reaches the distribution as /mnt/z/...; it is bound
  // before anything else is mounted here, so the distribution's own mounts are not repeated inside it.
  make_dir(rootfs / "mnt", 0755);
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    auto folder = winapi::drive_folder(letter);
    if (!folder) continue;
    std::error_code ec;
    const fs::path real = fs::canonical(*folder, ec);
    if (ec || !fs::is_directory(real, ec)) continue;
    const fs::path mount_at = top / "mnt" / std::string(1, letter);
    make_dir(rootfs / "mnt" / std::string(1, letter), 0755);
    do_mount(real.string(), mount_at, nullptr, MS_BIND | MS_REC, "", "bind drive " + std::string(1, letter));
  }

  for (const char* folder : {"usr", "etc", "bin", "sbin", "lib", "lib32", "lib64", "libx32"})
    layer_host_folder(rootfs, top, work, folder);

  make_dir(rootfs / "root", 0700);
  make_dir(rootfs / "tmp", 01777);
  make_dir(rootfs / "run", 0755);
  make_dir(rootfs / "mnt", 0755);
  make_dir(rootfs / "dev", 0755);
  make_dir(rootfs / "sys", 0555);
  make_dir(rootfs / "proc", 0555);
  make_dir(rootfs / "var" / "lib" / "docker", 0710);
  make_dir(rootfs / "var" / "lib" / "containerd", 0711);

  do_mount("tmpfs", top / "tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", "tmpfs on /tmp");
  do_mount("tmpfs", top / "run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755", "tmpfs on /run");
  struct stat st;
  const fs::path var_run = rootfs / "var" / "run";
  if (!lstat_ok(var_run, st)) {
    fs::create_symlink("../run", var_run);
  } else if (S_ISDIR(st.st_mode)) {
    do_mount((top / "run").string(), top / "var" / "run", nullptr, MS_BIND, "", "bind /run on /var/run");
  }

  do_mount("/dev", top / "dev", nullptr, MS_BIND | MS_REC, "", "bind /dev");
  if (fs::is_directory(top / "dev" / "shm"))
    do_mount("tmpfs", top / "dev" / "shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", "tmpfs on /dev/shm");
  do_mount("/sys", top / "sys", nullptr, MS_BIND | MS_REC, "", "bind /sys");
  // dockerd on this kernel fails with the cgroup2 hierarchy mounted beside the v1 ones. Only this namespace
  // loses it; the host keeps its own.
  ::umount2((top / "sys" / "fs" / "cgroup" / "unified").c_str(), MNT_DETACH);

  check(::chdir(top.c_str()) == 0, "chdir to the new root");
  check(::syscall(SYS_pivot_root, ".", ".") == 0, "pivot_root");
  check(::umount2(".", MNT_DETACH) == 0, "detach the host root");
  check(::chdir("/") == 0, "chdir /");
  do_mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "", "mount /proc");

  make_dir(kAnswersDir, 0755);
  if (fs::is_directory("/usr/local/sbin")) {
    do_mount("tmpfs", "/usr/local/sbin", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755", "tmpfs on /usr/local/sbin");
    write_shim("hostname", "hostname-I", "[ \"$#\" -eq 1 ] && [ \"$1\" = \"-I\" ]");
    write_shim("ip", "ip-route-default",
               "[ \"$#\" -eq 4 ] && [ \"$1\" = \"-4\" ] && [ \"$2\" = \"route\" ] && [ \"$3\" = \"show\" ] && "
               "[ \"$4\" = \"default\" ]");
  }
}

[[noreturn]] void init_main(const StateDir& state, const std::string& name, int ready_fd) {
  ::prctl(PR_SET_NAME, "init", 0, 0, 0);
  try {
    build_root(state, name);
  } catch (const std::exception& e) {
    ::dprintf(ready_fd, "error %s\n", e.what());
    std::fprintf(stderr, "init: %s\n", e.what());
    ::_exit(1);
  }
  ::dprintf(ready_fd, "ok\n");
  ::close(ready_fd);

  // PID 1 of the namespace: reap whatever is handed to it, end on a request to stop. A kill from outside
  // (SIGKILL) ends the namespace as well.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    siginfo_t info;
    const int sig = ::sigwaitinfo(&all, &info);
    if (sig == SIGCHLD) {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    } else if (sig == SIGTERM || sig == SIGINT || sig == SIGPWR) {
      ::_exit(0);
    }
  }
}

// Moves a descriptor above the standard ones so redirecting 0, 1 and 2 cannot overwrite it.
int lift_fd(int fd) {
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return high;
}

std::string read_all(int fd, std::chrono::seconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[512];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name = "root";
  std::string home = "/root";
  std::string shell = "/bin/sh";
};

// Reads the distribution's own /etc/passwd (the caller already joined its mount namespace).
std::optional<User> lookup_user(const std::string& wanted) {
  const bool numeric = !wanted.empty() && wanted.find_first_not_of("0123456789") == std::string::npos;
  std::ifstream in("/etc/passwd");
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::size_t start = 0;
    for (;;) {
      const auto colon = line.find(':', start);
      f.push_back(line.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (f.size() < 7) continue;
    if (numeric ? f[2] != wanted : f[0] != wanted) continue;
    User u;
    u.name = f[0];
    u.uid = static_cast<uid_t>(std::strtoul(f[2].c_str(), nullptr, 10));
    u.gid = static_cast<gid_t>(std::strtoul(f[3].c_str(), nullptr, 10));
    u.home = f[5].empty() ? "/" : f[5];
    u.shell = f[6].empty() ? "/bin/sh" : f[6];
    return u;
  }
  if (wanted == "root" || wanted == "0") return User{};
  return std::nullopt;
}

void write_answer(const std::string& key, const Answer& answer) {
  const fs::path base = fs::path(kAnswersDir) / key;
  (void)::varnex::fs::write_file_atomic(base.string() + ".out", answer.out);
  (void)::varnex::fs::write_file_atomic(base.string() + ".err", answer.err);
  (void)::varnex::fs::write_file_atomic(base.string() + ".code", std::to_string(answer.exit_code) + "\n");
}

volatile sig_atomic_t g_child = 0;

void forward_signal(int sig) {
  if (g_child > 0) ::kill(static_cast<pid_t>(g_child), sig);
}

// Copies the command's output to ours until it has ended and its pipes are drained. Processes it left in the
// background may hold the pipes open: after the command ends, 100 ms without output (or 2 s in all) ends the
// relay, as the real tool stops relaying once its process is gone.
int relay_and_wait(pid_t child, int out_r, int err_r) {
  struct Pipe {
    int from;
    int to;
    bool to_ok = true;
  };
  Pipe pipes[2] = {{out_r, 1}, {err_r, 2}};
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  bool reaped = false;
  int status = 0;
  std::chrono::steady_clock::time_point drain_deadline;
  std::vector<char> buf(1 << 16);

  for (;;) {
    if (!reaped) {
      const pid_t r = ::waitpid(child, &status, WNOHANG);
      if (r == child) {
        reaped = true;
        drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      }
    }
    pollfd pfds[3];
    int slots[3];
    nfds_t n = 0;
    for (int k = 0; k < 2; ++k) {
      if (pipes[k].from < 0) continue;
      pfds[n] = {pipes[k].from, POLLIN, 0};
      slots[n++] = k;
    }
    if (reaped && (n == 0 || std::chrono::steady_clock::now() >= drain_deadline)) break;
    if (!reaped && pidfd >= 0) {
      pfds[n] = {pidfd, POLLIN, 0};
      slots[n++] = -1;
    }
    if (n == 0) {  // no pipes and no pidfd: wait plainly
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
      break;
    }
    const int timeout = reaped ? 100 : (pidfd >= 0 ? -1 : 50);
    const int rc = ::poll(pfds, n, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (rc == 0) {
      if (reaped) break;
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (slots[i] < 0 || pfds[i].revents == 0) continue;
      Pipe& p = pipes[slots[i]];
      const ssize_t got = ::read(p.from, buf.data(), buf.size());
      if (got > 0) {
        if (p.to_ok) p.to_ok = ::varnex::fs::write_all(p.to, buf.data(), static_cast<std::size_t>(got)) == 0;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(p.from);
        p.from = -1;
      }
    }
  }
  for (auto& p : pipes)
    if (p.from >= 0) ::close(p.from);
  if (pidfd >= 0) ::close(pidfd);
  if (!reaped) {
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

}  // namespace

Result<ProcessId> start_distribution(const StateDir& state, const std::string& name) {
  for (const auto& p : {state.rootfs(name), state.overlay_work(name), state.mount_point(name)}) {
    // These paths go into overlay mount options, where these characters separate values.
    if (p.string().find_first_of(",:\\") != std::string::npos)
      return err("the state folder path may not hold ',', ':' or '\\': " + p.string());
  }
  std::error_code ec;
  if (!fs::is_directory(state.rootfs(name), ec))
    return err("the distribution's root file system is missing: " + state.rootfs(name).string());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(std::string("pipe: ") + std::strerror(errno));
  const std::string log_path = state.init_log(name).string();
  const pid_t a = ::fork();
  if (a < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return err(std::string("fork: ") + std::strerror(errno));
  }
  if (a == 0) {
    ::close(fds[0]);
    const int ready = lift_fd(fds[1]);
    // The init must hold none of the caller's descriptors, or a caller reading our output until its end
    // would wait for as long as the distribution runs.
    const int null_fd = ::open("/dev/null", O_RDWR);
    int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log_fd < 0) log_fd = null_fd;
    ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::close_range(3, static_cast<unsigned>(ready) - 1, 0);
    ::close_range(static_cast<unsigned>(ready) + 1, ~0U, 0);
    ::setsid();
    if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
      ::dprintf(ready, "error unshare: %s\n", std::strerror(errno));
      ::_exit(1);
    }
    const pid_t b = ::fork();  // the first child is PID 1 of the new namespace
    if (b < 0) {
      ::dprintf(ready, "error fork: %s\n", std::strerror(errno));
      ::_exit(1);
    }
    if (b == 0) init_main(state, name, ready);
    ::dprintf(ready, "pid %d\n", b);
    ::_exit(0);
  }

  ::close(fds[1]);
  const std::string answer = read_all(fds[0], std::chrono::seconds(60));
  ::close(fds[0]);
  while (::waitpid(a, nullptr, 0) < 0 && errno == EINTR) {
  }

  pid_t init_pid = 0;
  bool ok = false;
  std::string failure;
  std::size_t start = 0;
  while (start < answer.size()) {
    auto end = answer.find('\n', start);
    if (end == std::string::npos) end = answer.size();
    const std::string line = answer.substr(start, end - start);
    if (line.rfind("pid ", 0) == 0) init_pid = static_cast<pid_t>(std::atoi(line.c_str() + 4));
    if (line == "ok") ok = true;
    if (line.rfind("error ", 0) == 0) failure = line.substr(6);
    start = end + 1;
  }
  if (ok && init_pid > 0) {
    if (auto id = process_id_of(init_pid)) return *id;
    failure = "the init ended right after its start";
  }
  if (init_pid > 0) ::kill(init_pid, SIGKILL);
  if (failure.empty()) failure = "no answer from the init";
  return err("cannot start the distribution: " + failure + " (log: " + log_path + ")");
}

Status stop_distribution(const ProcessId& init) {
  if (!process_alive(init)) return {};
  if (::kill(init.pid, SIGKILL) != 0 && errno != ESRCH) return err(std::string("kill: ") + std::strerror(errno));
  for (int i = 0; i < 1000; ++i) {
    if (!process_alive(init)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return err("the distribution's init did not end within 10 s");
}

Result<int> run_in_distribution(const ProcessId& init, const RunSpec& spec) {
  const std::string ns = "/proc/" + std::to_string(init.pid) + "/ns/";
  const int pid_ns = ::open((ns + "pid").c_str(), O_RDONLY | O_CLOEXEC);
  const int mnt_ns = ::open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
  auto close_ns = [&] {
    if (pid_ns >= 0) ::close(pid_ns);
    if (mnt_ns >= 0) ::close(mnt_ns);
  };
  // Checked after opening: the namespaces opened belong to the recorded init, not to a recycled id.
  if (pid_ns < 0 || mnt_ns < 0 || !process_alive(init)) {
    close_ns();
    return err("the distribution stopped");
  }
  if (::setns(pid_ns, CLONE_NEWPID) != 0 || ::setns(mnt_ns, CLONE_NEWNS) != 0) {
    const std::string why = std::strerror(errno);
    close_ns();
    return err("cannot join the distribution: " + why);
  }
  close_ns();

  // From here on this process sees the distribution's files only.
  std::error_code ec;
  fs::create_directories(kAnswersDir, ec);
  write_answer("hostname-I", spec.hostname_i);
  write_answer("ip-route-default", spec.ip_route_default);

  const auto user = lookup_user(spec.user.value_or("root"));
  if (!user) return err("User not found.\nError code: Wsl/Service/CreateInstance/WSL_E_USER_NOT_FOUND\n");

  std::vector<std::string> argv = spec.argv;
  std::string exec_path;
  if (argv.empty()) {  // no command: the user's shell as a login shell
    exec_path = user->shell;
    argv = {"-" + fs::path(user->shell).filename().string()};
  } else {
    exec_path = argv[0];
  }
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                  "HOME=" + user->home,
                                  "USER=" + user->name,
                                  "LOGNAME=" + user->name,
                                  "SHELL=" + user->shell,
                                  "LANG=C.UTF-8",
                                  "HOSTTYPE=x86_64",
                                  "NAME=" + std::string(host),
                                  "WSL_DISTRO_NAME=" + spec.distribution};
  if (const char* term = std::getenv("TERM")) env.push_back(std::string("TERM=") + term);

  // Output goes through pipes (a terminal is handed over as it is) so that background processes left by
  // the command cannot keep the caller's pipes open.
  int out[2] = {-1, -1};
  int errp[2] = {-1, -1};
  if (!::isatty(1) && ::pipe2(out, O_CLOEXEC) != 0) out[0] = out[1] = -1;
  if (!::isatty(2) && ::pipe2(errp, O_CLOEXEC) != 0) errp[0] = errp[1] = -1;

  const pid_t child = ::fork();
  if (child < 0) {
    for (int fd : {out[0], out[1], errp[0], errp[1]})
      if (fd >= 0) ::close(fd);
    return err("the distribution stopped while the command was starting");
  }
  if (child == 0) {
    if (out[1] >= 0) ::dup2(out[1], 1);
    if (errp[1] >= 0) ::dup2(errp[1], 2);
    if (user->uid != 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) {
        std::fprintf(stderr, "<3>WSL (%d) ERROR: cannot switch to user %s: %s\n", ::getpid(), user->name.c_str(),
                     std::strerror(errno));
        ::_exit(1);
      }
    }
    if (spec.cwd.empty() || ::chdir(spec.cwd.c_str()) != 0) {
      if (::chdir(user->home.c_str()) != 0) (void)!::chdir("/");
    }
    ::clearenv();
    for (auto& e : env) ::putenv(e.data());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execvp(exec_path.c_str(), cargv.data());
    std::fprintf(stderr, "<3>WSL (%d) ERROR: CreateProcessEntryCommon:370: execvpe %s failed %d\n", ::getpid(),
                 exec_path.c_str(), errno);
    ::_exit(1);
  }

  if (out[1] >= 0) ::close(out[1]);
  if (errp[1] >= 0) ::close(errp[1]);
  g_child = child;
  struct sigaction sa {};
  sa.sa_handler = forward_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return relay_and_wait(child, out[0], errp[0]);
}

}  // namespace varnex::wsl_standin
