/*
 * Checks a file's minisign signature by streaming the file through the verifier.
 * `verify_signature` decodes the key and the signature, opens the path as a regular file and hands
 * the descriptor to `verify_signature_streaming`, which reads it to the end before judging. The
 * first failing step ends the run, and its text is both logged and returned. The command row adds
 * the updater's public key, so the page supplies only a path and a signature.
 */
#include "desktop/src/commands/verify_signature.h"

#include "common/process/cli.h"
#include "common/winapi/paths.h"
#include "desktop/src/services/auto_updater/update_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace varnex::desktop::commands {
namespace {

using ::varnex::process::os_error_text;

// Opens a regular file for reading. The open itself does not wait (a FIFO with no writer would block it), and
// anything that is not a regular file is refused before a byte is read.
Result<fs::UniqueFd> open_regular_file(const std::string& file_path) {
  auto host = winapi::to_host_path(file_path);
  if (!host) return err(host.error());
  fs::UniqueFd fd(::open(host->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return err(os_error_text(errno));
  // The type is read from the open descriptor, not from the path, so it describes the very file
  // that will be read even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err("not a regular file");
  // Non-blocking mode was needed only for the open. A failure to clear it is ignored, since the
  // flag does not matter for reading a regular file.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

// Takes ownership of the descriptor, which is closed on return whatever the outcome.
Result<std::string> verify_signature_streaming(fs::UniqueFd fd, const minisign::PublicKey& key,
                                               const minisign::Signature& signature) {
  auto verifier = minisign::StreamVerifier::start(key, signature);
  if (!verifier) return err("Failed to initialize streaming signature verification: " + verifier.error());
  // A non-zero result is an errno value, which keeps a read error apart from a signature that does
  // not match.
  if (const int e = verifier->update_from(fd.get()); e != 0)
    return err("Failed to read file during signature verification: " + os_error_text(e));
  auto comment = verifier->finish();
  if (!comment) return err("Signature verification failed: " + comment.error());
  return comment;
}

Result<bool> verify_signature(const std::string& file_path, const std::string& signature,
                              std::string_view public_key_base64) {
  // The lambda gathers the early returns into one outcome, so a failure is logged in one place.
  // Key and signature are decoded first: a malformed signature fails without the file being
  // opened.
  auto outcome = [&]() -> Status {
    auto key = minisign::decode_public_key_base64(public_key_base64);
    if (!key) return err(key.error());
    auto sig = minisign::decode_signature_base64(signature);
    if (!sig) return err(sig.error());
    auto fd = open_regular_file(file_path);
    if (!fd) return err(fmt::format("Failed to open file {}: {}", file_path, fd.error()));
    auto verified = verify_signature_streaming(std::move(fd).value(), *key, *sig);
    if (!verified) return err(verified.error());
    return {};
  }();
  if (!outcome) {
    VLOG_ERROR(kVerifySignatureLogTarget, "Signature verification failed for file {}: {}", file_path,
               outcome.error());
    return err(outcome.error());
  }
  VLOG_INFO(kVerifySignatureLogTarget, "Signature verified successfully for file: {}", file_path);
  return true;
}

std::vector<CommandRow> verify_signature_rows() {
  std::vector<CommandRow> rows;
  // Asynchronous, unlike the other checks of its kind: it reads a whole package, which must not hold the
  // window's thread.
  rows.push_back(command({"verify_signature", Form::Async, std::string(kVerifySignatureLogTarget)},
                         args(arg::path("filePath"), arg::text("signature")), logs(show<0>("file_path")),
                         [](std::string file_path, std::string signature) -> Result<bool> {
                           return verify_signature(file_path, signature,
                                                   services::auto_updater::updater_public_key());
                         }));
  return rows;
}

}  // namespace varnex::desktop::commands
