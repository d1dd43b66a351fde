#pragma once
// juce_dsp's processors next to our tone and dynamics units, with matching
// settings. Direct counterparts: Compressor, NoiseGate, IIR::Filter (the EQ's
// sections). No direct counterpart, so the nearest juce_dsp processors:
//   de-esser:   LinkwitzRileyFilter split at 6.5 kHz with a Compressor on the
//               high band (both of our modes are compared with it);
//   saturation: Oversampling (2x, half-band FIR) around a WaveShaper, with a
//               DryWetMixer at mix 0.7; tanh, x / (1 + |x|) and tanh(x) +
//               0.2 x^2 stand for our three curves.

#include <cmath>
#include <memory>

#include "engine/limiter.hpp"
#include "unit_bench.hpp"

namespace vk::bench {

namespace jd = juce::dsp;
using JuceIIR = jd::IIR::Filter<float>;
using JuceCoeffs = jd::IIR::Coefficients<float>;

/// Mono de-esser built from juce_dsp parts: split, compress the highs, sum.
struct JuceSplitDeEsser {
  jd::LinkwitzRileyFilter<float> split;
  jd::Compressor<float> comp;
  void prepare(const jd::ProcessSpec& spec) {
    split.prepare(spec);
    split.setCutoffFrequency(6500.0f);
    comp.prepare(spec);
    comp.setThreshold(-30.0f);
    comp.setRatio(4.0f);
    comp.setAttack(1.0f);
    comp.setRelease(60.0f);
  }
  void reset() {
    split.reset();
    comp.reset();
  }
  void process(const jd::ProcessContextReplacing<float>& ctx) {
    auto& block = ctx.getOutputBlock();
    float* x = block.getChannelPointer(0);
    for (size_t i = 0; i < block.getNumSamples(); ++i) {
      float low = 0.0f, high = 0.0f;
      split.processSample(0, x[i], low, high);
      x[i] = low + comp.processSample(0, high);
    }
  }
};

/// Mono saturation built from juce_dsp parts: 2x oversampled waveshaper, mixed.
struct JuceSaturation {
  explicit JuceSaturation(float (*curve)(float)) : shaper{curve} {}
  jd::Oversampling<float> os{1, 1, jd::Oversampling<float>::filterHalfBandFIREquiripple, false};
  jd::WaveShaper<float, float (*)(float)> shaper;
  jd::DryWetMixer<float> mix;
  void prepare(const jd::ProcessSpec& spec) {
    os.initProcessing(spec.maximumBlockSize);
    shaper.prepare({spec.sampleRate * 2, spec.maximumBlockSize * 2, spec.numChannels});
    mix.prepare(spec);
    mix.setWetMixProportion(0.7f);
  }
  void reset() {
    os.reset();
    mix.reset();
  }
  void process(const jd::ProcessContextReplacing<float>& ctx) {
    auto& block = ctx.getOutputBlock();
    mix.pushDrySamples(block);
    auto up = os.processSamplesUp(block);
    shaper.process(jd::ProcessContextReplacing<float>(up));
    os.processSamplesDown(block);
    mix.mixWetSamples(block);
  }
};

inline float juce_curve_tanh(float x) { return std::tanh(x); }
inline float juce_curve_softclip(float x) { return x / (1.0f + std::abs(x)); }
inline float juce_curve_tube(float x) { return std::tanh(x) + 0.2f * x * x; }

inline void register_juce_tone_dynamics(Voice v) {
  add_juce("eq3 (high-pass only)", "BM_EQ3_Default", "juce IIR::Filter high-pass", "BM_Juce_EQ3_Default", 1,
           v, [] {
             auto f = std::make_unique<JuceIIR>();
             f->coefficients = JuceCoeffs::makeHighPass(kSr, 80.0f, 0.70710678f);
             return f;
           });
  add_juce("eq3 (every band)", "BM_EQ3_AllBands", "juce 4 IIR::Filter in a ProcessorChain",
           "BM_Juce_EQ3_AllBands", 1, v, [] {
             auto c = std::make_unique<jd::ProcessorChain<JuceIIR, JuceIIR, JuceIIR, JuceIIR>>();
             c->get<0>().coefficients = JuceCoeffs::makeHighPass(kSr, 80.0f, 0.70710678f);
             c->get<1>().coefficients = JuceCoeffs::makeLowShelf(kSr, 120.0f, 0.70710678f, 1.5849f);
             c->get<2>().coefficients = JuceCoeffs::makePeakFilter(kSr, 1000.0f, 0.9f, 0.7079f);
             c->get<3>().coefficients = JuceCoeffs::makeHighShelf(kSr, 8000.0f, 0.70710678f, 1.9953f);
             return c;
           });
  add_juce("compressor", "BM_Compressor", "juce Compressor", "BM_Juce_Compressor", 1, v, [] {
    auto c = std::make_unique<jd::Compressor<float>>();
    c->setThreshold(-24.0f);
    c->setRatio(3.0f);
    c->setAttack(10.0f);
    c->setRelease(120.0f);
    return c;
  });
  add_juce("gate", "BM_NoiseGate", "juce NoiseGate", "BM_Juce_NoiseGate", 1, v, [] {
    auto g = std::make_unique<jd::NoiseGate<float>>();
    g->setThreshold(-20.0f);
    g->setRatio(10.0f);
    g->setAttack(1.0f);
    g->setRelease(200.0f);
    return g;
  });
  for (const char* mode : {"Split", "Broadband"})
    add_juce(std::string("deesser (") + (mode[0] == 'S' ? "split" : "broadband") + ")",
             std::string("BM_DeEsser_") + mode, "juce LinkwitzRiley split + Compressor", "BM_Juce_DeEsser", 1,
             v, [] { return std::make_unique<JuceSplitDeEsser>(); });
  struct Curve {
    const char* name;
    float (*fn)(float);
  };
  for (Curve c : {Curve{"tanh", juce_curve_tanh}, Curve{"softclip", juce_curve_softclip},
                  Curve{"tube", juce_curve_tube}})
    add_juce(std::string("saturation (") + c.name + ")", std::string("BM_Saturation/") + c.name,
             "juce Oversampling 2x + WaveShaper + DryWetMixer", std::string("BM_Juce_Saturation/") + c.name,
             1, v, [fn = c.fn] { return std::make_unique<JuceSaturation>(fn); });
}

/// juce_dsp's Limiter (two compressor stages and a clip) at the output
/// limiter's ceiling and release, on the same driven signals.
inline void register_juce_limiter(Voice v) {
  for (const LimiterDrive& d : kLimiterDrives) {
    benchmark::RegisterBenchmark(d.theirs, [v, gain = d.gain](benchmark::State& s) {
      jd::Limiter<float> limiter;
      limiter.setThreshold(static_cast<float>(SafetyLimiter::CEILING_DB));
      limiter.setRelease(static_cast<float>(SafetyLimiter::DEFAULT_RELEASE_MS));
      run_juce(s, driven_signal(v, gain), 2, limiter);
    });
    rows().push_back({d.unit, d.ours, "juce Limiter", d.theirs});
  }
}

}  // namespace vk::bench
