#include "standins/wsl/commands.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/winapi/paths.h"
#include "standins/wsl/cli.h"
#include "standins/wsl/control.h"
#include "standins/wsl/distro_runtime.h"
#include "standins/wsl/lxss.h"
#include "standins/wsl/output.h"
#include "standins/wsl/state.h"
#include "standins/windows_tools/tool_state.h"

namespace varnex::wsl_standin {
namespace fs = std::filesystem;

namespace {

// Exit code of the stand-in's own failures. The real tool returns -1, which a Linux exit status cannot carry
// (it would read as 255, a code the program treats as a transient container failure).
constexpr int kFailed = 1;

constexpr const char* kSuccess = "The operation completed successfully.\n";
constexpr const char* kNotFound =
    "There is no distribution with the supplied name.\nError code: Wsl/Service/WSL_E_DISTRO_NOT_FOUND\n";
constexpr const char* kNoDistributions =
    "Windows Subsystem for Linux has no installed distributions.\n"
    "You can resolve this by installing a distribution with the instructions below:\n\n"
    "Use 'wsl.exe --list --online' to list available distributions\n"
    "and 'wsl.exe --install <Distro>' to install.\n";

constexpr const char* kNotInstalled =
    "Windows Subsystem for Linux is not installed. You can install by running 'wsl.exe --install'.\n"
    "For more information please visit https://aka.ms/wslinstall\n";
constexpr const char* kNoVirtualMachinePlatform =
    "WSL2 is not supported with your current machine configuration.\n"
    "Please enable the \"Virtual Machine Platform\" optional component and ensure virtualization is enabled in the "
    "BIOS.\n"
    "For information please visit https://aka.ms/enablevirtualization\n"
    "Error code: Wsl/ERROR_NOT_SUPPORTED\n";

constexpr const char* kUsage =
    "Usage: wsl.exe [Argument] [Options...] [CommandLine]\n\n"
    "Arguments for running Linux binaries:\n"
    "    --distribution, -d <Distro>   Run the specified distribution.\n"
    "    --user, -u <UserName>         Run as the specified user.\n"
    "    --cd <Directory>              Use the directory as the current working directory.\n"
    "    --exec, -e <CommandLine>      Execute the command without the default Linux shell.\n"
    "    --                            Pass the remaining command line as is.\n\n"
    "Arguments for managing Windows Subsystem for Linux:\n"
    "    --import <Distro> <InstallLocation> <FileName> [--version <Version>]\n"
    "    --list, -l [--all] [--running] [--quiet, -q] [--verbose, -v]\n"
    "    --set-default, -s <Distro>\n"
    "    --set-default-version <Version>\n"
    "    --shutdown\n"
    "    --status\n"
    "    --terminate, -t <Distro>\n"
    "    --unregister <Distro>\n"
    "    --update\n"
    "    --help\n";

struct Context {
  StateDir state;
  Control control;
  Console console;
  RunFaults faults;  // those that act during the run (an import's stall)
};

// A host path given on the command line: Windows form (C:\x) or a host path; relative to the current folder.
Result<fs::path> host_path_argument(const std::string& text) {
  if (!text.empty() && text[0] != '/' && !winapi::is_fully_qualified_windows_path(text)) {
    std::error_code ec;
    return fs::absolute(text, ec);
  }
  auto mapped = winapi::to_host_path(text);
  if (!mapped) return err(mapped.error());
  return *mapped;
}

// The caller's folder as the distribution sees it: under a bound drive it is /mnt/<letter>/...; anywhere
// else the command starts in the user's home, as the real tool does for folders it cannot translate.
std::string distro_cwd(const std::optional<std::string>& cd) {
  if (cd) {
    if (!cd->empty() && ((*cd)[0] == '/')) return *cd;
    if (*cd == "~") return {};
    auto inside = winapi::to_distro_path(*cd);
    return inside ? *inside : std::string();
  }
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) return {};
  // The drive whose folder is the longest match wins, as with nested drive folders.
  std::string best;
  std::size_t best_length = 0;
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    auto folder = winapi::drive_folder(letter);
    if (!folder) continue;
    const fs::path real = fs::canonical(*folder, ec);
    if (ec) continue;
    const fs::path rel = here.lexically_relative(real);
    if (rel.empty() || *rel.begin() == ".." || real.string().size() <= best_length) continue;
    best = "/mnt/" + std::string(1, letter);
    if (rel != ".") best += "/" + rel.string();
    best_length = real.string().size();
  }
  return best;
}

