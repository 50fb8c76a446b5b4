/*
 * Keeps a Windows-style registry in two JSON files, one for the machine and one for all users. A
 * caller's hive, path and view are first resolved to a list of components inside one of those
 * files. Reads load the file anew and walk the components; writes go through one locked load,
 * change and save. A Key therefore holds a resolved path and no data, and a key removed elsewhere
 * shows up as deleted at the next call. Names are compared in a folded upper-case form but stored
 * as first written.
 */
#include "common/winapi/registry.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/fs/atomic_file.h"
#include "common/winapi/known_folders.h"

namespace varnex::winapi::registry {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::size_t kMaxKeyNameUnits = 255;
constexpr std::size_t kMaxValueNameUnits = 16383;
// Levels of keys below a hive's root. Every user's keys are a hive of their own one level below HKEY_USERS.
constexpr std::size_t kMaxDepth = 512;
constexpr int kFormat = 1;

// --- text ---------------------------------------------------------------------------------------------------

// Code points of UTF-8 text; a byte that does not start a valid sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view s) {
  // A bad sequence costs one byte, not its announced length, so the bytes after it get their own
  // chance: the truncated pair E2 82 yields two U+FFFD.
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    std::size_t len = 0;
    // The smallest code point that needs this length; it rejects overlong forms such as C0 80,
    // which would otherwise decode to zero.
    char32_t min = 0;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, len = 2, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, len = 3, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07, len = 4, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Surrogates are refused too, so the UTF-16 encoder never receives half a pair from here.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Takes code points up to 0x10FFFF and does not check for surrogates, which callers must have
// replaced. 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Windows' name limits count UTF-16 units, so U+1F600 counts as two here although it takes four
// bytes in UTF-8.
std::size_t utf16_units(std::string_view utf8) { return utf16le_encode(utf8).size() / 2; }

// The form names are compared in: Windows upper-cases each UTF-16 unit with its own table; the C.UTF-8
// locale's simple upper-case mapping of the BMP comes closest.
std::string fold(std::string_view name) {
  // Made once and kept for the life of the process. If the locale cannot be made, only a to z are
  // folded and other letters compare exactly.
  static locale_t utf8_locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(name.size());
  for (char32_t cp : decode_utf8(name)) {
    if (cp >= 'a' && cp <= 'z') {
      cp = cp - 'a' + 'A';
    } else if (cp >= 0x80 && cp < 0x10000 && utf8_locale != static_cast<locale_t>(0)) {
      cp = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(cp), utf8_locale));
    }
    append_utf8(out, cp);
  }
  return out;
}

// Equal bytes settle the common case without folding either name.
bool same_name(std::string_view a, std::string_view b) { return a == b || fold(a) == fold(b); }

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// Accepts both letter cases though to_hex writes lower case. An odd length or a stray character
// refuses the whole text, so no partial data comes back.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// --- the stored tree ----------------------------------------------------------------------------------------

struct Node {
  std::string name;
  std::vector<NamedValue> values;
  std::vector<Node> keys;
};

// Compares every child in turn, so it does not depend on the children being sorted.
Node* find_child(Node& parent, std::string_view name) {
  for (auto& k : parent.keys) {
    if (same_name(k.name, name)) return &k;
  }
  return nullptr;
}

// Keeps subkeys in the order they are listed in.
Node& insert_child(Node& parent, std::string name) {
  std::string key = fold(name);
  // Stops at the first sibling that sorts after the new name, which keeps an already sorted list
  // sorted. The returned reference holds only until the parent's list changes again.
  auto at = std::find_if(parent.keys.begin(), parent.keys.end(), [&](const Node& n) { return fold(n.name) > key; });
  Node child;
  child.name = std::move(name);
  return *parent.keys.insert(at, std::move(child));
}

// Walks to a key; components at positions below `create_upto` are created when missing.
Node* walk(Node& root, const std::vector<std::string>& comps, std::size_t create_upto) {
  // With 0 as the limit this is a pure lookup; with the full length it creates the whole path. An
  // empty path gives the root itself. An existing key keeps its stored spelling, whatever case the
  // caller used.
  Node* node = &root;
  for (std::size_t i = 0; i < comps.size(); ++i) {
    Node* next = find_child(*node, comps[i]);
    if (next == nullptr) {
      if (i >= create_upto) return nullptr;
      next = &insert_child(*node, comps[i]);
    }
    // Later insertions go into this node's own list, not the one that holds it, so the pointer
    // stays valid on the way down.
    node = next;
  }
  return node;
}

