#include "desktop/src/utils/secret_redaction.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace varnex::desktop::utils {
namespace {

constexpr std::size_t kShortestSecret = 4;
constexpr std::array<std::string_view, 7> kSecretMarkers = {"TOKEN",      "SECRET",  "PASSWORD",   "PASSPHRASE",
                                                            "CREDENTIAL", "API_KEY", "PRIVATE_KEY"};

bool is_key_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Hides the value after each secret "KEY=" / "KEY:" up to white space, a quote, a comma or a closing bracket.
std::string redact_assignments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_key_char(text[i]) || (i > 0 && is_key_char(text[i - 1]))) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_key_char(text[end])) ++end;
    const std::string_view key = text.substr(i, end - i);
    out.append(key);
    i = end;
    if (i >= text.size() || (text[i] != '=' && text[i] != ':') || !is_secret_env_key(key)) continue;
    out.push_back(text[i++]);
    while (i < text.size() && text[i] == ' ') out.push_back(text[i++]);
    std::size_t value_end = i;
    while (value_end < text.size() && !std::isspace(static_cast<unsigned char>(text[value_end])) &&
           std::string_view("\"',]}").find(text[value_end]) == std::string_view::npos)
      ++value_end;
    if (value_end > i) out.append(kRedacted);
    i = value_end;
  }
  return out;
}

}  // namespace

bool is_secret_env_key(std::string_view key) {
  const std::string name = upper(key);
  return std::any_of(kSecretMarkers.begin(), kSecretMarkers.end(),
                     [&](std::string_view marker) { return name.find(marker) != std::string::npos; });
}

SecretRedactor::SecretRedactor(const EnvMap& env) {
  for (const auto& [key, value] : env)
    if (is_secret_env_key(key) && value.size() >= kShortestSecret) values_.push_back(value);
  std::sort(values_.begin(), values_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
}

SecretRedactor SecretRedactor::from_env_file() {
  auto env = read_env_file(env_file_path());
  return env.ok() ? SecretRedactor(env.value()) : SecretRedactor();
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
  return redact_assignments(out);
}

std::string redact_secrets(std::string_view text) { return SecretRedactor::from_env_file().redact(text); }

}  // namespace varnex::desktop::utils
