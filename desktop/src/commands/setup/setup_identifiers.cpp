#include "desktop/src/commands/setup/setup_identifiers.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/text/formats.h"
#include "common/winapi/known_folders.h"
#include "desktop/src/utils/store.h"

namespace varnex::desktop::commands::setup {
namespace {

std::string host_user_name() {
  auto name = winapi::windows_env("USERNAME");
  if (!name || !text::is_valid_utf8(*name)) return "user";
  return *name;
}

void fill_random(unsigned char (&bytes)[16]) {
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // The kernel's random source is there on every system this program runs on.
      std::abort();
    }
  }
}

Result<std::optional<std::string>> read_identifier(const AppHandle& app, const char* key, const char* target) {
  VLOG_INFO(target, "Retrieving {} from store", key);
  auto value = utils::store_get_string(app, key);
  if (!value) return err(value.error());
  VLOG_INFO(target, "Retrieved {}: {}", key, text::debug_optional_text(*value));
  return std::move(value).value();
}

}  // namespace

std::uint32_t setup_instance_number(const unsigned char (&random)[16]) {
  unsigned __int128 value = 0;
  for (unsigned char byte : random) value = (value << 8) | byte;
  return static_cast<std::uint32_t>(value % 900000) + 100000;
}

std::string generate_setup_instance_id() {
  unsigned char random[16];
  fill_random(random);
  return fmt::format("{}-setup-instance-{}", host_user_name(), setup_instance_number(random));
}

Result<std::optional<std::string>> get_setup_instance_id(const AppHandle& app) {
  return read_identifier(app, kSetupInstanceIdKey, kSetupInstanceIdLogTarget);
}

Result<std::optional<std::string>> get_connection_id(const AppHandle& app) {
  return read_identifier(app, kConnectionIdKey, kConnectionIdLogTarget);
}

}  // namespace varnex::desktop::commands::setup
