/*
 * Runs the audio path from input block to stereo output and holds the units, their parameters and
 * the meters. process_block applies the gains; mix_mics picks the input mode, runs the microphone
 * inserts, aligns the two paths and sums them; process_bus takes the sum through the rack, the VST
 * rack, the limiter and the recorder. Control calls such as set and set_smooth reach the audio
 * thread through unit parameters, a locked ramp table and atomics. The sample rate and block size
 * live in the engine unit, and rerate carries a change of them to the units and buffers.
 */
#include "engine/chain.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/error.hpp"
#include "base/repr.hpp"
#include "base/text.hpp"
#include "engine/registry.hpp"

namespace vk {

// Derived from the unit registry; the limiter closes the chain order.
const std::vector<std::string> CHAIN_ORDER = [] {
  std::vector<std::string> order = signal_order();
  order.push_back("limiter");
  return order;
}();
// Drops the closing limiter, which limiter_stage runs by itself. BUS_ORDER below reads this list
// and MIC_INSERTED, so it has to be defined after both.
const std::vector<std::string> RACK_ORDER(CHAIN_ORDER.begin(), CHAIN_ORDER.end() - 1);
const std::vector<std::string> MIC_INSERTED = mic_inserted();
const std::vector<std::string> BUS_ORDER = [] {
  std::vector<std::string> out;
  for (const auto& k : RACK_ORDER)
    if (std::find(MIC_INSERTED.begin(), MIC_INSERTED.end(), k) == MIC_INSERTED.end()) out.push_back(k);
  return out;
}();
const std::vector<std::string> UNIT_KEYS = registry_keys();

namespace {

double peak_of(Block b) {
  // Covers both channels of a stereo block. A NaN sample is passed over, because std::max keeps
  // its first argument when the comparison fails; an empty block gives 0.
  float m = 0.0f;
  for (std::size_t i = 0; i < b.size(); ++i) m = std::max(m, std::fabs(b.data[i]));
  return m;
}

float norm32(const float* x, int n) {
  // This is the root of the sum, not of the mean, so the same level gives a larger norm in a
  // longer block: 128 samples of 0.01 give about 0.113.
  float s = 0.0f;
  for (int k = 0; k < n; ++k) s += x[k] * x[k];
  return std::sqrt(s);
}

}  // namespace

void ChainMeters::reset() {
  mic1_peak = 0.0;
  mic2_peak = 0.0;
  out_peak = 0.0;
  clip = false;
  xruns = 0;
  limit_gr_db = 0.0;
  input_mode_effective = EngineParams::kStereo;
}

Chain::Chain(double samplerate, int blocksize) {
  // Units size their buffers from these, so they are refused before any unit exists.
  EngineParams::checked_samplerate(samplerate);
  EngineParams::checked_blocksize(blocksize);
  for (const auto& key : UNIT_KEYS) {
    keys_.push_back(key);
    units_.push_back(make_unit(key, samplerate, blocksize));
  }
  // sr() and blocksize() read the engine unit, so it is looked up and given both values before
  // anything below is sized from them.
  engine_ = dynamic_cast<EngineParams*>(&unit("engine"));
  autotune_ = effect("autotune");
  engine_->set("samplerate", samplerate);
  engine_->set("blocksize", blocksize);
  mic_inserts_[0].push_back(autotune_);
  for (const auto& k : RACK_ORDER) rack_units_.push_back(effect(k));
  analysis_ = std::make_unique<AnalysisBuffer>(ANALYSIS_B, sr(), 128);
  source_ = std::make_unique<PlaybackSource>(sr(), this->blocksize());
  vst_ = std::make_unique<VstRack>(sr(), this->blocksize());
  int cap = static_cast<int>(COMPENSATION_SECONDS * sr());
  comp_[0] = std::make_unique<DelayLine>(cap);
  comp_[1] = std::make_unique<DelayLine>(cap);
  limiter_mix_ = engine_->bval(EngineParams::kLimiterOn) ? 1.0 : 0.0;
  limiter_ = std::make_unique<SafetyLimiter>(sr());
  int total = 0;
  for (size_t u = 0; u < units_.size(); ++u) {
    // param_base_ counts the parameters of the units before this one: units with 3 and 5
    // parameters get bases 0 and 3. param_refs_ is the way back, and advance_ramps relies on it
    // having the same order as ramps_.
    param_base_.push_back(total);
    for (size_t p = 0; p < units_[u]->spec().params.size(); ++p)
      param_refs_.push_back({static_cast<int>(u), static_cast<int>(p)});
    total += static_cast<int>(units_[u]->spec().params.size());
  }
  ramps_.resize(total);
  build_buffers();
  meters_.reset();
}

Chain::~Chain() = default;

std::unique_ptr<Chain> Chain::boot_chain(double samplerate, int blocksize) {
  return std::make_unique<Chain>(samplerate, blocksize);
}

void Chain::build_buffers() {
  // At least 1024 frames in two channels, so blocks longer than a small configured size still fit.
  int n = std::max(blocksize(), 1024);
  for (BlockBuffer* b :
       {&m1_buf_, &m2_buf_, &silence_buf_, &sum_buf_, &bus_buf_, &fade_buf_, &out_buf_, &quiet_buf_})
    b->reserve(n, 2);
  for (auto& line : comp_) line->reserve_block(n);
}

double Chain::sr() const { return engine_->fval(EngineParams::kSamplerate); }
int Chain::blocksize() const { return static_cast<int>(engine_->ival(EngineParams::kBlocksize)); }

int Chain::unit_index(std::string_view key) const {
  for (size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i] == key) return static_cast<int>(i);
  return -1;
}

