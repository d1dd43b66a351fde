// Fifteen of the built-in pedals, each on the juce_dsp processor of its kind.
// Parameter indices follow the catalogue rows (engine/pedal_catalog.cpp).
#include <cmath>

#include "pedalhost/pedal.hpp"

namespace vk::host {

namespace {

using Context = juce::dsp::ProcessContextReplacing<float>;
using StereoIIR =
    juce::dsp::ProcessorDuplicator<juce::dsp::IIR::Filter<float>, juce::dsp::IIR::Coefficients<float>>;

// A pedal that runs one juce_dsp processor over the block as it stands.
template <class Processor>
class ProcessorPedal : public Pedal {
 protected:
  using Pedal::Pedal;
  Processor proc_;
  void setup(const juce::dsp::ProcessSpec& s) override { proc_.prepare(s); }
  void render(Context& c) noexcept override { proc_.process(c); }
};

// Hands over all five values as one parameter set on each update. The constant freezeMode below
// 0.5 keeps the reverb in normal running, where the tail decays.
class ReverbPedal : public ProcessorPedal<juce::dsp::Reverb> {
  using ProcessorPedal::ProcessorPedal;
  void update() noexcept override {
    juce::dsp::Reverb::Parameters p;
    p.roomSize = value(0);
    p.wetLevel = value(1);
    p.dryLevel = value(2);
    p.damping = value(3);
    p.width = value(4);
    p.freezeMode = 0.0f;
    proc_.setParameters(p);
  }
};

// A feedback echo with a dry/wet mix. With a delay of 0.5 s at 48 kHz and feedback 0.4, an impulse
// of 1 comes back after 24000 samples as 1, after 48000 as 0.4 and after 72000 as 0.16, each
// scaled by mix_, while the dry signal is scaled by 1 - mix_.
class DelayPedal : public Pedal {
  using Pedal::Pedal;
  juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> line_;
  float delay_ = 0.0f, feedback_ = 0.0f, mix_ = 0.0f;
  void setup(const juce::dsp::ProcessSpec& s) override {
    // Room for two seconds plus two samples, 96002 at 48 kHz. The line is sized only here, so a
    // longer delay range in the catalogue needs this raised too.
    line_.setMaximumDelayInSamples(static_cast<int>(std::ceil(2.0 * s.sampleRate)) + 2);
    line_.prepare(s);
  }
  void update() noexcept override {
    // Seconds to samples. The fraction is kept, since the line interpolates linearly between
    // neighbouring samples.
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
        // The pop comes before the push because the pushed sample contains this frame's echo. One
        // pop for each push also keeps the channel's read and write positions in step.
        const float echo = line_.popSample(chan, delay_);
        line_.pushSample(chan, x + feedback_ * echo);
        b.setSample(chan, static_cast<int>(i), x * (1.0f - mix_) + echo * mix_);
      }
  }
};

// Chorus and phaser: rate, depth, centre, feedback, mix; the centre is a delay
// in ms for the one and a frequency in Hz for the other.
template <class Processor, void (Processor::*SetCentre)(float)>
class ModulationPedal : public ProcessorPedal<Processor> {
  using ProcessorPedal<Processor>::ProcessorPedal;
  void update() noexcept override {
    // The base class depends on the template argument, so its members are found only through
    // this->.
    auto& p = this->proc_;
    p.setRate(this->value(0));
    p.setDepth(this->value(1));
    (p.*SetCentre)(this->value(2));
    p.setFeedback(this->value(3));
    p.setMix(this->value(4));
  }
};
using ChorusPedal = ModulationPedal<juce::dsp::Chorus<float>, &juce::dsp::Chorus<float>::setCentreDelay>;
using PhaserPedal = ModulationPedal<juce::dsp::Phaser<float>, &juce::dsp::Phaser<float>::setCentreFrequency>;

// Compressor and noise gate: threshold (dB), ratio, attack and release (ms).
template <class Processor>
class DynamicsPedal : public ProcessorPedal<Processor> {
  using ProcessorPedal<Processor>::ProcessorPedal;
  // One body serves both processors because their setters have the same names; the parameter order
  // in both catalogue rows must therefore match.
  void update() noexcept override {
    auto& p = this->proc_;
    p.setThreshold(this->value(0));
    p.setRatio(this->value(1));
    p.setAttack(this->value(2));
    p.setRelease(this->value(3));
  }
};
using CompressorPedal = DynamicsPedal<juce::dsp::Compressor<float>>;
using NoiseGatePedal = DynamicsPedal<juce::dsp::NoiseGate<float>>;

// Threshold in dB, then release in ms.
class LimiterPedal : public ProcessorPedal<juce::dsp::Limiter<float>> {
  using ProcessorPedal::ProcessorPedal;
  void update() noexcept override {
    proc_.setThreshold(value(0));
    proc_.setRelease(value(1));
  }
};

// No ramp length is set on the processor, so a new gain applies in full from the start of the
// block that picks it up: 6 dB multiplies samples by about 2.
class GainPedal : public ProcessorPedal<juce::dsp::Gain<float>> {
  using ProcessorPedal::ProcessorPedal;
  void update() noexcept override { proc_.setGainDecibels(value(0)); }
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
    // samplerate() is already current here, because Pedal::prepare stores it before it calls
    // setup.
    update();
    filter_.prepare(s);
  }
  void update() noexcept override {
    const double sr = samplerate();
    // Keeps the frequency below half the sample rate, where the filter designs break down. At 44.1
    // kHz the limit is 21609 Hz, so a setting of 22000 Hz is lowered to that while the stored
    // parameter stays at 22000.
    const float f = std::min(value(0), static_cast<float>(sr * 0.49));
    using A = juce::dsp::IIR::ArrayCoefficients<float>;
    // High and low pass use the frequency alone. value(1), a gain in dB, and value(2), the Q, are
    // read for kPeak only; a peak gain of 0 dB converts to 1 and leaves the signal flat.
    if (kind_ == kHigh)
      *filter_.state = A::makeHighPass(sr, f);
    else if (kind_ == kLow)
      *filter_.state = A::makeLowPass(sr, f);
    else
      *filter_.state = A::makePeakFilter(sr, f, value(2), juce::Decibels::decibelsToGain(value(1)));
  }
  void render(Context& c) noexcept override { filter_.process(c); }
};

