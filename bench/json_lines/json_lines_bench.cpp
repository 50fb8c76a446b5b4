// JSON-line decoder benchmark: a line of several MiB fed in the pieces a socket read gives (4 KiB) against the
// same bytes fed in one piece. The decoder looks at each byte once, so the ratio stays near 1 whatever the
// line's length; a decoder that looked at the held part again for every piece would grow with the square of it.
// Prints the medians over the runs and the ratio pieces / whole.
//
//   varnex-bench-json-lines [MiB=8] [runs=5]
#include "common/docker/stream_decoders.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double decode_ms(const std::string& body, std::size_t piece) {
  varnex::docker::JsonLineDecoder decoder(body.size());
  std::size_t values = 0;
  auto sink = [&](nlohmann::json&&) {
    ++values;
    return true;
  };
  const auto start = Clock::now();
  for (std::size_t at = 0; at < body.size(); at += piece) {
    auto fed = decoder.feed(std::string_view(body).substr(at, piece), sink);
    if (!fed) {
      fmt::print(stderr, "decode failed: {}\n", fed.error());
      std::exit(1);
    }
  }
  const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (values != 1) {
    fmt::print(stderr, "expected one value, got {}\n", values);
    std::exit(1);
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 8;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string body = "\"" + std::string(mib << 20, 'x') + "\"\n";
  std::vector<double> whole, pieces;
  for (int i = 0; i < runs; ++i) {
    whole.push_back(decode_ms(body, body.size()));
    pieces.push_back(decode_ms(body, 4096));
  }
  const double w = median(whole), p = median(pieces);
  fmt::print("line of {} MiB: whole {:.2f} ms, 4 KiB pieces {:.2f} ms, ratio {:.2f}\n", mib, w, p, p / w);
}
