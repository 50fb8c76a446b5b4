// The SSH key store: the user's private keys held in memory (never written anywhere) so the built-in agent can
// list and sign with them. Keys come from the candidate key files (the SSH config's IdentityFile values, then
// id_ed25519, id_ecdsa, id_rsa in the SSH folder) and from clients of the built-in agent; each entry is ready,
// locked (waiting for its passphrase) or in error. Each application has its own store behind one lock (its
// SshAgent's); tests make their own.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/ssh/openssh_key.h"
#include "common/ssh/secret_bytes.h"
#include "desktop/src/utils/app_handle.h"
#include "desktop/src/utils/event_emitter.h"

namespace varnex::desktop::ssh {

// Payloads of the events this unit sends, in their wire form (JSON field order and types).

struct SshPassphraseNeededPayload {
  std::string path;
  std::string fingerprint;
  std::string comment;
  std::string algorithm;
};

void to_json(nlohmann::ordered_json& j, const SshPassphraseNeededPayload& p);

enum class SshKeyState { Ready, Locked, Error };
std::string_view ssh_key_state_name(SshKeyState state);  // "ready", "locked", "error"

// What the web pages see of one key.
struct SshKeyInfo {
  std::string path;
  std::string fingerprint;  // "SHA256:..." or empty where no public key is known
  std::string comment;
  std::string algorithm;  // empty for an error entry
  SshKeyState state = SshKeyState::Error;
  std::optional<std::string> error;  // the entry's message for an error entry
};
void to_json(nlohmann::ordered_json& j, const SshKeyInfo& info);

// One store of keys. Its entries are kept in the source file: nothing outside it sees key material.
class SshKeyStore {
 public:
  SshKeyStore();
  ~SshKeyStore();
  SshKeyStore(const SshKeyStore&) = delete;
  SshKeyStore& operator=(const SshKeyStore&) = delete;
  struct Entries;
  Entries& entries() { return *entries_; }

 private:
  std::unique_ptr<Entries> entries_;
};

// The candidate key files in order, duplicates (as paths) removed: the config's IdentityFile values ("~" and
// "~/..." against the folder that holds the SSH folder), then the three default names in the SSH folder.
std::vector<std::string> key_file_candidates();

// The companion public key file: the path text with ".pub" appended.
std::string public_key_path(std::string_view private_key_path);

// Rescans the candidate files and replaces the store's entries (ready entries of files still found are kept
// as they are, so an unlocked key stays unlocked); returns every entry in path order.
std::vector<SshKeyInfo> discover_key_files(SshKeyStore& keys);

// Opens a locked entry with its passphrase. Errors: "unknown key {}", the entry's own message for an error
// entry, "key is already unlocked", "wrong passphrase", "cannot decrypt: {}". The passphrase is wiped when
// the call returns and never logged.
Result<SshKeyInfo> unlock_key(SshKeyStore& keys, std::string_view path, varnex::ssh::SecretText passphrase);

// Removes every entry, ready ones included; their key material is wiped.
void clear_key_store(SshKeyStore& keys);

// Stores a key a client added through the built-in agent as a ready entry "<agent>/" + its fingerprint.
void insert_agent_key(SshKeyStore& keys, varnex::ssh::PrivateKey key);

// (public key, comment) of every ready entry, in path order.
std::vector<std::pair<varnex::ssh::PublicKey, std::string>> ready_identities(SshKeyStore& keys);

// Signs with the first ready entry whose public key is `key`, holding the store's lock while it signs.
// Errors: "no matching key" or those of varnex::ssh::sign.
Result<std::vector<std::uint8_t>> sign_with_ready_key(SshKeyStore& keys, const varnex::ssh::PublicKey& key,
                                                     std::span<const std::uint8_t> data, std::uint32_t flags);

// The store's current entries, in path order (no rescan).
std::vector<SshKeyInfo> key_store_entries(SshKeyStore& keys);

// Emits `ssh-passphrase-needed` for every locked record, in list order.
void notify_locked_keys(const utils::AppHandle& app, const std::vector<SshKeyInfo>& keys);

}  // namespace varnex::desktop::ssh