NamedValue* find_value(Node& node, std::string_view name) {
  for (auto& v : node.values) {
    if (same_name(v.name, name)) return &v;
  }
  return nullptr;
}

// There are two stored files for three public hives: the current user's keys are a subtree of the
// users file.
enum class Physical { Machine, Users };

std::string_view physical_hive_name(Physical p) { return p == Physical::Machine ? "HKEY_LOCAL_MACHINE" : "HKEY_USERS"; }

// The users file needs one level more because a user's SID takes up the first component: 513
// there, 512 for the machine.
std::size_t max_levels(Physical p) { return p == Physical::Users ? kMaxDepth + 1 : kMaxDepth; }

std::filesystem::path hive_file(const std::filesystem::path& root, Physical p) {
  return root / (p == Physical::Machine ? "HKLM.json" : "HKU.json");
}

// Recurses once per level of keys. Whatever is written here has to be readable by node_from_json,
// including the numeric form of a type.
ordered_json node_to_json(const Node& node) {
  ordered_json j = ordered_json::object();
  j["name"] = node.name;
  ordered_json values = ordered_json::array();
  for (const auto& v : node.values) {
    ordered_json jv = ordered_json::object();
    jv["name"] = v.name;
    auto tn = type_name(v.value.type);
    // A type without a name is kept as its number, so it survives a round trip.
    if (tn.empty()) {
      jv["type"] = static_cast<std::uint32_t>(v.value.type);
    } else {
      jv["type"] = tn;
    }
    jv["data"] = to_hex(v.value.data);
    values.push_back(std::move(jv));
  }
  j["values"] = std::move(values);
  ordered_json keys = ordered_json::array();
  for (const auto& k : node.keys) keys.push_back(node_to_json(k));
  j["keys"] = std::move(keys);
  return j;
}

// `levels_left`: how many levels of subkeys may still follow, so a hostile file cannot recurse without end.
bool node_from_json(const ordered_json& j, Node& out, std::string& why, std::size_t levels_left) {
  // The comma form sets the reason and returns false in one statement. On failure the output may
  // be half filled, and load discards it.
  if (!j.is_object()) return why = "a key is not an object", false;
  auto name = j.find("name");
  if (name == j.end() || !name->is_string()) return why = "a key has no name", false;
  out.name = name->get<std::string>();
  if (auto values = j.find("values"); values != j.end()) {
    if (!values->is_array()) return why = fmt::format("values of key '{}' are not a list", out.name), false;
    for (const auto& jv : *values) {
      NamedValue v;
      // An entry that is not an object yields end iterators, which the next test reports as
      // malformed before anything is dereferenced.
      auto vn = jv.is_object() ? jv.find("name") : jv.end();
      auto vt = jv.is_object() ? jv.find("type") : jv.end();
      auto vd = jv.is_object() ? jv.find("data") : jv.end();
      if (vn == jv.end() || !vn->is_string() || vt == jv.end() || vd == jv.end() || !vd->is_string()) {
        return why = fmt::format("a value of key '{}' is malformed", out.name), false;
      }
      v.name = vn->get<std::string>();
      if (vt->is_string()) {
        auto t = parse_type(vt->get<std::string>());
        if (!t) return why = fmt::format("value '{}' has an unknown type", v.name), false;
        v.value.type = *t;
      } else if (vt->is_number_unsigned()) {
        v.value.type = static_cast<ValueType>(vt->get<std::uint32_t>());
      } else {
        return why = fmt::format("value '{}' has an unknown type", v.name), false;
      }
      auto data = from_hex(vd->get<std::string>());
      if (!data) return why = fmt::format("value '{}' has data that is not hex", v.name), false;
      v.value.data = std::move(*data);
      out.values.push_back(std::move(v));
    }
  }
  if (auto keys = j.find("keys"); keys != j.end()) {
    if (!keys->is_array()) return why = fmt::format("subkeys of key '{}' are not a list", out.name), false;
    // An empty list is still fine at the last level. The test must come before the subtraction
    // below, which would wrap an unsigned zero to a huge allowance.
    if (!keys->empty() && levels_left == 0) return why = fmt::format("keys nested deeper than {} levels", kMaxDepth), false;
    for (const auto& jk : *keys) {
      Node child;
      if (!node_from_json(jk, child, why, levels_left - 1)) return false;
      out.keys.push_back(std::move(child));
    }
  }
  return true;
}

