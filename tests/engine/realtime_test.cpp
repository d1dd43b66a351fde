// The real-time contract: the block path is noexcept in its types, and a chain
// with every unit engaged keeps processing, without an allocation and without
// asking any buffer for more than it reserved, while every parameter is moved
// to random valid values between blocks (snapped and ramped, as the bridge
// writes them with and without a stream). No warm-up: the first block counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <type_traits>

#include "alloc_counter.hpp"
#include "engine/chain.hpp"
#include "engine_fixtures.hpp"

using namespace vk;
using namespace vk::test;

namespace {

static_assert(noexcept(std::declval<Chain&>().process_block(Block{})));
static_assert(noexcept(std::declval<Effect&>().run(Block{})));
static_assert(noexcept(std::declval<Effect&>().process(Block{})));
// A ramp step on the audio thread stores and notifies, never validates.
static_assert(noexcept(std::declval<ParamGroup&>().ramp_at(0, 0.0)));
static_assert(noexcept(std::declval<ParamGroup&>().on_param_change(std::string_view{})));

// A random value the parameter accepts.
Json random_value(const Param& p, std::mt19937& rng) {
  if (p.type == BOOL) return std::uniform_int_distribution<int>(0, 1)(rng) == 1;
  if (p.type == ENUM) {
    return p.values[std::uniform_int_distribution<std::size_t>(0, p.values.size() - 1)(rng)];
  }
  const double lo = p.min.is_null() ? -1000.0 : p.min.get<double>();
  const double hi = p.max.is_null() ? 1000.0 : p.max.get<double>();
  if (p.type == INT) {
    return std::uniform_int_distribution<std::int64_t>(static_cast<std::int64_t>(std::ceil(lo)),
                                                       static_cast<std::int64_t>(std::floor(hi)))(rng);
  }
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

struct Move {
  std::string unit;
  const Param* param;
};

// Every parameter of every unit except the stream's geometry (the stream
// fixes the rate and block size; a new one rebuilds the chain off the audio
// thread) and the bypass switches (every unit stays engaged).
std::vector<Move> every_param(Chain& c) {
  std::vector<Move> out;
  for (const auto& key : UNIT_KEYS)
    for (const Param& p : c.unit(key).spec().params)
      if (p.name != "bypass" && !(key == "engine" && (p.name == "samplerate" || p.name == "blocksize")))
        out.push_back({key, &p});
  return out;
}

TEST(RealTime, EveryUnitEngagedProcessesWhileEveryParameterMovesAtRandom) {
  ASSERT_TRUE(AllocCounter::linked());
  struct Case {
    const char* name;
    bool live_rack;  // the server's rack: the autotune out of the path
  } cases[] = {{"whole chain", false}, {"live rack", true}};
  for (const Case& k : cases) {
    auto c = Chain::boot_chain();
    if (k.live_rack) c->remove_autotune();
    for (const auto& key : RACK_ORDER) c->set(key, "bypass", false);
    c->set("engine", "autotune_scope", "mic1");
    const std::vector<Move> moves = every_param(*c);
    std::mt19937 rng(20260806);
    OwnedBlock in = stereo_block(
        128, [](int n) { return sine(n, 220, 0.4); }, [](int n) { return sine(n, 331, 0.3); });
    long allocations = 0;
    int processed = 0, refused = 0;
    const long overruns = audio_overruns().load();
    for (int round = 0; round < 60; ++round) {
      // Move every parameter once per round, in a shuffled order, a few
      // between each pair of blocks.
      std::vector<std::size_t> order(moves.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng);
      for (std::size_t i = 0; i < order.size(); ++i) {
        const Move& m = moves[order[i]];
        const Json v = random_value(*m.param, rng);
        try {
          if (round % 2 == 0)
            c->set_smooth(m.unit, m.param->name, v);
          else
            c->set(m.unit, m.param->name, v);
        } catch (const Error&) {
          ++refused;  // a rule beyond the range (a cross-parameter bound)
        }
        if (i % 4 != 3) continue;
        AllocCounter counter;
        counter.start();
        Block y = c->process_block(in.cview());
        allocations += counter.stop();
        ++processed;
        ASSERT_EQ(y.frames, 128) << k.name;
        ASSERT_EQ(y.channels, 2) << k.name;
      }
    }
    EXPECT_GT(processed, 1000) << k.name;
    EXPECT_LT(refused, processed / 10) << k.name;
    EXPECT_EQ(allocations, 0) << k.name;
    EXPECT_EQ(audio_overruns().load(), overruns) << k.name << ": storage grown on the audio path";
    EXPECT_EQ(c->blocks_processed(), processed) << k.name;
  }
}

}  // namespace