Registry read_registry(const StateDir& state) {
  FileLock lock(state.lock_file("registry"));
  return load_registry(state);
}

std::string listed_state(const Context& ctx, const Distribution& d) {
  if (auto it = ctx.control.states.find(d.name); it != ctx.control.states.end()) return it->second;
  return state_word(d);
}

// Sorts the default first, as the real list does.
std::vector<Distribution> listing_order(const Registry& reg) {
  std::vector<Distribution> list = reg.distributions;
  std::stable_partition(list.begin(), list.end(), [&](const Distribution& d) { return d.name == reg.default_name; });
  return list;
}

int cmd_list(Context& ctx, const ListOptions& opt) {
  const Registry reg = read_registry(ctx.state);
  std::vector<Distribution> list = listing_order(reg);

  if (opt.verbose) {
    if (list.empty()) {
      ctx.console.err(kNoDistributions);
      return kFailed;
    }
    std::size_t width = 4;
    for (const auto& d : list) width = std::max(width, d.name.size());
    std::string text = fmt::format("  {:<{}}{:<16}{}\n", "NAME", width + 4, "STATE", "VERSION");
    for (const auto& d : list) {
      text += fmt::format("{} {:<{}}{:<16}{}\n", d.name == reg.default_name ? "*" : " ", d.name, width + 4,
                          listed_state(ctx, d), d.version);
    }
    ctx.console.out(text);
    return 0;
  }

  if (opt.running) {
    std::erase_if(list, [&](const Distribution& d) { return listed_state(ctx, d) != "Running"; });
    if (!opt.quiet && list.empty()) {
      ctx.console.out("There are no running distributions.\n");
      return kFailed;
    }
  }
  if (!opt.all) {
    std::erase_if(list, [&](const Distribution& d) {
      if (ctx.control.states_in_plain_lists && ctx.control.states.count(d.name)) return false;
      const std::string s = listed_state(ctx, d);
      return s == "Installing" || s == "Uninstalling" || s == "Converting" || s == "Exporting";
    });
  }
  if (opt.quiet) {
    std::string text;
    for (const auto& d : list) text += d.name + "\n";
    if (!text.empty()) ctx.console.out(text);
    return 0;
  }
  if (list.empty()) {
    ctx.console.err(kNoDistributions);
    return kFailed;
  }
  std::string text = "Windows Subsystem for Linux Distributions:\n";
  for (const auto& d : list) text += d.name + (d.name == reg.default_name ? " (Default)\n" : "\n");
  ctx.console.out(text);
  return 0;
}