// A hive nests two JSON levels per level of keys (a key's object and its list of subkeys) below the document and
// the root key, and a value's object in its list at the bottom: nothing deeper belongs in a hive file.
constexpr std::size_t kMaxJsonDepth = 2 * (kMaxDepth + 1) + 4;

// Whether the arrays and objects of the text nest deeper than `limit`; strings are skipped. Looked at before the
// text is parsed, so a damaged file refuses as a whole, whatever member holds the depth and whether anything
// reads that member or not.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string and brackets inside names are
      // not counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The deepest user key object sits at 2 + 2 * 513 = 1028; its value list and a value in it
      // bring that to 1030, exactly the limit.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// A hive with no file yet is an empty tree, not an error. Reads call this without the store's
// lock; modify calls it with the lock held.
RegResult<Node> load(const std::filesystem::path& root, Physical p) {
  auto file = hive_file(root, p);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (ec) return RegError{win32::kRegistryIoFailed, fmt::format("{}: {}", file.string(), ec.message())};
    return Node{};
  }
  std::string text, error;
  if (!varnex::fs::read_file(file, text, &error)) {
    return RegError{win32::kRegistryIoFailed, fmt::format("{}: {}", file.string(), error)};
  }
  if (nests_deeper_than(text, kMaxJsonDepth))
    return RegError{win32::kBadDb, fmt::format("{}: nested deeper than a hive can be", file.string())};
  // With exceptions turned off, a syntax error comes back as a discarded value, which is tested
  // next.
  ordered_json j = ordered_json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return RegError{win32::kBadDb, fmt::format("{}: not a JSON object", file.string())};
  auto jr = j.find("root");
  Node tree;
  // This text is reported as it stands when the member is absent; node_from_json replaces it when
  // it fails.
  std::string why = "no root key";
  if (jr == j.end() || !node_from_json(*jr, tree, why, max_levels(p)))
    return RegError{win32::kBadDb, fmt::format("{}: {}", file.string(), why)};
  return tree;
}

std::string serialize(const Node& tree, Physical p) {
  ordered_json j = ordered_json::object();
  j["format"] = kFormat;
  j["hive"] = physical_hive_name(p);
  j["root"] = node_to_json(tree);
  return j.dump(1) + "\n";
}

