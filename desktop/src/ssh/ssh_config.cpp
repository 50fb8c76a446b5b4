/*
 * Locates and reads the SSH config, turns its text into host specs and prepares chosen hosts for
 * use. Environment variables give the path, read_ssh_config_text enforces size and encoding, and
 * the parsers then work on text alone without touching the disk. Both config parsers split lines
 * through split_config_line and ignore Match sections. normalize_ssh_settings takes a pool of
 * known hosts and adds the jump hosts that the chosen ones need. Paths stay text, in Windows or
 * slash form, until host_path_of makes them openable.
 */
#include "desktop/src/ssh/ssh_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/text/strings.h"
#include "common/winapi/paths.h"

namespace varnex::desktop::ssh {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool blank(std::string_view s) { return text::trim_ascii_space(s).empty(); }


// A backslash anywhere is enough, so a relative base such as dir\sub also counts as Windows form.
bool windows_form(std::string_view base) {
  return winapi::is_fully_qualified_windows_path(base) || base.find('\\') != std::string_view::npos;
}

// The numbers are the sort order used by compare_path_text: a drive sorts before a root, and a
// root before a name.
enum class Kind { Prefix = 0, Root = 1, Name = 2 };
struct Component {
  Kind kind;
  std::string_view text;
};

// Splits at both kinds of separator, collapses runs of them and drops "." parts, while ".." stays
// an ordinary name. "C:/a//./b" gives the prefix "C:", a root, "a" and "b". The parts are views
// into p, so p must outlive them.
std::vector<Component> components(std::string_view p) {
  std::vector<Component> out;
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  std::size_t i = 0;
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    out.push_back({Kind::Prefix, p.substr(0, 2)});
    i = 2;
  }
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
    // A HOME that is set but empty ends the search; only an unset one falls through to
    // USERPROFILE.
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
  // The override is returned as written and works even when no home folder is known.
  if (auto v = env("VARNEX_SSH_CONFIG_PATH"); v && !blank(*v)) return v;
  auto dir = ssh_dir();
  if (!dir) return std::nullopt;
  return join_path_text(*dir, "config");
}

// Accepts "Key value", "Key=value" and "Key = value"; blank lines and comments give nothing, and a
// lone key gets an empty value. The '=' separates only if it comes before the first blank, so one
// inside a later argument survives. In "Port = 22" the blank at 4 precedes the '=' at 5, so the
// value starts as "= 22" and loses that one sign below. Case and quotes are left to the caller.
std::optional<std::pair<std::string, std::string>> split_config_line(std::string_view line) {
  auto t = text::trim_ascii_space(line);
  if (t.empty() || t[0] == '#') return std::nullopt;
  auto ws = t.find_first_of(" \t");
  auto eq = t.find('=');
  if (eq != std::string_view::npos && (ws == std::string_view::npos || eq < ws))
    return std::make_pair(std::string(text::trim_ascii_space(t.substr(0, eq))), std::string(text::trim_ascii_space(t.substr(eq + 1))));
  if (ws == std::string_view::npos) return std::make_pair(std::string(t), std::string());
  auto value = text::trim_ascii_space(t.substr(ws));
  if (!value.empty() && value[0] == '=') value = text::trim_ascii_space(value.substr(1));
  return std::make_pair(std::string(t.substr(0, ws)), std::string(value));
}

// Collects the values from all Host sections and from the lines above the first one, in file order
// and without repeats. Which host a value belongs to is not recorded, and the text is not
// expanded.
std::vector<std::string> parse_identity_files(std::string_view text) {
  std::vector<std::string> out;
  bool in_match = false;
  std::size_t pos = 0;
  // After the last line pos is text.size() + 1, which is what ends this loop. Empty text yields
  // one empty line, which is skipped.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto kv = split_config_line(line);
    if (!kv) continue;
    std::string key = text::to_lower_ascii(kv->first);
    if (key == "host") {
      // A Host line also closes a Match section, so collecting resumes here.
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
  auto text = read_ssh_config_text(*path);
  if (!text) return {};
  return parse_identity_files(text.value());
}

Result<std::string> read_ssh_config_text(const std::string& path) {
  auto host = host_path_of(path);
  std::ifstream in(host, std::ios::binary);
  if (!in) {
    // The stream does not say why opening failed, so a separate existence check picks the message.
    // The error_code form keeps that check from throwing.
    std::error_code ec;
    bool exists = std::filesystem::exists(host, ec);
    return err(exists ? "permission denied or not a readable file" : "No such file or directory (os error 2)");
  }
  std::string out;
  char buf[16384];
  while (in) {
    in.read(buf, sizeof buf);
    // The final read usually falls short and puts the stream in a failed state, yet gcount still
    // holds the bytes it got, so they are appended before the loop tests the stream again.
    out.append(buf, static_cast<std::size_t>(in.gcount()));
    // Checking after each block stops an oversized file at most 16384 bytes past the limit instead
    // of loading it whole.
    if (out.size() > kMaxSshConfigBytes)
      return err("file is larger than " + std::to_string(kMaxSshConfigBytes) + " bytes");
  }
  // Reaching the end sets eof and fail but not bad, so this singles out real read errors.
  if (in.bad()) return err("read error");
  if (!text::is_valid_utf8(out)) return err("stream did not contain valid UTF-8");
  return out;
}

namespace {

// One Host section. Option keys are stored in lower case and repeats are kept in file order, so
// that a lookup can take the first.
struct Block {
  std::vector<std::string> patterns;
  std::vector<std::pair<std::string, std::string>> options;
};

bool wildcard(std::string_view p) { return p.find_first_of("*?") != std::string_view::npos; }
bool negated(std::string_view p) { return !p.empty() && p[0] == '!'; }

std::vector<std::string> words(std::string_view v) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < v.size() && v[j] != ' ' && v[j] != '\t') ++j;
    if (j > i) out.emplace_back(v.substr(i, j - i));
    i = j;
  }
  return out;
}

