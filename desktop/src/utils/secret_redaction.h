// Hides the runtime's secrets in text that the program logs about its containers: container environments,
// command lines, labels and log lines can all carry the connection token from the runtime environment file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/src/utils/env_file.h"

namespace varnex::desktop::utils {

inline constexpr std::string_view kRedacted = "<redacted>";

// Keys whose values are secrets: names holding TOKEN, SECRET, PASSWORD, PASSPHRASE, CREDENTIAL, API_KEY or
// PRIVATE_KEY (any letter case).
bool is_secret_env_key(std::string_view key);

class SecretRedactor {
 public:
  SecretRedactor() = default;
  // Remembers the values of the secret keys of `env` (values shorter than 4 bytes are not worth hiding and
  // would blank ordinary words).
  explicit SecretRedactor(const EnvMap& env);
  // From the current runtime environment file: the secrets of every entry that could be read, also from a file
  // that is not UTF-8 text; without a readable file only the assignment forms are hidden.
  static SecretRedactor from_env_file();
  // The same, failing with "Failed to read {path}: {cause}" when the file exists but its bytes cannot be read
  // at all, for callers that must not go on without the secrets. A file that is not UTF-8 text still gives the
  // secrets it holds (and a warning in the log).
  static Result<SecretRedactor> from_env_file_or_failure();

  // Every occurrence of a remembered value becomes <redacted>, and so does the value of an assignment to a
  // secret key name (also one the file no longer holds, e.g. an older token in a container's env): KEY=value,
  // KEY="value" (the environment file's form), KEY: value, JSON "KEY": "value", with the quotes kept; and the
  // credentials of an Authorization header with the Bearer or Basic scheme, with the scheme kept.
  std::string redact(std::string_view text) const;

 private:
  std::vector<std::string> values_;  // longest first, so a value that contains another is hidden whole
};

// SecretRedactor::from_env_file().redact(text); reads the file each time, so loops keep a redactor instead.
std::string redact_secrets(std::string_view text);

}  // namespace varnex::desktop::utils
