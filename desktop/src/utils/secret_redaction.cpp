#include "desktop/src/utils/secret_redaction.h"

#include "common/log/log.h"
#include "common/text/strings.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace varnex::desktop::utils {
namespace {

constexpr const char* kSecretRedactionLogTarget = "varnex_desktop_lib::utils::secret_redaction";
constexpr std::size_t kShortestSecret = 4;
constexpr std::array<std::string_view, 10> kSecretMarkers = {"TOKEN",   "SECRET",  "PASSWORD", "PASSPHRASE",
                                                             "CREDENTIAL", "API_KEY", "APIKEY",   "API-KEY",
                                                             "PRIVATE_KEY", "PASSWD"};
// Short names that are secrets on their own or as the last word of a name (pwd, DB_PWD, "key"), but inside
// other words are not (KEYBOARD, MONKEY).
constexpr std::array<std::string_view, 2> kSecretWords = {"PWD", "KEY"};

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
// Names also hold hyphens inside (header names, command-line flags).
bool is_key_char(char c) { return is_word_char(c) || c == '-'; }

bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::to_upper_ascii(a) == text::to_upper_ascii(b);
}

// The header name itself or one that ends with it after a hyphen (Proxy-Authorization, Set-Cookie).
bool names_header(std::string_view key, std::string_view header) {
  if (iequals(key, header)) return true;
  return key.size() > header.size() && key[key.size() - header.size() - 1] == '-' &&
         iequals(key.substr(key.size() - header.size()), header);
}

// The index of the first `quote` at or after `from` that no backslash escapes; the text's end when none.
std::size_t unescaped_quote(std::string_view text, std::size_t from, char quote) {
  std::size_t i = from;
  while (i < text.size() && text[i] != quote) i += text[i] == '\\' ? 2 : 1;
  return std::min(i, text.size());
}

// The end of a bare value: white space, a quote, a comma or a closing bracket; inside a quoted text (an entry
// of a JSON list, a shell word) the value runs to that text's closing quote instead.
std::size_t bare_value_end(std::string_view text, std::size_t from, char enclosing_quote) {
  if (enclosing_quote) return unescaped_quote(text, from, enclosing_quote);
  std::size_t end = from;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
         std::string_view("\"',]}").find(text[end]) == std::string_view::npos)
    ++end;
  return end;
}

// A cookie header's value holds spaces and semicolons: it runs to the end of its line (or of its quoted text).
std::size_t line_value_end(std::string_view text, std::size_t from, char enclosing_quote) {
  if (enclosing_quote) return unescaped_quote(text, from, enclosing_quote);
  std::size_t end = from;
  while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
  return end;
}

// A word that reads as a credential rather than as prose: it holds a digit or one of the token characters
// (".-_~+/="), or it is long.
bool looks_like_credential(std::string_view word) {
  if (word.empty()) return false;
  if (word.size() >= 16) return true;
  return std::any_of(word.begin(), word.end(),
                     [](char c) { return is_digit(c) || std::string_view(".-_~+/=").find(c) != std::string_view::npos; });
}

// Whether the word "Digest" (any case) stands earlier on the same line, as in a Digest Authorization header.
bool after_digest_scheme(std::string_view text, std::size_t pos) {
  std::size_t line_start = text.rfind('\n', pos == 0 ? 0 : pos - 1);
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  const std::string upper = text::to_upper_ascii(text.substr(line_start, pos - line_start));
  for (std::size_t at = upper.find("DIGEST"); at != std::string::npos; at = upper.find("DIGEST", at + 1)) {
    const bool starts = at == 0 || !is_word_char(upper[at - 1]);
    const bool ends = at + 6 < upper.size() && upper[at + 6] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

// Hides the value of each secret assignment, keeping its quotes: KEY=value, KEY = value, KEY="value",
// KEY: value, "KEY": "value" (JSON), a command line's --key value, a Cookie header's whole value, and the
// credentials of an Authorization header with the Bearer, Basic or Token scheme.
std::string redact_assignments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_word_char(text[i]) || (i > 0 && is_word_char(text[i - 1]))) {
      out.push_back(text[i++]);
      continue;
    }
    const char before = i > 0 ? text[i - 1] : '\0';
    const std::size_t key_start = i;
    std::size_t end = i;
    while (end < text.size() && is_key_char(text[end])) ++end;
    while (end > i && text[end - 1] == '-') --end;
    const std::string_view key = text.substr(i, end - i);
    out.append(key);
    i = end;
    const bool authorization = names_header(key, "Authorization");
    const bool cookie = names_header(key, "Cookie");
    if (iequals(key, "Bearer")) {
      // A bearer credential without its header ("Bearer abc.def" pasted in a message): the word after the
      // scheme when it looks like a credential, so that prose ("the Bearer scheme") stays as it is.
      std::size_t at = i;
      while (at < text.size() && text[at] == ' ') ++at;
      const std::size_t end_of_token = bare_value_end(text, at, '\0');
      if (at > i && looks_like_credential(text.substr(at, end_of_token - at))) {
        out.append(text.substr(i, at - i));
        out.append(kRedacted);
        i = end_of_token;
      }
      continue;
    }
    // The response of Digest authentication is as good as the password for a replay.
    const bool digest_response = iequals(key, "response") && after_digest_scheme(text, key_start);
    if (!authorization && !cookie && !digest_response && !is_secret_env_key(key)) continue;

    // A quoted key ("KEY": …) ends with its quote; otherwise the key may itself sit inside a quoted text.
    std::size_t at = i;
    char enclosing_quote = is_quote(before) ? before : '\0';
    if (enclosing_quote && at < text.size() && text[at] == enclosing_quote) {
      ++at;
      enclosing_quote = '\0';
    }
    const std::size_t after_key = at;
    while (at < text.size() && is_blank(text[at])) ++at;
    if (at < text.size() && (text[at] == '=' || text[at] == ':')) {
      ++at;
      while (at < text.size() && is_blank(text[at])) ++at;
    } else {
      // A command line's flag: the value is the next word, unless that is the next flag.
      const bool flag = before == '-' && !authorization && !cookie;
      if (!flag || at == after_key || at >= text.size() || text[at] == '-') continue;
    }

    std::size_t value_start = at;
    std::size_t value_end;
    if (at < text.size() && is_quote(text[at])) {
      value_start = at + 1;
      value_end = unescaped_quote(text, value_start, text[at]);
    } else {
      value_end = cookie ? line_value_end(text, at, enclosing_quote) : bare_value_end(text, at, enclosing_quote);
    }
    if (authorization) {
      // Only the credentials after a known scheme; "Authorization: denied" is a message, not a header.
      std::size_t word_end = value_start;
      while (word_end < value_end && std::isalpha(static_cast<unsigned char>(text[word_end]))) ++word_end;
      const std::string_view scheme = text.substr(value_start, word_end - value_start);
      if (!iequals(scheme, "Bearer") && !iequals(scheme, "Basic") && !iequals(scheme, "Token")) continue;
      std::size_t credentials = word_end;
      while (credentials < text.size() && text[credentials] == ' ') ++credentials;
      if (credentials == word_end) continue;
      if (value_end == word_end) value_end = bare_value_end(text, credentials, enclosing_quote);
      value_start = credentials;
    }
    if (value_end <= value_start) continue;
    out.append(text.substr(i, value_start - i));
    out.append(kRedacted);
    i = value_end;
  }
  return out;
}

