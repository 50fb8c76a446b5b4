#include "installer/src/shell/reg.h"

#include <fmt/format.h>

#include "common/winapi/registry.h"

namespace varnex::installer {

namespace reg = winapi::registry;

Status write_hklm_string(std::string_view key_path, std::string_view name, std::string_view text) {
  auto key = reg::default_registry().create_key(reg::Hive::LocalMachine, key_path, reg::View::Bits64);
  if (!key) return err(fmt::format("RegCreateKeyExW({}) failed: {}", key_path, key.error().code_text()));
  if (auto set = key->set_value(name, reg::Value::string(text)); !set)
    return err(fmt::format("RegSetValueExW({}) failed: {}", name, set.error().code_text()));
  return {};
}

Status delete_hklm_value(std::string_view key_path, std::string_view name) {
  auto key = reg::default_registry().open_key(reg::Hive::LocalMachine, key_path, reg::View::Bits64);
  if (!key) {
    if (key.error().code == reg::win32::kFileNotFound) return {};
    return err(fmt::format("RegOpenKeyExW({}) failed: {}", key_path, key.error().code_text()));
  }
  if (auto gone = key->delete_value(name); !gone && gone.error().code != reg::win32::kFileNotFound)
    return err(fmt::format("RegDeleteValueW({}) failed: {}", name, gone.error().code_text()));
  return {};
}

Status write_desktop_value(std::string_view name, std::string_view text) {
  return write_hklm_string(kDesktopKey, name, text);
}
Status delete_desktop_value(std::string_view name) { return delete_hklm_value(kDesktopKey, name); }
Status write_runonce_value(std::string_view name, std::string_view text) {
  return write_hklm_string(kRunOnceKey, name, text);
}
Status delete_runonce_value(std::string_view name) { return delete_hklm_value(kRunOnceKey, name); }

}  // namespace varnex::installer
