// Fifteen of the built-in pedals, each on the juce_dsp processor of its kind.
// Parameter indices follow the catalogue rows (engine/pedal_catalog.cpp).
#include <cmath>

#include "pedalhost/pedal.hpp"

namespace vk::host {

namespace {

using Context = juce::dsp::ProcessContextReplacing<float>;
using StereoIIR =
    juce::dsp::ProcessorDuplicator<juce::dsp::IIR::Filter<float>, juce::dsp::IIR::Coefficients<float>>;

class ReverbPedal : public Pedal {
  using Pedal::Pedal;
  juce::dsp::Reverb reverb_;
  void setup(const juce::dsp::ProcessSpec& s) override { reverb_.prepare(s); }
  void update() noexcept override {
    juce::dsp::Reverb::Parameters p;
    p.roomSize = value(0);
    p.wetLevel = value(1);
    p.dryLevel = value(2);
    p.damping = value(3);
    p.width = value(4);
    p.freezeMode = 0.0f;
    reverb_.setParameters(p);
  }
  void render(Context& c) noexcept override { reverb_.process(c); }
};

class DelayPedal : public Pedal {
  using Pedal::Pedal;
  juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> line_;
  float delay_ = 0.0f, feedback_ = 0.0f, mix_ = 0.0f;
  void setup(const juce::dsp::ProcessSpec& s) override {
    line_.setMaximumDelayInSamples(static_cast<int>(std::ceil(2.0 * s.sampleRate)) + 2);
    line_.prepare(s);
  }
  void update() noexcept override {
    delay_ = static_cast<float>(value(0) * samplerate());
    feedback_ = value(1);
    mix_ = value(2);
  }
  void render(Context& c) noexcept override {
    auto& b = c.getOutputBlock();
    for (std::size_t i = 0; i < b.getNumSamples(); ++i)
      for (std::size_t ch = 0; ch < b.getNumChannels(); ++ch) {
        const int chan = static_cast<int>(ch);
        const float x = b.getSample(chan, static_cast<int>(i));
        const float echo = line_.popSample(chan, delay_);
        line_.pushSample(chan, x + feedback_ * echo);
        b.setSample(chan, static_cast<int>(i), x * (1.0f - mix_) + echo * mix_);
      }
  }
};

class ChorusPedal : public Pedal {
  using Pedal::Pedal;
  juce::dsp::Chorus<float> chorus_;
  void setup(const juce::dsp::ProcessSpec& s) override { chorus_.prepare(s); }
  void update() noexcept override {
    chorus_.setRate(value(0));
    chorus_.setDepth(value(1));
    chorus_.setCentreDelay(value(2));
    chorus_.setFeedback(value(3));
    chorus_.setMix(value(4));
  }
  void render(Context& c) noexcept override { chorus_.process(c); }
};

class PhaserPedal : public Pedal {
  using Pedal::Pedal;
  juce::dsp::Phaser<float> phaser_;
  void setup(const juce::dsp::ProcessSpec& s) override { phaser_.prepare(s); }
  void update() noexcept override {
    phaser_.setRate(value(0));
    phaser_.setDepth(value(1));
    phaser_.setCentreFrequency(value(2));
    phaser_.setFeedback(value(3));
    phaser_.setMix(value(4));
  }
  void render(Context& c) noexcept override { phaser_.process(c); }
};

class CompressorPedal : public Pedal {
  using Pedal::Pedal;
  juce::dsp::Compressor<float> comp_;
  void setup(const juce::dsp::ProcessSpec& s) override { comp_.prepare(s); }
  void update() noexcept override {
    comp_.setThreshold(value(0));
    comp_.setRatio(value(1));
    comp_.setAttack(value(2));
    comp_.setRelease(value(3));
  }
  void render(Context& c) noexcept override { comp_.process(c); }
};

class LimiterPedal : public Pedal {
  using Pedal::Pedal;
  juce::dsp::Limiter<float> limiter_;
  void setup(const juce::dsp::ProcessSpec& s) override { limiter_.prepare(s); }
  void update() noexcept override {
    limiter_.setThreshold(value(0));
    limiter_.setRelease(value(1));
  }
  void render(Context& c) noexcept override { limiter_.process(c); }
};

class NoiseGatePedal : public Pedal {
  using Pedal::Pedal;
  juce::dsp::NoiseGate<float> gate_;
  void setup(const juce::dsp::ProcessSpec& s) override { gate_.prepare(s); }
  void update() noexcept override {
    gate_.setThreshold(value(0));
    gate_.setRatio(value(1));
    gate_.setAttack(value(2));
    gate_.setRelease(value(3));
  }
  void render(Context& c) noexcept override { gate_.process(c); }
};

class GainPedal : public Pedal {
  using Pedal::Pedal;
  juce::dsp::Gain<float> gain_;
  void setup(const juce::dsp::ProcessSpec& s) override { gain_.prepare(s); }
  void update() noexcept override { gain_.setGainDecibels(value(0)); }
  void render(Context& c) noexcept override { gain_.process(c); }
};

// The three IIR pedals: coefficients are computed into the filter's own
// storage (ArrayCoefficients), so a parameter change never allocates.
class FilterPedal : public Pedal {
 public:
  enum Kind { kHigh, kLow, kPeak };
  FilterPedal(const PedalSpec& spec, Kind kind) : Pedal(spec), kind_(kind) {}

