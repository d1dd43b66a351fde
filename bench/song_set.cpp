/*
 * Turns a folder of JSON labels and WAV files into song records, decodes a WAV to mono, and scores
 * estimates against the labels. Keys travel as one number, pitch class plus 12 for minor, which
 * key_index makes, key_name prints and key_relation compares by arithmetic. key_weight then turns
 * the relation into a score, while tempos are judged directly by relative error.
 */
#include "song_set.hpp"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <sstream>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/repr.hpp"

namespace vk::bench {

namespace fs = std::filesystem;

namespace {
// Sharps only: a label spelled with a flat, such as "Db", matches nothing and key_index returns
// -1.
const std::array<const char*, 12> NAMES{"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
}

int key_index(const std::string& tonic, const std::string& mode) {
  for (int pc = 0; pc < 12; ++pc)
    if (tonic == NAMES[static_cast<std::size_t>(pc)]) {
      if (mode == "major") return pc;
      if (mode == "minor") return pc + 12;
    }
  return -1;
}

std::string key_name(int key) {
  if (key < 0 || key > 23) return "none";
  return std::string(NAMES[static_cast<std::size_t>(key % 12)]) + (key < 12 ? " major" : " minor");
}

std::vector<LabelledSong> load_set(const fs::path& dir) {
  std::vector<LabelledSong> songs;
  // A path that is not a directory falls through to the same error as an empty folder.
  if (fs::is_directory(dir))
    for (const auto& entry : fs::directory_iterator(dir)) {
      const fs::path& p = entry.path();
      if (p.extension() != ".json") continue;
      fs::path wav = fs::path(p).replace_extension(".wav");
      if (!fs::exists(wav)) continue;
      std::stringstream text;
      text << std::ifstream(p).rdbuf();
      Json j = parse_json(text.str());
      LabelledSong s;
      s.name = p.stem().string();
      s.key = key_index(j.at("tonic").get<std::string>(), j.at("mode").get<std::string>());
      s.bpm = j.at("bpm").get<double>();
      s.meter = j.at("meter").get<std::string>();
      s.count_in_bars = j.at("count_in_bars").get<int>();
      // The fields read with at() are required, and a label lacking one makes the load throw; only
      // fade_out may be absent and then counts as false.
      s.off_tonic = j.at("off_tonic").get<bool>();
      s.fade_out = j.value("fade_out", false);
      s.wav = wav;
      songs.push_back(std::move(s));
    }
  if (songs.empty()) throw RuntimeError("no labelled songs in " + repr_str(dir.string()));
  // Directory order is unspecified; sorting gives each song the same index on every run.
  std::sort(songs.begin(), songs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return songs;
}

MonoAudio load_mono(const fs::path& wav) {
  SF_INFO info{};
  SNDFILE* f = sf_open(wav.string().c_str(), SFM_READ, &info);
  // With no handle to ask, a null argument fetches the error of the failed open.
  if (!f) throw RuntimeError("cannot read " + repr_str(wav.string()) + ": " + sf_strerror(nullptr));
  std::vector<float> interleaved(static_cast<std::size_t>(info.frames) *
                                 static_cast<std::size_t>(info.channels));
  sf_count_t got = sf_readf_float(f, interleaved.data(), info.frames);
  sf_close(f);
  MonoAudio a;
  a.sample_rate = info.samplerate;
  // Sized by the frames actually read, which can be fewer than the header announces.
  a.samples.resize(static_cast<std::size_t>(got));
  a.samples_f.resize(static_cast<std::size_t>(got));
  for (std::size_t i = 0; i < a.samples.size(); ++i) {
    double sum = 0;
    for (int c = 0; c < info.channels; ++c)
      sum += interleaved[i * static_cast<std::size_t>(info.channels) + c];
    // The mean, not the sum, so the mix stays within the channels' range: 0.6 and 0.2 give 0.4.
    a.samples[i] = sum / info.channels;
    a.samples_f[i] = static_cast<float>(a.samples[i]);
  }
  return a;
}

KeyRelation key_relation(int reference, int estimate) {
  // Tested before equality, so a missing estimate never counts as exact, even against a reference
  // of -1.
  if (estimate < 0) return KeyRelation::other;
  if (estimate == reference) return KeyRelation::exact;
  bool ref_minor = reference >= 12, est_minor = estimate >= 12;
  // Semitones from the reference up to the estimate; adding 12 keeps the remainder from going
  // negative. B major (11) to F# major (6) gives 7, a fifth, while C to F gives 5 and is other.
  int up = ((estimate % 12) - (reference % 12) + 12) % 12;
  if (ref_minor == est_minor) return up == 7 ? KeyRelation::fifth : KeyRelation::other;
  if (up == 0) return KeyRelation::parallel;
  // The relative minor lies 9 semitones above its major (C major to A minor), the relative major 3
  // above its minor.
  if ((!ref_minor && up == 9) || (ref_minor && up == 3)) return KeyRelation::relative;
  return KeyRelation::other;
}

double key_weight(KeyRelation r) {
  switch (r) {
    case KeyRelation::exact:
      return 1.0;
    case KeyRelation::fifth:
      return 0.5;
    case KeyRelation::relative:
      return 0.3;
    case KeyRelation::parallel:
      return 0.2;
    case KeyRelation::other:
      return 0.0;
  }
  return 0.0;
}

// The bounds are inclusive and scale with the reference: 120 BPM accepts about 115.2 to 124.8.
bool tempo_acc1(double reference, double estimate) {
  return std::abs(estimate - reference) <= 0.04 * reference;
}

// The tolerance is taken from the scaled reference: for 120 BPM an estimate of 62 passes at half
// tempo, within 2.4 of 60, but 63 does not.
bool tempo_acc2(double reference, double estimate) {
  for (double m : {1.0, 2.0, 0.5, 3.0, 1.0 / 3.0})
    if (tempo_acc1(reference * m, estimate)) return true;
  return false;
}

}  // namespace vk::bench
