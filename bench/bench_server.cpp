// The live rack's audio callback under control traffic.
//   BM_LiveCallback/clients:N: the rack server with the "tolvo-rock" preset,
//   its master switch on against a private JACK server (dummy driver, 48 kHz,
//   128 frames), a tone on both inputs, and N WebSocket clients each moving
//   parameters as fast as the server answers. The callback runs on JACK's
//   real-time process thread, exactly as in the program; its duration is
//   taken around the stream's whole callback path (deinterleave, the bridge's
//   block, interleave) over 22,500 blocks (60 s; VK_BENCH_LIVE_SECONDS
//   changes it). Reported: p50, p99, p99.9 and max in microseconds and as a
//   percentage of the 2.667 ms block budget, the xruns counted meanwhile, and
//   the parameter writes per second that landed.
//
//   Telling our long blocks from the machine's: around every block the probe
//   also reads, outside the timed span, the thread's retired user-space
//   instructions (perf_event_open), its CPU time and its page faults
//   (getrusage(RUSAGE_THREAD)). A block over 10 % of the budget counts as
//   "faulted" when it took a page fault (memory first touched on the audio
//   thread), else as "machine" when it retired no more than twice the median
//   block's instructions (the same work took longer: preemption, a vCPU
//   stolen by the host, a shared core or cache), else as "ours" (more work
//   than usual). cpu_p99.9_us and cpu_max_us are the CPU time alone, which
//   still counts time the host steals from a virtual machine.
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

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

constexpr double kBudgetUs = 1e6 * 128 / 48000;

int blocks_to_measure() {
  const char* s = std::getenv("VK_BENCH_LIVE_SECONDS");
  const double seconds = s ? std::atof(s) : 60.0;
  return std::max(100, static_cast<int>(seconds * 48000 / 128));
}

struct BlockSample {
  double wall_us = 0, cpu_us = 0;
  long faults = 0, switches = 0;
  long long instructions = -1;  // -1: no counter
};

// The audio thread's retired user-space instructions: a count that neither
// preemption nor a stalled or shared core changes, only the work done.
thread_local int t_counter = -2;  // -2: not opened yet, -1: unavailable
long long read_instructions() {
  if (t_counter == -2) {
    perf_event_attr attr{};
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_HARDWARE;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    t_counter = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    if (t_counter < 0) t_counter = -1;
  }
  long long v = -1;
  if (t_counter < 0 || ::read(t_counter, &v, sizeof v) != sizeof v) return -1;
  return v;
}
thread_local long long t_insn0 = 0;

const int kBlocks = blocks_to_measure();
std::vector<BlockSample> g_blocks(static_cast<std::size_t>(kBlocks));
std::atomic<int> g_count{0};
thread_local std::chrono::steady_clock::time_point t_start;
thread_local timespec t_cpu0;
thread_local rusage t_ru0;
thread_local bool t_entered = false;

double cpu_us_since(const timespec& a) {
  timespec b;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  return (b.tv_sec - a.tv_sec) * 1e6 + (b.tv_nsec - a.tv_nsec) / 1e3;
}

void on_enter() {
  t_entered = true;
  ::getrusage(RUSAGE_THREAD, &t_ru0);
  t_insn0 = read_instructions();
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t_cpu0);
  t_start = std::chrono::steady_clock::now();
}
void on_leave() {
  const auto t_end = std::chrono::steady_clock::now();
  // The hooks are installed while the stream runs: a block already under way
  // then leaves without having entered, and is not counted.
  if (!t_entered) return;
  t_entered = false;
  const double cpu = cpu_us_since(t_cpu0);
  const long long insn = read_instructions();
  rusage ru;
  ::getrusage(RUSAGE_THREAD, &ru);
  const int i = g_count.fetch_add(1, std::memory_order_relaxed);
  if (i < kBlocks)
    g_blocks[static_cast<std::size_t>(i)] = {
        std::chrono::duration<double, std::micro>(t_end - t_start).count(), cpu,
        (ru.ru_minflt - t_ru0.ru_minflt) + (ru.ru_majflt - t_ru0.ru_majflt), ru.ru_nivcsw - t_ru0.ru_nivcsw,
        insn >= 0 && t_insn0 >= 0 ? insn - t_insn0 : -1};
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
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

  std::vector<double> wall, cpu, insns;
  for (const BlockSample& b : g_blocks) {
    wall.push_back(b.wall_us);
    cpu.push_back(b.cpu_us);
    if (b.instructions >= 0) insns.push_back(static_cast<double>(b.instructions));
  }
  const double insn_p50 = insns.empty() ? 0.0 : percentile(insns, 0.5);
  long ours = 0, faulted = 0, machine = 0, faults = 0;
  for (const BlockSample& b : g_blocks) {
    faults += b.faults;
    if (b.wall_us <= 0.1 * kBudgetUs) continue;
    if (b.faults > 0)
      ++faulted;
    else if (b.instructions >= 0 && b.instructions <= 2.0 * insn_p50)
      ++machine;
    else
      ++ours;
  }
  const double p50 = percentile(wall, 0.5), p99 = percentile(wall, 0.99), p999 = percentile(wall, 0.999),
               max = percentile(wall, 1.0);
  state.counters["blocks"] = static_cast<double>(kBlocks);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["p99.9_us"] = p999;
  state.counters["max_us"] = max;
  state.counters["p99.9_budget_pct"] = 100.0 * p999 / kBudgetUs;
  state.counters["max_budget_pct"] = 100.0 * max / kBudgetUs;
  state.counters["cpu_p99.9_us"] = percentile(cpu, 0.999);
  state.counters["cpu_max_us"] = percentile(cpu, 1.0);
  state.counters["long_ours"] = static_cast<double>(ours);
  state.counters["long_machine"] = static_cast<double>(machine);
  state.counters["long_faulted"] = static_cast<double>(faulted);
  state.counters["insn_p50"] = insn_p50;
  state.counters["insn_max"] = insns.empty() ? 0.0 : percentile(insns, 1.0);
  state.counters["page_faults"] = static_cast<double>(faults);
  state.counters["xruns"] = static_cast<double>(xruns);
  state.counters["writes_per_s"] = static_cast<double>(writes) / seconds;
}
BENCHMARK(BM_LiveCallback)->ArgName("clients")->Arg(0)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
