/*
 * Wraps the default registry so that callers deal in plain text and Status values. Reads turn a
 * failure into an absent or empty result, while writes and deletions report it through
 * call_failed. The marker-key and RunOnce functions only supply their key path to the HKLM
 * functions, which work in the 64-bit view. Keys are opened anew on each call, so no state is
 * shared between calls.
 */
#include "installer/src/base/reg.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text/strings.h"
#include "common/winapi/known_folders.h"

namespace varnex::installer {
namespace reg = winapi::registry;

namespace {

// Under keys such as HKLM\SOFTWARE the two views are separate stores, so a value written in one is
// not found through the other.
reg::View view_of(bool view_32bit) { return view_32bit ? reg::View::Bits32 : reg::View::Bits64; }

// For example, "RegSetValueExW", "SetupVersion" and code 5 give "RegSetValueExW(SetupVersion)
// failed: WIN32_ERROR(5)".
Error call_failed(std::string_view call, std::string_view subject, const reg::RegError& e) {
  return err(fmt::format("{}({}) failed: {}", call, subject, e.code_text()));
}

}  // namespace

RegHive registry_root(std::uint32_t selector) {
  if (selector == 0) return RegHive::LocalMachine;
  if (selector == 1) return RegHive::CurrentUser;
  return RegHive::Users;
}

std::optional<std::string> read_reg_string(RegHive hive, std::string_view key_path, std::string_view value_name,
                                           bool view_32bit) {
  auto key = reg::default_registry().open_key(hive, key_path, view_of(view_32bit));
  if (!key) return std::nullopt;
  auto value = key->query_value(value_name);
  if (!value || !value->is_string() || value->data.empty()) return std::nullopt;
  // Whole UTF-16 units plus one, zero-filled, as the second query reads them: an odd last byte pairs with a NUL.
  std::string buffer((value->data.size() / 2 + 1) * 2, '\0');
  std::copy(value->data.begin(), value->data.end(), buffer.begin());
  std::string text = reg::utf16le_decode(buffer);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // Expanded after the NULs are gone and before trimming, so white space brought in by a variable
  // is trimmed too. A REG_SZ value keeps its %NAME% text as it is.
  if (value->type == reg::ValueType::ExpandSz) text = winapi::expand_environment_strings(text);
  std::string trimmed(text::trim_unicode_space(text));
  // A blank value thus looks the same as a missing one, also to has_install_versions.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> read_hklm_string(std::string_view key_path, std::string_view value_name) {
  return read_reg_string(RegHive::LocalMachine, key_path, value_name, false);
}

Status write_hklm_string(std::string_view key_path, std::string_view value_name, std::string_view text) {
  auto key = reg::default_registry().create_key(RegHive::LocalMachine, key_path, reg::View::Bits64);
  if (!key) return call_failed("RegCreateKeyExW", key_path, key.error());
  // If this fails, a key just created above stays behind without the value.
  if (auto set = key->set_value(value_name, reg::Value::string(text)); !set) {
    return call_failed("RegSetValueExW", value_name, set.error());
  }
  return {};
}

Status delete_hklm_value(std::string_view key_path, std::string_view value_name) {
  auto key = reg::default_registry().open_key(RegHive::LocalMachine, key_path, reg::View::Bits64);
  if (!key) {
    // Only "not found" counts as done, which makes the deletion repeatable; a refusal such as
    // access denied is still reported.
    if (key.code() == reg::win32::kFileNotFound) return {};
    return call_failed("RegOpenKeyExW", key_path, key.error());
  }
  if (auto deleted = key->delete_value(value_name); !deleted && deleted.code() != reg::win32::kFileNotFound) {
    return call_failed("RegDeleteValueW", value_name, deleted.error());
  }
  return {};
}

std::optional<std::string> read_desktop_value(std::string_view value_name) {
  return read_hklm_string(kDesktopKey, value_name);
}
Status write_desktop_value(std::string_view value_name, std::string_view text) {
  return write_hklm_string(kDesktopKey, value_name, text);
}
Status delete_desktop_value(std::string_view value_name) { return delete_hklm_value(kDesktopKey, value_name); }
Status write_runonce_value(std::string_view value_name, std::string_view text) {
  return write_hklm_string(kRunOnceKey, value_name, text);
}
Status delete_runonce_value(std::string_view value_name) { return delete_hklm_value(kRunOnceKey, value_name); }

std::vector<std::string> enum_reg_subkeys(RegHive hive, std::string_view key_path, bool view_32bit) {
  auto key = reg::default_registry().open_key(hive, key_path, view_of(view_32bit));
  if (!key) return {};
  auto names = key->subkey_names();
  // A failed listing looks the same as a key without subkeys, so an empty result does not prove
  // that there are none.
  if (!names) return {};
  return std::move(*names);
}

Status delete_reg_key_tree(RegHive hive, std::string_view key_path, bool view_32bit) {
  // "SOFTWARE\Varnex\Desktop" gives the parent "SOFTWARE\Varnex"; a path without a backslash gives
  // an empty parent.
  const auto cut = key_path.rfind('\\');
  const std::string_view parent = cut == std::string_view::npos ? std::string_view() : key_path.substr(0, cut);
  const reg::Registry store = reg::default_registry();
  // The parent is opened only as a check, so that a failure there is reported under its own call
  // and path; the deletion itself starts from the hive with the full path.
  if (auto opened = store.open_key(hive, parent, view_of(view_32bit)); !opened) {
    if (opened.code() == reg::win32::kFileNotFound) return {};
    return call_failed("RegOpenKeyExW", parent, opened.error());
  }
  // The parent may exist without the key, so "not found" has to be accepted here as well.
  if (auto deleted = store.delete_key_tree(hive, key_path, view_of(view_32bit));
      !deleted && deleted.code() != reg::win32::kFileNotFound) {
    return call_failed("RegDeleteTreeW", key_path, deleted.error());
  }
  return {};
}

}  // namespace varnex::installer
