/*
 * Reads the supply folders into a few facts, then derives the status from those facts alone. The
 * loop notes whether an adapter exists, whether one is online, and the first battery's status and
 * capacity; the code after it turns them into line status and battery flags. An adapter's own
 * state outranks what the battery says. A supply file that cannot be read leaves its fact unset
 * instead of ending the call with an error.
 */
#include "common/winapi/power_status.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace varnex::winapi {
namespace {

namespace fsys = std::filesystem;

// An absent or empty file gives nullopt, while a blank line gives an empty string.
std::optional<std::string> read_line(const fsys::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

bool is_adapter(const std::string& type) { return type == "Mains" || type.rfind("USB", 0) == 0; }

}  // namespace

fsys::path power_supply_dir() {
  const char* value = std::getenv("VARNEX_POWER_SUPPLY_DIR");
  return value && *value ? fsys::path(value) : fsys::path("/sys/class/power_supply");
}

Result<SystemPowerStatus> get_system_power_status() {
  std::error_code ec;
  fsys::directory_iterator it(power_supply_dir(), ec);
  if (ec) return err("the power-supply folder cannot be read: " + ec.message());

  bool any_adapter = false, adapter_online = false;
  bool any_battery = false;
  std::optional<std::string> battery_status;
  std::optional<int> capacity;
  for (const auto& entry : it) {
    const auto type = read_line(entry.path() / "type");
    if (!type) continue;
    if (is_adapter(*type)) {
      any_adapter = true;
      if (read_line(entry.path() / "online") == std::optional<std::string>("1")) adapter_online = true;
    } else if (*type == "Battery") {
      // The first battery speaks for the machine (Windows sums them; two batteries are rare here).
      if (any_battery) continue;
      any_battery = true;
      battery_status = read_line(entry.path() / "status");
      if (auto c = read_line(entry.path() / "capacity")) {
        char* end = nullptr;
        long v = std::strtol(c->c_str(), &end, 10);
        // The whole line must be a number, so "50%" is refused and the percentage stays 255.
        if (end && *end == '\0' && !c->empty() && v >= 0 && v <= 100) capacity = static_cast<int>(v);
      }
    }
  }

  SystemPowerStatus status;
  if (adapter_online) {
    status.ac_line_status = 1;
  } else if (any_adapter) {
    status.ac_line_status = 0;
  } else if (any_battery) {
    if (battery_status == "Discharging") status.ac_line_status = 0;
    else if (battery_status == "Charging" || battery_status == "Full" || battery_status == "Not charging")
      status.ac_line_status = 1;
    else status.ac_line_status = 255;
  } else {
    status.ac_line_status = 1;
  }

  if (!any_battery) {
    status.battery_flag = 128;
  } else {
    std::uint8_t flag = 0;
    if (capacity) {
      status.battery_life_percent = static_cast<std::uint8_t>(*capacity);
      // 67 and up gives 1, 33 to 66 gives 0, 5 to 32 gives 2, below 5 gives 4; testing 5 before 33
      // keeps 3 percent from coming out as low.
      flag = *capacity > 66 ? 1 : *capacity < 5 ? 4 : *capacity < 33 ? 2 : 0;
    }
    if (battery_status == "Charging") flag |= 8;
    // 0 is a real answer for a mid-range charge, so 255 needs both facts missing.
    status.battery_flag = capacity || battery_status == "Charging" ? flag : 255;
  }
  return status;
}

}  // namespace varnex::winapi
