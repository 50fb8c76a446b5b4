#include "framework/plugins/basic.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/log/log.h"
#include "framework/app.h"

extern char** environ;

namespace varnex::framework {
namespace {

constexpr const char* kOpenerLogTarget = "varnex_framework::plugins::opener";

// Starts `argv` (looked up on PATH) without a shell; its pid, or the reason it could not start.
Result<pid_t> spawn_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return err(fmt::format("cannot start {}: {}", args[0], std::strerror(rc)));
  return pid;
}

bool ended_well(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class FileManagerRevealer : public ItemRevealer {
 public:
  Status reveal(const std::filesystem::path& item) override {
    if (!item.is_absolute()) return err(fmt::format("not an absolute path: {}", item.string()));
    const std::string folder = item.parent_path().string();
    auto asked = spawn_program({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                                "--object-path", "/org/freedesktop/FileManager1", "--method",
                                "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(item) + "']", ""});
    if (!asked) return open_folder(folder);
    // The bus answers after the caller has moved on: a refusal falls back to showing the folder.
    std::thread([pid = *asked, folder] {
      if (ended_well(pid)) return;
      VLOG_INFO(kOpenerLogTarget, "no file manager answered on the session bus; opening the folder {}", folder);
      if (auto opened = open_folder(folder); !opened) VLOG_WARN(kOpenerLogTarget, "{}", opened.error());
    }).detach();
    return {};
  }

 private:
  static Status open_folder(const std::string& folder) {
    // A folder name that begins with "-" would read as an option; an absolute path never does.
    auto opened = spawn_program({"xdg-open", folder});
    if (!opened) return err(opened.error());
    std::thread([pid = *opened] { (void)ended_well(pid); }).detach();
    return {};
  }
};

}  // namespace

std::shared_ptr<ItemRevealer> make_file_manager_revealer() { return std::make_shared<FileManagerRevealer>(); }

std::string file_uri(const std::filesystem::path& absolute) {
  std::string out = "file://";
  for (unsigned char c : absolute.string()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

bool ProcessPlugin::handle(Application& app, PluginCall& call) {
  if (call.command == "exit") {
    int code = 0;
    if (call.args.is_object() && call.args.contains("code") && call.args["code"].is_number_integer())
      code = call.args["code"].get<int>();
    call.reply.ok(nullptr);
    app.exit(code);
    return true;
  }
  if (call.command == "restart") {
    call.reply.ok(nullptr);
    app.restart();
    return true;
  }
  return false;
}

bool OpenerPlugin::handle(Application& app, PluginCall& call) {
  if (call.command != "open_url") return false;
  std::string url = text_arg(call.args, "url");
  if (url.empty() || !call.access.allows_url(url)) {
    call.reply.error(fmt::format("Not allowed to open url {}", url));
    return true;
  }
  auto st = opener_->open(url);
  if (st) call.reply.ok(nullptr);
  else call.reply.error(st.error());
  return true;
}

bool LogPlugin::handle(Application& app, PluginCall& call) {
  if (call.command != "log") return false;
  log::Level level = log::Level::Info;
  if (call.args.is_object() && call.args.contains("level")) {
    const auto& l = call.args["level"];
    if (l.is_number_integer()) {
      int n = l.get<int>();
      level = n <= 1 ? log::Level::Trace : n == 2 ? log::Level::Debug : n == 3 ? log::Level::Info : n == 4 ? log::Level::Warn : log::Level::Error;
    } else if (l.is_string()) {
      auto s = l.get<std::string>();
      level = s == "trace" ? log::Level::Trace : s == "debug" ? log::Level::Debug : s == "warn" ? log::Level::Warn : s == "error" ? log::Level::Error : log::Level::Info;
    }
  }
  std::string location = text_arg(call.args, "location");
  std::string target = location.empty() ? std::string("webview") : "webview:" + location;
  if (log::enabled(level)) log::write(level, target, 0, text_arg(call.args, "message"));
  call.reply.ok(nullptr);
  return true;
}

}  // namespace varnex::framework
