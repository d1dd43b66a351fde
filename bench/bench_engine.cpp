// Cost of one 128-frame block through the chain at 48 kHz. Each benchmark also
// reports its share of the 2.667 ms block budget ("budget_pct").

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "engine/chain.hpp"

namespace {

constexpr int kFrames = 128;
constexpr double kRate = 48000.0;
constexpr double kBudgetNs = kFrames / kRate * 1e9;

vk::OwnedBlock voice_block(int offset) {
  vk::OwnedBlock b(kFrames, 2);
  for (int k = 0; k < kFrames; ++k) {
    double t = (offset + k) / kRate, v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * 220.0 * h * t) / h;
    b.samples[k] = static_cast<float>(0.1 * v);
    b.samples[kFrames + k] = static_cast<float>(0.05 * v);
  }
  return b;
}

void run_chain(benchmark::State& state, vk::Chain& chain) {
  std::vector<vk::OwnedBlock> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(voice_block(i * kFrames));
  for (int i = 0; i < 200; ++i) chain.process_block(blocks[i % 64]);
  size_t i = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    vk::Block out = chain.process_block(blocks[i++ & 63]);
    benchmark::DoNotOptimize(out.data);
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                    static_cast<double>(state.iterations());
  // The block's cost as a share of its own duration, in percent.
  state.counters["budget_pct"] = ns / kBudgetNs * 100.0;
}

void BM_BootChain(benchmark::State& state) {
  auto c = vk::Chain::boot_chain(kRate, kFrames);
  run_chain(state, *c);
}

void BM_LiveRack(benchmark::State& state) {
  auto c = vk::Chain::boot_chain(kRate, kFrames);
  c->remove_autotune();
  run_chain(state, *c);
}

void BM_EveryUnitEngaged(benchmark::State& state) {
  auto c = vk::Chain::boot_chain(kRate, kFrames);
  for (const auto& k : vk::RACK_ORDER) c->set(k, "bypass", false);
  run_chain(state, *c);
}

void BM_SpineOnly(benchmark::State& state) {
  auto c = vk::Chain::boot_chain(kRate, kFrames);
  for (const auto& k : vk::RACK_ORDER) c->set(k, "bypass", true);
  run_chain(state, *c);
}

}  // namespace

BENCHMARK(BM_SpineOnly)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LiveRack)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BootChain)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EveryUnitEngaged)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
