// The autotune's readouts: pitch display and voice-range advice. Control and
// meter threads; everything read here is an atomic or a parameter.
#include <cmath>
#include <cstdio>
#include <string>

#include "pitch/autotune.hpp"

namespace vk {

namespace {

// Rounds to a whole number for the messages, so 82.41 becomes "82"; std::to_string would print six
// decimals.
std::string no_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

// Pitch, target and applied cents come from the last analysed block, while latency, voice range
// and fmin follow the parameters now. After a range change the two groups can differ until the
// audio thread catches up.
AutotuneReadout Autotune::snapshot() const {
  AutotuneReadout r;
  r.pitch_hz = est_f0_.load(std::memory_order_relaxed);
  r.pitch_conf = est_conf_.load(std::memory_order_relaxed);
  r.voiced = est_voiced_.load(std::memory_order_relaxed);
  r.target_hz = target_hz();
  r.applied_cents = applied_cents();
  r.latency_ms = latency_ms();
  r.voice_range = eidx(kVoiceRange);
  r.fmin_hz = fmin();
  r.out_of_range_blocks = out_of_range_blocks();
  return r;
}

Json Autotune::readout() const {
  const AutotuneReadout r = snapshot();
  // An unvoiced estimate may have a pitch of 0, which has no note, so note_name is called only for
  // voiced blocks.
  const NoteName note = r.voiced ? note_name(r.pitch_hz) : NoteName{"--", 0, 0.0};
  Json j = Json::object();
  j["pitch_hz"] = r.pitch_hz;
  j["pitch_conf"] = r.pitch_conf;
  j["voiced"] = r.voiced;
  j["note"] = r.voiced ? note.name + std::to_string(note.octave) : std::string("--");
  j["cents"] = r.voiced ? note.cents : 0.0;
  j["target_hz"] = r.target_hz;
  j["applied_cents"] = r.applied_cents;
  j["latency_ms"] = r.latency_ms;
  j["voice_range"] = autotune_voice_ranges()[static_cast<std::size_t>(r.voice_range)].first;
  j["fmin_hz"] = r.fmin_hz;
  j["out_of_range_blocks"] = r.out_of_range_blocks;
  return j;
}

std::optional<double> Autotune::measured_low_hz(double percentile) const {
  std::int64_t counts[PITCH_HIST_BINS];
  std::int64_t total = 0;
  // The bins are copied once because the audio thread may still be adding to them; the total and
  // the walk below must see the same counts.
  for (int b = 0; b < PITCH_HIST_BINS; ++b) total += counts[b] = histogram(b);
  if (total < SUGGEST_MIN_VOICED_BLOCKS) return std::nullopt;
  // With 2000 entries and 5 percent, need is 100, and the first bin where the running sum reaches
  // 100 is the answer. Bin 16 is MIDI 40, or 82.4 Hz.
  const double need = static_cast<double>(total) * percentile / 100.0;
  std::int64_t running = 0;
  for (int b = 0; b < PITCH_HIST_BINS; ++b) {
    running += counts[b];
    if (static_cast<double>(running) >= need) return 440.0 * std::exp2((b + PITCH_HIST_LO_MIDI - 69) / 12.0);
  }
  return std::nullopt;
}

Json Autotune::suggest() const {
  const std::string current = estr(kVoiceRange);
  const double current_ms = latency_ms();
  Json j = Json::object();
  const std::optional<double> low = measured_low_hz();
  if (!low) {
    j["ready"] = false;
    j["current"] = current;
    j["current_ms"] = current_ms;
    j["voiced_blocks"] = voiced_blocks();
    j["need_blocks"] = SUGGEST_MIN_VOICED_BLOCKS;
    j["reason"] = "not enough singing measured yet";
    return j;
  }
  // Two semitones below a measured 82.4 Hz is 82.4 / 1.122 = 73.4 Hz; a range must reach at least
  // that low.
  const double floor_hz = *low / std::exp2(SUGGEST_MARGIN_SEMITONES / 12.0);
  const std::pair<std::string, double>* best = nullptr;
  // Picks the highest lower bound that still fits, whatever the table's order. best points into
  // the table, so the table must outlive this call.
  for (const auto& r : autotune_voice_ranges())
    if (r.second <= floor_hz && (best == nullptr || r.second > best->second)) best = &r;
  j["ready"] = true;
  j["current"] = current;
  j["current_ms"] = current_ms;
  j["measured_low_hz"] = *low;
  if (best == nullptr) {
    j["suggested"] = nullptr;
    j["reason"] =
        "you sing down to " + no_decimals(*low) + " Hz, below every range; 'bass' is already the widest";
    return j;
  }
  // Uses the current read ratio, so the two latencies differ by voice range alone. The saving is 0
  // when the suggestion is the current range, and negative when the suggested one delays more.
  const double suggested_ms =
      1000.0 * PitchShifter::latency_for(sr(), blocksize(), best->second, max_read_ratio()) / sr();
  j["suggested"] = best->first;
  j["suggested_ms"] = suggested_ms;
  j["saving_ms"] = current_ms - suggested_ms;
  j["out_of_range_blocks"] = out_of_range_blocks();
  j["reason"] = "lowest note measured " + no_decimals(*low) + " Hz (5th percentile of " +
                std::to_string(voiced_blocks()) + " voiced blocks)";
  return j;
}

}  // namespace vk
