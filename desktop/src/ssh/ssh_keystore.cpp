#include "desktop/src/ssh/ssh_keystore.h"

#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include "common/log/log.h"
#include "common/net/stream_io.h"
#include "common/text/decode.h"
#include "common/text/strings.h"
#include "desktop/src/utils/event_emitter.h"
#include "desktop/src/ssh/ssh_config.h"

namespace varnex::desktop::ssh {
namespace {

using utils::AppHandle;

constexpr const char* kSshKeystoreLogTarget = "varnex_desktop_lib::services::ssh_keystore";
constexpr std::string_view kAgentPrefix = "<agent>/";

struct Entry {
  SshKeyState state = SshKeyState::Error;
  std::optional<varnex::ssh::PrivateKey> key;              // ready
  std::optional<varnex::ssh::KeyFile> locked_file;         // locked: as read, still encrypted
  std::optional<varnex::ssh::PublicKeyLine> companion;     // locked: the .pub file, when readable
  std::string error;                               // error
};

struct PathLess {
  bool operator()(const std::string& a, const std::string& b) const { return compare_path_text(a, b) < 0; }
};


SshKeyInfo info_of(const std::string& path, const Entry& e) {
  SshKeyInfo info;
  info.path = path;
  info.state = e.state;
  switch (e.state) {
    case SshKeyState::Ready:
      info.fingerprint = varnex::ssh::fingerprint_sha256(e.key->public_key());
      info.comment = e.key->comment();
      info.algorithm = e.key->public_key().algorithm;
      break;
    case SshKeyState::Locked:
      if (e.companion) {
        info.fingerprint = varnex::ssh::fingerprint_sha256(e.companion->key);
        info.comment = e.companion->comment;
        info.algorithm = e.companion->key.algorithm;
      } else {
        // An encrypted key keeps its comment in the encrypted part; only its type is readable.
        info.algorithm = e.locked_file->public_key.algorithm;
      }
      break;
    case SshKeyState::Error:
      info.error = e.error;
      break;
  }
  return info;
}

// The whole file as UTF-8 text in wiped memory (it may hold a key in the clear).
Result<varnex::ssh::SecretBytes> read_text_file(const std::string& path) {
  std::ifstream in(host_path_of(path), std::ios::binary);
  if (!in) return err(net::errno_text(errno));
  varnex::ssh::SecretBytes bytes;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.insert(bytes.end(), buf, buf + in.gcount());
    sodium_memzero(buf, sizeof buf);
  }
  if (in.bad()) return err(net::errno_text(errno));
  if (!text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
    return err("stream did not contain valid UTF-8");
  return bytes;
}

Entry read_entry(const std::string& path) {
  Entry e;
  auto bytes = read_text_file(path);
  if (!bytes) {
    e.error = "cannot read: " + bytes.error();
    return e;
  }
  auto file = varnex::ssh::parse_key_file(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!file) {
    e.error = "not an OpenSSH private key: " + file.error();
    return e;
  }
  if (!file->encrypted()) {
    auto key = varnex::ssh::open_key_file(*file);
    if (!key) {
      e.error = "not an OpenSSH private key: " + key.error();
      return e;
    }
    e.state = SshKeyState::Ready;
    e.key.emplace(std::move(key).value());
    return e;
  }
  e.state = SshKeyState::Locked;
  if (auto pub = read_text_file(public_key_path(path))) {
    // Not compared with the private key: the file's own header names the key, the .pub only describes it.
    auto line = varnex::ssh::parse_public_key_line(
        text::trim_ascii_space(std::string_view(reinterpret_cast<const char*>(pub->data()), pub->size())));
    if (line) e.companion.emplace(std::move(line).value());
  }
  e.locked_file.emplace(std::move(file).value());
  return e;
}

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(host_path_of(path), ec);
}

}  // namespace

struct SshKeyStore::Entries {
  std::mutex mutex;
  std::map<std::string, Entry, PathLess> entries;
};

SshKeyStore::SshKeyStore() : entries_(std::make_unique<Entries>()) {}
SshKeyStore::~SshKeyStore() = default;

std::string_view ssh_key_state_name(SshKeyState state) {
  switch (state) {
    case SshKeyState::Ready: return "ready";
    case SshKeyState::Locked: return "locked";
    case SshKeyState::Error: return "error";
  }
  return "error";
}

void to_json(nlohmann::ordered_json& j, const SshKeyInfo& info) {
  j = nlohmann::ordered_json::object();
  j["path"] = info.path;
  j["fingerprint"] = info.fingerprint;
  j["comment"] = info.comment;
  j["algorithm"] = info.algorithm;
  j["state"] = ssh_key_state_name(info.state);
  j["error"] = info.error ? nlohmann::ordered_json(*info.error) : nlohmann::ordered_json(nullptr);
}

std::vector<std::string> key_file_candidates() {
  std::vector<std::string> out;
  auto add = [&](std::string p) {
    for (const auto& o : out)
      if (compare_path_text(o, p) == 0) return;
    out.push_back(std::move(p));
  };
  auto dir = ssh_dir();
  auto home = ssh_home();
  for (auto& value : identity_files()) {
    if (home && value == "~") {
      add(*home);
    } else if (home && value.rfind("~/", 0) == 0) {
      add(join_path_text(*home, value.substr(2)));
    } else {
      add(value);
    }
  }
  if (dir) {
    for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) add(join_path_text(*dir, name));
  }
  return out;
}