// Passes each line on without its "\n" or "\r\n"; a newline at the very end adds no extra empty
// line. The views point into text.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
  }
}

bool is_none(std::string_view v) { return text::to_lower_ascii(text::trim_ascii_space(v)) == "none"; }

// Unicode White_Space characters in UTF-8 text: the byte length of the one at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // Past the end this gives 0, which matches none of the bytes tested below, so a sequence cut
  // short is not a space and is not read out of bounds.
  auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
  if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
    return 3;
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    std::size_t n = space_at(s, 0);
    if (!n) break;
    s.remove_prefix(n);
  }
  for (;;) {
    if (s.empty()) return s;
    bool trimmed = false;
    // From the end, the length of the last character is unknown, so one, two and three bytes are
    // tried. For a no-break space, C2 A0, k = 1 sees A0 and finds nothing, then k = 2 matches and
    // removes both bytes.
    for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
      if (space_at(s, s.size() - k) == k) {
        s.remove_suffix(k);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) return s;
  }
}

// Trying each byte offset gives no false match in valid UTF-8, because a continuation byte is
// never one of the lead bytes that space_at accepts.
bool contains_unicode_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (space_at(s, i)) return true;
  return false;
}

}  // namespace

// Works in three passes: lines into Host sections, sections made up only of wildcard or negated
// patterns into defaults, then one spec for each concrete alias. Options above the first Host line
// or inside Match are dropped. With "Host a b" setting User x and "Host *" setting User y and Port
// 22, both a and b get user x and port 22, whichever section comes first.
std::vector<SshHostSpec> parse_ssh_config(std::string_view text) {
  std::vector<Block> blocks;
  std::optional<Block> current;
  bool in_match = false;
  for_each_line(text, [&](std::string_view line) {
    auto kv = split_config_line(line);
    if (!kv) return;
    std::string key = text::to_lower_ascii(kv->first);
    if (key == "host") {
      if (current) blocks.push_back(std::move(*current));
      current = Block{words(kv->second), {}};
      in_match = false;
    } else if (key == "match") {
      if (current) blocks.push_back(std::move(*current));
      current.reset();
      in_match = true;
    } else if (!in_match && current) {
      current->options.emplace_back(std::move(key), std::move(kv->second));
    }
  });
  if (current) blocks.push_back(std::move(*current));

  std::map<std::string, std::string> defaults;
  for (const auto& b : blocks) {
    // all_of is true for an empty list, so without this test a Host line with no patterns would
    // supply defaults.
    if (b.patterns.empty()) continue;
    bool all = std::all_of(b.patterns.begin(), b.patterns.end(),
                           [](const std::string& p) { return wildcard(p) || negated(p); });
    if (!all) continue;
    // emplace leaves an existing key alone, so the first value in the file wins.
    for (const auto& [k, v] : b.options) defaults.emplace(k, v);
  }

  std::vector<SshHostSpec> out;
  std::set<std::string> produced;
  for (const auto& b : blocks) {
    for (const auto& alias : b.patterns) {
      // Patterns name no single host, and an alias met before gives no second spec.
      if (alias.empty() || wildcard(alias) || negated(alias) || produced.count(alias)) continue;
      produced.insert(alias);
      auto value = [&](const char* key) -> std::string {
        // The first match in the alias's own section wins, and even an empty value there hides the
        // default.
        for (const auto& [k, v] : b.options)
          if (k == key) return v;
        if (auto it = defaults.find(key); it != defaults.end()) return it->second;
        return {};
      };
      SshHostSpec h;
      h.name = alias;
      h.hostname = value("hostname");
      if (h.hostname.empty()) h.hostname = alias;
      h.user = value("user");
      h.port = value("port");
      h.proxy_jump = value("proxyjump");
      // "none" switches a jump or command off. It is cleared only after the lookup, so that it can
      // first override a default.
      if (is_none(h.proxy_jump)) h.proxy_jump.clear();
      h.proxy_command = value("proxycommand");
      if (is_none(h.proxy_command)) h.proxy_command.clear();
      // Anything other than "yes" in any letter case, including a socket path, ends up as an empty
      // string.
      h.forward_agent = text::to_lower_ascii(text::trim_ascii_space(value("forwardagent"))) == "yes" ? "yes" : "";
      h.server_alive_interval = value("serveraliveinterval");
      h.server_alive_count_max = value("serveralivecountmax");
      out.push_back(std::move(h));
    }
  }
  return out;
}

