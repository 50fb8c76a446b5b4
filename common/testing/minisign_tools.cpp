/*
 * Drives the minisign command-line tool through files and hands the results back as text. Tool
 * failures are recorded as non-fatal test expectations, so the helpers still return and callers
 * may get an empty text or paths to files that do not exist.
 */
#include "common/testing/minisign_tools.h"

#include "common/testing/build_paths.h"
#include "common/testing/ssh_tools.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace varnex::testing_support {
namespace {

// A file that cannot be opened gives "", with no failure reported here.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string MinisignKeyPair::public_text() const { return read_all(public_key); }

MinisignKeyPair make_minisign_key(const std::filesystem::path& dir, const std::string& name) {
  MinisignKeyPair pair{dir / (name + ".pub"), dir / (name + ".key")};
  std::filesystem::create_directories(dir);
  // -W makes a key without a password, so no prompt can block the test; -f overwrites a pair of
  // the same name.
  auto r = run_tool({"minisign", "-G", "-W", "-f", "-p", pair.public_key.string(), "-s", pair.secret_key.string()});
  EXPECT_EQ(r.exit_code, 0) << "minisign -G failed: " << r.output;
  return pair;
}

// Only names the paths; it neither creates nor checks the files.
MinisignKeyPair build_update_key() {
  const std::filesystem::path dir = binary_dir() / "update-signing";
  return {dir / "updater.pub", dir / "updater.key"};
}

std::string minisign_sign(const std::filesystem::path& secret_key, const std::filesystem::path& file,
                          const SignOptions& options) {
  // A name of its own keeps a .minisig already lying beside the file untouched; this one is
  // removed once read.
  const std::filesystem::path out = file.string() + ".test-minisig";
  std::vector<std::string> argv = {"minisign", "-S", "-s", secret_key.string(), "-m", file.string(), "-x", out.string()};
  if (options.legacy) argv.push_back("-l");
  if (!options.trusted_comment.empty()) {
    argv.push_back("-t");
    argv.push_back(options.trusted_comment);
  }
  auto r = run_tool(argv);
  EXPECT_EQ(r.exit_code, 0) << "minisign -S failed: " << r.output;
  std::string text = read_all(out);
  std::filesystem::remove(out);
  return text;
}

std::string base64(std::string_view bytes) {
  // The encoded length counts the terminating NUL: 3 bytes need 5 characters here, and 4 remain
  // after the trim.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace varnex::testing_support
