/*
 * Wraps our analysers and the library peers in lambdas with one signature per table, so a caller
 * can run them in list order over the same decoded song and compare plain numbers. Ours and aubio
 * read the float samples, qm-dsp the double ones.
 */
#include "song_methods.hpp"

#include "song/key.hpp"
#include "song/key_peaks.hpp"
#include "song/tempo.hpp"
#include "song_peers.hpp"

namespace vk::bench {

namespace {

// A tonic at position 9 gives 9, or 21 in minor; any mode other than "minor" counts as major. A
// tonic not spelled as in PITCH_CLASSES gives -1.
int index_of(const KeyEstimate& k) {
  for (int pc = 0; pc < 12; ++pc)
    if (PITCH_CLASSES[static_cast<std::size_t>(pc)] == k.tonic) return pc + (k.mode == "minor" ? 12 : 0);
  return -1;
}

}  // namespace

std::vector<KeyMethod> key_methods_list() {
  return {
      {"ours, blend (default)",
       [](const MonoAudio& a) {
         return index_of(
             detect_whole_key(a.samples_f, a.sample_rate, DEFAULT_PROFILE, WholeKeyMethod::blend));
       }},
      {"ours, peaks",
       [](const MonoAudio& a) {
         return index_of(
             detect_whole_key(a.samples_f, a.sample_rate, DEFAULT_PROFILE, WholeKeyMethod::peaks));
       }},
      {"qm-dsp GetKeyMode", [](const MonoAudio& a) { return qm_key(a.samples, a.sample_rate); }},
  };
}

std::vector<TempoMethod> tempo_methods_list() {
  return {
      {"ours",
       [](const MonoAudio& a) {
         return detect_tempo(std::span<const float>(a.samples_f), a.sample_rate).bpm;
       }},
      {"aubio tempo", [](const MonoAudio& a) { return aubio_bpm(a.samples_f, a.sample_rate); }},
  };
}

}  // namespace vk::bench
