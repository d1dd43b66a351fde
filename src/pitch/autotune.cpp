/*
 * Corrects the pitch of a mono signal block by block. process sends a high-passed copy through the
 * analysis ring to the detector, turns the distance to the target note into slewed cents, and
 * gives the shifter the unfiltered block with the resulting ratio. Changes of shifter geometry
 * arrive through geometry_dirty_, which apply_geometry consumes on the audio thread. Slew, held
 * correction and wander carry over between blocks until reset clears them.
 */
#include "pitch/autotune.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/error.hpp"

namespace vk {

// The readouts are read by meter and control threads while the audio thread
// writes them: they must never take a lock.
static_assert(std::atomic<double>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

namespace {

double range_fmin(int index) { return autotune_voice_ranges()[static_cast<std::size_t>(index)].second; }

// The lowest voice range with the widest read: storage that fits every geometry.
double widest_fmin() {
  double lo = autotune_voice_ranges().front().second;
  for (const auto& r : autotune_voice_ranges()) lo = std::min(lo, r.second);
  return lo;
}

}  // namespace

const GroupSpec& Autotune::Spec() {
  static const GroupSpec spec = [] {
    std::vector<std::string> scale_names;
    for (const auto& s : autotune_scales()) scale_names.push_back(s.name);
    // Range names are listed in table order, so the parameter's enum index is also the table index
    // that range_fmin and the readouts use.
    std::vector<std::string> range_names;
    for (const auto& r : autotune_voice_ranges()) range_names.push_back(r.first);
    return GroupSpec{
        "autotune",
        "Autotune",
        {p_bool("bypass", false, "BYPASS"), p_float("strength", 0.65, 0.0, 1.0, "", "lin", "STRENGTH"),
         p_float("retune_ms", 30, 0, 200, "ms", "log", "RETUNE"),
         p_float("humanize", 0.3, 0.0, 1.0, "", "lin", "HUMANIZE"),
         p_enum("key", "C", autotune_keys(), "KEY"), p_enum("scale", "major", scale_names, "SCALE"),
         p_bool("formant_preserve", true, "FORMANT"),
         p_float("max_shift_semitones", 2, 0, 12, "semitones", "lin", "MAX SHIFT"),
         p_bool("unvoiced_passthrough", true, "UNVOICED THRU"),
         p_enum("voice_range", "baritone", range_names, "VOICE RANGE")},
        {},
        "03",
        true};
  }();
  return spec;
}

Autotune::Autotune(double samplerate, int blocksize) : Effect(Spec(), samplerate, blocksize) {
  // The order matters: build_for_rate reads the parameters through fmin() and max_read_ratio(),
  // and reset dereferences the ring and shifter that build_for_rate creates.
  bind_all();
  build_for_rate();
  reset();
}

Autotune::~Autotune() = default;

void Autotune::bind_all() {
  bind(kBypass, "bypass");
  bind(kStrength, "strength");
  bind(kRetuneMs, "retune_ms");
  bind(kHumanize, "humanize");
  bind(kKey, "key");
  bind(kScale, "scale");
  bind(kFormantPreserve, "formant_preserve");
  bind(kMaxShiftSemitones, "max_shift_semitones");
  bind(kUnvoicedPassthrough, "unvoiced_passthrough");
  bind(kVoiceRange, "voice_range");
}

void Autotune::build_for_rate() {
  // Detector and ring always cover FMIN_HZ to FMAX_HZ; the voice range changes only the shifter's
  // geometry, so switching it leaves the analysis history intact.
  detector_ = std::make_unique<PitchDetector>(sr(), FMIN_HZ, FMAX_HZ, YIN_THRESHOLD, ANALYSIS_B);
  ring_ = std::make_unique<AnalysisBuffer>(ANALYSIS_B, sr(), blocksize(), FMIN_HZ);
  shifter_ = std::make_unique<PitchShifter>(sr(), blocksize(), fmin(), max_read_ratio());
  spare_ = std::make_unique<PitchShifter>(sr(), blocksize(), fmin(), max_read_ratio());
  // Both shifters hold storage for the largest geometry any setting can ask
  // for, so a geometry change on the audio thread never allocates.
  for (PitchShifter* s : {shifter_.get(), spare_.get()})
    s->reserve(widest_fmin(), PitchShifter::MAX_READ_RATIO);
  const std::size_t n = static_cast<std::size_t>(std::max(1, blocksize()));
  hp_.assign(n, 0.0);
  hpf32_.assign(n, 0.0f);
  win_.assign(static_cast<std::size_t>(ANALYSIS_B), 0.0f);
}

void Autotune::set_rate(double samplerate, int blocksize) {
  ParamGroup::set_rate(samplerate, blocksize);
  build_for_rate();
  reset();
}

void Autotune::reset() {
  ring_->reset();
  hpf_.set_coeffs(rbj_highpass(DETECTOR_HPF_HZ, DETECTOR_HPF_Q, sr()));
  hpf_.reset();
  // Cleared before the parameters are read for the rebuild, so a change that arrives meanwhile
  // raises the flag again and is picked up by the next block.
  geometry_dirty_.store(false, std::memory_order_relaxed);
  shifter_->rebuild(fmin(), max_read_ratio());  // fresh: no history adopted
  for (auto& c : hist_) c.store(0, std::memory_order_relaxed);
  voiced_blocks_.store(0, std::memory_order_relaxed);
  out_of_range_.store(0, std::memory_order_relaxed);
  slewed_ = held_ = wander_ = 0.0;
  rng_.seed(HUMANIZE_SEED);
  // A normal distribution may keep a spare value from its last draw; dropping it makes the wander
  // repeat exactly from the restored seed.
  gauss_.reset();
  est_f0_.store(0.0);
  est_conf_.store(0.0);
  est_tau_.store(0.0);
  est_dprime_.store(1.0);
  est_rms_.store(0.0);
  est_voiced_.store(false);
  target_hz_.store(0.0);
  applied_cents_.store(0.0);
}

double Autotune::fmin() const { return range_fmin(eidx(kVoiceRange)); }

double Autotune::max_read_ratio() const {
  if (bval(kFormantPreserve)) return 1.0;
  // A max shift of 2 semitones gives 2^(2/12) = 1.122; 12 semitones would give 2.0 and is held at
  // MAX_READ_RATIO.
  return std::min(PitchShifter::MAX_READ_RATIO, std::max(1.0, std::exp2(fval(kMaxShiftSemitones) / 12.0)));
}

double Autotune::latency_ms() const {
  // Computed from the parameters, not from shifter_, whose pointer the audio thread may be
  // swapping. A new setting therefore shows here before the swap has happened.
  return 1000.0 * PitchShifter::latency_for(sr(), blocksize(), fmin(), max_read_ratio()) / sr();
}

int Autotune::latency_samples() const {
  if (bypass() || fval(kStrength) == 0.0) return 0;
  return PitchShifter::latency_for(sr(), blocksize(), fmin(), max_read_ratio());
}

void Autotune::on_param_change(std::string_view name) noexcept {
  if (name == "voice_range" || name == "formant_preserve" || name == "max_shift_semitones" ||
      name == RESTORE_MARKER)
    geometry_dirty_.store(true, std::memory_order_release);
}

// Audio thread: swaps in a shifter of the geometry the parameters now ask
// for, carrying the newest history over so the change is heard as a change
// of timbre, not as a dropout.
void Autotune::apply_geometry() {
  // Taking the flag before reading the parameters means a write during the rebuild is not lost: it
  // sets the flag for the next block.
  if (!geometry_dirty_.exchange(false, std::memory_order_acquire)) return;
  const double f = fmin(), r = max_read_ratio();
  // A flagged change need not alter the geometry: with formant preserve on, a new max shift still
  // gives a read ratio of 1.0.
  if (shifter_->fmin() == f && shifter_->max_read_ratio() == r) return;
  spare_->rebuild(f, r);  // within reserved storage: no allocation
  spare_->adopt_history(shifter_.get());
  std::swap(shifter_, spare_);
  // The count belonged to the old range's longest period, so it starts again with the new one.
  out_of_range_.store(0, std::memory_order_relaxed);
}

// Keeps the shifter's history current, so leaving bypass does not play stale audio. The analysis
// ring and the readouts are not updated here. The catch matters because an exception leaving a
// noexcept function ends the process.
void Autotune::on_bypassed(Block block) noexcept {
  try {
    apply_geometry();
    shifter_->prime(block);
  } catch (...) {
    // Priming never decides whether bypass works.
  }
}

void Autotune::check_channels(int channels) const {
  if (channels != 1)
    throw ValueError("autotune: expects a mono block, got " + std::to_string(channels) +
                     " channels. The autotune sits on the mono path, ahead of every unit that can make the "
                     "signal stereo.");
}

Block Autotune::process(Block block) noexcept {
  apply_geometry();
  const double strength = fval(kStrength);
  if (strength == 0.0) {
    shifter_->prime(block);
    return block;
  }
  // The chain places the autotune on the mono path only (`check_channels`);
  // a block of another shape passes as it is.
  if (block.channels != 1) return block;
  const int n = block.frames;
  if (static_cast<int>(hp_.size()) < n) {  // longer than the configured block: outside the contract
    note_audio_overrun();
    hp_.resize(static_cast<std::size_t>(n));
    hpf32_.resize(static_cast<std::size_t>(n));
  }

  // Only the detector's copy is filtered; the shifter gets the input as it is.
  hpf_.filter(block.data, hp_.data(), n);
  for (int i = 0; i < n; ++i) hpf32_[i] = static_cast<float>(hp_[i]);
  ring_->push(hpf32_.data(), n);
  // Until the ring is full, only samples really pushed are analysed, not the zeros before them.
  // With 128-sample blocks the window grows 128, 256 and so on, reaching 2160 at the 17th block.
  const int avail = static_cast<int>(std::min<std::int64_t>(ring_->pushed(), ANALYSIS_B));
  ring_->copy_latest(win_.data(), avail);
  const PitchEstimate est = detector_->detect(win_.data(), avail);
  est_f0_.store(est.f0, std::memory_order_relaxed);
  est_conf_.store(est.confidence, std::memory_order_relaxed);
  est_tau_.store(est.tau, std::memory_order_relaxed);
  est_dprime_.store(est.dprime, std::memory_order_relaxed);
  est_rms_.store(est.rms, std::memory_order_relaxed);
  est_voiced_.store(est.voiced, std::memory_order_relaxed);

  const bool voiced = est.voiced && est.f0 > 0.0;
  if (voiced) {
    voiced_blocks_.fetch_add(1, std::memory_order_relaxed);
    const int bin = static_cast<int>(std::nearbyint(midi_of(est.f0))) - PITCH_HIST_LO_MIDI;
    // MIDI 69 lands in bin 45. Notes outside the histogram still count in voiced_blocks_.
    if (bin >= 0 && bin < PITCH_HIST_BINS) hist_[bin].fetch_add(1, std::memory_order_relaxed);
  }

  double target_cents = 0.0;
  double target_hz = 0.0;
  if (voiced) {
    target_hz = snap_hz_indexed(est.f0, eidx(kKey), eidx(kScale));
    const double needed = 1200.0 * std::log2(target_hz / est.f0);
    // From 450 Hz to a 440 Hz target, needed is -38.9 cents, and strength 0.65 makes it -25.3. A
    // note further away than the max shift gets no correction at all rather than a clamped one,
    // and held_ then becomes 0 too.
    if (std::abs(needed) <= 100.0 * fval(kMaxShiftSemitones)) target_cents = strength * needed;
    held_ = target_cents;
  } else if (!bval(kUnvoicedPassthrough)) {
    target_cents = held_;  // the last correction holds through breaths
  }
  target_hz_.store(target_hz, std::memory_order_relaxed);

  const double tau_s = fval(kRetuneMs) / 1000.0;
  // One smoothing step per block: at 48 kHz, 128 samples and 30 ms, c is exp(-0.0889) = 0.915, so
  // 8.5 % of the remaining distance is covered. A retune time of 0 skips the division and jumps
  // straight to the target.
  const double c = tau_s > 0.0 ? std::exp(-blocksize() / (sr() * tau_s)) : 0.0;
  slewed_ += (target_cents - slewed_) * (1.0 - c);

  double cents = slewed_;
  const double humanize = fval(kHumanize);
  if (humanize > 0.0 && voiced) {
    // The square-root gain holds the wander's long-run RMS at 1, so the depth comes from the next
    // line alone: humanize 0.3 and strength 0.65 give 15 * 0.3 * 0.65 = 2.9 cents. It is added
    // after the slew and never feeds back into slewed_.
    wander_ = HUM_POLE * wander_ + std::sqrt(1.0 - HUM_POLE * HUM_POLE) * gauss_(rng_);
    cents += humanize * HUM_CENTS_RMS * wander_ * strength;
  }
  double ratio = std::exp2(cents / 1200.0);
  std::optional<double> period;
  if (voiced && est.tau > 0.0) period = est.tau;
  if (period && *period > shifter_->tau_max()) {  // below the voice range: pass uncorrected
    out_of_range_.fetch_add(1, std::memory_order_relaxed);
    // Only this block's values are neutralised; slewed_ keeps its course, so correction resumes
    // from there once the pitch is back in range.
    ratio = 1.0;
    period.reset();
    cents = 0.0;
  }
  applied_cents_.store(cents, std::memory_order_relaxed);
  const double read_ratio = bval(kFormantPreserve) ? 1.0 : ratio;
  return shifter_->process(block, ratio, period, read_ratio);
}

PitchEstimate Autotune::estimate() const {
  PitchEstimate e;
  e.f0 = est_f0_.load(std::memory_order_relaxed);
  e.confidence = est_conf_.load(std::memory_order_relaxed);
  e.voiced = est_voiced_.load(std::memory_order_relaxed);
  e.tau = est_tau_.load(std::memory_order_relaxed);
  e.dprime = est_dprime_.load(std::memory_order_relaxed);
  e.rms = est_rms_.load(std::memory_order_relaxed);
  return e;
}

}  // namespace vk
