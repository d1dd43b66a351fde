// The unit registry is the one declaration of every unit: the chain order,
// the registry keys, the microphone inserts and the families are derived from
// it, so its numbers must describe one consistent rack.

#include "engine/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/chain.hpp"

using namespace vk;

namespace {

// Positions and family ranks are each collected, sorted and compared with their own index, so a
// gap or a repeat shows up. Ranks 0, 1, 1, 3 would fail at index 2, where 1 is found instead of 2.
// A unit with a negative position has no place in the signal path; it is left out of the positions
// but still needs a rank.
TEST(Registry, PositionsAndListingRanksAreEachAPermutation) {
  std::vector<int> positions, ranks;
  std::set<std::string> keys;
  for (const UnitInfo& u : unit_registry()) {
    if (u.position >= 0) positions.push_back(u.position);
    ranks.push_back(u.family_rank);
    EXPECT_TRUE(keys.insert(u.key()).second) << "key registered twice: " << u.key();
    EXPECT_FALSE(std::string(u.family).empty()) << u.key();
  }
  for (std::vector<int>* v : {&positions, &ranks}) {
    std::sort(v->begin(), v->end());
    for (std::size_t i = 0; i < v->size(); ++i) EXPECT_EQ((*v)[i], static_cast<int>(i));
  }
}

// Building through the factory and reading back spec().name catches a key wired to the wrong
// class. The second half checks the precomputed lists against what the registry functions derive.
TEST(Registry, EveryKeyBuildsItsOwnClassAndTheDerivedListsFollowTheTable) {
  for (const UnitInfo& u : unit_registry()) {
    auto made = make_unit(u.key(), 48000.0, 128);
    ASSERT_TRUE(made) << u.key();
    EXPECT_EQ(made->spec().name, u.key());
    // A unit with a signal position processes audio; a group without one does not.
    EXPECT_EQ(made->as_effect() != nullptr, u.position >= 0) << u.key();
  }
  // The limiter is no registry unit, so the factory returns null for it, yet it closes the chain.
  // That is why CHAIN_ORDER is one entry longer than signal_order().
  EXPECT_EQ(make_unit("limiter", 48000.0, 128), nullptr);
  EXPECT_EQ(UNIT_KEYS, registry_keys());
  const std::vector<std::string> signal = signal_order();
  // This must stop the test on a mismatch, because std::equal below reads signal.size() entries
  // from CHAIN_ORDER without checking its end.
  ASSERT_EQ(CHAIN_ORDER.size(), signal.size() + 1);
  EXPECT_EQ(CHAIN_ORDER.back(), "limiter");
  EXPECT_TRUE(std::equal(signal.begin(), signal.end(), CHAIN_ORDER.begin()));
  EXPECT_EQ(MIC_INSERTED, mic_inserted());
  const auto families = unit_families();
  ASSERT_EQ(families.size(), unit_registry().size());
  // Families are looked up by key, not by index, since they are listed by rank rather than in
  // table order.
  for (const auto& [key, family] : families) {
    auto it = std::find_if(unit_registry().begin(), unit_registry().end(),
                           [&](const UnitInfo& u) { return u.key() == key; });
    ASSERT_NE(it, unit_registry().end()) << key;
    EXPECT_EQ(family, it->family);
  }
}

// The derived lists are the rack's documented ones.
TEST(Registry, DerivedOrdersAreTheRacksOwn) {
  using Keys = std::vector<std::string>;
  EXPECT_EQ(CHAIN_ORDER, (Keys{"gate", "eq3", "autotune", "compressor", "deesser", "saturation", "doubler",
                               "chorus", "flanger", "widener", "echo", "reverb", "limiter"}));
  EXPECT_EQ(UNIT_KEYS,
            (Keys{"eq3", "compressor", "gate", "deesser", "saturation", "chorus", "flanger", "doubler",
                  "widener", "echo", "reverb", "autotune", "yin", "adaptive", "engine"}));
  EXPECT_EQ(MIC_INSERTED, Keys{"autotune"});
  const std::vector<std::pair<std::string, std::string>> families = {
      {"gate", "dynamics"}, {"compressor", "dynamics"}, {"deesser", "dynamics"}, {"saturation", "dynamics"},
      {"eq3", "eq"},        {"chorus", "time"},         {"flanger", "time"},     {"doubler", "time"},
      {"widener", "time"},  {"echo", "time"},           {"reverb", "time"},      {"autotune", "pitch"},
      {"yin", "pitch"},     {"adaptive", "pitch"},      {"engine", "engine"}};
  EXPECT_EQ(unit_families(), families);
}

}  // namespace
