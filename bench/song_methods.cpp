#include "song_methods.hpp"

#include "song_peers.hpp"

namespace vk::bench {

std::vector<KeyMethod> key_methods_list() {
  return {
      {"qm-dsp GetKeyMode", [](const MonoAudio& a) { return qm_key(a.samples, a.sample_rate); }},
  };
}

std::vector<TempoMethod> tempo_methods_list() {
  return {
      {"aubio tempo", [](const MonoAudio& a) { return aubio_bpm(a.samples_f, a.sample_rate); }},
  };
}

}  // namespace vk::bench
