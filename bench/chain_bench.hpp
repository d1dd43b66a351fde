#pragma once
// Shared harness of the whole-chain benchmarks: one 128-frame stereo block at
// 48 kHz per iteration, on a voice-like tone, with the block's cost reported
// as its share of the 2.667 ms block budget ("budget_pct").

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "engine/chain.hpp"

namespace vk::bench {

inline constexpr int kFrames = 128;
inline constexpr double kRate = 48000.0;
inline constexpr double kBudgetNs = kFrames / kRate * 1e9;

/// A 220 Hz tone with its first eight harmonics, starting at frame `offset`;
/// the second channel at half the level.
inline OwnedBlock voice_block(int offset) {
  OwnedBlock b(kFrames, 2);
  for (int k = 0; k < kFrames; ++k) {
    double t = (offset + k) / kRate, v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * 220.0 * h * t) / h;
    b.samples[k] = static_cast<float>(0.1 * v);
    b.samples[kFrames + k] = static_cast<float>(0.05 * v);
  }
  return b;
}

/// Runs `chain` one block per iteration over 64 blocks of voice, after 200
/// blocks to settle.
inline void run_chain(benchmark::State& state, Chain& chain) {
  std::vector<OwnedBlock> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(voice_block(i * kFrames));
  for (int i = 0; i < 200; ++i) chain.process_block(blocks[i % 64]);
  size_t i = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Block out = chain.process_block(blocks[i++ & 63]);
    benchmark::DoNotOptimize(out.data);
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                    static_cast<double>(state.iterations());
  // The block's cost as a share of its own duration, in percent.
  state.counters["budget_pct"] = ns / kBudgetNs * 100.0;
}

}  // namespace vk::bench
