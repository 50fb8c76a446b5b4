// The bcrypt-based key derivation that passphrase-protected OpenSSH private keys use to turn a passphrase and
// the file's salt and rounds into the cipher's key and IV.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/result.h"

namespace varnex::ssh {

// Fills `out` (1 to 1024 bytes) from the passphrase, salt and rounds (at least 1).
Status bcrypt_pbkdf(std::string_view passphrase, std::span<const std::uint8_t> salt, std::span<std::uint8_t> out,
                    std::uint32_t rounds);

}  // namespace varnex::ssh
