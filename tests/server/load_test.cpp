// Load: 32 WebSocket clients each send 200 "set" operations per second for 20 s
// while the meter pump runs and a simulated audio callback processes blocks on
// the live chain. Every reply must arrive, every frame must parse whole, and
// every client must see every broadcast in one common order. The set->reply
// latency is printed (median and 99th percentile). Then 64 clients at 50 sets
// per second for 30 s, the same checks, and the heap must stay flat once the
// run has settled (a session or a broadcast that kept what it sent would grow
// it by the megabyte).

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "fixture.hpp"

namespace vk::test {
namespace {

int seconds_to_run(int otherwise) {
  const char* v = std::getenv("VK_LOAD_SECONDS");
  return v ? std::max(1, std::atoi(v)) : otherwise;
}

struct ClientRecord {
  std::vector<double> broadcasts;    // values of every "param" frame, in arrival order
  std::vector<double> latencies_ms;  // per reply
  std::vector<std::atomic<std::int64_t>> sent_ns;
  int replies = 0, torn = 0, meters = 0, misordered = 0, errors = 0;
  std::uint64_t pumped_when_done = 0;  // meter frames the server had sent when this reader stopped
  // Everything a record will hold is reserved up front, so the heap grows
  // during a run only by what the server keeps.
  ClientRecord(int n, int total) : sent_ns(n) {
    broadcasts.reserve(static_cast<std::size_t>(total));
    latencies_ms.reserve(static_cast<std::size_t>(n));
  }
};

struct LoadResult {
  double median_ms = 0, p99_ms = 0;
  std::vector<double> heap_mib;  // sampled once a second from the start
};

double value_of(int client, int n, int clients, int per_client) {
  return static_cast<double>(client * per_client + n + 1) / (clients * per_client + 1.0);
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Load : public ServerFixture {
 protected:
  LoadResult run(int n_clients, int rate_hz, int seconds);
};

LoadResult Load::run(const int n_clients, const int rate_hz, const int seconds) {
  LoadResult result;
  const int per_client = rate_hz * seconds;
  const int total = n_clients * per_client;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < n_clients; ++i) clients.push_back(client());
  std::vector<std::unique_ptr<ClientRecord>> records;
  for (int i = 0; i < n_clients; ++i) records.push_back(std::make_unique<ClientRecord>(per_client, total));

  // The audio thread's stand-in: blocks through the live chain at the block
  // rate (catching up when the machine delayed it).
  std::atomic<bool> audio_stop{false};
  std::atomic<std::int64_t> audio_blocks{0}, audio_max_ns{0}, audio_due{0};
  const std::uint64_t pumped_before = server_->meter_frames_sent();
  std::thread audio([&] {
    OwnedBlock in(bridge().chain().blocksize(), 2);
    const auto period = std::chrono::microseconds(2667);
    const auto began = std::chrono::steady_clock::now();
    auto next = began;
    while (!audio_stop.load()) {
      const std::int64_t t0 = now_ns();
      bridge().chain().process_block(in.cview());
      const std::int64_t dt = now_ns() - t0;
      if (dt > audio_max_ns.load()) audio_max_ns.store(dt);
      audio_blocks.fetch_add(1);
      next += period;
      std::this_thread::sleep_until(next);
    }
    audio_due.store((std::chrono::steady_clock::now() - began) / period);
  });
  std::thread heap_sampler([&] {
    auto next = std::chrono::steady_clock::now();
    while (!audio_stop.load()) {
      result.heap_mib.push_back(heap_in_use_mib());
      next += std::chrono::seconds(1);
      while (!audio_stop.load() && std::chrono::steady_clock::now() < next)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::vector<std::thread> readers, senders;
  for (int k = 0; k < n_clients; ++k) {
    readers.emplace_back([&, k] {
      ClientRecord& r = *records[k];
      const std::string prefix = "c" + std::to_string(k) + "-";
      int expected_next_own = 0;
      while (r.replies < per_client || static_cast<int>(r.broadcasts.size()) < total) {
        auto f = clients[k]->read_frame(10000);
        if (!f) break;
        if (f->first != 1) continue;
        Json j;
        try {
          j = Json::parse(f->second);
        } catch (...) {
          ++r.torn;
          continue;
        }
        const std::string type = j.value("type", "");
        if (type == "param") {
          r.broadcasts.push_back(j["value"].get<double>());
        } else if (type == "ok") {
          const std::string id = j["id"].get<std::string>();
          const int n = std::stoi(id.substr(prefix.size()));
          r.latencies_ms.push_back((now_ns() - r.sent_ns[n].load()) / 1e6);
          // The sender's own broadcast must already have arrived.
          const double own = value_of(k, n, n_clients, per_client);
          if (std::find(r.broadcasts.rbegin(), r.broadcasts.rend(), own) == r.broadcasts.rend())
            ++r.misordered;
          if (n != expected_next_own) ++r.misordered;
          expected_next_own = n + 1;
          ++r.replies;
        } else if (type == "meters") {
          ++r.meters;
        } else {
          ++r.errors;
        }
      }
      r.pumped_when_done = server_->meter_frames_sent();
    });
  }
  for (int k = 0; k < n_clients; ++k) {
    senders.emplace_back([&, k] {
      const auto period = std::chrono::microseconds(1000000 / rate_hz);
      auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(k * 150);
      for (int n = 0; n < per_client; ++n) {
        std::this_thread::sleep_until(next);
        next += period;
        records[k]->sent_ns[n].store(now_ns());
        clients[k]->send_json({{"op", "set"},
                               {"effect", "reverb"},
                               {"param", "wet"},
                               {"value", value_of(k, n, n_clients, per_client)},
                               {"id", "c" + std::to_string(k) + "-" + std::to_string(n)}});
      }
    });
  }
  for (auto& t : senders) t.join();
  for (auto& t : readers) t.join();
  audio_stop.store(true);
  audio.join();
  heap_sampler.join();

  std::vector<double> all;
  for (int k = 0; k < n_clients; ++k) {
    const ClientRecord& r = *records[k];
    EXPECT_EQ(r.replies, per_client) << "client " << k;
    EXPECT_EQ(static_cast<int>(r.broadcasts.size()), total) << "client " << k;
    EXPECT_EQ(r.torn, 0) << "client " << k;
    EXPECT_EQ(r.errors, 0) << "client " << k;
    EXPECT_EQ(r.misordered, 0) << "client " << k;
    // Every meter frame the pump sent while this client read reached it (a
    // frame sent just before the start or in flight at the end aside).
    EXPECT_GE(r.meters + 2, static_cast<int>(r.pumped_when_done - pumped_before)) << "client " << k;
    EXPECT_TRUE(r.broadcasts == records[0]->broadcasts) << "client " << k << " saw another order";
    all.insert(all.end(), r.latencies_ms.begin(), r.latencies_ms.end());
  }
  // The last broadcast is what the rack holds.
  EXPECT_FALSE(records[0]->broadcasts.empty());
  if (records[0]->broadcasts.empty()) return result;
  EXPECT_EQ(bridge().chain().get("reverb", "wet").get<double>(), records[0]->broadcasts.back());
  // The pump and the stand-in both kept running beside the clients. A busy
  // machine only delays them (the stand-in catches up, the pump skips
  // ahead); one that waits on the control threads' locks falls far behind.
  EXPECT_GE(server_->meter_frames_sent() - pumped_before, static_cast<std::uint64_t>(seconds));
  EXPECT_GE(audio_blocks.load() * 10, audio_due.load())
      << audio_blocks.load() << " blocks of the " << audio_due.load() << " due";

  if (all.empty()) {
    ADD_FAILURE() << "no replies";
    return result;
  }
  std::sort(all.begin(), all.end());
  const double median = all[all.size() / 2];
  const double p99 = all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * 0.99))];
  std::printf(
      "load: %d clients x %d set/s x %d s: %zu replies, set->reply median %.3f ms, p99 %.3f ms, "
      "max %.3f ms; audio blocks %lld, slowest block %.3f ms\n",
      n_clients, rate_hz, seconds, all.size(), median, p99, all.back(),
      static_cast<long long>(audio_blocks.load()), audio_max_ns.load() / 1e6);
  result.median_ms = median;
  result.p99_ms = p99;
  return result;
}

TEST_F(Load, ThirtyTwoClientsAtTwoHundredSetsPerSecond) {
  const LoadResult r = run(32, 200, seconds_to_run(20));
  RecordProperty("median_ms", std::to_string(r.median_ms));
  RecordProperty("p99_ms", std::to_string(r.p99_ms));
}

TEST_F(Load, SixtyFourClientsForThirtySecondsKeepTheHeapFlat) {
  const int seconds = seconds_to_run(30);
  const LoadResult r = run(64, 50, seconds);
  // From a third of the way in (the sessions' buffers have reached their
  // working size) to the end.
  const std::size_t settled = r.heap_mib.size() / 3;
  ASSERT_GT(r.heap_mib.size(), settled + 1);
  const double at_settled = r.heap_mib[settled];
  const double peak = *std::max_element(r.heap_mib.begin() + static_cast<long>(settled), r.heap_mib.end());
  std::printf("heap: %.1f MiB at the start, %.1f MiB at %zu s, peak after it %.1f MiB, %.1f MiB at the end\n",
              r.heap_mib.front(), at_settled, settled, peak, r.heap_mib.back());
  EXPECT_LT(peak - at_settled, 8.0) << "the heap grew while 64 clients kept sending";
}

}  // namespace
}  // namespace vk::test
