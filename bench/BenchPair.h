#pragma once
// Runs a project path and its floor interleaved in one process (A B A B ..., the first of each pair
// alternating), so load on a shared machine falls on both alike, and prints per-operation min and median of
// the rounds and the ratio of the medians (and of the mins).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace tavrin::bench {

struct PairStats {
  double minA = 0, medianA = 0, minB = 0, medianB = 0;
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rounds from the environment (TAVRIN_BENCH_ROUNDS), else the default.
inline int rounds(int fallback) {
  const char* r = std::getenv("TAVRIN_BENCH_ROUNDS");
  return r && std::atoi(r) > 0 ? std::atoi(r) : fallback;
}

// Microseconds per operation of `op` run `ops` times.
inline double timeBatch(const std::function<void()>& op, int ops) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < ops; ++i) op();
  const std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - start;
  return d.count() / ops;
}

// `a` is the project's path, `b` its floor. `ratioAOverB` prints time(a)/time(b) (cost goals); otherwise
// time(b)/time(a), the project's throughput as a share of the floor's.
inline PairStats runPair(const std::string& name, const std::function<void()>& a, const std::function<void()>& b,
                         int roundCount, int opsPerBatch, bool ratioAOverB = true) {
  a();  // warm both
  b();
  std::vector<double> ta, tb;
  for (int r = 0; r < roundCount; ++r) {
    if (r % 2 == 0) {
      ta.push_back(timeBatch(a, opsPerBatch));
      tb.push_back(timeBatch(b, opsPerBatch));
    } else {
      tb.push_back(timeBatch(b, opsPerBatch));
      ta.push_back(timeBatch(a, opsPerBatch));
    }
  }
  PairStats s{*std::min_element(ta.begin(), ta.end()), median(ta), *std::min_element(tb.begin(), tb.end()),
              median(tb)};
  const double rMedian = ratioAOverB ? s.medianA / s.medianB : s.medianB / s.medianA;
  const double rMin = ratioAOverB ? s.minA / s.minB : s.minB / s.minA;
  std::printf("%-28s project us/op min %9.1f median %9.1f | floor min %9.1f median %9.1f | %s %.2fx (min %.2fx)"
              "  [%d rounds x %d ops]\n",
              name.c_str(), s.minA, s.medianA, s.minB, s.medianB,
              ratioAOverB ? "ratio project/floor" : "throughput project/floor", rMedian, rMin, roundCount,
              opsPerBatch);
  std::fflush(stdout);
  return s;
}

}  // namespace tavrin::bench
