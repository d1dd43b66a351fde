/*
 * Holds one static table of units and answers each query by walking it. The table is built on the
 * first call of `unit_registry`; the listing functions sort pointers to its rows rather than the
 * rows, so the declared order is untouched, and `make_unit` scans it by key.
 */
#include "engine/registry.hpp"

#include <algorithm>

#include "dsp/deesser.hpp"
#include "dsp/dynamics.hpp"
#include "dsp/echo.hpp"
#include "dsp/eq3.hpp"
#include "dsp/modfx.hpp"
#include "dsp/reverb.hpp"
#include "dsp/saturation.hpp"
#include "dsp/stereo.hpp"
#include "engine/groups.hpp"
#include "pitch/autotune.hpp"

namespace vk {

namespace {

// Needs a static `Spec` and a (double, int) constructor on `T`. The lambda captures nothing, so it
// converts to the plain function pointer in `UnitInfo`.
template <class T>
UnitInfo unit(int position, const char* family, int family_rank, bool mic_insert = false) {
  return UnitInfo{&T::Spec,
                  [](double sr, int bs) -> std::unique_ptr<ParamGroup> { return std::make_unique<T>(sr, bs); },
                  position,
                  family,
                  family_rank,
                  mic_insert};
}

// The pointers stay valid because the table is const and static, so its rows never move.
std::vector<std::string> keys_by(int UnitInfo::*rank, bool (*keep)(const UnitInfo&)) {
  std::vector<const UnitInfo*> picked;
  for (const UnitInfo& u : unit_registry())
    if (keep(u)) picked.push_back(&u);
  // Equal ranks keep registry order.
  std::stable_sort(picked.begin(), picked.end(),
                   [rank](const UnitInfo* a, const UnitInfo* b) { return a->*rank < b->*rank; });
  std::vector<std::string> out;
  for (const UnitInfo* u : picked) out.push_back(u->key());
  return out;
}

}  // namespace

const std::vector<UnitInfo>& unit_registry() {
  // Registry order; then each unit's signal position, family, place in the
  // families listing and, for a microphone insert, true.
  static const std::vector<UnitInfo> units = {
      unit<EQ3>(1, "eq", 4),
      unit<Compressor>(3, "dynamics", 1),
      unit<NoiseGate>(0, "dynamics", 0),
      unit<DeEsser>(4, "dynamics", 2),
      unit<Saturation>(5, "dynamics", 3),
      unit<Chorus>(7, "time", 5),
      unit<Flanger>(8, "time", 6),
      unit<Doubler>(6, "time", 7),
      unit<Widener>(9, "time", 8),
      unit<Echo2>(10, "time", 9),
      unit<Reverb2>(11, "time", 10),
      unit<Autotune>(2, "pitch", 11, true),
      unit<Yin>(-1, "pitch", 12),
      unit<Adaptive>(-1, "pitch", 13),
      unit<EngineParams>(-1, "engine", 14),
  };
  return units;
}

std::vector<std::string> registry_keys() {
  std::vector<std::string> out;
  for (const UnitInfo& u : unit_registry()) out.push_back(u.key());
  return out;
}

// Negative positions are dropped before sorting, so the list starts with NoiseGate (0), EQ3 (1),
// Autotune (2).
std::vector<std::string> signal_order() {
  return keys_by(&UnitInfo::position, [](const UnitInfo& u) { return u.position >= 0; });
}

// With the present table this yields Autotune's key alone.
std::vector<std::string> mic_inserted() {
  return keys_by(&UnitInfo::position, [](const UnitInfo& u) { return u.position >= 0 && u.mic_insert; });
}

std::vector<std::pair<std::string, std::string>> unit_families() {
  std::vector<const UnitInfo*> listed;
  for (const UnitInfo& u : unit_registry()) listed.push_back(&u);
  // This sort is not stable, so the family ranks must stay distinct, as 0 to 14 are now.
  std::sort(listed.begin(), listed.end(),
            [](const UnitInfo* a, const UnitInfo* b) { return a->family_rank < b->family_rank; });
  std::vector<std::pair<std::string, std::string>> out;
  for (const UnitInfo* u : listed) out.emplace_back(u->key(), u->family);
  return out;
}

// The first matching row wins, so a key must be unique in the table.
std::unique_ptr<ParamGroup> make_unit(std::string_view key, double sr, int bs) {
  for (const UnitInfo& u : unit_registry())
    if (u.key() == key) return u.make(sr, bs);
  return nullptr;
}

}  // namespace vk
