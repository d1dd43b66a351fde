#pragma once
// Whole-track analysis: key (with the front-weighted blend, since a whole
// track starts at the song's real beginning) and tempo (default settings) of a
// complete decoded track, in one pass. Runs on a control thread, never on the
// audio thread.

#include <optional>
#include <span>
#include <string>

#include "song/key.hpp"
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
/// An enabled layer observes both estimates at audio time 0.0.
SongEstimate analyse_whole(std::span<const float> samples, double samplerate, Chain* chain = nullptr,
                           AdaptiveLayer* layer = nullptr, std::optional<std::string> profile = std::nullopt);

}  // namespace vk