 private:
  Kind kind_;
  StereoIIR filter_;
  void setup(const juce::dsp::ProcessSpec& s) override {
    filter_.state = new juce::dsp::IIR::Coefficients<float>(1.0f, 0.0f, 1.0f, 0.0f);
    update();
    filter_.prepare(s);
  }
  void update() noexcept override {
    const double sr = samplerate();
    const float f = std::min(value(0), static_cast<float>(sr * 0.49));
    using A = juce::dsp::IIR::ArrayCoefficients<float>;
    if (kind_ == kHigh)
      *filter_.state = A::makeHighPass(sr, f);
    else if (kind_ == kLow)
      *filter_.state = A::makeLowPass(sr, f);
    else
      *filter_.state = A::makePeakFilter(sr, f, value(2), juce::Decibels::decibelsToGain(value(1)));
  }
  void render(Context& c) noexcept override { filter_.process(c); }
};

class LadderPedal : public Pedal {
  using Pedal::Pedal;
  juce::dsp::LadderFilter<float> ladder_;
  void setup(const juce::dsp::ProcessSpec& s) override {
    ladder_.prepare(s);
    ladder_.setMode(juce::dsp::LadderFilterMode::LPF12);
  }
  void update() noexcept override {
    ladder_.setCutoffFrequencyHz(value(0));
    ladder_.setResonance(value(1));
    ladder_.setDrive(value(2));
  }
  void render(Context& c) noexcept override { ladder_.process(c); }
};

class DistortionPedal : public Pedal {
  using Pedal::Pedal;
  juce::dsp::ProcessorChain<juce::dsp::Gain<float>, juce::dsp::WaveShaper<float>> chain_;
  void setup(const juce::dsp::ProcessSpec& s) override {
    chain_.get<1>().functionToUse = [](float x) { return std::tanh(x); };
    chain_.prepare(s);
  }
  void update() noexcept override { chain_.get<0>().setGainDecibels(value(0)); }
  void render(Context& c) noexcept override { chain_.process(c); }
};

class ClipperPedal : public Pedal {
  using Pedal::Pedal;
  float ceiling_ = 1.0f;
  void setup(const juce::dsp::ProcessSpec&) override {}
  void update() noexcept override { ceiling_ = juce::Decibels::decibelsToGain(value(0)); }
  void render(Context& c) noexcept override {
    auto& b = c.getOutputBlock();
    for (std::size_t ch = 0; ch < b.getNumChannels(); ++ch) {
      float* x = b.getChannelPointer(ch);
      juce::FloatVectorOperations::clip(x, x, -ceiling_, ceiling_, static_cast<int>(b.getNumSamples()));
    }
  }
};

// Rounds every sample to a step of 2^-bits (fractional depths allowed).
class BitcrushPedal : public Pedal {
  using Pedal::Pedal;
  float scale_ = 256.0f;
  void setup(const juce::dsp::ProcessSpec&) override {}
  void update() noexcept override { scale_ = std::exp2(value(0)); }
  void render(Context& c) noexcept override {
    auto& b = c.getOutputBlock();
    for (std::size_t ch = 0; ch < b.getNumChannels(); ++ch) {
      float* x = b.getChannelPointer(ch);
      for (std::size_t i = 0; i < b.getNumSamples(); ++i) x[i] = std::round(x[i] * scale_) / scale_;
    }
  }
};

}  // namespace

std::unique_ptr<Pedal> make_pitch_pedal(const PedalSpec& spec);

std::unique_ptr<Pedal> make_pedal(std::string_view key) {
  const PedalSpec* s = find_pedal(key);
  if (!s) return nullptr;
  if (key == "reverb") return std::make_unique<ReverbPedal>(*s);
  if (key == "delay") return std::make_unique<DelayPedal>(*s);
  if (key == "chorus") return std::make_unique<ChorusPedal>(*s);
  if (key == "phaser") return std::make_unique<PhaserPedal>(*s);
  if (key == "compressor") return std::make_unique<CompressorPedal>(*s);
  if (key == "limiter") return std::make_unique<LimiterPedal>(*s);
  if (key == "noisegate") return std::make_unique<NoiseGatePedal>(*s);
  if (key == "gain") return std::make_unique<GainPedal>(*s);
  if (key == "highpass") return std::make_unique<FilterPedal>(*s, FilterPedal::kHigh);
  if (key == "lowpass") return std::make_unique<FilterPedal>(*s, FilterPedal::kLow);
  if (key == "peak") return std::make_unique<FilterPedal>(*s, FilterPedal::kPeak);
  if (key == "ladder") return std::make_unique<LadderPedal>(*s);
  if (key == "distortion") return std::make_unique<DistortionPedal>(*s);
  if (key == "clipping") return std::make_unique<ClipperPedal>(*s);
  if (key == "bitcrush") return std::make_unique<BitcrushPedal>(*s);
  if (key == "pitchshift") return make_pitch_pedal(*s);
  return nullptr;
}

}  // namespace vk::host