// A file that is absent or cannot be read is an ordinary case here: it is logged at info level and
// gives an empty list.
std::vector<SshHostSpec> read_config_hosts() {
  auto path = ssh_config_path();
  if (!path) return {};
  auto text = read_ssh_config_text(*path);
  if (!text) {
    VLOG_INFO(kSshConfigLogTarget, "[ssh_config] cannot read {}: {} (no config hosts)", *path, text.error());
    return {};
  }
  auto hosts = parse_ssh_config(text.value());
  VLOG_INFO(kSshConfigLogTarget, "[ssh_config] parsed {} host(s) from {}", hosts.size(), *path);
  return hosts;
}

// Reduces a jump list to bare names: "admin@gate:2222, inner" gives "gate" and "inner". Empty
// parts are skipped, and an empty value or "none" gives an empty list.
std::vector<std::string> proxy_jump_aliases(std::string_view value) {
  auto v = text::trim_ascii_space(value);
  if (v.empty() || is_none(v)) return {};
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= v.size()) {
    auto comma = v.find(',', pos);
    auto part = text::trim_ascii_space(v.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? v.size() + 1 : comma + 1;
    if (part.empty()) continue;
    if (auto at = part.rfind('@'); at != std::string_view::npos) part = part.substr(at + 1);
    if (auto colon = part.rfind(':'); colon != std::string_view::npos) {
      auto digits = part.substr(colon + 1);
      bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      // Only an all-digit tail is taken as a port, so "gate:abc" stays whole.
      if (numeric) {
        part = part.substr(0, colon);
        if (part.empty()) continue;
      }
    }
    out.emplace_back(part);
  }
  return out;
}

// Returns the chosen hosts in their order, then the jump hosts reached from them, directly or
// through other jump hosts, marked implicit. Names already seen are not followed again, so a loop
// such as a to b to a ends and a chosen host is not added twice. The stack takes the latest name
// first: a jump list "x,y" adds y before x.
std::vector<SshHostSpec> expand_proxy_jumps(const std::vector<SshHostSpec>& chosen,
                                            const std::vector<SshHostSpec>& pool) {
  std::vector<SshHostSpec> out = chosen;
  std::set<std::string> seen;
  std::vector<std::string> stack;
  for (const auto& h : chosen) seen.insert(h.name);
  for (const auto& h : chosen)
    for (auto& a : proxy_jump_aliases(h.proxy_jump)) stack.push_back(std::move(a));
  while (!stack.empty()) {
    std::string alias = std::move(stack.back());
    stack.pop_back();
    if (seen.count(alias)) continue;
    // Marking the name before the lookup means an unknown alias is warned about once, however many
    // hosts refer to it.
    seen.insert(alias);
    auto it = std::find_if(pool.begin(), pool.end(), [&](const SshHostSpec& p) { return p.name == alias; });
    if (it == pool.end()) {
      VLOG_WARN(kSshConfigLogTarget, "[ssh_config] ProxyJump references unknown alias '{}' (not in ~/.ssh/config); skipping",
                alias);
      continue;
    }
    SshHostSpec copy = *it;
    copy.implicit = true;
    for (auto& a : proxy_jump_aliases(copy.proxy_jump)) stack.push_back(std::move(a));
    out.push_back(std::move(copy));
  }
  return out;
}

