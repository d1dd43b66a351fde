// The pedal board per 128-frame block: the empty board (one test per block),
// and each built-in pedal run through its slot and, separately, through the
// host module's own call, so the slot's overhead (copies, mix, block
// boundary) reads as the difference.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "base/block.hpp"
#include "engine/pedal_catalog.hpp"
#include "engine/pedal_host.hpp"
#include "engine/vst.hpp"

namespace {

constexpr int kFrames = 128;

vk::OwnedBlock tone_block(int channels) {
  vk::OwnedBlock b(kFrames, channels);
  for (std::size_t i = 0; i < b.samples.size(); ++i)
    b.samples[i] =
        0.2f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i % kFrames) / 48000.0));
  return b;
}

void BM_EmptyBoard(benchmark::State& state) {
  vk::VstRack rack;
  const vk::OwnedBlock in = tone_block(1);
  for (auto _ : state) benchmark::DoNotOptimize(rack.process(in).data);
}
BENCHMARK(BM_EmptyBoard);

// A pedal in a slot: what the chain pays per block.
void BM_PedalInSlot(benchmark::State& state, const std::string& key) {
  vk::VstSlot slot;
  vk::Json panel = slot.load("builtin:" + key);
  if (!panel["loaded"].get<bool>()) {
    state.SkipWithError(panel["error"].get<std::string>().c_str());
    return;
  }
  const vk::OwnedBlock in = tone_block(1);
  for (auto _ : state) benchmark::DoNotOptimize(slot.run(in).data);
}

// The same pedal called straight through the module: the processor's own time.
void BM_PedalAlone(benchmark::State& state, const std::string& key) {
  const vk_host_api* host = vk::first_host();
  vk_error err{};
  vk_plugin* p = host ? host->create_builtin(key.c_str(), &err) : nullptr;
  if (!p || !host->prepare(p, 48000.0, kFrames, &err)) {
    state.SkipWithError("the plug-in host module is not built");
    return;
  }
  vk::OwnedBlock io = tone_block(2);
  for (auto _ : state) {
    host->process(p, io.samples.data(), io.samples.data() + kFrames, kFrames, &err);
    benchmark::DoNotOptimize(io.samples.data());
  }
  host->destroy(p);
}

const bool registered = [] {
  for (const vk::PedalSpec& spec : vk::builtin_pedals()) {
    const std::string key(spec.key);
    benchmark::RegisterBenchmark(("BM_PedalInSlot/" + key).c_str(), BM_PedalInSlot, key);
    benchmark::RegisterBenchmark(("BM_PedalAlone/" + key).c_str(), BM_PedalAlone, key);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
