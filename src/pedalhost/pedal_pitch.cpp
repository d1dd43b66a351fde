// "pitchshift": Rubber Band's real-time shifter (its R3 engine: the older R2
// engine smears a held tone by up to 25 cents at a fourth down) at a known
// delay. The shifter hands its output back in uneven runs, and its own start
// delay is its window over the pitch scale, so the pedal keeps the shifter's
// stream in stream time: the start delay is dropped (and adjusted when the
// scale moves), and output frame t plays stream sample t - latency, where
// latency = start delay + one more window + two blocks. Measured at 48 kHz in
// 128-frame blocks, the shifter's largest lag stays 2110 frames or less past
// its start delay (window 2048) from an octave down to an octave up.
#include <rubberband/RubberBandStretcher.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "pedalhost/pedal.hpp"

namespace vk::host {

namespace {

constexpr std::size_t kRing = 32768;  // a power of two above the latency and a run

class PitchPedal : public Pedal {
 public:
  using Pedal::Pedal;
  int latency() override { return latency_for(value(0)); }

 private:
  using Stretcher = RubberBand::RubberBandStretcher;
  std::unique_ptr<Stretcher> shifter_;
  std::vector<float> ring_[2], scratch_[2];
  std::int64_t written_ = 0;    // stream samples kept
  std::int64_t emitted_ = 0;    // output frames handed back
  std::int64_t to_drop_ = 0;    // start delay still to skip (negative: silence to add)
  std::int64_t delay_ = 0;      // the shifter's start delay at the current scale
  std::int64_t window_ = 2048;  // its start delay at scale 1
  std::int64_t frames_ = 128;
  std::int64_t lag_ = 0;  // the latency the output runs at

  int latency_for(double semitones) const {
    const double delay = std::ceil(static_cast<double>(window_) / std::exp2(semitones / 12.0));
    return static_cast<int>(delay) + static_cast<int>(window_ + 2 * frames_);
  }

  void setup(const juce::dsp::ProcessSpec& s) override {
    shifter_ =
        std::make_unique<Stretcher>(static_cast<std::size_t>(s.sampleRate), 2,
                                    Stretcher::OptionProcessRealTime | Stretcher::OptionPitchHighConsistency |
                                        Stretcher::OptionEngineFiner);
    shifter_->setMaxProcessSize(s.maximumBlockSize);
    window_ = static_cast<std::int64_t>(shifter_->getStartDelay());
    frames_ = s.maximumBlockSize;
    shifter_->setPitchScale(std::exp2(value(0) / 12.0));
    lag_ = latency_for(value(0));
    for (int c = 0; c < 2; ++c) {
      ring_[c].assign(kRing, 0.0f);
      scratch_[c].assign(kRing, 0.0f);
    }
    // The silence the shifter asks for up front; its start delay is then
    // dropped from what comes back, so stream sample 0 is input sample 0.
    const std::size_t pad = shifter_->getPreferredStartPad();
    std::vector<float> zeros(s.maximumBlockSize, 0.0f);
    const float* in[2] = {zeros.data(), zeros.data()};
    for (std::size_t done = 0; done < pad;) {
      const std::size_t n = std::min<std::size_t>(pad - done, s.maximumBlockSize);
      shifter_->process(in, n, false);
      done += n;
    }
    delay_ = to_drop_ = static_cast<std::int64_t>(shifter_->getStartDelay());
    written_ = emitted_ = 0;
    drain();
  }

  void update() noexcept override {
    shifter_->setPitchScale(std::exp2(value(0) / 12.0));
    const auto delay = static_cast<std::int64_t>(shifter_->getStartDelay());
    to_drop_ += delay - delay_;
    delay_ = delay;
    lag_ = latency_for(value(0));
  }

  void keep(float l, float r) noexcept {
    ring_[0][written_ & (kRing - 1)] = l;
    ring_[1][written_ & (kRing - 1)] = r;
    ++written_;
  }

  // Moves what the shifter has ready into the ring, in stream time.
  void drain() noexcept {
    for (; to_drop_ < 0; ++to_drop_) keep(0.0f, 0.0f);
    for (int avail = shifter_->available(); avail > 0; avail = shifter_->available()) {
      const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(avail), kRing);
      float* out[2] = {scratch_[0].data(), scratch_[1].data()};
      const std::size_t got = shifter_->retrieve(out, want);
      if (got == 0) break;
      std::size_t i = 0;
      for (; i < got && to_drop_ > 0; ++i) --to_drop_;
      for (; i < got; ++i) keep(scratch_[0][i], scratch_[1][i]);
    }
  }

  void render(juce::dsp::ProcessContextReplacing<float>& c) noexcept override {
    auto& b = c.getOutputBlock();
    const std::size_t n = b.getNumSamples();
    float* io[2] = {b.getChannelPointer(0), b.getChannelPointer(1)};
    const float* in[2] = {io[0], io[1]};
    shifter_->process(in, n, false);
    drain();
    for (std::size_t i = 0; i < n; ++i, ++emitted_) {
      const std::int64_t s = emitted_ - lag_;
      // Before the stream starts, or a sample the shifter is late with: silence.
      const bool ready = s >= 0 && s < written_ && written_ - s <= static_cast<std::int64_t>(kRing);
      io[0][i] = ready ? ring_[0][s & (kRing - 1)] : 0.0f;
      io[1][i] = ready ? ring_[1][s & (kRing - 1)] : 0.0f;
    }
  }
};

}  // namespace

std::unique_ptr<Pedal> make_pitch_pedal(const PedalSpec& spec) { return std::make_unique<PitchPedal>(spec); }

}  // namespace vk::host