// Copies the archive into the disk file a chunk at a time, so whoever watches the file sees it grow. With
// `stall_after`, the copy stops once the file holds that many bytes and waits until the caller kills it.
Status copy_gradually(const fs::path& from, const fs::path& to, std::optional<long long> stall_after) {
  long long rate = 64LL << 20;
  if (const char* v = std::getenv("VARNEX_WSL_IMPORT_BYTES_PER_SEC"); v && *v) {
    const long long parsed = std::atoll(v);
    if (parsed > 0) rate = parsed;
  }
  constexpr auto kTick = std::chrono::milliseconds(50);
  const std::size_t chunk = static_cast<std::size_t>(std::max<long long>(1, rate / 20));

  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return err(std::strerror(errno));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    const std::string why = std::strerror(errno);
    ::close(in);
    return err(why);
  }
  std::vector<char> buf(chunk);
  Status result;
  long long copied = 0;
  for (;;) {
    if (stall_after && copied >= *stall_after) {
      for (;;) ::pause();  // the disk stops growing, the run never ends
    }
    std::size_t filled = 0;
    const std::size_t want = stall_after ? std::min<std::size_t>(chunk, static_cast<std::size_t>(*stall_after - copied))
                                         : chunk;
    while (filled < want) {
      const ssize_t n = ::read(in, buf.data() + filled, want - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = err(std::strerror(errno));
        break;
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    if (!result.ok() || filled == 0) break;
    const char* p = buf.data();
    std::size_t left = filled;
    while (left > 0) {
      const ssize_t n = ::write(out, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = err(std::strerror(errno));
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    copied += static_cast<long long>(filled);
    if (!result.ok() || filled < want) break;
    std::this_thread::sleep_for(kTick);
  }
  ::close(in);
  if (::close(out) != 0 && result.ok()) result = err(std::strerror(errno));
  return result;
}

// Unpacks the disk (a tar archive, compressed or not: tar tells by its content) as the root file system.
Status unpack(const fs::path& archive, const fs::path& rootfs) {
  std::error_code ec;
  fs::remove_all(rootfs, ec);
  fs::create_directories(rootfs, ec);
  if (ec) return err(ec.message());
  int errp[2];
  if (::pipe2(errp, O_CLOEXEC) != 0) return err(std::strerror(errno));
  const pid_t child = ::fork();
  if (child < 0) return err(std::strerror(errno));
  if (child == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(errp[1], 2);
    ::execlp("tar", "tar", "--extract", "--file", archive.c_str(), "--directory", rootfs.c_str(), "--numeric-owner",
             "--preserve-permissions", static_cast<char*>(nullptr));
    std::fprintf(stderr, "cannot run tar: %s\n", std::strerror(errno));
    ::_exit(127);
  }
  ::close(errp[1]);
  std::string messages;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(errp[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    messages.append(buf, static_cast<std::size_t>(n));
  }
  ::close(errp[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  while (!messages.empty() && (messages.back() == '\n' || messages.back() == '\r')) messages.pop_back();
  return err(messages.empty() ? std::string("tar failed") : messages);
}

int cmd_import(Context& ctx, const Request& req) {
  if (!valid_distribution_name(req.name)) {
    ctx.console.err("The distribution name is not valid.\nError code: Wsl/Service/RegisterDistro/E_INVALIDARG\n");
    return kFailed;
  }
  auto dir = host_path_argument(req.install_dir);
  auto archive = host_path_argument(req.archive);
  if (!dir || !archive) {
    ctx.console.err("The parameter is incorrect.\nError code: Wsl/E_INVALIDARG\n");
    return kFailed;
  }
  std::error_code ec;
  if (!fs::is_regular_file(*archive, ec)) {
    ctx.console.err("The system cannot find the file specified.\nError code: Wsl/ERROR_FILE_NOT_FOUND\n");
    return kFailed;
  }
  fs::create_directories(*dir, ec);
  if (ec) {
    ctx.console.err(ec.message() + "\nError code: Wsl/ERROR_PATH_NOT_FOUND\n");
    return kFailed;
  }
  const fs::path disk = *dir / "ext4.vhdx";
  const auto me = process_id_of(::getpid());

  {
    FileLock lock(ctx.state.lock_file("registry"));
    Registry reg = load_registry(ctx.state);
    const int version = req.version ? std::atoi(req.version->c_str()) : reg.default_version;
    if (version != 1 && version != 2) {
      ctx.console.err("The version number is not valid.\nError code: Wsl/ERROR_VERSION_PARSE_ERROR\n");
      return kFailed;
    }
    if (version == 2 && !ctx.control.wsl2_supported) {
      ctx.console.err(kNoVirtualMachinePlatform);
      return kFailed;
    }
    if (reg.find(req.name)) {
      ctx.console.err(
          "A distribution with the supplied name already exists. Use --unregister to remove it first.\n"
          "Error code: Wsl/Service/RegisterDistro/ERROR_ALREADY_EXISTS\n");
      return kFailed;
    }
    if (fs::exists(disk, ec)) {
      ctx.console.err(
          "The supplied install location is already in use.\n"
          "Error code: Wsl/Service/RegisterDistro/ERROR_FILE_EXISTS\n");
      return kFailed;
    }
    Distribution d;
    d.name = req.name;
    d.install_dir = dir->string();
    d.version = version;
    d.phase = "Installing";
    d.busy = me.value_or(ProcessId{});
    reg.distributions.push_back(d);
    if (auto saved = save_registry(ctx.state, reg); !saved) {
      ctx.console.err(saved.error() + "\n");
      return kFailed;
    }
  }

  ctx.console.out("Import in progress, this may take a few minutes.\n");
  Status done = copy_gradually(*archive, disk, ctx.faults.stall_after_bytes);
  if (done) done = unpack(disk, ctx.state.rootfs(req.name));

  FileLock lock(ctx.state.lock_file("registry"));
  Registry reg = load_registry(ctx.state);
  Distribution* d = reg.find(req.name);
  if (!done || !d) {
    if (d) {
      const Distribution gone = *d;
      std::erase_if(reg.distributions, [&](const Distribution& x) { return x.name == req.name; });
      remove_distribution_files(ctx.state, reg, gone);
      (void)save_registry(ctx.state, reg);
    }
    ctx.console.err((done ? std::string("The distribution was removed during its import.")
                          : "The import failed: " + done.error()) +
                    "\nError code: Wsl/Service/RegisterDistro/E_FAIL\n");
    return kFailed;
  }
  d->phase = "Ready";
  d->busy = {};
  if (reg.default_name.empty()) reg.default_name = req.name;
  if (auto saved = save_registry(ctx.state, reg); !saved) {
    ctx.console.err(saved.error() + "\n");
    return kFailed;
  }
  mirror_registration(d->name, *dir, d->version);
  ctx.console.out(kSuccess);
  return 0;
}

// Stops a distribution's init under its start lock and forgets it.
Status terminate_distribution(Context& ctx, const std::string& name) {
  FileLock start(ctx.state.start_lock(name));
  ProcessId init;
  {
    FileLock lock(ctx.state.lock_file("registry"));
    Registry reg = load_registry(ctx.state);
    if (auto* d = reg.find(name)) init = d->init;
  }
  auto stopped = stop_distribution(init);
  if (!stopped) return stopped;
  FileLock lock(ctx.state.lock_file("registry"));
  Registry reg = load_registry(ctx.state);
  if (auto* d = reg.find(name); d && d->init.pid == init.pid) {
    d->init = {};
    return save_registry(ctx.state, reg);
  }
  return {};
}

int cmd_terminate(Context& ctx, const std::string& name) {
  {
    const Registry reg = read_registry(ctx.state);
    auto it = std::find_if(reg.distributions.begin(), reg.distributions.end(),
                           [&](const Distribution& d) { return d.name == name && d.phase == "Ready"; });
    if (it == reg.distributions.end()) {
      ctx.console.err(kNotFound);
      return kFailed;
    }
  }
  if (auto done = terminate_distribution(ctx, name); !done) {
    ctx.console.err(done.error() + "\nError code: Wsl/Service/TerminateDistro/E_FAIL\n");
    return kFailed;
  }
  ctx.console.out(kSuccess);
  return 0;
}

int cmd_shutdown(Context& ctx) {
  const Registry reg = read_registry(ctx.state);
  for (const auto& d : reg.distributions) {
    if (!process_alive(d.init)) continue;
    if (auto done = terminate_distribution(ctx, d.name); !done) {
      ctx.console.err(done.error() + "\nError code: Wsl/Service/E_FAIL\n");
      return kFailed;
    }
  }
  return 0;
}

int cmd_unregister(Context& ctx, const std::string& name) {
  const auto me = process_id_of(::getpid());
  {
    FileLock lock(ctx.state.lock_file("registry"));
    Registry reg = load_registry(ctx.state);
    Distribution* d = reg.find(name);
    if (!d || d->phase != "Ready") {
      ctx.console.err(kNotFound);
      return kFailed;
    }
    d->phase = "Uninstalling";
    d->busy = me.value_or(ProcessId{});
    (void)save_registry(ctx.state, reg);
  }
  ctx.console.out("Unregistering.\n");
  if (auto done = terminate_distribution(ctx, name); !done) {
    ctx.console.err(done.error() + "\nError code: Wsl/Service/UnregisterDistro/E_FAIL\n");
    return kFailed;
  }
  {
    FileLock lock(ctx.state.lock_file("registry"));
    Registry reg = load_registry(ctx.state);
    if (Distribution* d = reg.find(name)) {
      const Distribution gone = *d;
      std::erase_if(reg.distributions, [&](const Distribution& x) { return x.name == name; });
      remove_distribution_files(ctx.state, reg, gone);
      if (reg.default_name == name) {
        reg.default_name.clear();
        for (const auto& other : reg.distributions)
          if (other.phase == "Ready") {
            reg.default_name = other.name;
            break;
          }
      }
      (void)save_registry(ctx.state, reg);
    }
  }
  forget_corruption(ctx.state, name);
  forget_registration(name);
  ctx.console.out(kSuccess);
  return 0;
}

int cmd_set_default(Context& ctx, const std::string& name) {
  FileLock lock(ctx.state.lock_file("registry"));
  Registry reg = load_registry(ctx.state);
  Distribution* d = reg.find(name);
  if (!d || d->phase != "Ready") {
    ctx.console.err(kNotFound);
    return kFailed;
  }
  reg.default_name = name;
  if (auto saved = save_registry(ctx.state, reg); !saved) {
    ctx.console.err(saved.error() + "\n");
    return kFailed;
  }
  ctx.console.out(kSuccess);
  return 0;
}

int cmd_set_default_version(Context& ctx, const std::string& value) {
  if (value != "1" && value != "2") {
    ctx.console.err("The version number is not valid.\nError code: Wsl/ERROR_VERSION_PARSE_ERROR\n");
    return kFailed;
  }
  if (value == "2" && !ctx.control.wsl2_supported) {
    ctx.console.err(kNoVirtualMachinePlatform);
    return kFailed;
  }
  FileLock lock(ctx.state.lock_file("registry"));
  Registry reg = load_registry(ctx.state);
  reg.default_version = std::atoi(value.c_str());
  if (auto saved = save_registry(ctx.state, reg); !saved) {
    ctx.console.err(saved.error() + "\n");
    return kFailed;
  }
  std::string text;
  if (value == "2") text = "For information on key differences with WSL 2 please visit https://aka.ms/wsl2\n";
  ctx.console.out(text + kSuccess);
  return 0;
}

int cmd_status(Context& ctx) {
  const Registry reg = read_registry(ctx.state);
  std::string text;
  if (!reg.default_name.empty()) text += "Default Distribution: " + reg.default_name + "\n";
  text += fmt::format("Default Version: {}\n", reg.default_version);
  // Older releases of the tool also print the kernel's version, which ends in "WSL2" whatever the default is.
  text += "\nKernel version: 5.15.153.1-microsoft-standard-WSL2\n";
  ctx.console.out(text);
  return 0;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

int cmd_run(Context& ctx, const Request& req) {
  Registry reg = read_registry(ctx.state);
  std::string name;
  if (req.distribution) {
    name = *req.distribution;
  } else {
    name = reg.default_name;
    if (name.empty()) {
      ctx.console.err(kNoDistributions);
      return kFailed;
    }
  }
  const Distribution* d = reg.find(name);
  if (!d || d->phase != "Ready") {
    ctx.console.err(kNotFound);
    return kFailed;
  }
  if (contains(ctx.control.corrupt, name)) {
    Console::raw(2, ctx.control.corruption_text);  // printed by the distribution's own init: UTF-8
    return kFailed;
  }

  ProcessId init;
  {
    FileLock start(ctx.state.start_lock(name));
    reg = read_registry(ctx.state);
    d = reg.find(name);
    if (!d || d->phase != "Ready") {
      ctx.console.err(kNotFound);
      return kFailed;
    }
    init = d->init;
    if (!process_alive(init)) {
      auto started = start_distribution(ctx.state, name);
      if (!started) {
        ctx.console.err(started.error() + "\nError code: Wsl/Service/CreateInstance/E_FAIL\n");
        return kFailed;
      }
      init = *started;
      FileLock lock(ctx.state.lock_file("registry"));
      Registry fresh = load_registry(ctx.state);
      if (Distribution* f = fresh.find(name)) {
        f->init = init;
        (void)save_registry(ctx.state, fresh);
      }
    }
  }

  RunSpec spec;
  spec.distribution = name;
  spec.argv = req.command;
  spec.user = req.user;
  spec.cwd = distro_cwd(req.cd);
  spec.hostname_i = ctx.control.hostname_i;
  spec.ip_route_default = ctx.control.ip_route_default;
  auto code = run_in_distribution(init, spec);
  if (!code) {
    ctx.console.err(code.error() + (code.error().back() == '\n' ? "" : "\n"));
    return kFailed;
  }
  return *code;
}

void print_fault(Console& console, const Fault& fault) {
  const std::string text = fault.text.empty() || fault.text.back() == '\n' ? fault.text : fault.text + "\n";
  if (fault.stream == "stdout" || fault.stream == "both") console.out(text);
  if (fault.stream == "stderr" || fault.stream == "both") console.err(text);
}

}  // namespace

int wsl_main(const std::vector<std::string>& args) {
  auto state = StateDir::from_environment();
  if (!state) {
    Console().err(state.error() + "\n");
    return kFailed;
  }
  log_invocation(*state, args);
  auto decision = take_faults(*state, args);
  if (!decision) {
    Console().err("wsl.exe stand-in: " + decision.error() + "\n");
    return kFailed;
  }
  Context ctx{std::move(*state), std::move(decision->control), Console(false), decision->faults};
  ctx.console.set_byte_order_mark(ctx.control.utf16_bom);

  const RunFaults& faults = ctx.faults;
  if (faults.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults.delay_ms));
  if (faults.stop) {
    if (faults.stop->action == "hang") {
      for (;;) ::pause();  // until the caller kills us
    }
    print_fault(ctx.console, *faults.stop);
    return faults.stop->exit_code;
  }

  // A machine whose optional features the DISM stand-in lists: WSL is missing while its feature is not on,
  // and WSL 2 while the Virtual Machine Platform is not.
  if (auto wsl = tools_standin::listed_feature_state("Microsoft-Windows-Subsystem-Linux"); wsl && *wsl != "Enabled")
    ctx.control.wsl_installed = false;
  if (auto vmp = tools_standin::listed_feature_state("VirtualMachinePlatform"); vmp && *vmp != "Enabled")
    ctx.control.wsl2_supported = false;

  if (!ctx.control.wsl_installed) {
    ctx.console.err(kNotInstalled);
    return kFailed;
  }

  auto request = parse_command_line(args);
  if (!request) {
    ctx.console.out(request.error());
    return kFailed;
  }
  const Request& req = *request;
  switch (req.verb) {
    case Verb::Run:
      return cmd_run(ctx, req);
    case Verb::Import:
      return cmd_import(ctx, req);
    case Verb::Unregister:
      return cmd_unregister(ctx, req.name);
    case Verb::Terminate:
      return cmd_terminate(ctx, req.name);
    case Verb::Shutdown:
      return cmd_shutdown(ctx);
    case Verb::List:
      return cmd_list(ctx, req.list);
    case Verb::SetDefaultVersion:
      return cmd_set_default_version(ctx, req.version.value_or(""));
    case Verb::SetDefault:
      return cmd_set_default(ctx, req.name);
    case Verb::Status:
      return cmd_status(ctx);
    case Verb::Update:
      ctx.console.out(
          "Checking for updates.\nThe most recent version of Windows Subsystem for Linux is already installed.\n");
      return 0;
    case Verb::Help:
      ctx.console.out(kUsage);
      return kFailed;
  }
  return kFailed;
}

}  // namespace varnex::wsl_standin
