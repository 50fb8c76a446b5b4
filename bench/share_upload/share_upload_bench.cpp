// Share hashing (`hash_share_file`, 5 MiB parts) beside `sha256sum` and `openssl dgst -sha256` on the same file,
// taking turns in every round (each round's ratios are printed, then their medians, with the machine's load),
// and the share upload (`start_local_share_upload`, 8 MiB parts, one file) to the hosted-service stand-in's
// loopback object store beside `curl` sending the same bytes there as one presigned PUT, given as ratios (ours /
// theirs); and the growth of the peak memory while the whole file goes as one part, as a ratio to the part's
// size. Every upload figure is the median of several warm runs; the other programs write to /dev/null.
//
//   varnex-bench-share-upload [hash MiB=1024] [upload MiB=256, 0: hashing only] [runs=3] [folder=<temp>/varnex-bench-share]
#include "common/http/http_client.h"
#include "common/testing/service_process.h"
#include "desktop/src/commands/local_share_upload.h"
#include "desktop/src/varnex_api/requests/share.h"

#include <nlohmann/json.hpp>

#include "bench/timing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;
using namespace varnex;
using namespace varnex::desktop;
using varnex::desktop::utils::AppHandle;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMiB = 1024 * 1024;

void make_file(const stdfs::path& p, std::uint64_t mib) {
  stdfs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 gen(42);
  std::vector<std::uint64_t> block(kMiB / 8);
  for (std::uint64_t i = 0; i < mib; ++i) {
    for (auto& w : block) w = gen();
    out.write(reinterpret_cast<const char*>(block.data()), kMiB);
  }
}

using varnex::bench::median_ms;

std::string fmt_round(int round, int rounds) {
  return "round " + std::to_string(round) + " of " + std::to_string(rounds) + ":";
}

