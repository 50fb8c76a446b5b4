/*
 * Finds the user's SSH configuration through environment variables and collects its identity
 * files, keeping paths as text until a file must be opened. A call to identity_files goes through
 * ssh_config_path, ssh_dir and ssh_home to a path text, which host_path_of makes openable. The
 * bytes then pass through parse_identity_files, one line at a time into split_config_line. Nothing
 * is cached here, so a later call sees changed variables and a changed file.
 */
#include "desktop/src/utils/ssh_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/text/strings.h"
#include "common/winapi/paths.h"

namespace varnex::desktop::utils {
namespace {

// Unset (nullopt) and empty stay distinct: ssh_home stops at an empty HOME but goes on past an
// unset one.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool blank(std::string_view s) { return text::trim_ascii_space(s).empty(); }


// One backslash anywhere is enough, so a relative `keys\work` is Windows form too.
bool windows_form(std::string_view base) {
  return winapi::is_fully_qualified_windows_path(base) || base.find('\\') != std::string_view::npos;
}

// The numbers are the sort order that compare_path_text applies with `<`.
enum class Kind { Prefix = 0, Root = 1, Name = 2 };
// The text is a view into the caller's string and must not outlive it.
struct Component {
  Kind kind;
  std::string_view text;
};

std::vector<Component> components(std::string_view p) {
  std::vector<Component> out;
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  std::size_t i = 0;
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    out.push_back({Kind::Prefix, p.substr(0, 2)});
    i = 2;
  }
  // The separator is not consumed here, the loop skips it. Root carries no text, so `/` and `\`
  // compare equal.
  if (i < p.size() && is_sep(p[i])) out.push_back({Kind::Root, {}});
  while (i < p.size()) {
    while (i < p.size() && is_sep(p[i])) ++i;
    std::size_t j = i;
    while (j < p.size() && !is_sep(p[j])) ++j;
    if (j > i && p.substr(i, j - i) != ".") out.push_back({Kind::Name, p.substr(i, j - i)});
    i = j;
  }
  return out;
}

}  // namespace

std::optional<std::string> ssh_home() {
  if (auto v = env("VARNEX_SSH_HOME"); v && !blank(*v)) return v;
  if (auto v = env("HOME")) {
    if (v->empty()) return std::nullopt;
    return v;
  }
  if (auto v = env("USERPROFILE"); v && !v->empty()) return v;
  return std::nullopt;
}

std::optional<std::string> ssh_dir() {
  auto home = ssh_home();
  if (!home) return std::nullopt;
  return join_path_text(*home, ".ssh");
}

std::optional<std::string> ssh_config_path() {
  if (auto v = env("VARNEX_SSH_CONFIG_PATH"); v && !blank(*v)) return v;
  auto dir = ssh_dir();
  if (!dir) return std::nullopt;
  return join_path_text(*dir, "config");
}

std::optional<std::pair<std::string, std::string>> split_config_line(std::string_view line) {
  auto t = text::trim_ascii_space(line);
  if (t.empty() || t[0] == '#') return std::nullopt;
  auto ws = t.find_first_of(" \t");
  auto eq = t.find('=');
  // `=` ends the keyword only before the first blank; in `IdentityFile ~/a=b` it stays in the
  // value.
  if (eq != std::string_view::npos && (ws == std::string_view::npos || eq < ws))
    return std::make_pair(std::string(text::trim_ascii_space(t.substr(0, eq))), std::string(text::trim_ascii_space(t.substr(eq + 1))));
  if (ws == std::string_view::npos) return std::make_pair(std::string(t), std::string());
  auto value = text::trim_ascii_space(t.substr(ws));
  // `Port = 22` arrives here as `= 22`; a single `=` is dropped.
  if (!value.empty() && value[0] == '=') value = text::trim_ascii_space(value.substr(1));
  return std::make_pair(std::string(t.substr(0, ws)), std::string(value));
}

std::vector<std::string> parse_identity_files(std::string_view text) {
  std::vector<std::string> out;
  bool in_match = false;
  std::size_t pos = 0;
  // Position size + 1 marks the end, so a last line without a newline is still read.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto kv = split_config_line(line);
    if (!kv) continue;
    std::string key = text::to_lower_ascii(kv->first);
    // Any Host line ends a Match block; its patterns are not evaluated, so entries of all Host
    // blocks count.
    if (key == "host") {
      in_match = false;
    } else if (key == "match") {
      in_match = true;
    } else if (key == "identityfile" && !in_match) {
      std::string_view v = text::trim_ascii_space(kv->second);
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      if (v.empty()) continue;
      std::string value(v);
      bool seen = false;
      for (const auto& o : out) seen = seen || o == value;
      if (!seen) out.push_back(std::move(value));
    }
  }
  return out;
}

std::vector<std::string> identity_files() {
  auto path = ssh_config_path();
  if (!path) return {};
  std::ifstream in(host_path_of(*path), std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  // An empty file sets failbit on ss, not on in, and simply parses to no entries.
  if (in.bad()) return {};
  return parse_identity_files(ss.str());
}

std::string join_path_text(std::string_view base, std::string_view part) {
  if (windows_form(base)) {
    std::string p(part);
    for (auto& c : p)
      if (c == '/') c = '\\';
    return winapi::join_windows_path(base, p);
  }
  // Leading slashes go, so an absolute part cannot replace the base: `/home/ana` and `/x` give
  // `/home/ana/x`.
  std::string out(base);
  while (!part.empty() && part.front() == '/') part.remove_prefix(1);
  if (part.empty()) return out;
  if (!out.empty() && out.back() != '/') out += '/';
  out += part;
  return out;
}

std::filesystem::path host_path_of(std::string_view text) {
  if (winapi::is_fully_qualified_windows_path(text)) {
    if (auto p = winapi::to_host_path(text)) return *p;
  }
  return std::filesystem::path(std::string(text));
}

int compare_path_text(std::string_view a, std::string_view b) {
  auto ca = components(a), cb = components(b);
  for (std::size_t i = 0; i < ca.size() && i < cb.size(); ++i) {
    if (ca[i].kind != cb[i].kind) return ca[i].kind < cb[i].kind ? -1 : 1;
    int c = ca[i].text.compare(cb[i].text);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // With a common beginning, the shorter path sorts first.
  if (ca.size() == cb.size()) return 0;
  return ca.size() < cb.size() ? -1 : 1;
}

}  // namespace varnex::desktop::utils
