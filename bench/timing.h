// Timing for the benchmarks: the median of several timed runs after one untimed warm-up run, and the machine's
// load to print beside the figures (other work on the machine sways every timing).
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace varnex::bench {

inline double median_ms(int runs, const std::function<void()>& work) {
  std::vector<double> t;
  work();  // warm the caches
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The load averages over 1, 5 and 15 minutes as /proc/loadavg gives them, e.g. "load 3.10 2.95 2.40".
inline std::string machine_load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(in >> one >> five >> fifteen)) return "load unknown";
  return "load " + one + " " + five + " " + fifteen;
}

}  // namespace varnex::bench
