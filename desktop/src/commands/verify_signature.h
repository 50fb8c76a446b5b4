// `verify_signature`: whether a file carries a valid minisign signature by the key built into the program. The
// web interface asks it for a downloaded installation package before it lets the installer start.
#pragma once

#include "common/fs/fd.h"
#include "common/minisign/minisign.h"
#include "common/result.h"
#include "desktop/src/commands/command_row.h"

#include <string>
#include <string_view>
#include <vector>

namespace varnex::desktop::commands {

inline constexpr std::string_view kVerifySignatureLogTarget = "varnex_desktop_lib::commands::verify_signature";

// Reads the open file `fd` once, front to back, in chunks of minisign::kChunkSize, checks a prehashed signature
// over it and gives the signature's trusted comment. Fails with "Failed to initialize streaming signature
// verification: {}", "Failed to read file during signature verification: {}" or "Signature verification
// failed: {}".
Result<std::string> verify_signature_streaming(fs::UniqueFd fd, const minisign::PublicKey& key,
                                               const minisign::Signature& signature);

// The command's body with the key it trusts (base64 of a minisign public-key file): true, or the failure text,
// logged as "Signature verification failed for file {}: {}". A path that is no regular file (a FIFO, a device)
// is refused before anything is read from it.
Result<bool> verify_signature(const std::string& file_path, const std::string& signature,
                              std::string_view public_key_base64);

// Row of `verify_signature`, trusting the built-in key.
std::vector<CommandRow> verify_signature_rows();

}  // namespace varnex::desktop::commands