std::string public_key_path(std::string_view private_key_path) { return std::string(private_key_path) + ".pub"; }

std::vector<SshKeyInfo> discover_key_files(SshKeyStore& keys) {
  auto candidates = key_file_candidates();
  SshKeyStore::Entries& s = keys.entries();
  std::lock_guard lock(s.mutex);
  std::map<std::string, Entry, PathLess> next;
  for (const auto& path : candidates) {
    if (!is_regular_file(path)) continue;
    if (auto it = s.entries.find(path); it != s.entries.end() && it->second.state == SshKeyState::Ready) {
      // A key unlocked earlier stays unlocked: ready entries are not read again.
      next.emplace(path, std::move(it->second));
      continue;
    }
    next.emplace(path, read_entry(path));
  }
  s.entries = std::move(next);
  std::size_t ready = 0, locked = 0;
  std::vector<SshKeyInfo> out;
  for (const auto& [path, e] : s.entries) {
    ready += e.state == SshKeyState::Ready;
    locked += e.state == SshKeyState::Locked;
    out.push_back(info_of(path, e));
  }
  VLOG_INFO(kSshKeystoreLogTarget, "[SshKeyStore] discovered {} key file(s) (ready={}, locked={})", s.entries.size(),
            ready, locked);
  return out;
}

Result<SshKeyInfo> unlock_key(SshKeyStore& keys, std::string_view path, varnex::ssh::SecretText passphrase) {
  SshKeyStore::Entries& s = keys.entries();
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(std::string(path));
  if (it == s.entries.end()) return err(fmt::format("unknown key {}", path));
  Entry& e = it->second;
  if (e.state == SshKeyState::Error) return err(e.error);
  if (e.state == SshKeyState::Ready) return err("key is already unlocked");
  auto key = varnex::ssh::decrypt_key_file(*e.locked_file, passphrase.view());
  if (!key) {
    if (key.error().wrong_passphrase) return err("wrong passphrase");
    return err("cannot decrypt: " + key.error().message);
  }
  VLOG_INFO(kSshKeystoreLogTarget, "[SshKeyStore] unlocked {} ({})", path, varnex::ssh::fingerprint_sha256(key->public_key()));
  Entry ready;
  ready.state = SshKeyState::Ready;
  ready.key.emplace(std::move(key).value());
  e = std::move(ready);
  return info_of(it->first, e);
}

void clear_key_store(SshKeyStore& keys) {
  SshKeyStore::Entries& s = keys.entries();
  std::map<std::string, Entry, PathLess> dropped;
  {
    std::lock_guard lock(s.mutex);
    dropped.swap(s.entries);
  }
}

void insert_agent_key(SshKeyStore& keys, varnex::ssh::PrivateKey key) {
  std::string path = std::string(kAgentPrefix) + varnex::ssh::fingerprint_sha256(key.public_key());
  Entry e;
  e.state = SshKeyState::Ready;
  e.key.emplace(std::move(key));
  SshKeyStore::Entries& s = keys.entries();
  std::lock_guard lock(s.mutex);
  s.entries.insert_or_assign(std::move(path), std::move(e));
}

std::vector<std::pair<varnex::ssh::PublicKey, std::string>> ready_identities(SshKeyStore& keys) {
  SshKeyStore::Entries& s = keys.entries();
  std::lock_guard lock(s.mutex);
  std::vector<std::pair<varnex::ssh::PublicKey, std::string>> out;
  for (const auto& [path, e] : s.entries)
    if (e.state == SshKeyState::Ready) out.emplace_back(e.key->public_key(), e.key->comment());
  return out;
}

Result<std::vector<std::uint8_t>> sign_with_ready_key(SshKeyStore& keys, const varnex::ssh::PublicKey& key,
                                                     std::span<const std::uint8_t> data, std::uint32_t flags) {
  SshKeyStore::Entries& s = keys.entries();
  std::lock_guard lock(s.mutex);
  for (const auto& [path, e] : s.entries) {
    if (e.state == SshKeyState::Ready && e.key->public_key() == key) return varnex::ssh::sign(*e.key, data, flags);
  }
  return err("no matching key");
}

std::vector<SshKeyInfo> key_store_entries(SshKeyStore& keys) {
  SshKeyStore::Entries& s = keys.entries();
  std::lock_guard lock(s.mutex);
  std::vector<SshKeyInfo> out;
  for (const auto& [path, e] : s.entries) out.push_back(info_of(path, e));
  return out;
}

void notify_locked_keys(const AppHandle& app, const std::vector<SshKeyInfo>& keys) {
  for (const auto& k : keys) {
    if (k.state != SshKeyState::Locked) continue;
    ipc_emit(app, "ssh-passphrase-needed", SshPassphraseNeededPayload{k.path, k.fingerprint, k.comment, k.algorithm});
  }
}

void to_json(nlohmann::ordered_json& j, const SshPassphraseNeededPayload& p) {
  j = nlohmann::ordered_json::object();
  j["path"] = p.path;
  j["fingerprint"] = p.fingerprint;
  j["comment"] = p.comment;
  j["algorithm"] = p.algorithm;
}

}  // namespace varnex::desktop::ssh
