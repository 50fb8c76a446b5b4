// The registry: a file-backed store of typed values under keys, shared by the installer, the desktop program,
// the stand-in programs and the tests, with Windows' rules where the programs can tell the difference.
//
// - Hives HKEY_LOCAL_MACHINE, HKEY_USERS and HKEY_CURRENT_USER, which is the key of the current user under
//   HKEY_USERS (named by current_user_sid()), as on Windows.
// - Key and value names compare without regard to case and keep the case they were created with. Subkeys are
//   listed in name order (case ignored), values in the order they were first set.
// - Views: in the 32-bit view, HKEY_LOCAL_MACHINE\SOFTWARE\... is SOFTWARE\WOW6432Node\...; every other key is
//   the same in both views.
// - A value is its type and its raw bytes, exactly as written: a REG_SZ can be empty, hold only NULs or carry
//   several trailing NULs, and a REG_DWORD of the wrong size stays what it is.
// - Windows' size limits: a key name of at most 255 UTF-16 units, a value name of at most 16,383, and keys at
//   most 512 levels below a hive's root (HKEY_CURRENT_USER counts from the user's own key). Longer names and
//   deeper paths are refused with win32::kInvalidParameter; a store file nested deeper reads as win32::kBadDb.
// - Failures carry the Win32 error code a caller on Windows would see (2 for a missing key or value, ...).
//
// Storage: one JSON file per hive (HKLM.json, HKU.json) in the folder VARNEX_REGISTRY_ROOT, by default
// $XDG_STATE_HOME/varnex-registry (else ~/.local/state/varnex-registry). Every change is a read-modify-write
// under an exclusive flock on `registry.lock` in that folder and replaces the file atomically, so several
// processes may write at once and readers never see half a file.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace varnex::winapi::registry {

enum class Hive { LocalMachine, CurrentUser, Users };
enum class View { Bits64, Bits32 };  // KEY_WOW64_64KEY (this program's own view) and KEY_WOW64_32KEY

// The long name ("HKEY_LOCAL_MACHINE") and the short forms accepted on input ("HKLM", "HKCU", "HKU"; any case).
std::string_view hive_name(Hive hive);
std::optional<Hive> parse_hive(std::string_view name);

// The name of the current user's key under HKEY_USERS: "S-1-5-21-0-0-0-<uid>".
std::string current_user_sid();

enum class ValueType : std::uint32_t {
  None = 0,
  Sz = 1,
  ExpandSz = 2,
  Binary = 3,
  Dword = 4,
  DwordBigEndian = 5,
  Link = 6,
  MultiSz = 7,
  Qword = 11,
};

// "REG_SZ" and so on; parse accepts those names in any case.
std::string_view type_name(ValueType type);
std::optional<ValueType> parse_type(std::string_view name);

// Win32 error codes the store reports.
namespace win32 {
inline constexpr std::uint32_t kFileNotFound = 2;       // no such key or value
inline constexpr std::uint32_t kAccessDenied = 5;       // deleting a key that has subkeys, or a hive's root
inline constexpr std::uint32_t kInvalidParameter = 87;  // an empty path component, an over-long name or path
inline constexpr std::uint32_t kBadDb = 1009;           // a store file that cannot be understood
inline constexpr std::uint32_t kRegistryIoFailed = 1016;
inline constexpr std::uint32_t kKeyDeleted = 1018;  // the key of an open handle was deleted
}  // namespace win32

struct RegError {
  std::uint32_t code = 0;
  std::string detail;  // our own words on what failed, for logs; may be empty

  // "WIN32_ERROR(2)": how the programs write a code into their error texts.
  std::string code_text() const;
};

// A value or a RegError; code() gives 0 on success, as the Windows calls do.
template <typename T>
class [[nodiscard]] RegResult : public BasicResult<T, RegError> {
 public:
  using BasicResult<T, RegError>::BasicResult;
  std::uint32_t code() const { return this->ok() ? 0 : this->error().code; }
};

using RegStatus = RegResult<void>;

