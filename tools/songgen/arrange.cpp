// `compose`: the arrangement of a song plan into MIDI tracks.
#include <algorithm>
#include <random>

#include "harmony.hpp"
#include "song.hpp"

namespace vk::songgen {

namespace {

// MIDI channels counted from 0; channel 9 is the percussion channel of General MIDI, where the
// note number selects the drum.
constexpr int BASS = 0, PAD = 1, LEAD = 2, DRUMS = 9;
constexpr int KICK = 36, STICK = 37, SNARE = 38, HAT = 42, CRASH = 49;
constexpr int LEAD_LO = 60, LEAD_HI = 84;

// True for the programs that pad() holds as one long note per chord instead of striking again.
// run() also mixes them lower, at 78 instead of 88.
bool sustained(int program) {
  return program == 89 || program == 48 || program == 16 || program == 50 || program == 88;
}

// Builds the tracks bar by bar from one random generator shared by drums, bass, pad and lead.
// Every draw shifts those after it, so adding, removing or reordering a pick or chance changes the
// rest of the song for the same seed.
class Arranger {
 public:
  Arranger(const SongPlan& s) : s_(s), l_(layout(s)), rng_(s.seed ^ 0x9e3779b9u) {
    bass_style_ = pick(3);
    // Starts the melody on the tonic, between 64 and 75. LEAD_LO % 12 is 0, so tonic 5 gives 65,
    // while tonic 2 gives 62, which is below 64 and moves up to 74.
    lead_note_ = LEAD_LO + (s.tonic + 12 - LEAD_LO % 12) % 12;
    if (lead_note_ < 64) lead_note_ += 12;
  }

  std::vector<MidiTrack> run() {
    std::vector<MidiTrack> tracks(5);
    tracks[0].name(0, "song " + std::to_string(s_.seed));
    // The second value is a power of two, as MIDI stores it: 2 means quarter notes and 3 means
    // eighths.
    tracks[0].time_signature(0, s_.meter == Meter::four_four ? 4 : (s_.meter == Meter::three_four ? 3 : 6),
                             s_.meter == Meter::six_eight ? 3 : 2);
    tracks[0].tempo(0, l_.us_per_quarter);
    // Ordered drums, bass, pad, lead, like tracks 1 to 4. The channels array of the fade must keep
    // this order too, since k indexes both.
    const int volumes[4] = {100, 105, sustained(s_.pad_program) ? 78 : 88, 92};
    setup(tracks[1], DRUMS, 0, volumes[0], 20);
    setup(tracks[2], BASS, s_.bass_program, volumes[1], 10);
    setup(tracks[3], PAD, s_.pad_program, volumes[2], 45);
    setup(tracks[4], LEAD, s_.lead_program, volumes[3], 30);
    int music_bars = l_.phrases * 4 * l_.bars_per_chord;
    if (s_.fade_out) {  // the last two phrases (one of two) fade out, beat by beat
      int fade_bars = (l_.phrases > 2 ? 2 : 1) * 4 * l_.bars_per_chord;
      std::uint32_t from = bar_tick(music_bars - fade_bars), to = bar_tick(music_bars);
      const int channels[4] = {DRUMS, BASS, PAD, LEAD};
      // The volume falls linearly and the end tick is included, so that the last step can reach 0.
      // Halfway through, the bass goes from 105 to 52, as 52.5 is truncated.
      for (std::uint32_t at = from; at <= to; at += l_.beat_ticks)
        for (int k = 0; k < 4; ++k)
          tracks[static_cast<std::size_t>(k + 1)].control(
              at, channels[k], 7, static_cast<int>(volumes[k] * (1.0 - double(at - from) / (to - from))));
    }
    // Count-in bars have negative numbers: with two of them the bars are -2 and -1, and the first
    // opens with a crash. The layout's music_start must leave room for them, or the tick in
    // bar_tick would wrap around.
    for (int b = 0; b < s_.count_in_bars; ++b)
      drums(tracks[1], bar_tick(b - s_.count_in_bars), b == 0, true, false);
    // Without a fade one extra bar follows the music, in which the parts settle on the tonic
    // chord.
    for (int b = 0; b < music_bars + (s_.fade_out ? 0 : 1); ++b) {
      std::uint32_t t = bar_tick(b);
      bool final_bar = b == music_bars;
      int in_phrase = b % (4 * l_.bars_per_chord);
      const Chord& c = final_bar ? tonic_ : chord_at(b);
      bool chord_start = final_bar || in_phrase % l_.bars_per_chord == 0;
      bool phrase_last = !final_bar && in_phrase == 4 * l_.bars_per_chord - 1;
      if (final_bar) {
        tracks[1].note(t, 120, DRUMS, CRASH, 100);
        tracks[1].note(t, 120, DRUMS, KICK, 100);
      } else {
        drums(tracks[1], t, in_phrase == 0, false, phrase_last && chance(0.5));
      }
      bass(tracks[2], t, c, final_bar);
      // The pad is written once per chord and covers all of its bars, whereas bass and drums are
      // written for each bar.
      if (chord_start) pad(tracks[3], t, c, final_bar ? 1 : l_.bars_per_chord);
      bool lead_on = s_.lead_from_start || b >= 4 * l_.bars_per_chord;
      if (lead_on) lead(tracks[4], t, c, final_bar, phrase_last);
    }
    return tracks;
  }

