#include "framework/url_pattern.h"

#include "common/text/strings.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace varnex::framework {
namespace {

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Schemes whose URLs always have an authority, even when written without "//".
bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

std::string get_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

bool glob_match(std::string_view p, std::string_view t) {
  // Iterative matcher with back-tracking to the last star: linear in practice, no recursion.
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::string default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return "";
}

Result<UrlParts> parse_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || !valid_scheme(url.substr(0, colon))) return err("invalid URL: no scheme");
  UrlParts parts;
  parts.scheme = text::to_lower_ascii(url.substr(0, colon));
  if (url.substr(colon + 1, 2) != "//" && !special_scheme(parts.scheme)) {
    parts.hierarchical = false;
    parts.opaque = std::string(url.substr(colon + 1));
    parts.normalized = parts.scheme + ":" + parts.opaque;
    return parts;
  }
  std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
  if (!h) return err("out of memory");
  std::string text(url);
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return err(std::string("invalid URL: ") + curl_url_strerror(rc));
  parts.host = text::to_lower_ascii(get_part(h.get(), CURLUPART_HOST));
  parts.port = get_part(h.get(), CURLUPART_PORT);
  if (parts.port.empty()) parts.port = default_port(parts.scheme);
  parts.path = get_part(h.get(), CURLUPART_PATH);
  if (parts.path.empty()) parts.path = "/";
  parts.normalized = get_part(h.get(), CURLUPART_URL, CURLU_NON_SUPPORT_SCHEME);
  return parts;
}

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  UrlPattern p;
  p.text_ = std::string(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos || !valid_scheme(text.substr(0, colon)))
    return err(std::string("invalid URL pattern: ") + std::string(text));
  p.scheme_ = text::to_lower_ascii(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") {
    if (special_scheme(p.scheme_)) return err(std::string("invalid URL pattern: ") + std::string(text));
    p.hierarchical_ = false;
    p.any_path_ = false;
    p.path_ = std::string(rest);
    return p;
  }
  rest.remove_prefix(2);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    auto q = path.find_first_of("?#");
    p.any_path_ = false;
    p.path_ = std::string(path.substr(0, q));
  }
  if (authority.find('@') != std::string_view::npos) return err(std::string("invalid URL pattern: ") + std::string(text));
  if (authority == "*") {
    p.any_authority_ = true;
    return p;
  }
  std::string_view host = authority;
  std::string port;
  auto pc = authority.rfind(':');
  if (pc != std::string_view::npos && authority.find(']', pc) == std::string_view::npos) {
    host = authority.substr(0, pc);
    port = std::string(authority.substr(pc + 1));
    bool digits = !port.empty() && std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
    if (port != "*" && !digits) return err(std::string("invalid URL pattern: ") + std::string(text));
  }
  if (host.empty()) return err(std::string("invalid URL pattern: ") + std::string(text));
  p.host_ = text::to_lower_ascii(host);
  p.port_ = port.empty() ? default_port(p.scheme_) : port;
  return p;
}

bool UrlPattern::matches(std::string_view url) const {
  auto parts = parse_url(url);
  return parts.ok() && matches(*parts);
}

bool UrlPattern::matches(const UrlParts& url) const {
  if (url.scheme != scheme_ || url.hierarchical != hierarchical_) return false;
  if (!hierarchical_) return glob_match(path_, url.opaque);
  if (!any_authority_) {
    if (!glob_match(host_, url.host)) return false;
    if (port_ != "*" && port_ != url.port) return false;
  }
  return any_path_ || glob_match(path_, url.path);
}

nlohmann::json UrlPattern::to_script_rule() const {
  return {{"scheme", scheme_},
          {"hierarchical", hierarchical_},
          {"anyAuthority", any_authority_},
          {"host", host_},
          {"port", port_},
          {"path", any_path_ ? nlohmann::json(nullptr) : nlohmann::json(path_)}};
}

}  // namespace varnex::framework