ParamGroup& Chain::unit(std::string_view key) {
  return const_cast<ParamGroup&>(static_cast<const Chain*>(this)->unit(key));
}

const ParamGroup& Chain::unit(std::string_view key) const {
  int i = unit_index(key);
  if (i < 0) throw KeyError("no unit " + repr_str(key) + "; known: " + repr_list(sorted(keys_)));
  return *units_[i];
}

Effect* Chain::effect(std::string_view key) { return unit(key).as_effect(); }

std::vector<Effect*> Chain::rack() {
  std::vector<Effect*> out;
  for (const auto& k : RACK_ORDER) out.push_back(effect(k));
  return out;
}

Json Chain::pending() const {
  Json out = Json::array();
  for (size_t i = 0; i < units_.size(); ++i) {
    const GroupSpec& s = units_[i]->spec();
    if (s.implemented && s.pending.empty()) continue;
    out.push_back(Json::array({keys_[i], s.phase, sorted(s.pending)}));
  }
  return out;
}

// --- parameters -------------------------------------------------------------

Json Chain::get(std::string_view key, std::string_view param) const { return unit(key).get(param); }

void Chain::cancel_ramp(int u, int p) {
  ramp_lock_.lock();
  ramps_[flat_index(u, p)].active = false;
  ramp_lock_.unlock();
}

Json Chain::set(std::string_view key, std::string_view param, const Json& value) {
  int u = unit_index(key);
  if (u < 0) unit(key);  // raises the unknown-unit failure
  Json v = value;
  if (autotune_removed_ && key == "autotune" && param == "bypass") v = true;
  int p = units_[u]->spec().index_of(param);
  // A ramp still running would overwrite the new value at the next block, so it is stopped first.
  if (p >= 0) cancel_ramp(u, p);
  Json landed = units_[u]->set(param, v);
  // Moves the mix straight to its end, so that limiter_stage switches without a fade.
  if (key == "engine" && param == "limiter_on") limiter_mix_ = landed.get<bool>() ? 1.0 : 0.0;
  return landed;
}

Json Chain::set_smooth(std::string_view key, std::string_view param, const Json& value,
                       std::optional<double> ms) {
  int u = unit_index(key);
  int p = u >= 0 ? units_[u]->spec().index_of(param) : -1;
  if (p < 0) throw KeyError(std::string(key) + ": no parameter " + repr_str(param));
  ParamGroup& g = *units_[u];
  // Written directly rather than through set, which would move limiter_mix_ too; limiter_stage
  // then sees the gap and fades over LIMITER_FADE_BLOCKS blocks.
  if (key == "engine" && param == "limiter_on") return g.set(param, value);
  const Param& desc = g.spec().params[p];
  if (desc.type != FLOAT) return set(key, param, value);
  double target = desc.coerce(value).get<double>();
  double now = g.fval(p);
  if (target == now) return target;
  double span_ms = ms.value_or(RAMP_MS);
  // Ramps move once per block. 20 ms at 48 kHz in blocks of 128 is 7.5 blocks, rounded to 8, so
  // going from 0 to 1 takes steps of 0.125. A span shorter than a block still takes one step.
  double blocks_f = span_ms * sr() / 1000.0 / std::max(1, blocksize());
  double blocks = std::max(1.0, std::nearbyint(blocks_f));
  ramp_lock_.lock();
  Ramp& r = ramps_[flat_index(u, p)];
  r.current = now;
  r.target = target;
  r.step = (target - now) / blocks;
  r.active = true;
  ramp_lock_.unlock();
  return target;
}

