#pragma once
// juce_dsp's processors next to our time-based units, with matching settings.
// Direct counterparts: Reverb, Chorus. juce's Chorus runs one voice, ours
// several, so each chorus row set has the same voices built from juce_dsp
// parts the way its Chorus builds its one (a DelayLine per channel with one
// modulated read per voice, an Oscillator LFO per voice and channel, a
// DryWetMixer), and as many whole Choruses side by side as our voices (each
// with its own line and mixer: more work than ours). The mono chorus (2
// voices) is also shown against one Chorus. No direct counterpart, so the
// nearest juce_dsp processors:
//   echo:     DelayLine (linear interpolation) with a FirstOrderTPTFilter
//             low-pass in the feedback loop, one line per channel; ping-pong
//             cross-feeds two lines;
//   flanger:  Chorus at flanger settings (1 ms centre delay, feedback 0.6);
//   doubler:  Chorus on two channels at the doubler's 22 ms delay;
//   widener:  a mid/side matrix with four IIR::Filter high-pass sections on
//             the side (our eighth-order side filter).

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "unit_bench.hpp"

namespace vk::bench {

namespace jd = juce::dsp;

/// Echo from juce_dsp parts; `ping_pong` cross-feeds the two channels' lines.
struct JuceEcho {
  explicit JuceEcho(bool ping_pong = false) : ping_pong(ping_pong) {}
  bool ping_pong;
  jd::DelayLine<float, jd::DelayLineInterpolationTypes::Linear> line{96000};
  jd::FirstOrderTPTFilter<float> damp;
  void prepare(const jd::ProcessSpec& spec) {
    line.prepare(spec);
    line.setDelay(0.240f * static_cast<float>(spec.sampleRate));
    damp.prepare(spec);
    damp.setType(jd::FirstOrderTPTFilterType::lowpass);
    damp.setCutoffFrequency(8000.0f);
  }
  void reset() {
    line.reset();
    damp.reset();
  }
  void process(const jd::ProcessContextReplacing<float>& ctx) {
    auto& block = ctx.getOutputBlock();
    const int channels = static_cast<int>(block.getNumChannels());
    for (size_t i = 0; i < block.getNumSamples(); ++i) {
      float d[2] = {};
      for (int c = 0; c < channels; ++c) d[c] = damp.processSample(c, line.popSample(c));
      for (int c = 0; c < channels; ++c) {
        float* x = block.getChannelPointer(static_cast<size_t>(c));
        const float fed = ping_pong && channels == 2 ? d[1 - c] : d[c];
        line.pushSample(c, x[i] + 0.32f * fed);
        x[i] += 0.4f * d[c];
      }
    }
  }
};

/// Mid/side widener from juce_dsp parts: the side high-passed by four sections.
struct JuceWidener {
  std::array<jd::IIR::Filter<float>, 4> side;
  void prepare(const jd::ProcessSpec& spec) {
    const float q[4] = {0.5098f, 0.6013f, 0.9000f, 2.5629f};
    for (int k = 0; k < 4; ++k) {
      side[k].coefficients = jd::IIR::Coefficients<float>::makeHighPass(spec.sampleRate, 150.0f, q[k]);
      side[k].prepare({spec.sampleRate, spec.maximumBlockSize, 1});
    }
  }
  void reset() {
    for (auto& f : side) f.reset();
  }
  void process(const jd::ProcessContextReplacing<float>& ctx) {
    auto& block = ctx.getOutputBlock();
    float* l = block.getChannelPointer(0);
    float* r = block.getChannelPointer(1);
    for (size_t i = 0; i < block.getNumSamples(); ++i) {
      const float m = 0.5f * (l[i] + r[i]);
      float s = 0.5f * (l[i] - r[i]);
      for (auto& f : side) s = f.processSample(s);
      l[i] = m + 1.3f * s;
      r[i] = m - 1.3f * s;
    }
  }
};

/// A `Voices`-voice chorus from juce_dsp parts, the way juce's Chorus builds
/// its one voice: one DelayLine (linear interpolation) per channel read once
/// per voice at a sine-modulated delay, an Oscillator per voice and channel
/// (our voices' phases differ between the sides), the reads averaged and
/// mixed with the dry signal by a DryWetMixer. Our chorus's settings: 18 ms
/// centre, 4 ms depth, 0.8 Hz, mix 0.3.
template <int Voices>
struct JuceChorusParts {
  static constexpr int kMaxChannels = 2;
  std::array<jd::Oscillator<float>, Voices * kMaxChannels> lfo;
  jd::DelayLine<float, jd::DelayLineInterpolationTypes::Linear> line{4096};
  jd::DryWetMixer<float> mix;
  juce::AudioBuffer<float> mod;
  float base = 0.0f, half_depth = 0.0f;
  void prepare(const jd::ProcessSpec& spec) {
    line.prepare(spec);
    mix.prepare(spec);
    mix.setWetMixProportion(0.3f);
    for (auto& o : lfo) {
      o.initialise([](float x) { return std::sin(x); });
      o.prepare({spec.sampleRate, spec.maximumBlockSize, 1});
      o.setFrequency(0.8f);
    }
    mod.setSize(Voices * kMaxChannels, static_cast<int>(spec.maximumBlockSize));
    base = static_cast<float>(0.018 * spec.sampleRate);
    half_depth = static_cast<float>(0.5 * 0.004 * spec.sampleRate);
  }
  void reset() {
    line.reset();
    mix.reset();
    for (auto& o : lfo) o.reset();
  }
  void process(const jd::ProcessContextReplacing<float>& ctx) {
    auto& block = ctx.getOutputBlock();
    const size_t n = block.getNumSamples();
    const int channels = std::min(static_cast<int>(block.getNumChannels()), kMaxChannels);
    mix.pushDrySamples(block);
    jd::AudioBlock<float> mods(mod);
    for (int o = 0; o < Voices * channels; ++o) {
      auto m = mods.getSingleChannelBlock(static_cast<size_t>(o)).getSubBlock(0, n);
      m.clear();
      lfo[static_cast<size_t>(o)].process(jd::ProcessContextReplacing<float>(m));
    }
    for (int c = 0; c < channels; ++c) {
      float* x = block.getChannelPointer(static_cast<size_t>(c));
      for (size_t i = 0; i < n; ++i) {
        line.pushSample(c, x[i]);
        float wet = 0.0f;
        for (int v = 0; v < Voices; ++v) {
          const float d = base + half_depth * (1.0f + mod.getReadPointer(c * Voices + v)[i]);
          wet += line.popSample(c, d, v == Voices - 1);
        }
        x[i] = wet * (1.0f / Voices);
      }
    }
    mix.mixWetSamples(block);
  }
};

/// `Voices` juce Choruses side by side on copies of the input, summed: as many
/// modulated delay reads per channel as our chorus runs voices.
template <int Voices>
struct JuceChorusVoices {
  std::array<jd::Chorus<float>, Voices> voices;
  juce::AudioBuffer<float> copy, sum;
  void prepare(const jd::ProcessSpec& spec) {
    for (int v = 0; v < Voices; ++v) {
      auto& c = voices[static_cast<size_t>(v)];
      c.prepare(spec);
      c.setRate(0.8f + 0.1f * v);
      c.setDepth(0.2f);
      c.setCentreDelay(18.0f);
      c.setFeedback(0.0f);
      c.setMix(0.3f);
    }
    copy.setSize(static_cast<int>(spec.numChannels), static_cast<int>(spec.maximumBlockSize));
    sum.setSize(static_cast<int>(spec.numChannels), static_cast<int>(spec.maximumBlockSize));
  }
  void reset() {
    for (auto& c : voices) c.reset();
  }
  void process(const jd::ProcessContextReplacing<float>& ctx) {
    auto& block = ctx.getOutputBlock();
    jd::AudioBlock<float> sum_block(sum), copy_block(copy);
    sum_block.clear();
    for (auto& c : voices) {
      copy_block.copyFrom(block);
      c.process(jd::ProcessContextReplacing<float>(copy_block));
      sum_block.add(copy_block);
    }
    block.replaceWithProductOf(sum_block, 1.0f / Voices);
  }
};

inline std::unique_ptr<jd::Reverb> juce_reverb() {
  auto r = std::make_unique<jd::Reverb>();
  jd::Reverb::Parameters p;
  p.roomSize = 0.82f;
  p.damping = 0.45f;
  p.wetLevel = 0.12f;
  p.dryLevel = 1.0f;
  p.width = 1.0f;
  p.freezeMode = 0.0f;
  r->setParameters(p);
  return r;
}

inline std::unique_ptr<jd::Chorus<float>> juce_chorus(float rate, float depth, float centre_ms,
                                                      float feedback, float mix) {
  auto c = std::make_unique<jd::Chorus<float>>();
  c->setRate(rate);
  c->setDepth(depth);
  c->setCentreDelay(centre_ms);
  c->setFeedback(feedback);
  c->setMix(mix);
  return c;
}

inline void register_juce_time(Voice v) {
  add_juce("echo (mono)", "BM_Echo_Mono", "juce DelayLine + FirstOrderTPTFilter", "BM_Juce_Echo_Mono", 1, v,
           [] { return std::make_unique<JuceEcho>(); });
  add_juce("echo (ping-pong)", "BM_Echo_PingPong", "juce 2 DelayLines cross-fed", "BM_Juce_Echo_PingPong", 2,
           v, [] { return std::make_unique<JuceEcho>(true); });
  add_juce("echo (stereo)", "BM_Echo_Stereo", "juce DelayLine + FirstOrderTPTFilter", "BM_Juce_Echo_Stereo",
           2, v, [] { return std::make_unique<JuceEcho>(); });
  add_juce("reverb (mono)", "BM_Reverb_Mono", "juce Reverb", "BM_JuceReverb_Mono", 1, v, juce_reverb);
  add_juce("reverb (stereo)", "BM_Reverb_Stereo", "juce Reverb", "BM_JuceReverb_Stereo", 2, v, juce_reverb);
  add_juce("reverb (damping 0.99)", "BM_Reverb_Damping099", "juce Reverb", "BM_JuceReverb_Mono", 1, v,
           juce_reverb);
  add_juce("chorus (mono)", "BM_Chorus_Mono", "juce Chorus", "BM_JuceChorus_Mono", 1, v,
           [] { return juce_chorus(0.8f, 0.2f, 18.0f, 0.0f, 0.3f); });
  add_juce("chorus (mono)", "BM_Chorus_Mono", "juce DelayLine, 2 Oscillator reads, DryWet",
           "BM_JuceChorusParts2_Mono", 1, v, [] { return std::make_unique<JuceChorusParts<2>>(); });
  add_juce("chorus (mono)", "BM_Chorus_Mono", "2 juce Chorus (one per voice)", "BM_JuceChorus2_Mono", 1, v,
           [] { return std::make_unique<JuceChorusVoices<2>>(); });
  add_juce("chorus (stereo, 4 voices)", "BM_Chorus_Stereo4Voices",
           "juce DelayLine, 4 Oscillator reads, DryWet", "BM_JuceChorusParts4_Stereo", 2, v,
           [] { return std::make_unique<JuceChorusParts<4>>(); });
  add_juce("chorus (stereo, 4 voices)", "BM_Chorus_Stereo4Voices", "4 juce Chorus (one per voice)",
           "BM_JuceChorus4_Stereo", 2, v, [] { return std::make_unique<JuceChorusVoices<4>>(); });
  add_juce("flanger (mono)", "BM_Flanger_Mono", "juce Chorus at flanger settings", "BM_JuceFlanger_Mono", 1,
           v, [] { return juce_chorus(0.25f, 0.3f, 1.0f, 0.6f, 0.4f); });
  add_juce("flanger (stereo)", "BM_Flanger_Stereo", "juce Chorus at flanger settings",
           "BM_JuceFlanger_Stereo", 2, v, [] { return juce_chorus(0.25f, 0.3f, 1.0f, 0.6f, 0.4f); });
  add_juce("doubler", "BM_Doubler_Mono", "juce Chorus (2 channels, 22 ms)", "BM_JuceDoubler", 2, v,
           [] { return juce_chorus(0.5f, 0.3f, 22.0f, 0.0f, 0.35f); });
  add_juce("widener (stereo)", "BM_Widener_Stereo", "juce mid/side + 4 IIR::Filter", "BM_JuceWidener", 2, v,
           [] { return std::make_unique<JuceWidener>(); });
}

}  // namespace vk::bench
