#include "common/error_report/dsn.h"

#include "common/text/strings.h"

#include <fmt/format.h>

#include <charconv>

namespace varnex::error_report {
namespace {

Error invalid(std::string_view why) { return err(fmt::format("invalid DSN: {}", why)); }

}  // namespace

std::string Dsn::envelope_url() const {
  std::string authority = port != 0 ? fmt::format("{}:{}", host, port) : host;
  std::string prefix = path.empty() ? "/" : path;
  return fmt::format("{}://{}{}api/{}/envelope/", scheme, authority, prefix, project_id);
}

Result<Dsn> parse_dsn(std::string_view text) {
  Dsn dsn;
  std::string_view s = text::trim_ascii_space(text);
  dsn.text = std::string(s);
  if (s.empty()) return invalid("empty");

  auto scheme_end = s.find("://");
  if (scheme_end == std::string_view::npos) return invalid("no scheme");
  dsn.scheme = std::string(s.substr(0, scheme_end));
  if (dsn.scheme != "http" && dsn.scheme != "https") return invalid("scheme must be http or https");
  s.remove_prefix(scheme_end + 3);

  auto authority_end = s.find('/');
  if (authority_end == std::string_view::npos) return invalid("no project");
  std::string_view authority = s.substr(0, authority_end);
  std::string_view path = s.substr(authority_end);  // begins with "/"

  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return invalid("no public key");
  std::string_view user = authority.substr(0, at);
  // A legacy secret key may follow the public key after a colon; only the public key is used.
  dsn.public_key = std::string(user.substr(0, user.find(':')));
  if (dsn.public_key.empty()) return invalid("no public key");

  std::string_view host_port = authority.substr(at + 1);
  std::string_view port_text;
  if (!host_port.empty() && host_port.front() == '[') {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) return invalid("unclosed IPv6 address");
    dsn.host = std::string(host_port.substr(0, close + 1));
    std::string_view rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid("bad port");
      port_text = rest.substr(1);
      if (port_text.empty()) return invalid("bad port");
    }
  } else {
    auto colon = host_port.find(':');
    dsn.host = std::string(host_port.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = host_port.substr(colon + 1);
      if (port_text.empty()) return invalid("bad port");
    }
  }
  if (dsn.host.empty() || dsn.host == "[]") return invalid("no host");
  if (!port_text.empty()) {
    int port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 || port > 65535) {
      return invalid("bad port");
    }
    dsn.port = port;
  }

  if (path.find_first_of("?#") != std::string_view::npos) return invalid("query or fragment not allowed");
  auto last_slash = path.rfind('/');
  std::string_view project = path.substr(last_slash + 1);
  if (project.empty()) return invalid("no project");
  dsn.project_id = std::string(project);
  dsn.path = std::string(path.substr(0, last_slash + 1));
  if (dsn.path == "/") dsn.path.clear();
  return dsn;
}

}  // namespace varnex::error_report
