// Test helpers around the real OpenSSH tools: key files made at test time with ssh-keygen (no private key is
// kept in the tree), a real ssh-agent serving a socket, and a small runner for ssh-add / ssh-keygen / socat.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"

namespace varnex::testing_support {

struct ToolRun {
  int exit_code = -1;  // -1 when the program could not run or was killed at the time limit
  std::string output;  // standard output and standard error together
};

// Runs argv[0] (found on PATH) with extra environment variables and optional standard input, waiting at most
// `limit`.
ToolRun run_tool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                 const std::string& input = "", std::chrono::seconds limit = std::chrono::seconds(60));

struct KeySpec {
  std::string type;        // "ed25519", "ecdsa", "rsa", "dsa"
  int bits = 0;            // 0: the tool's default
  std::string passphrase;  // empty: not protected
  std::string cipher;      // with a passphrase: "aes256-ctr", "aes256-gcm@openssh.com", ...; empty: the default
  std::string comment = "fixture@test";
};

// Writes `path` and `path.pub` with ssh-keygen (few KDF rounds, so tests stay quick). Fails the running test
// on error.
void make_key(const std::filesystem::path& path, const KeySpec& spec);

// The SHA256 fingerprint that ssh-keygen -l prints for a key file.
std::string tool_fingerprint(const std::filesystem::path& pub_path);

// A real ssh-agent in the foreground on `socket_path`, stopped when dropped.
class SshAgentProcess {
 public:
  explicit SshAgentProcess(const std::filesystem::path& socket_path);
  ~SshAgentProcess();
  SshAgentProcess(const SshAgentProcess&) = delete;
  SshAgentProcess& operator=(const SshAgentProcess&) = delete;
  const std::filesystem::path& socket() const { return socket_; }
  // ssh-add with SSH_AUTH_SOCK set to this agent.
  ToolRun add(const std::vector<std::string>& args) const;

 private:
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

// A program running in the background (socat, a scripted peer), killed when dropped.
class BackgroundTool {
 public:
  explicit BackgroundTool(const std::vector<std::string>& argv);
  ~BackgroundTool();
  BackgroundTool(const BackgroundTool&) = delete;
  BackgroundTool& operator=(const BackgroundTool&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits (bounded) until `path` exists; false when it never appeared.
bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace varnex::testing_support
