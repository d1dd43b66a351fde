// Cost of one 128-frame block through the chain at 48 kHz. Each benchmark also
// reports its share of the 2.667 ms block budget ("budget_pct").

#include <benchmark/benchmark.h>

#include "chain_bench.hpp"
#include "engine/chain.hpp"

namespace {

using vk::bench::kFrames;
using vk::bench::kRate;
using vk::bench::run_chain;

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
