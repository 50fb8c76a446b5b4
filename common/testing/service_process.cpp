#include "common/testing/service_process.h"

#include "common/testing/build_paths.h"

#include "common/http/http_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <utility>


namespace varnex::testing_support {
namespace {

// The recorded requests can be many (bodies over 1 MiB are left out of them).
constexpr std::size_t kControlAnswerLimit = 256 * 1024 * 1024;

}  // namespace

ServiceProcess::ServiceProcess(std::string host, int port) : host_(std::move(host)) {
  const std::string port_text = std::to_string(port);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::setenv("PORT", port_text.c_str(), 1);
    ::setenv("SERVICE_HOST", host_.c_str(), 1);
    std::string entry = (source_dir() / "testing/service").string();
    ::execlp("node", "node", entry.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::string marker = "listening on http://" + host_ + ":";
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    auto at = seen.find(marker);
    if (at != std::string::npos && seen.find('\n', at) != std::string::npos) {
      port_ = std::atoi(seen.c_str() + at + marker.size());
      break;
    }
  }
  ::close(out[0]);  // the service writes nothing we read later; it ignores a closed pipe
  if (port_ == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("the service stand-in did not start: " + seen);
  }
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      ::usleep(100 * 1000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ServiceProcess::url(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path;
}

void ServiceProcess::reset() const {
  http::Request r;
  r.method = "POST";
  r.url = url("/__control/reset");
  r.body_limit = kControlAnswerLimit;
  (void)http::send(r);
}

void ServiceProcess::script(const nlohmann::json& script) const {
  http::Request r;
  r.method = "POST";
  r.url = url("/__control/script");
  r.body_limit = kControlAnswerLimit;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = script.dump();
  auto resp = http::send(r);
  if (!resp.ok() || resp.status != 200) throw std::runtime_error("script refused: " + resp.body + resp.error_text);
}

nlohmann::json ServiceProcess::post(const std::string& control_path, const nlohmann::json& body) const {
  http::Request r;
  r.method = "POST";
  r.url = url("/__control/" + control_path);
  r.body_limit = kControlAnswerLimit;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body.dump();
  auto resp = http::send(r);
  if (!resp.ok() || resp.status != 200)
    throw std::runtime_error(control_path + " refused: " + resp.body + resp.error_text);
  return nlohmann::json::parse(resp.body, nullptr, false);
}

nlohmann::json ServiceProcess::get(const std::string& control_path) const {
  http::Request r;
  r.url = url("/__control/" + control_path);
  r.body_limit = kControlAnswerLimit;
  auto resp = http::send(r);
  if (!resp.ok()) throw std::runtime_error(resp.error_text);
  return nlohmann::json::parse(resp.body);
}

}  // namespace varnex::testing_support
