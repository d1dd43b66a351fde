// The live rack's audio callback under control traffic.
//   BM_LiveCallback/clients:N: the rack server with the "tolvo-rock" preset,
//   its master switch on against a private JACK server (dummy driver, 48 kHz,
//   128 frames), a tone on both inputs, and N WebSocket clients each moving
//   parameters as fast as the server answers. The callback runs on JACK's
//   real-time process thread, exactly as in the program; its duration is
//   taken around the stream's whole callback path (deinterleave, the bridge's
//   block, interleave) over 3,750 blocks (10 s). Reported: p50, p99 and max in
//   microseconds and as a percentage of the 2.667 ms block budget, the xruns
//   counted meanwhile, and the parameter writes per second that landed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "audio/devices.hpp"
#include "audio/fence.hpp"
#include "audio/jack_support.hpp"
#include "audio/stream.hpp"
#include "base/paths.hpp"
#include "net_client.hpp"
#include "server/rack_server.hpp"

using namespace vk;
namespace fs = std::filesystem;

namespace {

constexpr int kBlocks = 3750;
constexpr double kBudgetUs = 1e6 * 128 / 48000;

std::vector<double> g_durations_us(kBlocks);
std::atomic<int> g_count{0};
thread_local std::chrono::steady_clock::time_point t_start;
thread_local bool t_entered = false;

void on_enter() {
  t_entered = true;
  t_start = std::chrono::steady_clock::now();
}
void on_leave() {
  // The hooks are installed while the stream runs: a block already under way
  // then leaves without having entered, and is not counted.
  if (!t_entered) return;
  t_entered = false;
  const int i = g_count.fetch_add(1, std::memory_order_relaxed);
  if (i < kBlocks)
    g_durations_us[i] =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t_start).count();
}

// Parameter writes a client cycles through: every float of the rack's units
// between a third and two thirds of its range.
std::vector<Json> knob_moves(Chain& chain) {
  std::vector<Json> moves;
  for (const auto& key : RACK_ORDER)
    for (const Param& p : chain.unit(key).spec().params) {
      if (p.type != FLOAT || !p.min.is_number() || !p.max.is_number()) continue;
      const double lo = p.min.get<double>(), hi = p.max.get<double>();
      for (double f : {1.0 / 3.0, 2.0 / 3.0})
        moves.push_back({{"op", "set"}, {"effect", key}, {"param", p.name}, {"value", lo + f * (hi - lo)}});
    }
  return moves;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vk-bench-server-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void BM_LiveCallback(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  ::unsetenv(OFFLINE_ENV);
  test::JackServer jack;
  if (!jack.start()) {
    state.SkipWithError("jackd -d dummy did not start");
    return;
  }
  device_table(true, true);
  TempDir dir;
  BridgeOptions o;
  o.presets_dir = presets_dir();
  o.presets_user_dir = dir.path / "presets";
  o.settings_file = dir.path / "settings.json";
  auto bridge = std::make_shared<Bridge>(std::move(o));
  bridge->load_preset(DEFAULT_PRESET);
  RackServer server(bridge, 0, 0);
  server.start();
  const std::vector<Json> moves = knob_moves(bridge->chain());

  std::atomic<bool> stop{false};
  std::atomic<long> landed{0};
  double seconds = 0.0;
  long xruns = 0, writes = 0;
  for (auto _ : state) {
    bridge->master(true);
    test::ToneClient tone(220.0, 0.2f);
    test::JackClient control("vk-bench-control");
    control.connect(tone.port_name(), control.find_port("^PortAudio[^:]*:in_0$"));
    control.connect(tone.port_name(), control.find_port("^PortAudio[^:]*:in_1$"));
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k)
      threads.emplace_back([&, k] {
        test::WsClient c(server.ws_port());
        for (std::size_t i = static_cast<std::size_t>(k) * 7; !stop.load(); ++i) {
          c.send_json(moves[i % moves.size()]);
          // The "param" broadcasts of every client arrive here too; the
          // sender's own reply ends its request.
          for (;;) {
            Json j = c.read_json(3000);
            const std::string type = j.is_object() ? j.value("type", "") : "";
            if (type == "ok") {
              landed.fetch_add(1, std::memory_order_relaxed);
              break;
            }
            if (type == "error" || j.is_null()) break;
          }
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // clients connected and writing
    const long x0 = bridge->chain().meters().xruns.load();
    const long l0 = landed.load();
    const auto t0 = std::chrono::steady_clock::now();
    g_count = 0;
    DuplexStream::set_thread_probe(&on_enter, &on_leave);
    while (g_count < kBlocks) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    xruns = bridge->chain().meters().xruns.load() - x0;
    writes = landed.load() - l0;
    stop = true;
    for (auto& t : threads) t.join();
    bridge->master(false);
    DuplexStream::set_thread_probe(nullptr, nullptr);
  }
  server.stop();
  jack.stop();
  ::setenv(OFFLINE_ENV, "1", 1);

  std::vector<double> d(g_durations_us.begin(), g_durations_us.end());
  std::sort(d.begin(), d.end());
  const double p50 = d[kBlocks / 2], p99 = d[kBlocks * 99 / 100], max = d.back();
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["max_us"] = max;
  state.counters["p50_budget_pct"] = 100.0 * p50 / kBudgetUs;
  state.counters["p99_budget_pct"] = 100.0 * p99 / kBudgetUs;
  state.counters["max_budget_pct"] = 100.0 * max / kBudgetUs;
  state.counters["xruns"] = static_cast<double>(xruns);
  state.counters["writes_per_s"] = static_cast<double>(writes) / seconds;
}
BENCHMARK(BM_LiveCallback)->ArgName("clients")->Arg(0)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
