// download_file_stream beside curl: one body of the given size (1 GiB by default) from a loopback server that
// answers with a Content-Length from memory, fetched in alternating rounds by `curl -o FILE` and by the command
// into the user's temporary folder (a folder of its own here), both on the same disk. Prints each round, the
// medians and the ratio command / curl (below 1: the command is faster). The command flushes the file to disk
// before it presents it; curl does not, so the time of an fsync of curl's file is shown beside it as well.
//
//   varnex-bench-download [MiB=1024] [rounds=3]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "desktop/src/commands/file/file_download.h"
#include "desktop/src/utils/testing/recording_webview.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Serves every request on its own thread with `size` bytes of a repeated 1 MiB pattern.
class BodyServer {
 public:
  explicit BodyServer(std::uint64_t size) : size_(size), chunk_(1 << 20, 'v') {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] { serve(c); }).detach();
      }
    });
  }
  ~BodyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/bench.bin", port_); }

 private:
  void serve(int c) {
    char buf[4096];
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return (void)::close(c);
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                                     "{}\r\nConnection: close\r\n\r\n", size_);
    bool ok = send_all(c, answer.data(), answer.size());
    for (std::uint64_t left = size_; ok && left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk_.size()));
      ok = send_all(c, chunk_.data(), n);
      left -= n;
    }
    ::close(c);
  }
  static bool send_all(int c, const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(c, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  std::uint64_t size_;
  std::string chunk_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
};

double run_curl(const std::string& url, const stdfs::path& out) {
  std::vector<std::string> args = {"curl", "--silent", "--show-error", "--fail", "--output", out.string(), url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::uint64_t size = mib << 20;

  const stdfs::path base = stdfs::temp_directory_path() / fmt::format("varnex-bench-download-{}", ::getpid());
  stdfs::create_directories(base / "Temp");
  ::setenv("VARNEX_DRIVE_C", base.c_str(), 1);
  ::setenv("TEMP", "C:\\Temp", 1);

  BodyServer server(size);
  varnex::desktop::utils::testing::RecordingApp rec;
  std::vector<double> curl_times, synced_times, ours_times;
  fmt::print("download of {} MiB from {} ({} rounds)\n", mib, server.url(), rounds);
  for (int round = 1; round <= rounds; ++round) {
    const double curl = run_curl(server.url(), base / "curl.bin");
    if (curl < 0 || stdfs::file_size(base / "curl.bin") != size) {
      fmt::print(stderr, "curl failed\n");
      return 1;
    }
    const auto sync_start = Clock::now();
    int fd = ::open((base / "curl.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ::fsync(fd);
    ::close(fd);
    const double sync = std::chrono::duration<double>(Clock::now() - sync_start).count();
    stdfs::remove(base / "curl.bin");

    const auto start = Clock::now();
    auto path = varnex::desktop::commands::file::download_file_stream(rec.app, server.url(), std::string("ours.bin"));
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    if (!path || stdfs::file_size(base / "Temp" / "ours.bin") != size) {
      fmt::print(stderr, "download_file_stream failed: {}\n", path ? "wrong size" : path.error());
      return 1;
    }
    stdfs::remove(base / "Temp" / "ours.bin");
    rec.webview->clear();
    curl_times.push_back(curl);
    synced_times.push_back(curl + sync);
    ours_times.push_back(ours);
    fmt::print("round {}: curl {:.3f} s ({:.0f} MiB/s; with an fsync after it {:.3f} s), download_file_stream {:.3f} s "
               "({:.0f} MiB/s)\n", round, curl, mib / curl, curl + sync, ours, mib / ours);
  }
  const double c = median(curl_times), cs = median(synced_times), o = median(ours_times);
  fmt::print("median: curl {:.3f} s, curl + fsync {:.3f} s, download_file_stream {:.3f} s; ratio download_file_stream "
             "/ curl = {:.2f}, / (curl + fsync) = {:.2f}\n", c, cs, o, o / c, o / cs);
  stdfs::remove_all(base);
  return 0;
}