bool Chain::ramping(std::string_view key, std::string_view param) const {
  int u = unit_index(key);
  int p = u >= 0 ? units_[u]->spec().index_of(param) : -1;
  if (p < 0) return false;
  ramp_lock_.lock();
  bool on = ramps_[flat_index(u, p)].active;
  ramp_lock_.unlock();
  return on;
}

void Chain::advance_ramps() noexcept {
  // The audio thread never waits: when a control thread holds the table the
  // ramps simply move one block later.
  if (!ramp_lock_.try_lock()) return;
  for (size_t i = 0; i < ramps_.size(); ++i) {
    Ramp& r = ramps_[i];
    if (!r.active) continue;
    r.current += r.step;
    // Rounding in the repeated sums can miss the target by a little, so the test goes by direction
    // and the exact target is written at the end.
    bool done = (r.step >= 0.0 && r.current >= r.target) || (r.step < 0.0 && r.current <= r.target);
    double v = done ? r.target : r.current;
    const ParamRef& ref = param_refs_[i];
    // Both ends were validated when the ramp was set; every step lies between.
    units_[ref.unit]->ramp_at(ref.param, v);
    if (done) r.active = false;
  }
  ramp_lock_.unlock();
}

// --- inserts and routing ------------------------------------------------------

std::vector<Effect*>& Chain::inserts(int mic) {
  if (mic != 1 && mic != 2) throw KeyError("no mic " + std::to_string(mic) + "; known: [1, 2]");
  return mic_inserts_[mic - 1];
}

// Keeps the bare pointer and takes no ownership, so the effect must outlive its place in the list.
Effect& Chain::insert(int mic, ParamGroup* effect, std::optional<int> index) {
  auto& list = inserts(mic);
  Effect* e = effect ? effect->as_effect() : nullptr;
  if (!e)
    throw TypeError(std::string("a mic insert must be an Effect; got ") +
                    (effect ? "ParamGroup " + repr_str(effect->name()) : std::string("None")));
  e->check_channels(1);  // the microphone paths are mono
  if (index) {
    // A negative index counts from the end and the result is clamped: in a list of three, -1 lands
    // before the last effect, -10 at the front and 9 at the back.
    int at = std::clamp(*index < 0 ? static_cast<int>(list.size()) + *index : *index, 0,
                        static_cast<int>(list.size()));
    list.insert(list.begin() + at, e);
  } else {
    list.push_back(e);
  }
  return *e;
}

Chain& Chain::clear_inserts(std::optional<int> mic) {
  if (mic) {
    inserts(*mic).clear();
  } else {
    mic_inserts_[0].clear();
    mic_inserts_[1].clear();
  }
  return *this;
}

bool Chain::autotune_on_bus() const { return engine_->eidx(EngineParams::kAutotuneScope) == 0; }

std::vector<std::string> Chain::bus_order() const {
  if (autotune_removed_) return BUS_ORDER;
  return autotune_on_bus() ? RACK_ORDER : BUS_ORDER;
}

Chain& Chain::remove_autotune() {
  // From here on set forces bypass to true, mix_mics stops feeding the analysis buffer, and
  // neither the inserts nor the bus run the unit.
  autotune_removed_ = true;
  autotune_->set_bypass(true);
  return *this;
}

bool Chain::insert_skipped(const Effect* e) const noexcept {
  // The unit can sit both in an insert list and in the rack. This test and its counterpart in
  // process_bus keep it from running in both places, which would advance its state twice in a
  // block.
  return e == autotune_ && (autotune_removed_ || autotune_on_bus());
}

int Chain::insert_latency(int mic) const noexcept {
  int sum = 0;
  for (const Effect* e : mic_inserts_[mic - 1])
    if (!insert_skipped(e)) sum += e->latency_samples();
  return sum;
}

Block Chain::run_inserts(int mic, Block x) noexcept {
  for (Effect* e : mic_inserts_[mic - 1])
    if (!insert_skipped(e)) x = run_unit(*e, x);
  return x;
}

Block Chain::silence_like(Block like) noexcept {
  MutBlock quiet = quiet_buf_.view(like.frames, like.channels);
  std::fill(quiet.data, quiet.data + quiet.size(), 0.0f);
  return quiet;
}

