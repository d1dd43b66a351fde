#pragma once
// Whole-track analysis: key (with the front-weighted blend, since a whole
// track starts at the song's real beginning) and tempo (default settings) of a
// complete decoded track, in one pass. Runs on a control thread, never on the
// audio thread.

#include <optional>
#include <span>
#include <string>

#include "song/key.hpp"
#include "song/key_peaks.hpp"
#include "song/tempo.hpp"

namespace vk {

class AdaptiveLayer;
class Chain;

struct SongEstimate {
  KeyEstimate key;
  std::optional<TempoEstimate> tempo;  // no value when tempo detection failed
};

/// Profile: the one given, else the chain's `adaptive` group `key_profile`,
/// else DEFAULT_PROFILE. Tempo always uses the default prior and 60-200 BPM.
/// An enabled layer observes both estimates at audio time 0.0. `key_method`
/// is the machine setting "song_key_method" (`whole_key_method`); the default
/// is the onset-weighted blend.
SongEstimate analyse_whole(std::span<const float> samples, double samplerate, Chain* chain = nullptr,
                           AdaptiveLayer* layer = nullptr, std::optional<std::string> profile = std::nullopt,
                           WholeKeyMethod key_method = WholeKeyMethod::blend);

}  // namespace vk
