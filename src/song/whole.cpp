/*
 * Runs key and tempo detection over the same samples and, if an adaptive layer is enabled, hands
 * it the results, key first.
 */
#include "song/whole.hpp"

#include <exception>

#include "engine/chain.hpp"
#include "song/adaptive.hpp"

namespace vk {

SongEstimate analyse_whole(std::span<const float> samples, double samplerate, Chain* chain,
                           AdaptiveLayer* layer, std::optional<std::string> profile,
                           WholeKeyMethod key_method) {
  std::string chosen = profile ? *profile
                       : chain ? chain->get("adaptive", "key_profile").get<std::string>()
                               : std::string(DEFAULT_PROFILE);
  SongEstimate out;
  // Unlike the tempo step, this call is outside the try block: an exception here leaves the
  // function before the layer observes anything.
  out.key = detect_whole_key(samples, samplerate, chosen, key_method);
  try {
    out.tempo = detect_tempo(samples, samplerate);
  } catch (const std::exception&) {
    out.tempo.reset();  // a track without a tempo still has its key
  }
  if (layer && layer->enabled()) {
    layer->observe_key(out.key, 0.0);
    if (out.tempo) layer->observe_tempo(*out.tempo, 0.0);
  }
  return out;
}

}  // namespace vk
