// Timing of repeated calls for the benchmarks: the median and 99th
// percentile of n runs of a call, and a duration in milliseconds. A failed
// call ends the benchmark. Header only; for bench/ programs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace quarnel::bench {

using Steady = std::chrono::steady_clock;

inline double Millis(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double p50, p99;
};

inline Figures Time(int n, const std::function<bool()>& once) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = Steady::now();
    if (!once()) {
      std::fprintf(stderr, "call failed\n");
      std::exit(1);
    }
    ms.push_back(Millis(Steady::now() - t0));
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

}  // namespace quarnel::bench