// UTF-16LE text forms. encode: UTF-8 to UTF-16LE bytes, no terminator (invalid UTF-8 becomes U+FFFD).
// decode: UTF-16LE bytes to UTF-8; an odd last byte is dropped, unpaired surrogates become U+FFFD.
std::string utf16le_encode(std::string_view utf8);
std::string utf16le_decode(std::string_view bytes);

struct Value {
  ValueType type = ValueType::None;
  std::string data;  // the raw bytes

  // REG_SZ / REG_EXPAND_SZ from text: UTF-16LE plus one terminating NUL, as Windows programs write them.
  static Value string(std::string_view utf8, ValueType type = ValueType::Sz);
  static Value from_dword(std::uint32_t number);  // REG_DWORD, 4 bytes little-endian
  static Value from_qword(std::uint64_t number);  // REG_QWORD, 8 bytes little-endian
  static Value raw(ValueType type, std::string bytes);

  bool is_string() const { return type == ValueType::Sz || type == ValueType::ExpandSz; }
  // The data decoded as UTF-16LE with all trailing NULs removed (whatever the type).
  std::string text() const;
  // text(), with %NAME% references expanded for REG_EXPAND_SZ (as a string read through RegGetValue).
  std::string expanded_text() const;
  // REG_DWORD (or REG_DWORD_BIG_ENDIAN) of exactly 4 bytes; REG_QWORD of exactly 8 bytes.
  std::optional<std::uint32_t> dword() const;
  std::optional<std::uint64_t> qword() const;

  bool operator==(const Value&) const = default;
};

struct NamedValue {
  std::string name;  // "" is the key's default value
  Value value;
};

// An open key: where it is, not a snapshot. Every call reads the store afresh, so a key deleted meanwhile
// answers win32::kKeyDeleted.
class Key {
 public:
  Hive hive() const { return hive_; }
  View view() const { return view_; }
  // The path inside the hive as it is stored for this view (WOW6432Node included), `\`-separated.
  const std::string& path() const { return path_; }
  // "HKEY_LOCAL_MACHINE\SOFTWARE\Varnex\Desktop".
  std::string full_name() const;

  RegResult<Value> query_value(std::string_view name) const;
  // Replaces a value of any type; an existing value keeps its name's case and its place.
  RegStatus set_value(std::string_view name, const Value& value) const;
  RegStatus delete_value(std::string_view name) const;
  RegResult<std::vector<std::string>> subkey_names() const;
  RegResult<std::vector<NamedValue>> values() const;

 private:
  friend class Registry;
  Key() = default;
  std::filesystem::path root_;
  Hive hive_ = Hive::LocalMachine;
  View view_ = View::Bits64;
  std::string path_;
  std::vector<std::string> physical_;  // path components in the stored hive (HKCU: the SID first)
  std::size_t implicit_ = 0;           // leading components that always exist (HKCU's own key)
};

// The store in one folder.
class Registry {
 public:
  explicit Registry(std::filesystem::path root) : root_(std::move(root)) {}

  // VARNEX_REGISTRY_ROOT, else the default folder described above.
  static std::filesystem::path default_root();
  const std::filesystem::path& root() const { return root_; }

  // Key paths are `\`-separated; leading and trailing `\` are ignored, the empty path is the hive itself.
  RegResult<Key> open_key(Hive hive, std::string_view path, View view = View::Bits64) const;
  // Opens the key, creating it and any missing parents first.
  RegResult<Key> create_key(Hive hive, std::string_view path, View view = View::Bits64) const;
  // Deletes a key that has no subkeys (win32::kAccessDenied otherwise, as on Windows).
  RegStatus delete_key(Hive hive, std::string_view path, View view = View::Bits64) const;
  // Deletes a key with all its subkeys and values.
  RegStatus delete_key_tree(Hive hive, std::string_view path, View view = View::Bits64) const;

 private:
  std::filesystem::path root_;
};

// The store at Registry::default_root(), looked up on every call.
Registry default_registry();

}  // namespace varnex::winapi::registry
