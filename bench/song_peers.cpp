/*
 * Feeds a mono song to a peer library hop by hop and reduces the frame results to one answer: a
 * vote for the key, a median for the tempo. Static mutexes let several threads call both
 * functions; one is held for the whole key analysis, the other only while a tempo tracker is made
 * or freed, so tracking itself runs in parallel. Samples after the last full block or hop are not
 * analysed.
 */
#include "song_peers.hpp"

#include <aubio/aubio.h>
#include <dsp/keydetection/GetKeyMode.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

namespace vk::bench {

int qm_key(std::span<const double> mono, int sample_rate) {
  // qm-dsp's key detector reads wrong keys when two run at once: one at a time.
  static std::mutex one_at_a_time;
  // Taken before the detector is built, so it is released only after gkm is destroyed.
  std::lock_guard<std::mutex> lock(one_at_a_time);
  GetKeyMode gkm(sample_rate, 440.0f, 10, 10);
  const std::size_t block = gkm.getBlockSize(), hop = gkm.getHopSize();
  std::vector<double> frame(block);
  std::array<int, 25> votes{};  // reported keys are 1..24 (C..B major, then minor); 0 is none
  for (std::size_t at = 0; at + block <= mono.size(); at += hop) {
    std::copy_n(mono.begin() + static_cast<std::ptrdiff_t>(at), block, frame.begin());
    int key = gkm.process(frame.data());
    if (key >= 1 && key <= 24) ++votes[static_cast<std::size_t>(key)];
  }
  // On a tie the lower key wins. A winner at votes[10] is returned as 9.
  auto best = std::max_element(votes.begin() + 1, votes.end());
  if (*best == 0) return -1;
  return static_cast<int>(best - votes.begin()) - 1;
}

double aubio_bpm(std::span<const float> mono, int sample_rate) {
  const uint_t win = 1024, hop = 512;
  // aubio makes FFTW plans (not thread-safe) when a tracker is made or freed.
  static std::mutex planner;
  std::unique_lock<std::mutex> lock(planner);
  aubio_tempo_t* tempo = new_aubio_tempo("default", win, hop, static_cast<uint_t>(sample_rate));
  lock.unlock();
  fvec_t* in = new_fvec(hop);
  fvec_t* out = new_fvec(1);
  std::vector<double> beats;
  for (std::size_t at = 0; at + hop <= mono.size(); at += hop) {
    std::copy_n(mono.begin() + static_cast<std::ptrdiff_t>(at), hop, in->data);
    aubio_tempo_do(tempo, in, out);
    if (out->data[0] != 0) beats.push_back(aubio_tempo_get_last_s(tempo));
  }
  del_fvec(out);
  del_fvec(in);
  lock.lock();
  del_aubio_tempo(tempo);
  lock.unlock();
  if (beats.size() < 2) return 0.0;
  std::vector<double> bpms;
  // Beats at 0.0, 0.5, 1.0 and 2.0 s give 120, 120 and 60 BPM, median 120. Pairs that do not
  // advance are left out, as they would give an infinite or negative tempo.
  for (std::size_t i = 1; i < beats.size(); ++i)
    if (beats[i] > beats[i - 1]) bpms.push_back(60.0 / (beats[i] - beats[i - 1]));
  if (bpms.empty()) return 0.0;
  std::sort(bpms.begin(), bpms.end());
  std::size_t n = bpms.size();
  return n % 2 ? bpms[n / 2] : 0.5 * (bpms[n / 2 - 1] + bpms[n / 2]);
}

}  // namespace vk::bench