// The chain's input is always finite, yet a unit can still overflow into a
// non-finite state. It would then hold that state for good, so the unit
// starts over at once and its block goes on as silence.
Block Chain::run_unit(Effect& unit, Block x) noexcept {
  Block y = unit.run(x);
  if (same_block(y, x) || all_finite(y)) return y;  // a unit handing its input on made nothing new
  unit.reset();
  // Shaped like the output, because a unit may turn a mono block into a stereo one.
  return silence_like(y);
}

// --- processing ------------------------------------------------------------

std::optional<bool> Chain::channels_look_identical(Block m1, Block m2) noexcept {
  double dot = 0, s1 = 0, s2 = 0;
  for (int k = 0; k < m1.frames; ++k) {
    double a = m1.data[k], b = m2.data[k];
    dot += a * b;
    s1 += a * a;
    s2 += b * b;
  }
  double na = std::sqrt(s1), nb = std::sqrt(s2);
  if (na < SAME_CHANNEL_FLOOR || nb < SAME_CHANNEL_FLOOR) return std::nullopt;
  double corr = dot / (na * nb);
  // The correlation ignores level, so the ratio of the norms is tested as well: (3, 4) against (6,
  // 8) has correlation 50 / (5 * 10) = 1 but a level ratio of 0.5.
  double level = std::min(na, nb) / std::max(na, nb);
  return corr >= SAME_CHANNEL_CORR && level >= SAME_CHANNEL_LEVEL;
}

void Chain::reset_input_mode() {
  same_ = false;
  votes_ = 0;
  dead_ = {0, 0};
  live_ = {true, true};
}

void Chain::apply_input_mode(Block m1, Block m2, Block& p1, Block& p2) noexcept {
  const int n = m1.frames;
  MutBlock silence = silence_buf_.view(n, 1);
  std::fill(silence.data, silence.data + n, 0.0f);
  int mode = engine_->eidx(EngineParams::kInputMode);
  if (mode == EngineParams::kAuto) {
    float a = norm32(m1.data, n), b = norm32(m2.data, n);
    bool a_silent = a < SAME_CHANNEL_FLOOR, b_silent = b < SAME_CHANNEL_FLOOR;
    // Silence on both sides says nothing about a dead channel and leaves the counts as they are.
    // Otherwise a channel counts up only while the other one carries signal, and one block with
    // signal sets it back to 0, so it is live again at once.
    if (!(a_silent && b_silent)) {
      dead_[0] = (a_silent && !b_silent) ? dead_[0] + 1 : 0;
      dead_[1] = (b_silent && !a_silent) ? dead_[1] + 1 : 0;
      live_ = {dead_[0] < DEAD_CHANNEL_BLOCKS, dead_[1] < DEAD_CHANNEL_BLOCKS};
    }
    if (!live_[0] && live_[1]) {
      mode = EngineParams::kMonoRight;
    } else if (live_[0] && !live_[1]) {
      mode = EngineParams::kMonoLeft;
    } else {
      std::optional<bool> same = channels_look_identical(m1, m2);
      if (same) {
        // A switch needs SAME_CHANNEL_BLOCKS votes against the present state; an agreeing vote
        // clears the count, and a block too quiet to judge leaves it.
        if (*same == same_) {
          votes_ = 0;
        } else if (++votes_ >= SAME_CHANNEL_BLOCKS) {
          same_ = *same;
          votes_ = 0;
        }
      }
      mode = same_ ? EngineParams::kSum : EngineParams::kStereo;
    }
  }
  meters_.input_mode_effective.store(mode, std::memory_order_relaxed);
  switch (mode) {
    case EngineParams::kStereo:
      p1 = m1;
      p2 = m2;
      break;
    case EngineParams::kMonoLeft:
      p1 = m1;
      p2 = silence;
      break;
    case EngineParams::kMonoRight:
      // The live microphone moves to the first path, so it gets the first path's inserts.
      p1 = m2;
      p2 = silence;
      break;
    default: {
      MutBlock s = sum_buf_.view(n, 1);
      // Halving keeps the level of two identical channels: 0.4 and 0.4 give 0.4.
      for (int k = 0; k < n; ++k) s.data[k] = (m1.data[k] + m2.data[k]) * 0.5f;
      p1 = s;
      p2 = silence;
    }
  }
}

