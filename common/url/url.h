// Absolute URLs read the way browsers read them (the WHATWG URL rules): special schemes (http, https, ws, wss,
// ftp, file) and any other scheme, host lower-casing and internationalised names through IDNA, IPv4 numbers in
// every form browsers accept, IPv6 hosts, default ports dropped, dot segments resolved, and each component
// percent-encoded as browsers do. `parse` takes absolute URLs only; `resolve` reads a reference (a redirect's
// Location, a link) against a base URL as a browser does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace varnex::url {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised: lower-case ASCII names, dotted IPv4, bracketed IPv6
  std::optional<std::uint16_t> port;  // absent when none was written or it is the scheme's default
  bool opaque_path = false;           // "mailto:a@b": the path is one text, not segments
  std::vector<std::string> path;      // segments (hierarchical) or one element (opaque)
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  // Every component as the web platform's URL object shows it.
  std::string href() const;
  std::string protocol() const;  // "https:"
  std::string host_and_port() const;  // "example.com:8080"
  std::string hostname() const;
  std::string port_text() const;  // "" when absent
  std::string pathname() const;
  std::string search() const;  // "" or "?query"
  std::string hash() const;    // "" or "#fragment"
  // "scheme://host[:port]" for http, https, ws, wss and ftp (and blob: URLs wrapping one); "null" otherwise.
  std::string origin() const;
};

// Fails with "invalid URL: ..." naming what was wrong.
Result<Url> parse(std::string_view input);

// `reference` read against `base`: a URL with a scheme of its own, a scheme-relative "//host/…", an absolute
// path, a query, a fragment or a path relative to the base's folder (dot segments resolved). Fails as `parse`
// does.
Result<Url> resolve(const Url& base, std::string_view reference);

// The port a special scheme implies (80 for http, ...); nothing for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// True for hosts that name this machine: "localhost" (and names under ".localhost"), 127.0.0.0/8 and [::1].
bool is_loopback_host(std::string_view serialised_host);

}  // namespace varnex::url
