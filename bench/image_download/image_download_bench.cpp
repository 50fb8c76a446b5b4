// The installer's image download, its integrity check included, beside curl on the same image from the same
// loopback busybox httpd, which serves ranges and validators. Two kinds of round, alternating with their
// baselines:
//   fresh:   download_resumable into an empty folder  vs  `curl -o FILE` + an fsync of FILE
//   resumed: download_resumable with half the image in its partial file and the server's ETag in the sidecar
//            vs  `curl -C - -o FILE` on the same half + an fsync + one read of the half that was there
// Every round prints both times and the ratio ours / baseline; the end prints the minimum, median and maximum of
// the ratios, and the machine's load before and after. Beside each ratio stands its floor: the check alone on the
// cached file, timed again in every round (the load moves it), over the same baseline. A download that runs the
// whole check as one stream cannot go below it, and a resume cannot either while it checks the partial file again
// from its first byte.
//
// The image is what a runtime image is: a tar of a root file system (this machine's /usr) packed with gzip -6.
// It is made once and kept (the path is the third argument).
//
//   varnex-bench-image-download [MiB=1024] [rounds=3] [image=/tmp/varnex-bench-image-<MiB>.wsl.gz]
#include "installer/src/steps/downloader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int run(const std::vector<std::string>& args, pid_t* background = nullptr) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  if (background) {
    *background = pid;
    return 0;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void fsync_file(const stdfs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ::fsync(fd);
  ::close(fd);
}

// Reads the first `size` bytes of `p` (what a resumed check has to read of the partial file).
void read_prefix(const stdfs::path& p, std::uint64_t size) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(1 << 20);
  for (std::uint64_t left = size; left > 0;) {
    const ssize_t n = ::read(fd, buf.data(), std::min<std::uint64_t>(left, buf.size()));
    if (n <= 0) break;
    left -= static_cast<std::uint64_t>(n);
  }
  ::close(fd);
}

void copy_prefix(const stdfs::path& from, const stdfs::path& to, std::uint64_t size) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(1 << 20);
  for (std::uint64_t left = size; left > 0;) {
    in.read(buf.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, buf.size())));
    out.write(buf.data(), in.gcount());
    left -= static_cast<std::uint64_t>(in.gcount());
  }
}

// The ETag busybox httpd gives the file (its validator for If-Range).
std::string etag_of(const std::string& url) {
  const stdfs::path headers = stdfs::temp_directory_path() / fmt::format("varnex-bench-etag-{}", ::getpid());
  run({"curl", "--silent", "--head", "--output", headers.string(), url});
  std::ifstream in(headers);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 5 && (line.rfind("ETag:", 0) == 0 || line.rfind("etag:", 0) == 0)) {
      std::string v = line.substr(5);
      while (!v.empty() && (v.front() == ' ')) v.erase(v.begin());
      while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
      stdfs::remove(headers);
      return v;
    }
  }
  stdfs::remove(headers);
  return "";
}

struct Stats {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  std::string text() const {
    auto s = v;
    std::sort(s.begin(), s.end());
    return fmt::format("min {:.2f} median {:.2f} max {:.2f}", s.front(), s[s.size() / 2], s.back());
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);  // as the installer's own entry sets it
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const stdfs::path image = argc > 3 ? stdfs::path(argv[3])
                                     : stdfs::temp_directory_path() / fmt::format("varnex-bench-image-{}.wsl.gz", mib);
  if (!stdfs::exists(image)) {
    // About three times as many bytes of files as gzip gives back: whole files of /usr until that much.
    fmt::print("making {} (a tar of files of /usr packed with gzip -6, about {} MiB)\n", image.string(), mib);
    const std::string cmd = fmt::format(
        "find /usr -xdev -type f -readable -printf '%s\\t%p\\n' | "
        "awk -F '\\t' -v limit={} '{{ sum += $1; if (sum > limit) exit; print $2 }}' > '{}.list'; "
        "set -o pipefail; tar --create --file=- --verbatim-files-from --files-from='{}.list' 2>/dev/null | "
        "gzip -6 --no-name > '{}.tmp' && rm -f '{}.list' && mv '{}.tmp' '{}'",
        (mib << 20) * 3, image.string(), image.string(), image.string(), image.string(), image.string(),
        image.string());
    if (run({"bash", "-c", cmd}) != 0 || !stdfs::exists(image)) {
      fmt::print(stderr, "could not make the image\n");
      return 1;
    }
  }
  const std::uint64_t size = stdfs::file_size(image);
  // The tar inside must pass the check, or every round would measure a refusal. Its time alone (the file in the
  // page cache) is the floor of ours: the check has to see every byte.
  const auto time_check_alone = [&]() -> std::optional<double> {
    const auto check_start = Clock::now();
    if (auto whole = varnex::installer::verify_image_stream(image); !whole) {
      fmt::print(stderr, "the image does not pass the check: {}\n", whole.error());
      return std::nullopt;
    }
    return seconds_since(check_start);
  };
  const auto first_check = time_check_alone();
  if (!first_check) return 1;