 private:
  // The output of mt19937 is fixed by the standard, so this gives the same values with any
  // standard library, which std::uniform_int_distribution does not promise. n must be positive.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  // 4294967296 is 2^32, one more than the largest draw, so p = 0 is never true and p = 1 always
  // is.
  bool chance(double p) { return rng_() < p * 4294967296.0; }
  // Spreads velocities from base - 8 to base + 8. The highest base used here is 104, giving at
  // most 112, within MIDI's limit of 127.
  int vel(int base) { return base - 8 + pick(17); }

  std::uint32_t bar_tick(int music_bar) const {
    return static_cast<std::uint32_t>(static_cast<int>(l_.music_start) +
                                      music_bar * static_cast<int>(l_.bar_ticks));
  }
  std::uint32_t sub_ticks() const { return l_.beat_ticks / static_cast<std::uint32_t>(l_.subdivisions); }

  // The chord of a music bar: phrases run A A B B A A ...
  const Chord& chord_at(int bar) const {
    // With two bars per chord a phrase has 8 bars, so bar 13 is in phrase 1 at chord index 5 / 2 =
    // 2. Phrase 1 / 2 is 0, which selects progression a; phrases 2 and 3 select b.
    int phrase = bar / (4 * l_.bars_per_chord);
    int index = (bar % (4 * l_.bars_per_chord)) / l_.bars_per_chord;
    const Progression& p = (phrase / 2) % 2 == 0 ? *l_.a : *l_.b;
    return p[static_cast<std::size_t>(index)];
  }

  // Controller 7 is the channel volume, which the fade changes later, and 91 is the reverb send.
  // Drums get no program change.
  void setup(MidiTrack& t, int channel, int program, int volume, int reverb) {
    if (channel != DRUMS) t.program(0, channel, program);
    t.control(0, channel, 7, volume);
    t.control(0, channel, 91, reverb);
  }

  void drums(MidiTrack& t, std::uint32_t t0, bool crash, bool count_in, bool fill) {
    std::uint32_t sub = sub_ticks();
    int subs = l_.beats_per_bar * l_.subdivisions;
    // Above 150 bpm the hats between beats are left out, except in 6/8.
    bool hats_on_beats = s_.meter != Meter::six_eight && s_.bpm > 150;
    for (int e = 0; e < subs; ++e) {
      std::uint32_t at = t0 + static_cast<std::uint32_t>(e) * sub;
      bool on_beat = e % l_.subdivisions == 0;
      int beat = e / l_.subdivisions;
      if (crash && e == 0)
        t.note(at, 120, DRUMS, CRASH, vel(96));
      else if (on_beat || !hats_on_beats)
        t.note(at, 60, DRUMS, HAT, vel(on_beat ? 80 : 62));
      // A count-in beat has only the stick on top of the cymbal; the continue keeps kick and snare
      // out.
      if (count_in && on_beat) {
        t.note(at, 60, DRUMS, STICK, vel(100));
        continue;
      }
      // The fill replaces the pattern on the last beat with a snare on each subdivision, rising
      // from a base of 70 to 78 and, with three subdivisions, 86.
      if (fill && beat == l_.beats_per_bar - 1) {
        t.note(at, 60, DRUMS, SNARE, vel(70 + 8 * (e % l_.subdivisions)));
        continue;
      }
      if (!on_beat) continue;
      bool kick = false, snare = false;
      switch (s_.meter) {
        case Meter::four_four:
          kick = beat == 0 || beat == 2, snare = beat == 1 || beat == 3;
          break;
        case Meter::three_four:
          kick = beat == 0, snare = beat > 0;
          break;
        case Meter::six_eight:
          kick = beat == 0, snare = beat == 1;
          break;
      }
      if (kick) t.note(at, 60, DRUMS, KICK, vel(104));
      if (snare) t.note(at, 60, DRUMS, SNARE, vel(s_.meter == Meter::three_four ? 70 : 92));
    }
  }

