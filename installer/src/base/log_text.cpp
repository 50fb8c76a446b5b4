/*
 * Produces the run's id, its timestamps and the text of log lines. loggable_message passes the
 * text through redact_urls, then escapes it byte by byte and cuts it last. The id is worked out
 * once from clock and process id and shared from then on, while timestamps are taken anew at each
 * call.
 */
#include "installer/src/base/log_text.h"

#include <unistd.h>

#include <cstdio>

namespace varnex::installer {
namespace {

// Cuts at a UTF-8 character boundary.
void cut_to(std::string& s, std::size_t limit) {
  if (s.size() <= limit) return;
  // s[n] is the first byte to be dropped. While it is a continuation byte the cut moves back: with
  // limit 4 and three letters followed by a three-byte character, n goes from 4 to 3 and the whole
  // character is dropped.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

// Only the text is lower-cased, so prefix must be given in lower case. `at` must not exceed
// text.size(), or the subtraction wraps.
bool starts_with_ci(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool ends_url(char c) {
  return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// The url must contain "://"; redact_urls calls this only after matching a scheme. Authority
// "u:p@host" with rest "/a?k=1" leaves "host" and "/a".
std::string redact_one(std::string_view url) {
  const std::size_t scheme_end = url.find("://") + 3;
  std::size_t authority_end = url.find_first_of("/?#", scheme_end);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view authority = url.substr(scheme_end, authority_end - scheme_end);
  // The last "@" counts, so user info that itself contains one is removed whole.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view rest = url.substr(authority_end);
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  return std::string(url.substr(0, scheme_end)) + std::string(authority) + std::string(rest);
}

}  // namespace

std::string format_correlation_id(std::int64_t unix_seconds, std::uint64_t pid) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%llx-%llx", static_cast<unsigned long long>(unix_seconds < 0 ? 0 : unix_seconds),
                static_cast<unsigned long long>(pid));
  return buf;
}

const std::string& correlation_id() {
  static const std::string id = [] {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return format_correlation_id(secs, static_cast<std::uint64_t>(::getpid()));
  }();
  return id;
}

std::string epoch_timestamp_at(std::chrono::system_clock::time_point when) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  return "epoch:" + std::to_string(secs < 0 ? 0 : secs);
}

std::string epoch_timestamp() { return epoch_timestamp_at(std::chrono::system_clock::now()); }

std::string redact_urls(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const bool http = starts_with_ci(text, i, "http://");
    const bool https = !http && starts_with_ci(text, i, "https://");
    if (!http && !https) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !ends_url(text[end])) ++end;
    out += redact_one(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string loggable_message(std::string_view message) {
  // Redaction must come before escaping: a raw line break ends a URL, but the two characters of
  // its escaped form would not, and the text after it would be taken for part of the URL.
  const std::string redacted = redact_urls(message);
  std::string out;
  out.reserve(redacted.size());
  for (char c : redacted) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 && c != '\t') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  // Escaping lengthens the text, so the limit can only be applied afterwards.
  cut_to(out, kMaxLineBytes);
  return out;
}

}  // namespace varnex::installer