  const stdfs::path base = stdfs::temp_directory_path() / fmt::format("varnex-bench-image-download-{}", ::getpid());
  stdfs::create_directories(base / "www");
  stdfs::create_directories(base / "shared");
  stdfs::create_hard_link(image, base / "www" / "varnex-vm.wsl.gz");
  const std::uint16_t port = free_loopback_port();
  pid_t httpd = 0;
  run({"busybox", "httpd", "-f", "-p", fmt::format("127.0.0.1:{}", port), "-h", (base / "www").string()}, &httpd);
  const std::string url = fmt::format("http://127.0.0.1:{}/varnex-vm.wsl.gz", port);
  std::string etag;
  for (int i = 0; i < 50 && etag.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    etag = etag_of(url);
  }
  if (etag.empty()) {
    fmt::print(stderr, "busybox httpd gives no ETag\n");
    ::kill(httpd, SIGTERM);
    return 1;
  }

  namespace inst = varnex::installer;
  inst::DownloadOps ops = inst::default_download_ops();
  ops.free_bytes = [](const stdfs::path&) -> std::optional<std::uint64_t> { return std::nullopt; };
  const stdfs::path dest = base / "shared" / "varnex-vm.wsl.gz";
  const stdfs::path curl_file = base / "curl.bin";
  const std::uint64_t half = size / 2;

  fmt::print("image {} ({} bytes) from {} ({} rounds); the check alone on the cached file {:.3f} s; load {}\n",
             image.string(), size, url, rounds, *first_check, load());
  Stats fresh, resumed, fresh_floor, resumed_floor;
  bool failed = false;
  for (int round = 1; round <= rounds && !failed; ++round) {
    const auto alone = time_check_alone();
    if (!alone) {
      failed = true;
      break;
    }
    const double check_alone = *alone;

    // Fresh.
    stdfs::remove(curl_file);
    auto start = Clock::now();
    const int rc = run({"curl", "--silent", "--show-error", "--fail", "--output", curl_file.string(), url});
    fsync_file(curl_file);
    const double curl = seconds_since(start);
    stdfs::remove(dest);
    start = Clock::now();
    auto ours = inst::download_resumable(url, dest, {}, ops);
    const double mine = seconds_since(start);
    if (rc != 0 || !ours || stdfs::file_size(dest) != size) {
      fmt::print(stderr, "fresh round {} failed: curl {} ours {}\n", round, rc, ours ? "ok" : ours.error());
      failed = true;
      break;
    }
    fresh.add(mine / curl);
    fresh_floor.add(check_alone / curl);
    fmt::print("round {} fresh: curl -o + fsync {:.3f} s, ours {:.3f} s, ratio {:.2f} (floor {:.2f})\n", round, curl,
               mine, mine / curl, check_alone / curl);

    // Resumed from the middle.
    copy_prefix(image, curl_file, half);
    copy_prefix(image, inst::partial_path_for(dest), half);
    std::ofstream(inst::sidecar_path_for(dest), std::ios::trunc) << etag;
    stdfs::remove(dest);
    start = Clock::now();
    const int rc2 = run({"curl", "--silent", "--show-error", "--fail", "--continue-at", "-", "--output",
                         curl_file.string(), url});
    fsync_file(curl_file);
    read_prefix(curl_file, half);
    const double curl2 = seconds_since(start);
    start = Clock::now();
    ours = inst::download_resumable(url, dest, {}, ops);
    const double mine2 = seconds_since(start);
    if (rc2 != 0 || !ours || stdfs::file_size(dest) != size || stdfs::file_size(curl_file) != size) {
      fmt::print(stderr, "resumed round {} failed: curl {} ours {}\n", round, rc2, ours ? "ok" : ours.error());
      failed = true;
      break;
    }
    resumed.add(mine2 / curl2);
    resumed_floor.add(check_alone / curl2);
    fmt::print(
        "round {} resumed from {} bytes: curl -C - + fsync + read {:.3f} s, ours {:.3f} s, ratio {:.2f} (floor {:.2f})\n",
        round, half, curl2, mine2, mine2 / curl2, check_alone / curl2);
  }
  ::kill(httpd, SIGTERM);
  ::waitpid(httpd, nullptr, 0);
  stdfs::remove_all(base);
  if (failed || fresh.v.empty()) return 1;
  fmt::print("ratios fresh (goal <= 1.15): {}; floors {}\n", fresh.text(), fresh_floor.text());
  fmt::print("ratios resumed (goal <= 1.15): {}; floors {}\n", resumed.text(), resumed_floor.text());
  fmt::print("load after: {}\n", load());
  return 0;
}
