#pragma once
// The key and tempo analyses the accuracy table compares, each a function of
// one decoded song.

#include <functional>
#include <string>
#include <vector>

#include "song_set.hpp"

namespace vk::bench {

struct KeyMethod {
  std::string name;
  std::function<int(const MonoAudio&)> run;  ///< 0..23, or -1 for no key
};

struct TempoMethod {
  std::string name;
  std::function<double(const MonoAudio&)> run;  ///< BPM
};

/// Ours as the song analysis runs it, ours with the peak-picked whole-file key,
/// then qm-dsp.
std::vector<KeyMethod> key_methods_list();
/// Ours, then aubio.
std::vector<TempoMethod> tempo_methods_list();

}  // namespace vk::bench
