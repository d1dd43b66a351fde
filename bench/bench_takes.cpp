// What a take costs the audio thread: the copy into the ring, and a block
// through the live rack with a take attached (writer running, and writer
// stalled so that every block past the full queue is dropped), beside the
// same rack without one.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/block_ring.hpp"
#include "chain_bench.hpp"
#include "engine/chain.hpp"

namespace {

using vk::bench::kFrames;
using vk::bench::kRate;
using vk::bench::run_chain;

std::filesystem::path take_path(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string("vk-bench-") + name + ".wav");
}

// One mono block copied into a 2-channel slot (the live take's case) and released.
void BM_RingCopyMonoToStereo(benchmark::State& state) {
  vk::BlockRing ring(vk::TAKE_QUEUE_BLOCKS, kFrames, 2);
  vk::OwnedBlock mono(kFrames, 1);
  for (int k = 0; k < kFrames; ++k) mono.samples[k] = 0.001f * k;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ring.try_push(mono, 2));
    ring.pop();
  }
}

void BM_LiveRack(benchmark::State& state) {
  auto c = vk::Chain::boot_chain(kRate, kFrames);
  c->remove_autotune();
  run_chain(state, *c);
}

void BM_LiveRackWithTake(benchmark::State& state) {
  auto c = vk::Chain::boot_chain(kRate, kFrames);
  c->remove_autotune();
  c->record_to(take_path("take"), true, 2);
  run_chain(state, *c);
  state.counters["dropped_pct"] =
      100.0 * static_cast<double>(c->recorder()->dropped_blocks()) /
      static_cast<double>(c->recorder()->frames_queued() / kFrames + c->recorder()->dropped_blocks());
  c->stop_recording();
  std::filesystem::remove(take_path("take"));
}

void BM_LiveRackWithStalledTake(benchmark::State& state) {
  auto c = vk::Chain::boot_chain(kRate, kFrames);
  c->remove_autotune();
  c->record_to(take_path("stalled"), true, 2).hold_writer(true);
  run_chain(state, *c);
  c->recorder()->hold_writer(false);
  c->stop_recording();
  std::filesystem::remove(take_path("stalled"));
}

}  // namespace

BENCHMARK(BM_RingCopyMonoToStereo)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LiveRack)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LiveRackWithTake)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LiveRackWithStalledTake)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