// Where an address's user information may begin: the text's start, or after white space, a quote, a bracket, a
// separator or the "//" of a scheme.
bool starts_address_part(std::string_view text, std::size_t i) {
  return i == 0 || std::string_view(" \t\r\n\"'`/=([{<,;").find(text[i - 1]) != std::string_view::npos;
}
bool is_authority_char(char c) {
  return !std::isspace(static_cast<unsigned char>(c)) && std::string_view("/?#\"'`<>()[]{},;").find(c) == std::string_view::npos;
}
bool is_host_start(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '['; }

// Hides the password of user:password@host, the user information of an address, with or without a scheme.
std::string redact_address_passwords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_authority_char(text[i]) || !starts_address_part(text, i)) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    for (;;) {
      while (end < text.size() && is_authority_char(text[end])) ++end;
      // An IPv6 host right after the user information: [::1] belongs to the address.
      if (end + 1 < text.size() && end > i && text[end - 1] == '@' && text[end] == '[') {
        const std::size_t close = text.find(']', end);
        if (close == std::string_view::npos) break;
        end = close + 1;
        continue;
      }
      break;
    }
    const std::string_view run = text.substr(i, end - i);
    const std::size_t colon = run.find(':');
    const std::size_t at = run.rfind('@');
    const bool drive = colon == 1 && run.size() > 2 && run[2] == '\\';  // C:\… is a Windows path
    if (at != std::string_view::npos && colon != std::string_view::npos && colon > 0 && colon + 1 < at &&
        at + 1 < run.size() && is_host_start(run[at + 1]) && !drive && !iequals(run.substr(0, colon), "mailto")) {
      out.append(run.substr(0, colon + 1));
      out.append(kRedacted);
      out.append(run.substr(at));
    } else {
      out.append(run);
    }
    i = end;
  }
  return out;
}

}  // namespace

bool is_secret_env_key(std::string_view key) {
  const std::string name = text::to_upper_ascii(key);
  if (std::any_of(kSecretMarkers.begin(), kSecretMarkers.end(),
                  [&](std::string_view marker) { return name.find(marker) != std::string::npos; }))
    return true;
  return std::any_of(kSecretWords.begin(), kSecretWords.end(), [&](std::string_view word) {
    if (name.size() < word.size() || name.compare(name.size() - word.size(), word.size(), word) != 0) return false;
    if (name.size() == word.size()) return true;
    const char before = name[name.size() - word.size() - 1];
    return before == '_' || before == '-' || before == '.';
  });
}

SecretRedactor::SecretRedactor(const EnvMap& env) {
  for (const auto& [key, value] : env)
    if (is_secret_env_key(key) && value.size() >= kShortestSecret) values_.push_back(value);
  std::sort(values_.begin(), values_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
}

Result<SecretRedactor> SecretRedactor::from_env_file_or_failure() {
  auto read = salvage_env_file(env_file_path());
  if (!read.readable) return err(std::move(read.error));
  if (!read.error.empty())
    VLOG_WARN(kSecretRedactionLogTarget, "[secrets] hiding the secrets that could be read; the file is damaged: {}",
              read.error);
  return SecretRedactor(read.env);
}

SecretRedactor SecretRedactor::from_env_file() {
  auto redactor = from_env_file_or_failure();
  return redactor.ok() ? std::move(redactor).value() : SecretRedactor();
}

std::string SecretRedactor::redact(std::string_view text) const {
  std::string out(text);
  for (const auto& value : values_) {
    std::size_t at = 0;
    while ((at = out.find(value, at)) != std::string::npos) {
      out.replace(at, value.size(), kRedacted);
      at += kRedacted.size();
    }
  }
  return redact_address_passwords(redact_assignments(out));
}

std::string redact_secrets(std::string_view text) { return SecretRedactor::from_env_file().redact(text); }

}  // namespace varnex::desktop::utils
