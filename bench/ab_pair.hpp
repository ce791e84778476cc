#pragma once

// Side-by-side measurement of our code (A) and its baseline (B) in one run: the two are
// measured in alternating rounds (A then B, then B then A, ...), so a load that comes and goes
// on the machine falls on both alike. Each round times `reps` operations of each side; the
// figures are the medians over the rounds of the time per operation, and the ratio is
// baseline time / our time (above 1: ours is faster).
//
// A side is a callable `double(int reps)` returning the seconds its reps took, so it can keep
// its own set-up (fresh inputs, a recorded batch) out of the figure.
//
// Beside the wall-clock figures, the process CPU time of each side's timed sections (all
// threads, so the engine's own flush threads count) gives "ours_cpu_us", "base_cpu_us" and
// "cpu_ratio": on a machine that other work keeps busy, wall time also holds the time the
// process waited for a processor, CPU time does not (nor does it hold the wait for fsync).

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace tw::bench {

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds of the timed sections since the last reset (one side's figure for one round).
inline double& TimedCpuSeconds() {
  static double total = 0;
  return total;
}

// Times fn() (run reps times) in seconds; adds its CPU time to TimedCpuSeconds().
template <class Fn>
double TimeReps(int reps, Fn&& fn) {
  const double c0 = ProcessCpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) fn();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  TimedCpuSeconds() += ProcessCpuSeconds() - c0;
  return wall;
}

// Runs the pair once per benchmark iteration (register it with Iterations(1)) and reports
// "ours_us", "base_us" (median time per operation) and "ratio".
template <class Ours, class Base>
void RunPair(benchmark::State& state, int rounds, int reps, Ours&& ours, Base&& base) {
  for (auto _ : state) {
    std::vector<double> a, b, ca, cb;
    auto side = [&](auto& fn, std::vector<double>& wall, std::vector<double>& cpu) {
      TimedCpuSeconds() = 0;
      wall.push_back(fn(reps) / reps);
      cpu.push_back(TimedCpuSeconds() / reps);
    };
    for (int r = 0; r < rounds; ++r) {
      if (r % 2 == 0) {
        side(ours, a, ca);
        side(base, b, cb);
      } else {
        side(base, b, cb);
        side(ours, a, ca);
      }
    }
    const double ma = Median(a), mb = Median(b), mca = Median(ca), mcb = Median(cb);
    state.counters["ours_us"] = ma * 1e6;
    state.counters["base_us"] = mb * 1e6;
    state.counters["ratio"] = ma > 0 ? mb / ma : 0;
    state.counters["ours_cpu_us"] = mca * 1e6;
    state.counters["base_cpu_us"] = mcb * 1e6;
    state.counters["cpu_ratio"] = mca > 0 ? mcb / mca : 0;
  }
}

}  // namespace tw::bench
