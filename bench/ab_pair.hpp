#pragma once

// Side-by-side measurement of our code (A) and its baseline (B) in one run: the two are
// measured in alternating rounds (A then B, then B then A, ...), so a load that comes and goes
// on the machine falls on both alike. Each round times `reps` operations of each side; the
// figures are the medians over the rounds of the time per operation, and the ratio is
// baseline time / our time (above 1: ours is faster).
//
// A side is a callable `double(int reps)` returning the seconds its reps took, so it can keep
// its own set-up (fresh inputs, a recorded batch) out of the figure.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace tw::bench {

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Times fn() (run reps times) in seconds.
template <class Fn>
double TimeReps(int reps, Fn&& fn) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the pair once per benchmark iteration (register it with Iterations(1)) and reports
// "ours_us", "base_us" (median time per operation) and "ratio".
template <class Ours, class Base>
void RunPair(benchmark::State& state, int rounds, int reps, Ours&& ours, Base&& base) {
  for (auto _ : state) {
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
      if (r % 2 == 0) {
        a.push_back(ours(reps) / reps);
        b.push_back(base(reps) / reps);
      } else {
        b.push_back(base(reps) / reps);
        a.push_back(ours(reps) / reps);
      }
    }
    const double ma = Median(a), mb = Median(b);
    state.counters["ours_us"] = ma * 1e6;
    state.counters["base_us"] = mb * 1e6;
    state.counters["ratio"] = ma > 0 ? mb / ma : 0;
  }
}

}  // namespace tw::bench
