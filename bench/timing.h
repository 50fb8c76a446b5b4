// Timing for the benchmarks: the median of several timed runs after one untimed warm-up run.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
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

}  // namespace varnex::bench
