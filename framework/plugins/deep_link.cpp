#include "framework/plugins/deep_link.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "common/fs/atomic_file.h"
#include "common/log/log.h"
#include "common/text/strings.h"
#include "framework/app.h"

namespace varnex::framework {
namespace {

constexpr const char* kDeepLinkLogTarget = "varnex_framework::plugins::deep_link";

// Quoting of the Exec key: arguments with reserved characters go in double quotes with `"`, `` ` ``, `$` and
// `\` escaped; then every `\` is doubled again because the whole value is a string value.
std::string exec_quote(const std::string& arg) {
  bool plain = !arg.empty() && arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos;
  std::string q;
  if (plain) {
    q = arg;
  } else {
    q = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
      q += c;
    }
    q += "\"";
  }
  std::string out;
  for (char c : q) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

}  // namespace

std::vector<std::string> find_deep_links(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    auto colon = a.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::string scheme = text::to_lower_ascii(a.substr(0, colon));
    for (const auto& s : schemes)
      if (text::to_lower_ascii(s) == scheme) {
        out.push_back(a);
        break;
      }
  }
  return out;
}

std::string desktop_entry(const std::string& name, const std::string& exec_path, const std::vector<std::string>& schemes) {
  std::string mime;
  for (const auto& s : schemes) mime += "x-scheme-handler/" + text::to_lower_ascii(s) + ";";
  std::string clean_name = name;
  std::replace(clean_name.begin(), clean_name.end(), '\n', ' ');
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nTerminal=false\nNoDisplay=true\nMimeType={}\n",
      clean_name, exec_quote(exec_path), mime);
}

bool DeepLink::initialize(Application& app) {
  const auto& settings = app.config().plugin_settings("deep-link");
  std::vector<std::string> schemes;
  if (settings.contains("desktop") && settings["desktop"].is_object() && settings["desktop"].contains("schemes") &&
      settings["desktop"]["schemes"].is_array())
    for (const auto& s : settings["desktop"]["schemes"])
      if (s.is_string()) schemes.push_back(s.get<std::string>());
  std::vector<std::string> args(app.args().begin() + (app.args().empty() ? 0 : 1), app.args().end());
  auto links = find_deep_links(args, schemes);
  std::lock_guard lock(mutex_);
  schemes_ = std::move(schemes);
  if (!links.empty()) current_ = std::move(links);
  return true;
}

void DeepLink::handle_args(Application& app, const std::vector<std::string>& args) {
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  std::vector<std::string> links;
  {
    std::lock_guard lock(mutex_);
    links = find_deep_links(rest, schemes_);
    if (links.empty()) return;
    current_ = links;
  }
  VLOG_INFO(kDeepLinkLogTarget, "received {} deep link(s)", links.size());
  app.emit(kNewUrlEvent, nlohmann::json(links));
}

std::optional<std::vector<std::string>> DeepLink::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::vector<std::string> DeepLink::schemes() const {
  std::lock_guard lock(mutex_);
  return schemes_;
}

Status DeepLink::register_handler(Application& app) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(fmt::format("cannot find the program: {}", ec.message()));
  std::filesystem::path dir;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) dir = xdg;
  else if (const char* home = std::getenv("HOME"); home && *home) dir = std::filesystem::path(home) / ".local" / "share";
  else return err("no home folder");
  auto file = dir / "applications" / (app.config().identifier + ".desktop");
  auto e = fs::write_file_atomic(file, desktop_entry(app.config().product_name, exe.string(), schemes()));
  if (!e.empty()) return err(e);
  return {};
}

bool DeepLink::handle(Application& app, PluginCall& call) {
  if (call.command == "get_current") {
    auto links = current();
    call.reply.ok(links ? nlohmann::json(*links) : nlohmann::json(nullptr));
    return true;
  }
  if (call.command == "register") {
    auto st = register_handler(app);
    if (st) call.reply.ok(nullptr);
    else call.reply.error(st.error());
    return true;
  }
  return false;
}

}  // namespace varnex::framework
