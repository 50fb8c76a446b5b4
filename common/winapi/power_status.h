// The computer's power status as Windows' GetSystemPowerStatus reports it, read from the kernel's power-supply
// class (VARNEX_POWER_SUPPLY_DIR, else /sys/class/power_supply; fixtures point the variable at a folder of
// their own). Each supply is a folder holding one-line files: `type` ("Mains", "USB", "Battery", ...),
// `online` for adapters, `status` ("Charging", "Discharging", "Full", "Not charging", ...) and `capacity` for
// batteries.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.h"

namespace varnex::winapi {

// SYSTEM_POWER_STATUS, field for field.
struct SystemPowerStatus {
  std::uint8_t ac_line_status = 255;        // 0 offline, 1 online, 255 unknown
  std::uint8_t battery_flag = 255;          // 1 high, 2 low, 4 critical, 8 charging, 128 no battery, 255 unknown
  std::uint8_t battery_life_percent = 255;  // 0..100, 255 unknown
  std::uint8_t system_status_flag = 0;      // bit 0: battery saver on
  std::uint32_t battery_life_time = 0xFFFFFFFF;       // seconds left, 0xFFFFFFFF unknown
  std::uint32_t battery_full_life_time = 0xFFFFFFFF;  // seconds on a full charge, 0xFFFFFFFF unknown
};

std::filesystem::path power_supply_dir();

// Fails when the power-supply folder cannot be read. A machine with no battery and no adapter listed runs on
// mains (as a desktop computer reports it). This platform has no battery saver, so bit 0 of the status flag is
// never set.
Result<SystemPowerStatus> get_system_power_status();

}  // namespace varnex::winapi