// Holds the store's lock file locked for the life of the object.
class StoreLock {
 public:
  // A constructor cannot return the failure, so the caller must check error() before relying on
  // the lock. The lock belongs to this open of the file, so a second StoreLock on the same store
  // waits even within one process: a change callback must not start another modify.
  explicit StoreLock(const std::filesystem::path& root) {
    auto file = root / "registry.lock";
    // Read-only is enough for flock and works on a lock file another account created.
    fd_ = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error_ = fmt::format("{}: {}", file.string(), std::strerror(errno));
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      // A signal only interrupts the wait, so it is taken up again.
      if (errno == EINTR) continue;
      // The message is built before the close, which may overwrite errno.
      error_ = fmt::format("{}: {}", file.string(), std::strerror(errno));
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// One read-modify-write of a hive file under the store's lock. `change` answers whether it changed anything;
// an unchanged tree is not written.
RegStatus modify(const std::filesystem::path& root, Physical p, const std::function<RegResult<bool>(Node&)>& change) {
  std::error_code ec;
  // The folder has to exist first, because the lock file lives in it.
  std::filesystem::create_directories(root, ec);
  if (ec) return RegError{win32::kRegistryIoFailed, fmt::format("{}: {}", root.string(), ec.message())};
  StoreLock lock(root);
  if (!lock.error().empty()) return RegError{win32::kRegistryIoFailed, lock.error()};
  // Loading after the lock is taken matters: a tree read earlier could miss another process's
  // write and then overwrite it.
  auto tree = load(root, p);
  if (!tree) return tree.error();
  auto changed = change(*tree);
  // An error leaves the stored file as it was, even if the callback had already altered the tree
  // in memory.
  if (!changed) return changed.error();
  if (!*changed) return {};
  auto file = hive_file(root, p);
  auto error = varnex::fs::write_file_atomic(file, serialize(*tree, p));
  if (!error.empty()) return RegError{win32::kRegistryIoFailed, fmt::format("{}: {}", file.string(), error)};
  return {};
}

// --- key paths ----------------------------------------------------------------------------------------------

struct Location {
  Physical physical = Physical::Machine;
  std::vector<std::string> comps;  // in the stored hive
  // How many leading components the caller did not name: 1 for the current user's SID, otherwise
  // 0. Those keys count as existing even when nothing is stored for them.
  std::size_t implicit = 0;
  std::string path;  // inside the caller's hive, after the view's mapping
};

// Outer backslashes are dropped and an empty path means the hive's root, but an empty name in the
// middle, as in A\\B, is refused.
RegResult<Location> resolve(Hive hive, std::string_view path, View view) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  std::vector<std::string> comps;
  std::size_t i = 0;
  // After the last component the index is one past the length, which ends the loop: for A\B it
  // runs 0, 2, 4.
  while (!path.empty() && i <= path.size()) {
    std::size_t end = path.find('\\', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view c = path.substr(i, end - i);
    if (c.empty()) return RegError{win32::kInvalidParameter, fmt::format("empty key name in path '{}'", path)};
    if (utf16_units(c) > kMaxKeyNameUnits)
      return RegError{win32::kInvalidParameter, "key name longer than 255 characters"};
    comps.emplace_back(c);
    i = end + 1;
  }
  // In the 32-bit view SOFTWARE\Foo becomes SOFTWARE\WOW6432Node\Foo. A path that already names
  // WOW6432Node is left alone, so resolving a mapped path again does not insert it twice.
  if (hive == Hive::LocalMachine && view == View::Bits32 && !comps.empty() && same_name(comps[0], "SOFTWARE") &&
      !(comps.size() > 1 && same_name(comps[1], "WOW6432Node"))) {
    comps.insert(comps.begin() + 1, "WOW6432Node");
  }
  Location loc;
  // The display path is built before the SID goes in, so messages and full_name show the path
  // under the caller's own hive.
  for (std::size_t k = 0; k < comps.size(); ++k) {
    if (k > 0) loc.path += '\\';
    loc.path += comps[k];
  }
  if (hive == Hive::CurrentUser) {
    comps.insert(comps.begin(), current_user_sid());
    loc.implicit = 1;
  }
  loc.physical = hive == Hive::LocalMachine ? Physical::Machine : Physical::Users;
  // Checked after both insertions, since they count as stored levels. Without it a key could be
  // written that load would then refuse, taking the whole hive with it.
  if (comps.size() > max_levels(loc.physical))
    return RegError{win32::kInvalidParameter, fmt::format("key path deeper than {} levels", kMaxDepth)};
  loc.comps = std::move(comps);
  return loc;
}

RegStatus check_value_name(std::string_view name) {
  if (utf16_units(name) > kMaxValueNameUnits) return RegError{win32::kInvalidParameter, "value name too long"};
  return {};
}

// For a Key whose path was there when it was opened or created but is missing from the tree just
// loaded.
RegError key_deleted(const std::string& path) {
  return RegError{win32::kKeyDeleted, fmt::format("key '{}' has been deleted", path)};
}

}  // namespace

// --- names --------------------------------------------------------------------------------------------------

std::string_view hive_name(Hive hive) {
  switch (hive) {
    case Hive::LocalMachine:
      return "HKEY_LOCAL_MACHINE";
    case Hive::CurrentUser:
      return "HKEY_CURRENT_USER";
    case Hive::Users:
      return "HKEY_USERS";
  }
  return "";
}

// Folding first makes the short and long names work in any letter case.
std::optional<Hive> parse_hive(std::string_view name) {
  std::string n = fold(name);
  if (n == "HKLM" || n == "HKEY_LOCAL_MACHINE") return Hive::LocalMachine;
  if (n == "HKCU" || n == "HKEY_CURRENT_USER") return Hive::CurrentUser;
  if (n == "HKU" || n == "HKEY_USERS") return Hive::Users;
  return std::nullopt;
}

// Built from the real user id, so uid 1000 gives S-1-5-21-0-0-0-1000. It names the user's key in
// the stored file, so a change of form would leave existing keys behind.
std::string current_user_sid() { return fmt::format("S-1-5-21-0-0-0-{}", ::getuid()); }

std::string_view type_name(ValueType type) {
  switch (type) {
    case ValueType::None:
      return "REG_NONE";
    case ValueType::Sz:
      return "REG_SZ";
    case ValueType::ExpandSz:
      return "REG_EXPAND_SZ";
    case ValueType::Binary:
      return "REG_BINARY";
    case ValueType::Dword:
      return "REG_DWORD";
    case ValueType::DwordBigEndian:
      return "REG_DWORD_BIG_ENDIAN";
    case ValueType::Link:
      return "REG_LINK";
    case ValueType::MultiSz:
      return "REG_MULTI_SZ";
    case ValueType::Qword:
      return "REG_QWORD";
  }
  return "";
}

// Looks through the names type_name gives, so a new type has to be added both there and to this
// list.
std::optional<ValueType> parse_type(std::string_view name) {
  std::string n = fold(name);
  for (auto t : {ValueType::None, ValueType::Sz, ValueType::ExpandSz, ValueType::Binary, ValueType::Dword,
                 ValueType::DwordBigEndian, ValueType::Link, ValueType::MultiSz, ValueType::Qword}) {
    if (n == type_name(t)) return t;
  }
  return std::nullopt;
}

std::string RegError::code_text() const { return fmt::format("WIN32_ERROR({})", code); }

// --- text forms ---------------------------------------------------------------------------------------------

std::string utf16le_encode(std::string_view utf8) {
  // Low byte first. U+1F600 less 0x10000 is 0xF600, whose upper and lower ten bits give the units
  // D83D and DE00.
  std::string out;
  out.reserve(utf8.size() * 2);
  auto unit = [&](char16_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (char32_t cp : decode_utf8(utf8)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<char16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16le_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  // A last odd byte is ignored.
  std::size_t n = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> char16_t {
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < n; ++i) {
    char16_t u = unit(i);
    // A high unit joins only with a low unit right after it: D83D DE00 gives back U+1F600. A half
    // on its own becomes U+FFFD, and the unit after it is read separately.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      char16_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  return out;
}

// --- values -------------------------------------------------------------------------------------------------

Value Value::string(std::string_view utf8, ValueType type) {
  std::string data = utf16le_encode(utf8);
  // Adds the terminating zero unit, so "A" is stored as 41 00 00 00 and an empty string as two
  // bytes.
  data.append(2, '\0');
  return Value{type, std::move(data)};
}

Value Value::from_dword(std::uint32_t number) {
  std::string data(4, '\0');
  // Shifting fixes the byte order whatever the machine's own: 258 is stored as 02 01 00 00.
  for (int i = 0; i < 4; ++i) data[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
  return Value{ValueType::Dword, std::move(data)};
}

Value Value::from_qword(std::uint64_t number) {
  std::string data(8, '\0');
  for (int i = 0; i < 8; ++i) data[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
  return Value{ValueType::Qword, std::move(data)};
}

Value Value::raw(ValueType type, std::string bytes) { return Value{type, std::move(bytes)}; }

// Takes off every zero at the end, however many there are, but keeps those inside, so the items of
// a multi-string stay separated by zeros.
std::string Value::text() const {
  std::string out = utf16le_decode(data);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::string Value::expanded_text() const {
  return type == ValueType::ExpandSz ? expand_environment_strings(text()) : text();
}

std::optional<std::uint32_t> Value::dword() const {
  if (data.size() != 4) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended into the
    // higher bits.
    auto b = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
    if (type == ValueType::Dword) {
      n |= b << (8 * i);
    } else if (type == ValueType::DwordBigEndian) {
      n = (n << 8) | b;
    } else {
      return std::nullopt;
    }
  }
  return n;
}

std::optional<std::uint64_t> Value::qword() const {
  if (type != ValueType::Qword || data.size() != 8) return std::nullopt;
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * i);
  return n;
}

// --- keys ---------------------------------------------------------------------------------------------------

std::string Key::full_name() const {
  std::string out(hive_name(hive_));
  if (!path_.empty()) out += '\\' + path_;
  return out;
}

namespace {

// The key's node in a freshly loaded tree, or null when it is gone. The implicit leading keys (HKCU's own key)
// exist even when nothing was stored under them yet.
const Node* find_key(Node& tree, const std::vector<std::string>& comps, std::size_t implicit) {
  // Static because its address is returned. Other results point into the caller's tree and last
  // only as long as it does.
  static const Node empty;
  const Node* node = walk(tree, comps, 0);
  if (node == nullptr && comps.size() <= implicit) return &empty;
  return node;
}

Physical physical_of(Hive hive) { return hive == Hive::LocalMachine ? Physical::Machine : Physical::Users; }

}  // namespace

// Reloads the hive on each call, so it sees what other processes have written since the key was
// opened. A missing value and a missing key give different error codes.
RegResult<Value> Key::query_value(std::string_view name) const {
  auto tree = load(root_, physical_of(hive_));
  if (!tree) return tree.error();
  const Node* node = find_key(*tree, physical_, implicit_);
  if (node == nullptr) return key_deleted(path_);
  for (const auto& v : node->values) {
    if (same_name(v.name, name)) return v.value;
  }
  return RegError{win32::kFileNotFound, fmt::format("no value '{}' in '{}'", name, full_name())};
}

RegStatus Key::set_value(std::string_view name, const Value& value) const {
  if (auto st = check_value_name(name); !st) return st;
  return modify(root_, physical_of(hive_), [&](Node& tree) -> RegResult<bool> {
    // Only the implicit part may be created, so the first write under HKCU makes the user's key,
    // while a deleted key is not brought back by writing to it.
    Node* node = walk(tree, physical_, implicit_);
    if (node == nullptr) return key_deleted(path_);
    if (NamedValue* existing = find_value(*node, name)) {
      // The same type and data report no change, which spares the rewrite of the file.
      if (existing->value == value) return false;
      existing->value = value;
    } else {
      node->values.push_back(NamedValue{std::string(name), value});
    }
    return true;
  });
}

RegStatus Key::delete_value(std::string_view name) const {
  return modify(root_, physical_of(hive_), [&](Node& tree) -> RegResult<bool> {
    // Looks up without creating anything. A user key that was never stored has no values, so the
    // answer there is "not found" rather than "deleted".
    Node* node = walk(tree, physical_, 0);
    if (node == nullptr) {
      if (physical_.size() <= implicit_) return RegError{win32::kFileNotFound, fmt::format("no value '{}'", name)};
      return key_deleted(path_);
    }
    auto it = std::find_if(node->values.begin(), node->values.end(),
                           [&](const NamedValue& v) { return same_name(v.name, name); });
    if (it == node->values.end())
      return RegError{win32::kFileNotFound, fmt::format("no value '{}' in '{}'", name, full_name())};
    node->values.erase(it);
    return true;
  });
}

RegResult<std::vector<std::string>> Key::subkey_names() const {
  auto tree = load(root_, physical_of(hive_));
  if (!tree) return tree.error();
  const Node* node = find_key(*tree, physical_, implicit_);
  if (node == nullptr) return key_deleted(path_);
  // Sorted again because load keeps the file's own order. Pairing each name with its folded form
  // folds it once instead of at every comparison.
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& k : node->keys) sorted.emplace_back(fold(k.name), k.name);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& s : sorted) out.push_back(std::move(s.second));
  return out;
}

RegResult<std::vector<NamedValue>> Key::values() const {
  auto tree = load(root_, physical_of(hive_));
  if (!tree) return tree.error();
  const Node* node = find_key(*tree, physical_, implicit_);
  if (node == nullptr) return key_deleted(path_);
  // Values come in stored order, copied out because the tree ends with this call.
  return node->values;
}

// --- the store ----------------------------------------------------------------------------------------------

std::filesystem::path Registry::default_root() {
  // The first usable setting wins. An empty override counts as unset, and XDG_STATE_HOME and HOME
  // are passed over unless they are absolute, so the store never depends on the working directory
  // through them.
  if (const char* r = std::getenv("VARNEX_REGISTRY_ROOT"); r != nullptr && *r != '\0') return r;
  if (const char* s = std::getenv("XDG_STATE_HOME"); s != nullptr && s[0] == '/') {
    return std::filesystem::path(s) / "varnex-registry";
  }
  std::filesystem::path home = "/";
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    home = h;
  } else {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // The directory string lies inside the buffer, so it has to be copied into `home` before the
    // buffer goes out of scope. If the lookup fails too, `home` stays "/".
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  return home / ".local" / "state" / "varnex-registry";
}

RegResult<Key> Registry::open_key(Hive hive, std::string_view path, View view) const {
  auto loc = resolve(hive, path, view);
  if (!loc) return loc.error();
  auto tree = load(root_, loc->physical);
  if (!tree) return tree.error();
  // Tests for existence and keeps nothing of the tree. HKCU itself opens even before anything is
  // stored for the user.
  if (find_key(*tree, loc->comps, loc->implicit) == nullptr) {
    return RegError{win32::kFileNotFound, fmt::format("no key '{}\\{}'", hive_name(hive), loc->path)};
  }
  Key key;
  key.root_ = root_;
  key.hive_ = hive;
  key.view_ = view;
  key.path_ = loc->path;
  key.physical_ = std::move(loc->comps);
  key.implicit_ = loc->implicit;
  return key;
}

RegResult<Key> Registry::create_key(Hive hive, std::string_view path, View view) const {
  auto loc = resolve(hive, path, view);
  if (!loc) return loc.error();
  auto st = modify(root_, loc->physical, [&](Node& tree) -> RegResult<bool> {
    // Looking first lets an existing key be opened without rewriting the file; the second walk
    // then creates whatever levels are missing. Both run under one lock, so two processes creating
    // the same key end up sharing it.
    if (walk(tree, loc->comps, 0) != nullptr) return false;
    walk(tree, loc->comps, loc->comps.size());
    return true;
  });
  if (!st) return st.error();
  Key key;
  key.root_ = root_;
  key.hive_ = hive;
  key.view_ = view;
  key.path_ = loc->path;
  key.physical_ = std::move(loc->comps);
  key.implicit_ = loc->implicit;
  return key;
}

namespace {

// Serves both public deletions; `tree_too` decides whether subkeys go along or block the removal.
RegStatus remove_key(const std::filesystem::path& root, Hive hive, std::string_view path, View view, bool tree_too) {
  auto loc = resolve(hive, path, view);
  if (!loc) return loc.error();
  // Also guarantees at least one component, which taking the parent path and the last name below
  // relies on.
  if (loc->comps.size() <= loc->implicit) {
    return RegError{win32::kAccessDenied, fmt::format("'{}' is the root of a hive", hive_name(hive))};
  }
  return modify(root, loc->physical, [&](Node& tree) -> RegResult<bool> {
    std::vector<std::string> parent_path(loc->comps.begin(), loc->comps.end() - 1);
    Node* parent = walk(tree, parent_path, 0);
    auto missing = RegError{win32::kFileNotFound, fmt::format("no key '{}\\{}'", hive_name(hive), loc->path)};
    if (parent == nullptr) return missing;
    auto it = std::find_if(parent->keys.begin(), parent->keys.end(),
                           [&](const Node& n) { return same_name(n.name, loc->comps.back()); });
    if (it == parent->keys.end()) return missing;
    // A key that holds only values may still be deleted; only subkeys stand in the way.
    if (!tree_too && !it->keys.empty()) {
      return RegError{win32::kAccessDenied, fmt::format("key '{}\\{}' has subkeys", hive_name(hive), loc->path)};
    }
    // A node owns its values and subkeys, so everything beneath the key goes with this one erase.
    parent->keys.erase(it);
    return true;
  });
}

}  // namespace

RegStatus Registry::delete_key(Hive hive, std::string_view path, View view) const {
  return remove_key(root_, hive, path, view, false);
}

RegStatus Registry::delete_key_tree(Hive hive, std::string_view path, View view) const {
  return remove_key(root_, hive, path, view, true);
}

Registry default_registry() { return Registry(Registry::default_root()); }

}  // namespace varnex::winapi::registry