  void bass(MidiTrack& t, std::uint32_t t0, const Chord& c, bool final_bar) {
    int root = chord_pitch_classes(c, s_.tonic)[0];
    // Folds the root into one octave from 28 to 39: pitch class 4 gives 28, 0 gives 36 and 3 gives
    // 39.
    int n = 28 + (root + 8) % 12;  // E1 .. D#2
    std::uint32_t beat = l_.beat_ticks, sub = sub_ticks();
    if (final_bar) return t.note(t0, l_.bar_ticks - 20, BASS, n, vel(100));
    switch (bass_style_) {
      case 0:
        for (int b = 0; b < l_.beats_per_bar; ++b)
          t.note(t0 + b * beat, beat * 9 / 10, BASS, n, vel(b == 0 ? 104 : 92));
        break;
      case 1: {
        // The root holds the first half and the note 7 semitones above takes the rest. Four beats
        // give root for two, then two upper notes; three give one and two; two beats give one of
        // each, which is why the last note is conditional.
        int mid = l_.beats_per_bar / 2;
        t.note(t0, beat * static_cast<std::uint32_t>(mid) - 30, BASS, n, vel(104));
        t.note(t0 + beat * static_cast<std::uint32_t>(mid), beat - 30, BASS, n + 7, vel(94));
        if (l_.beats_per_bar - mid > 1) t.note(t0 + beat * (mid + 1), beat - 30, BASS, n + 7, vel(90));
        break;
      }
      default:
        for (int e = 0; e < l_.beats_per_bar * l_.subdivisions; ++e)
          t.note(t0 + e * sub, sub * 8 / 10, BASS, e % 4 == 2 ? n + 12 : n, vel(e == 0 ? 104 : 86));
    }
  }

  void pad(MidiTrack& t, std::uint32_t t0, const Chord& c, int bars) {
    std::array<int, 3> pcs = chord_pitch_classes(c, s_.tonic);
    std::array<int, 3> notes{};
    // Folding each tone into the octave from 55 to 66 gives inversions that stay close together:
    // pitch classes 0, 4, 7 become 60, 64, 55, sorted to 55, 60, 64.
    for (int k = 0; k < 3; ++k) notes[k] = 55 + (pcs[k] + 5) % 12;  // G3 .. F#4
    std::sort(notes.begin(), notes.end());
    std::uint32_t span = l_.bar_ticks * static_cast<std::uint32_t>(bars);
    if (sustained(s_.pad_program)) {
      // Ends 10 ticks early so that a pitch shared with the next chord is released before it is
      // struck again.
      for (int n : notes) t.note(t0, span - 10, PAD, n, vel(76));
      return;
    }
    std::uint32_t beat = l_.beat_ticks, sub = sub_ticks();
    if (s_.meter == Meter::six_eight) {  // arpeggiated eighths
      // Indexes into the sorted notes, lowest first. Each note lasts two subdivisions and so
      // overlaps the next one.
      static constexpr int order[6] = {0, 1, 2, 1, 2, 1};
      for (std::uint32_t at = 0; at < span; at += sub)
        t.note(t0 + at, sub * 2, PAD, notes[order[(at / sub) % 6]], vel(at % beat == 0 ? 84 : 70));
      return;
    }
    for (std::uint32_t at = 0; at < span; at += beat)
      for (int n : notes) t.note(t0 + at, beat * 8 / 10, PAD, n, vel(at % l_.bar_ticks == 0 ? 84 : 72));
  }

  std::array<bool, 12> scale_for(const Chord& c) const {
    static constexpr int major_steps[7] = {0, 2, 4, 5, 7, 9, 11}, minor_steps[7] = {0, 2, 3, 5, 7, 8, 10};
    std::array<bool, 12> in{};
    for (int k = 0; k < 7; ++k) {
      int step = s_.minor ? minor_steps[k] : major_steps[k];
      // Over a major chord on the fifth degree the minor scale raises its seventh step. With tonic
      // 9 that puts pitch class 8 in the scale instead of 7, matching the third of the chord.
      if (s_.minor && step == 10 && c.root == 7 && c.quality == Quality::major) step = 11;  // harmonic V
      in[static_cast<std::size_t>((s_.tonic + step) % 12)] = true;
    }
    return in;
  }

