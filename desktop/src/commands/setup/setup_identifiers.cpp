#include "desktop/src/commands/setup/setup_identifiers.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/text/formats.h"
#include "desktop/src/utils/store.h"

namespace varnex::desktop::commands::setup {
namespace {

using utils::AppHandle;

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

namespace {

// A set variable is taken as it is, also when empty (unlike the known folders, where empty means unset).
std::string env_name_or(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || !text::is_valid_utf8(value)) return fallback;
  return value;
}

}  // namespace

std::string host_user_name() { return env_name_or("USERNAME", "user"); }

std::string host_machine_name() { return env_name_or("COMPUTERNAME", "Desktop"); }

std::uint32_t instance_number(const unsigned char (&random)[16]) {
  unsigned char uuid[16];
  std::copy(std::begin(random), std::end(random), uuid);
  uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0f) | 0x40);  // version 4
  uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3f) | 0x80);  // variant 10
  unsigned __int128 value = 0;
  for (unsigned char byte : uuid) value = (value << 8) | byte;
  return static_cast<std::uint32_t>(value % 900) + 100;
}

std::string generate_instance_name() {
  unsigned char random[16];
  fill_random(random);
  return fmt::format("{} {} {}", host_user_name(), host_machine_name(), instance_number(random));
}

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