Block Chain::mix_mics(Block m1, Block m2) noexcept {
  Block p1, p2;
  apply_input_mode(m1, m2, p1, p2);
  if (!autotune_removed_) analysis_->push(p1);
  Block y1 = run_inserts(1, p1);
  Block y2 = run_inserts(2, p2);
  if (engine_->bval(EngineParams::kPdc)) {
    // align_paths for the two microphones, without building a map per block.
    const int l1 = insert_latency(1), l2 = insert_latency(2);
    // The path with less latency is delayed by the difference: with 256 and 0 samples the first
    // gets 0 and the second 256, and both reach the sum together.
    const int worst = std::max(l1, l2);
    comp_[0]->retarget(worst - l1);
    comp_[1]->retarget(worst - l2);
    y1 = comp_[0]->process(y1, sr());
    y2 = comp_[1]->process(y2, sr());
  }
  const int n = y1.frames;
  MutBlock bus = bus_buf_.view(n, 1);
  for (int k = 0; k < n; ++k) bus.data[k] = y1.data[k] + y2.data[k];
  Block out = source_->mix_into(bus);
  if (BlockSink* tap = song_tap_.load(std::memory_order_acquire)) {
    Block last = source_->last_render();
    if (source_->bval(PlaybackSource::kEnabled) && !last.empty()) tap->push(last);
  }
  return out;
}

Block Chain::limiter_stage(Block y) noexcept {
  const bool on = engine_->bval(EngineParams::kLimiterOn);
  const double target = on ? 1.0 : 0.0;
  double mix = limiter_mix_.load(std::memory_order_relaxed);
  if (mix != target) {
    const double span = 1.0 / LIMITER_FADE_BLOCKS;
    double next = on ? std::min(mix + span, target) : std::max(mix - span, target);
    limiter_mix_.store(next, std::memory_order_relaxed);
    const int n = y.frames;
    if (n == 0) return y;
    Block lim = limiter_->process(y);
    MutBlock out = fade_buf_.view(n, y.channels);
    for (int k = 0; k < n; ++k) {
      // Runs from mix on the first frame to next on the last, which is where the following block
      // starts, so the gain has no step between blocks. A single frame takes mix, as n - 1 would
      // be 0.
      float ramp = static_cast<float>(n == 1 ? mix : mix + (next - mix) * k / (n - 1));
      for (int c = 0; c < y.channels; ++c)
        out.channel(c)[k] = y.channel(c)[k] * (1.0f - ramp) + lim.channel(c)[k] * ramp;
    }
    return out;
  }
  if (on) return limiter_->process(y);
  return y;
}

Block Chain::process_bus(Block x, const Block* m1, const Block* m2) noexcept {
  if (m1) meters_.mic1_peak.store(peak_of(*m1), std::memory_order_relaxed);
  if (m2) meters_.mic2_peak.store(peak_of(*m2), std::memory_order_relaxed);
  Block y = x;
  const bool at_on_bus = !autotune_removed_ && autotune_on_bus();
  for (Effect* e : rack_units_) {
    if (e == autotune_ && !at_on_bus) continue;
    y = run_unit(*e, y);
  }
  const Block before_slots = y;
  y = vst_->process(y);
  if (!same_block(y, before_slots) && !all_finite(y)) {
    vst_->reset();
    y = silence_like(y);
  }
  // Comes after the rack, so a rack unit first uses a ramp's new value in the next block.
  advance_ramps();
  blocks_processed_.fetch_add(1, std::memory_order_relaxed);
  // Measured before the limiter, so clip reports an overload even when the limiter then brings it
  // down.
  double peak = peak_of(y);
  meters_.out_peak.store(peak, std::memory_order_relaxed);
  meters_.clip.store(peak > CLIP_THRESHOLD, std::memory_order_relaxed);
  y = limiter_stage(y);
  meters_.limit_gr_db.store(engine_->bval(EngineParams::kLimiterOn) ? limiter_->gr_db() : 0.0,
                            std::memory_order_relaxed);
  // The default memory order keeps this store ahead of the load of recorder_. A thread that clears
  // recorder_ and afterwards reads tapping_ as false therefore knows that no push to the old
  // recorder is under way.
  tapping_.store(true);
  if (TakeRecorder* rec = recorder_.load()) rec->push(y);
  tapping_.store(false);
  return y;
}