class LadderPedal : public ProcessorPedal<juce::dsp::LadderFilter<float>> {
  using ProcessorPedal::ProcessorPedal;
  void setup(const juce::dsp::ProcessSpec& s) override {
    proc_.prepare(s);
    // A 12 dB per octave low-pass, fixed here because no parameter selects the mode.
    proc_.setMode(juce::dsp::LadderFilterMode::LPF12);
  }
  void update() noexcept override {
    proc_.setCutoffFrequencyHz(value(0));
    proc_.setResonance(value(1));
    proc_.setDrive(value(2));
  }
};

using Drive = juce::dsp::ProcessorChain<juce::dsp::Gain<float>, juce::dsp::WaveShaper<float>>;

// Gain into tanh, so the output stays within -1 to 1 however hard it is driven. At 20 dB the gain
// is 10, and a sample of 0.1 becomes tanh(1), about 0.76.
class DistortionPedal : public ProcessorPedal<Drive> {
  using ProcessorPedal::ProcessorPedal;
  void setup(const juce::dsp::ProcessSpec& s) override {
    // The shaper holds a plain function pointer, so this lambda can't capture anything; the drive
    // amount has to live in the gain stage ahead of it.
    proc_.get<1>().functionToUse = [](float x) { return std::tanh(x); };
    proc_.prepare(s);
  }
  void update() noexcept override { proc_.get<0>().setGainDecibels(value(0)); }
};

class ClipperPedal : public Pedal {
  using Pedal::Pedal;
  float ceiling_ = 1.0f;
  // Nothing to allocate: the ceiling is the only state, and the first block after prepare runs
  // update before render.
  void setup(const juce::dsp::ProcessSpec&) override {}
  // The ceiling is a level in dB: -6 gives about 0.5, so a sample of 0.8 comes out near 0.5 and
  // one of -0.8 near -0.5.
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
      // With 8 bits scale_ is 256, so 0.3 becomes 76.8, rounds to 77 and comes out as 0.30078.
      // Values beyond -1 to 1 are rounded too, not clipped.
      for (std::size_t i = 0; i < b.getNumSamples(); ++i) x[i] = std::round(x[i] * scale_) / scale_;
    }
  }
};

}  // namespace

// Defined in pedal_pitch.cpp and declared by hand here, so the two signatures must stay alike. It
// sits outside the unnamed namespace so that it can link.
std::unique_ptr<Pedal> make_pitch_pedal(const PedalSpec& spec);

// The catalogue row is looked up first because the pedal keeps a reference to it; the row must
// outlive the pedal.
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
  // A key with a catalogue row but no branch above ends here as null, so a new row needs a branch
  // as well.
  return nullptr;
}

}  // namespace vk::host
