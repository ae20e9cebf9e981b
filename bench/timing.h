// Timing of repeated calls for the benchmarks: the median and 99th
// percentile of n runs of a call or of samples taken, and a duration in
// milliseconds. A failed call ends the benchmark. Header only; for bench/
// programs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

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

// The median, 99th percentile and largest of samples taken elsewhere.
struct Spread {
  double p50 = 0, p99 = 0, max = 0;
};

inline Spread SpreadOf(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  auto at = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
  return {at(0.50), at(0.99), ms.back()};
}

// The machine's load averages over 1, 5 and 15 minutes, as uptime shows
// them, for the figures' heading.
inline std::string LoadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "unknown";
  char a[32] = "", b[32] = "", c[32] = "";
  const int read = std::fscanf(f, "%31s %31s %31s", a, b, c);
  std::fclose(f);
  return read == 3 ? std::string(a) + " " + b + " " + c : "unknown";
}

// A step that failed: its name and error on standard error; the exit status.
inline int Fail(const std::string& step, const Error& err) {
  std::fprintf(stderr, "%s: %s\n", step.c_str(), err.message().c_str());
  return 1;
}

}  // namespace quarnel::bench