Block Chain::process_block(Block input) noexcept {
  const int n = input.frames;
  const float g1 = static_cast<float>(engine_->fval(EngineParams::kMic1Gain));
  const float g2 = static_cast<float>(engine_->fval(EngineParams::kMic2Gain));
  MutBlock m1 = m1_buf_.view(n, 1);
  MutBlock m2 = m2_buf_.view(n, 1);
  // A driver glitch or a damaged file can deliver NaN or infinite samples:
  // they enter as silence.
  const float* c1 = input.channel(0);
  // Checked after the gain, so a product that overflows is caught too.
  for (int k = 0; k < n; ++k) m1.data[k] = finite_or_silence(c1[k] * g1);
  if (input.channels >= 2) {
    const float* c2 = input.channel(1);
    for (int k = 0; k < n; ++k) m2.data[k] = finite_or_silence(c2[k] * g2);
  } else {
    std::fill(m2.data, m2.data + n, 0.0f);
  }
  Block mb1 = m1, mb2 = m2;
  Block y = process_bus(mix_mics(mb1, mb2), &mb1, &mb2);
  if (y.channels == 2) return y;
  MutBlock out = out_buf_.view(n, 2);
  std::memcpy(out.channel(0), y.data, sizeof(float) * n);
  std::memcpy(out.channel(1), y.data, sizeof(float) * n);
  return out;
}

Json Chain::latency_report() const {
  int l1 = insert_latency(1), l2 = insert_latency(2);
  std::map<int, int> comp = align_paths({{1, l1}, {2, l2}});
  int worst = std::max(l1, l2);
  int bus = 0;
  for (const auto& key : bus_order()) bus += units_[unit_index(key)]->as_effect()->latency_samples();
  bus += vst_->latency_samples();
  // What the delay lines really apply, as against the values worked out above. With paths of 256
  // and 0 samples and both lines still at 0, the second path gives 0 + 0, not 256, and aligned is
  // false.
  int a1 = comp_[0]->delay(), a2 = comp_[1]->delay();
  Json r = Json::object();
  r["mic_insert_samples"] = {{"1", l1}, {"2", l2}};
  r["compensation_samples"] = {{"1", comp[1]}, {"2", comp[2]}};
  r["compensation_applied"] = {{"1", a1}, {"2", a2}};
  r["bus_samples"] = bus;
  r["total_samples"] = worst + bus;
  r["total_ms"] = 1000.0 * (worst + bus) / sr();
  r["pdc_on"] = engine_->bval(EngineParams::kPdc);
  r["input_mode"] = engine_->estr(EngineParams::kInputMode);
  r["input_mode_effective"] = effective_input_mode();
  r["aligned"] = (l1 + a1 == worst) && (l2 + a2 == worst);
  r["blocks_processed"] = blocks_processed_.load();
  return r;
}

std::string Chain::effective_input_mode() const {
  // The stored mode is an index, so the enum and the parameter's list of values must keep the same
  // order.
  return engine_->spec().params[EngineParams::kInputMode].values[meters_.input_mode_effective.load()];
}

void Chain::note_status(unsigned long status) noexcept {
  if (status) meters_.xruns.fetch_add(1, std::memory_order_relaxed);
}

void Chain::reset() {
  for (auto& u : units_)
    if (Effect* e = u->as_effect()) e->reset();
  // Inserts can come from outside units_, so they need their own pass; one that is also a unit is
  // reset twice.
  for (auto& list : mic_inserts_)
    for (Effect* e : list) e->reset();
  analysis_->reset();
  source_->reset();
  vst_->reset();
  comp_[0]->reset();
  comp_[1]->reset();
  limiter_->reset();
  reset_input_mode();
  meters_.reset();
}

void Chain::rerate() {
  // Several pointers below are replaced without a lock, so no block may be in process meanwhile.
  const double rate = sr();
  const int bs = blocksize();
  for (auto& u : units_) {
    u->set_rate(rate, bs);
    if (Effect* e = u->as_effect()) e->reset();
  }
  for (auto& list : mic_inserts_)
    for (Effect* e : list) {
      e->set_rate(rate, bs);
      e->reset();
    }
  analysis_ = std::make_unique<AnalysisBuffer>(ANALYSIS_B, rate, 128);
  source_->set_rate(rate, bs);
  source_->reset();
  vst_->set_rate(rate, bs);
  vst_->reset();
  int cap = static_cast<int>(COMPENSATION_SECONDS * rate);
  comp_[0] = std::make_unique<DelayLine>(cap);
  comp_[1] = std::make_unique<DelayLine>(cap);
  reset_input_mode();
  limiter_ = std::make_unique<SafetyLimiter>(rate);
  // Has to come after the new delay lines, which have no block space reserved yet.
  build_buffers();
}

}  // namespace vk
