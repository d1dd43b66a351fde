/*
 * Turns a stream of key and tempo estimates into parameter writes on the chain, or into recorded
 * refusals. An observation stores its estimate, then runs a series of tests that stops at the
 * first one giving a reason. With a reason, the refusal is logged and the rack is left alone;
 * without one, the chain is written and the audio time is appended to that kind's retarget list,
 * which the next hysteresis test reads. Key and tempo share the lock, the on/off flag and the
 * refusal log, but their retarget times are separate, so one kind does not hold back the other.
 */
#include "song/adaptive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "engine/chain.hpp"

namespace vk {

// `own_lock_` is declared before `lock_`, so it is already built when `lock_` takes its pointer. A
// lock passed in is not owned and must outlive the layer.
AdaptiveLayer::AdaptiveLayer(Chain& chain, bool enabled, double key_threshold, double tempo_threshold,
                             double retarget_min_s, std::recursive_mutex* lock)
    : chain_(chain),
      enabled_(enabled),
      key_threshold_(key_threshold),
      tempo_threshold_(tempo_threshold),
      retarget_min_s_(retarget_min_s),
      own_lock_(lock ? nullptr : std::make_unique<std::recursive_mutex>()),
      lock_(lock ? lock : own_lock_.get()) {}

// Called with the lock held. The total is not reduced when old records are dropped: after 5000
// refusals the deque holds 4096 and the total reads 5000.
void AdaptiveLayer::refuse(double t_s, const char* kind, std::string reason) {
  rejected_.push_back({t_s, kind, std::move(reason)});
  ++rejected_total_;
  while (rejected_.size() > REJECTED_KEEP) rejected_.pop_front();
}

// Looks at the newest applied retarget alone. With a 4 s minimum and a last retarget at 10.0, time
// 12.5 is refused (2.50 < 4.00) and 14.0 passes.
std::optional<std::string> AdaptiveLayer::hysteresis(const std::vector<double>& retargets, double t_s) const {
  if (retargets.empty()) return std::nullopt;
  const double elapsed = t_s - retargets.back();
  // A time before the last retarget gives a negative difference and is refused too, so a clock
  // that restarts at zero needs `clear_retargets` first.
  if (!(elapsed < retarget_min_s_)) return std::nullopt;
  return fmt::format("hysteresis: {:.2f} s < {:.2f} s since the last retarget", elapsed, retarget_min_s_);
}

namespace {

// A confidence below the threshold, or one that is not a number, is refused.
std::optional<std::string> gate(double confidence, double threshold) {
  if (confidence >= threshold) return std::nullopt;
  return fmt::format("confidence {:.3f} < {:.3f}", confidence, threshold);
}

}  // namespace

bool AdaptiveLayer::observe_key(const KeyEstimate& estimate, double t_s) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // Stored before the tests, so `last_key` also reports an estimate that was refused.
  last_key_ = estimate;
  const std::string scale = mode_scale(estimate.mode);
  std::optional<std::string> reason;
  // The assignment inside the condition keeps the gate's text, which is why that branch is empty.
  // An estimate matching the rack is reported as already targeted even during the hysteresis time.
  if (!enabled_.load())
    reason = "adaptive off (manual key)";
  else if ((reason = gate(estimate.confidence, key_threshold_)))
    ;
  else if (current_key() == std::make_pair(estimate.tonic, scale))
    reason = "already targeted";
  else
    reason = hysteresis(key_retargets_, t_s);
  if (reason) {
    refuse(t_s, "key", std::move(*reason));
    return false;
  }
  chain_.set("autotune", "key", estimate.tonic);
  chain_.set("autotune", "scale", scale);
  // Reached after both writes, so an exception from either leaves the hysteresis clock unchanged.
  key_retargets_.push_back(t_s);
  return true;
}

bool AdaptiveLayer::observe_tempo(const TempoEstimate& estimate, double t_s) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  last_tempo_ = estimate;
  std::optional<std::string> reason;
  // The range test is written so that a BPM that is not a number fails it. With the echo at
  // 120.00, an estimate of 120.04 counts as already targeted, while 120.10 goes on to the
  // hysteresis test.
  if (!enabled_.load())
    reason = "adaptive off (manual tempo)";
  else if ((reason = gate(estimate.confidence, tempo_threshold_)))
    ;
  else if (!(estimate.bpm >= ECHO_BPM_MIN && estimate.bpm <= ECHO_BPM_MAX))
    reason =
        fmt::format("{:.2f} BPM outside the echo's {}-{} range", estimate.bpm, ECHO_BPM_MIN, ECHO_BPM_MAX);
  else if (std::abs(chain_.get("echo", "bpm").get<double>() - estimate.bpm) < 0.05)
    reason = "already targeted";
  else
    reason = hysteresis(tempo_retargets_, t_s);
  if (reason) {
    refuse(t_s, "tempo", std::move(*reason));
    return false;
  }
  chain_.set("echo", "bpm", estimate.bpm);
  tempo_retargets_.push_back(t_s);
  return true;
}

std::pair<std::string, std::string> AdaptiveLayer::set_manual_key(const std::string& key,
                                                                  const std::string& mode) {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  // Cleared before the writes, so automatic retargeting stays off even when the chain refuses the
  // key or scale.
  enabled_.store(false);
  chain_.set("autotune", "key", key);
  chain_.set("autotune", "scale", mode_scale(mode));
  return current_key();
}

std::pair<std::string, std::string> AdaptiveLayer::swap_mode() {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  const std::string scale = chain_.get("autotune", "scale").get<std::string>();
  enabled_.store(false);
  chain_.set("autotune", "scale", scale == "major" ? "natural_minor" : "major");
  return current_key();
}

bool AdaptiveLayer::set_auto(bool on) {
  // An observation already past its flag test can still finish its write after this returns.
  enabled_.store(on);
  return on;
}

std::pair<std::string, std::string> AdaptiveLayer::current_key() const {
  return {chain_.get("autotune", "key").get<std::string>(),
          chain_.get("autotune", "scale").get<std::string>()};
}

int AdaptiveLayer::max_retargets_in_window(double window_s, std::string_view which) const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  const std::vector<double>& times = which == "key" ? key_retargets_ : tempo_retargets_;
  int best = 0;
  // Counts from each retarget forward, with the window's far end excluded. For times 0, 3, 5 and 8
  // and a window of 4, every start finds at most two, so the result is 2; times 0 and 4 give 1.
  for (std::size_t i = 0; i < times.size(); ++i) {
    int count = 0;
    for (std::size_t j = i; j < times.size(); ++j)
      if (times[j] - times[i] < window_s) ++count;
    best = std::max(best, count);
  }
  return best;
}

// With the lists empty the next estimate faces no hysteresis. The last estimates and the refusal
// log are kept.
void AdaptiveLayer::clear_retargets() {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  key_retargets_.clear();
  tempo_retargets_.clear();
}

std::optional<KeyEstimate> AdaptiveLayer::last_key() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return last_key_;
}

std::optional<TempoEstimate> AdaptiveLayer::last_tempo() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return last_tempo_;
}

std::vector<double> AdaptiveLayer::key_retargets() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return key_retargets_;
}

std::vector<double> AdaptiveLayer::tempo_retargets() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return tempo_retargets_;
}

std::vector<Refusal> AdaptiveLayer::rejected() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return {rejected_.begin(), rejected_.end()};
}

std::size_t AdaptiveLayer::rejected_total() const {
  std::lock_guard<std::recursive_mutex> guard(*lock_);
  return rejected_total_;
}

}  // namespace vk