// Parses [user@]host[:port], with brackets around an IPv6 host that has a port: "me@[::1]:2222"
// gives user "me", host "::1" and port "2222". The last '@' is the divider, so a user name may
// contain one itself.
Result<SshHostSpec> parse_manual_host(std::string_view input) {
  auto t = trim_unicode_space(input);
  if (t.empty()) return err("Connection string is empty");
  if (contains_unicode_space(t)) return err("Connection string must not contain whitespace");
  std::string_view user, rest = t;
  if (auto at = t.rfind('@'); at != std::string_view::npos) {
    user = t.substr(0, at);
    rest = t.substr(at + 1);
  }
  std::string_view host, port;
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']', 1);
    if (close == std::string_view::npos) return err("Unterminated IPv6 literal");
    host = rest.substr(1, close - 1);
    auto after = rest.substr(close + 1);
    if (!after.empty() && after[0] == ':') port = after.substr(1);
  } else {
    auto colon = rest.rfind(':');
    // Without brackets, a second colon means a bare IPv6 address, which is taken whole: "::1" has
    // no port, while "gate:22" is split.
    if (colon == std::string_view::npos || rest.substr(0, colon).find(':') != std::string_view::npos) {
      host = rest;
    } else {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
  }
  if (host.empty()) return err("Host is empty");
  if (!port.empty()) {
    auto digits = port[0] == '+' ? port.substr(1) : port;
    bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (ok) {
      // Leading zeros are dropped before the length test, so stoul sees at most five digits and
      // cannot overflow. "00022" counts as 22, "0" leaves nothing and is refused, and 65536 fails
      // the upper bound.
      auto nz = digits.find_first_not_of('0');
      auto significant = nz == std::string_view::npos ? std::string_view{} : digits.substr(nz);
      ok = !significant.empty() && significant.size() <= 5 && std::stoul(std::string(significant)) <= 65535;
    }
    if (!ok) return err("Invalid port '" + std::string(port) + "'");
  }
  // An empty user is an error only where an '@' was typed: "@gate" fails, "gate" passes.
  if (user.empty() && t.find('@') != std::string_view::npos) return err("User is empty");
  SshHostSpec h;
  h.name = std::string(host);
  h.hostname = std::string(host);
  h.user = std::string(user);
  h.port = std::string(port);
  return h;
}

// Incoming implicit hosts are discarded and worked out afresh from the pool, so a jump host that
// no chosen host needs any more does not linger in the settings.
Result<SshSettings> normalize_ssh_settings(SshSettings settings, const std::vector<SshHostSpec>& pool) {
  std::vector<SshHostSpec> chosen;
  std::set<std::string> names;
  for (auto& h : settings.allowed_hosts) {
    if (!names.insert(h.name).second) continue;
    if (!h.implicit) chosen.push_back(std::move(h));
  }
  for (const auto& head : settings.slurm_ssh_hosts) {
    // The search covers explicitly chosen hosts only, so a head that is present merely as a jump
    // host is refused.
    bool found = std::any_of(chosen.begin(), chosen.end(), [&](const SshHostSpec& h) { return h.name == head; });
    if (!found) return err("Slurm head '" + head + "' is not in the SSH allowlist; select it as an SSH host first");
  }
  auto& heads = settings.slurm_ssh_hosts;
  heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
  settings.allowed_hosts = expand_proxy_jumps(chosen, pool);
  return settings;
}

// The form of base decides the separator, whatever part uses. In slash form the leading slashes of
// part are dropped, so it cannot act as an absolute path: "/home/me" and "/.ssh" give
// "/home/me/.ssh".
std::string join_path_text(std::string_view base, std::string_view part) {
  if (windows_form(base)) {
    std::string p(part);
    for (auto& c : p)
      if (c == '/') c = '\\';
    return winapi::join_windows_path(base, p);
  }
  std::string out(base);
  while (!part.empty() && part.front() == '/') part.remove_prefix(1);
  if (part.empty()) return out;
  if (!out.empty() && out.back() != '/') out += '/';
  out += part;
  return out;
}

// A Windows path for which to_host_path gives no result is used as written, like text in any other
// form.
std::filesystem::path host_path_of(std::string_view text) {
  if (winapi::is_fully_qualified_windows_path(text)) {
    if (auto p = winapi::to_host_path(text)) return *p;
  }
  return std::filesystem::path(std::string(text));
}

// Compares part by part instead of byte by byte, returning -1, 0 or 1. "a/b" therefore sorts
// before "a-b", although '-' is the lower byte, and "a/b" equals "a\b". When one path is the start
// of the other, the shorter comes first. Letter case counts, also in the drive.
int compare_path_text(std::string_view a, std::string_view b) {
  auto ca = components(a), cb = components(b);
  for (std::size_t i = 0; i < ca.size() && i < cb.size(); ++i) {
    if (ca[i].kind != cb[i].kind) return ca[i].kind < cb[i].kind ? -1 : 1;
    int c = ca[i].text.compare(cb[i].text);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (ca.size() == cb.size()) return 0;
  return ca.size() < cb.size() ? -1 : 1;
}

}  // namespace varnex::desktop::ssh