  int nearest_chord_tone(const Chord& c) const {
    std::array<int, 3> pcs = chord_pitch_classes(c, s_.tonic);
    // Searches outwards and tries the lower note first, so a tie goes down: from 62 with pitch
    // classes 0, 4, 7 both 60 and 64 are two away, and 60 is returned.
    for (int d = 0; d < 12; ++d)
      for (int n : {lead_note_ - d, lead_note_ + d})
        if (n >= LEAD_LO && n <= LEAD_HI && std::find(pcs.begin(), pcs.end(), n % 12) != pcs.end()) return n;
    return lead_note_;
  }

  int step(const std::array<bool, 12>& scale) {
    // Turns back near the edges: from 82 up the melody goes down, from 62 down it goes up, and in
    // between a coin decides. The result is only returned; the callers store it in lead_note_.
    int dir = lead_note_ >= LEAD_HI - 2 ? -1 : (lead_note_ <= LEAD_LO + 2 ? 1 : (chance(0.5) ? 1 : -1));
    int n = lead_note_;
    for (int moves = chance(0.3) ? 2 : 1; moves > 0; --moves) {
      // Moves by semitones until it meets a note of the scale, so the scale must contain at least
      // one pitch class or the loop would not end.
      do n += dir;
      while (!scale[static_cast<std::size_t>(n % 12)]);
    }
    return n;
  }

  void lead(MidiTrack& t, std::uint32_t t0, const Chord& c, bool final_bar, bool phrase_last) {
    std::array<bool, 12> scale = scale_for(c);
    std::uint32_t beat = l_.beat_ticks, sub = sub_ticks();
    if (final_bar) {
      lead_note_ = nearest_chord_tone(tonic_);
      return t.note(t0, l_.bar_ticks - 20, LEAD, lead_note_, vel(88));
    }
    for (int b = 0; b < l_.beats_per_bar; ++b) {
      std::uint32_t at = t0 + static_cast<std::uint32_t>(b) * beat;
      // Strong beats take a chord tone and are never rested. In four beats these are 0 and 2, in
      // three only 0, and in two both.
      bool strong = b == 0 || b * 2 == l_.beats_per_bar;
      // Beat 0 of the phrase's last bar is played as usual; from beat 1 a single note fills what
      // is left, in a four-beat bar three beats less 20 ticks.
      if (phrase_last && b > 0) {  // the phrase ends on a held chord tone
        t.note(at, beat * static_cast<std::uint32_t>(l_.beats_per_bar - b) - 20, LEAD, lead_note_, vel(84));
        return;
      }
      if (!strong && chance(0.15)) continue;
      lead_note_ = strong ? nearest_chord_tone(c) : step(scale);
      // Rhythms of one beat as (start, length) in subdivisions.
      static const std::vector<std::vector<std::pair<int, int>>> duple{{{0, 2}}, {{0, 1}, {1, 1}}};
      static const std::vector<std::vector<std::pair<int, int>>> triple{
          {{0, 3}}, {{0, 2}, {2, 1}}, {{0, 1}, {1, 1}, {2, 1}}};
      const auto& choices = l_.subdivisions == 3 ? triple : duple;
      bool fast = s_.bpm > 140 && s_.meter != Meter::six_eight;
      // At fast tempos the first rhythm, one note for the whole beat, is taken without a random
      // draw.
      const auto& rhythm =
          choices[fast ? 0 : static_cast<std::size_t>(pick(static_cast<int>(choices.size())))];
      for (std::size_t k = 0; k < rhythm.size(); ++k) {
        // The first note of the beat was chosen above; each later one walks on from it along the
        // scale.
        if (k > 0) lead_note_ = step(scale);
        t.note(at + sub * static_cast<std::uint32_t>(rhythm[k].first),
               sub * static_cast<std::uint32_t>(rhythm[k].second) - 15, LEAD, lead_note_,
               vel(strong && k == 0 ? 92 : 80));
      }
    }
  }

  // Held by reference, so the plan must outlive the arranger; compose uses it up within a single
  // expression.
  const SongPlan& s_;
  Layout l_;
  std::mt19937 rng_;
  int bass_style_ = 0;
  int lead_note_ = 67;
  Chord tonic_ = tonic_chord(s_.minor);
};

}  // namespace

std::vector<MidiTrack> compose(const SongPlan& plan) { return Arranger(plan).run(); }

}  // namespace vk::songgen