// The process's peak resident memory so far (VmHWM), in KiB.
long peak_memory_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t hash_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t upload_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const stdfs::path drive = argc > 4 ? stdfs::path(argv[4]) : stdfs::temp_directory_path() / "varnex-bench-share";
  ::setenv("VARNEX_DRIVE_C", drive.c_str(), 1);
  const stdfs::path session = drive / "Work" / "Bench" / "History" / "S1";
  stdfs::create_directories(session);
  commands::file::CurrentProjectInfo project;
  project.set("C:\\Work\\Bench", "Bench");
  auto opened = commands::open_current_project(project);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }

  // Hashing: in every round ours, openssl and sha256sum take turns on the same file (in the page cache after the
  // warm-up round), each round printing its ratios; the medians of the ratios close.
  std::printf("writing %llu MiB\n", static_cast<unsigned long long>(hash_mib));
  make_file(session / "big.bin", hash_mib);
  const std::vector<std::string> big_parts = {"History", "S1", "big.bin"};
  const std::string big_path = "'" + (session / "big.bin").string() + "'";
  auto time_ms = [](const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  auto hash_ours = [&] {
    auto r = commands::hash_share_file(opened->folder, big_parts, 5 * kMiB, hash_mib * kMiB);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      std::exit(1);
    }
  };
  // The honest floor: OpenSSL's own tool, which hashes with the same SHA instructions we use.
  auto hash_openssl = [&] { shell("openssl dgst -sha256 " + big_path + " >/dev/null"); };
  auto hash_sum = [&] { shell("sha256sum " + big_path + " >/dev/null"); };
  std::printf("hashing %llu MiB in 5 MiB parts (ours: every part's digest and the whole file's), %s\n",
              static_cast<unsigned long long>(hash_mib), bench::machine_load().c_str());
  std::vector<double> to_openssl, to_sum, ours_ms, openssl_ms, sum_ms;
  for (int round = 0; round <= runs; ++round) {  // round 0 warms the caches and is not counted
    const double ours = time_ms(hash_ours), openssl = time_ms(hash_openssl), sum = time_ms(hash_sum);
    std::printf("%s ours %.0f ms, openssl dgst -sha256 %.0f ms, sha256sum %.0f ms; ratio to openssl %.2f, to "
                "sha256sum %.2f\n",
                round == 0 ? "warm-up:" : fmt_round(round, runs).c_str(), ours, openssl, sum, ours / openssl,
                ours / sum);
    if (round == 0) continue;
    ours_ms.push_back(ours);
    openssl_ms.push_back(openssl);
    sum_ms.push_back(sum);
    to_openssl.push_back(ours / openssl);
    to_sum.push_back(ours / sum);
  }
  const double ours_hash = bench::median_of(ours_ms);
  std::printf("hashing medians: ours %.0f ms (%.0f MiB/s), openssl dgst -sha256 %.0f ms, sha256sum %.0f ms; "
              "ratio to openssl %.2f, to sha256sum %.2f; %s\n",
              ours_hash, hash_mib * 1000.0 / ours_hash, bench::median_of(openssl_ms), bench::median_of(sum_ms),
              bench::median_of(to_openssl), bench::median_of(to_sum), bench::machine_load().c_str());
  stdfs::remove(session / "big.bin");
  if (upload_mib == 0) {
    stdfs::remove_all(drive);
    return 0;
  }

  // Upload.
  make_file(session / "up.bin", upload_mib);
  testing_support::ServiceProcess service;
  auto sign_in = [&] {
    auto r = http::send({"POST", service.url("/auth/desktop/session"), {{"Content-Type", "application/json"}},
                         R"({"email":"bench@example.com"})"});
    return nlohmann::json::parse(r.body)["token"].get<std::string>();
  };
  std::string token = sign_in();
  auto digests = commands::hash_share_file(opened->folder, {"History", "S1", "up.bin"}, 8 * kMiB, upload_mib * kMiB);
  if (!digests) return 1;
  const commands::LocalShareUploadItem item{"f1", "up.bin", upload_mib * kMiB, digests->part_checksums,
                                            digests->part_sizes};
  AppHandle app;
  int serial = 0;

  // Memory: the whole file as one part (part size 0) is read from the file while it is sent, so the peak memory
  // of the process grows by a small fraction of the part, whatever its size.
  {
    auto whole = commands::hash_share_file(opened->folder, {"History", "S1", "up.bin"}, 0, upload_mib * kMiB);
    if (!whole) return 1;
    const commands::LocalShareUploadItem one_part{"f1", "up.bin", upload_mib * kMiB, whole->part_checksums,
                                                  whole->part_sizes};
    const long before_kib = peak_memory_kib();
    auto r = commands::start_local_share_upload(app, project, token, "bench-one-part", "S1", {one_part},
                                                {service.url(), std::chrono::seconds(60)},
                                                commands::share_upload_registry(app));
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    const long grown_kib = peak_memory_kib() - before_kib;
    std::printf("one part of %llu MiB: peak memory grew by %.1f MiB; ratio to the part %.3f\n",
                static_cast<unsigned long long>(upload_mib), grown_kib / 1024.0,
                grown_kib / 1024.0 / static_cast<double>(upload_mib));
    service.reset();
    token = sign_in();
  }
  const double ours_upload = median_ms(runs, [&] {
    auto r = commands::start_local_share_upload(app, project, token, "bench-" + std::to_string(++serial), "S1", {item},
                                                {service.url(), std::chrono::seconds(60)},
                                                commands::share_upload_registry(app));
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      std::exit(1);
    }
    service.reset();  // the store lets go of the stored copy
    token = sign_in();
  });
  // The baseline: the whole file as one presigned PUT sent by curl.
  const double curl_upload = median_ms(runs, [&] {
    auto started = varnex_api::requests::start_file_upload(token, "curl", "f" + std::to_string(++serial),
                                                 {{digests->sha256}, {upload_mib * kMiB}},
                                                 {service.url(), std::chrono::seconds(60)});
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().c_str());
      std::exit(1);
    }
    shell("curl -sf -o /dev/null -X PUT -H 'Content-Type:' -H 'x-amz-sdk-checksum-algorithm: SHA256' "
          "-H 'x-amz-checksum-sha256: " + digests->sha256 + "' --data-binary @'" + (session / "up.bin").string() +
          "' '" + started->parts[0].url + "'");
    service.reset();
    token = sign_in();
  });
  std::printf("upload of %llu MiB to the loopback store: ours %.0f ms (%.0f MiB/s, 8 MiB parts), curl %.0f ms "
              "(%.0f MiB/s, one PUT); ratio %.2f\n",
              static_cast<unsigned long long>(upload_mib), ours_upload, upload_mib * 1000.0 / ours_upload, curl_upload,
              upload_mib * 1000.0 / curl_upload, ours_upload / curl_upload);
  stdfs::remove_all(drive);
  return 0;
}
