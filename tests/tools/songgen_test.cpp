/*
 * Checks the song generator from its byte encoding up to its musical rules. A seed becomes a plan,
 * the plan is composed into tracks, and the tracks are encoded as a MIDI file. A small reader then
 * turns those bytes back into events with absolute ticks, so the tests judge what a player would
 * receive. The layout and the label are derived from the same plan and have to agree with those
 * events and with each other.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "harmony.hpp"
#include "smf.hpp"
#include "song.hpp"

using namespace vk::songgen;

namespace {

// For a meta event the status is 0xff and data1 holds its type. A second data byte, such as the
// velocity, is not kept.
struct ParsedEvent {
  std::uint32_t tick;
  std::uint8_t status;
  std::uint8_t data1;
  int track;
};

// Each byte adds seven bits, and a set top bit means another byte follows: 0x81 0x00 gives 1 * 128
// + 0 = 128. The position moves past the bytes read, and at() throws if the data ends too early.
std::uint32_t read_vlq(const std::vector<std::uint8_t>& b, std::size_t& at) {
  std::uint32_t v = 0;
  for (;;) {
    std::uint8_t c = b.at(at++);
    v = (v << 7) | (c & 0x7f);
    if (!(c & 0x80)) return v;
  }
}

// A reader for what the writer emits (no running status, no sysex): every
// channel and meta event with its absolute tick. Fails the test on a
// malformed chunk.
std::vector<ParsedEvent> parse(const std::vector<std::uint8_t>& b, int* tracks_out = nullptr) {
  // Numbers in the file have their highest byte first, whatever the machine's own order.
  auto u32 = [&](std::size_t at) {
    return (b.at(at) << 24) | (b.at(at + 1) << 16) | (b.at(at + 2) << 8) | b.at(at + 3);
  };
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "MThd");
  EXPECT_EQ(u32(4), 6u);
  int tracks = (b.at(10) << 8) | b.at(11);
  if (tracks_out) *tracks_out = tracks;
  std::vector<ParsedEvent> events;
  // The tracks start after 8 bytes of chunk header and 6 bytes of content.
  std::size_t at = 14;
  for (int t = 0; t < tracks; ++t) {
    EXPECT_EQ(std::string(b.begin() + at, b.begin() + at + 4), "MTrk");
    // The end must be worked out before the position moves, since it is counted from the start of
    // the chunk header.
    std::size_t end = at + 8 + u32(at + 4);
    at += 8;
    std::uint32_t tick = 0;
    bool ended = false;
    while (at < end) {
      // The file stores the distance from the previous event, so the running sum gives the
      // absolute tick. It starts again at zero for each track.
      tick += read_vlq(b, at);
      std::uint8_t status = b.at(at++);
      if (status == 0xff) {
        std::uint8_t type = b.at(at++);
        std::uint32_t len = read_vlq(b, at);
        at += len;
        // Each meta event overwrites the flag, so another meta event after the end-of-track mark
        // would clear it again.
        ended = type == 0x2f;
        events.push_back({tick, status, type, t});
        continue;
      }
      int kind = status & 0xf0;
      std::uint8_t d1 = b.at(at++);
      // Program change (0xc0) and channel pressure (0xd0) carry one data byte, the other channel
      // messages two. Skipping wrongly here would misread everything that follows.
      if (kind != 0xc0 && kind != 0xd0) ++at;
      events.push_back({tick, status, d1, t});
    }
    EXPECT_EQ(at, end) << "track " << t << " overruns its chunk";
    EXPECT_TRUE(ended) << "track " << t << " has no end-of-track event";
  }
  EXPECT_EQ(at, b.size());
  return events;
}

TEST(Smf, VariableLengthQuantities) {
  // The examples of the Standard MIDI File description.
  const std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> cases{
      {0x00, {0x00}},
      {0x40, {0x40}},
      {0x7f, {0x7f}},
      {0x80, {0x81, 0x00}},
      {0x2000, {0xc0, 0x00}},
      {0x3fff, {0xff, 0x7f}},
      {0x4000, {0x81, 0x80, 0x00}},
      {0x1fffff, {0xff, 0xff, 0x7f}},
      {0x200000, {0x81, 0x80, 0x80, 0x00}},
      {0x0fffffff, {0xff, 0xff, 0xff, 0x7f}},
  };
  for (const auto& [value, bytes] : cases) {
    std::vector<std::uint8_t> out;
    append_vlq(out, value);
    EXPECT_EQ(out, bytes) << std::hex << value;
  }
}

TEST(Smf, EventsAreSortedWithNoteOffsBeforeNoteOnsAtOneTick) {
  MidiTrack t;
  t.note(480, 480, 2, 64, 90);  // laid down out of order
  t.note(0, 480, 2, 60, 100);
  t.program(0, 2, 48);
  std::vector<std::uint8_t> file = encode_smf({t}, 480);
  EXPECT_EQ(file[8], 0);
  EXPECT_EQ(file[9], 1);  // format 1
  EXPECT_EQ((file[12] << 8) | file[13], 480);
  std::vector<ParsedEvent> ev = parse(file);
  // The six are the program change, two note-ons, two note-offs and the end-of-track event.
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[0].status, 0xc2);  // set-up first
  EXPECT_EQ(ev[1].status, 0x92);
  EXPECT_EQ(ev[1].data1, 60);
  EXPECT_EQ(ev[2].tick, 480u);
  EXPECT_EQ(ev[2].status, 0x82);  // C4 released ...
  EXPECT_EQ(ev[3].status, 0x92);  // ... before E4 starts
  EXPECT_EQ(ev[3].data1, 64);
  EXPECT_EQ(ev[4].tick, 960u);
}

// The run starts at 101, which is not a multiple of 24, so any key cycle has to hold from the
// middle too. With 24 seeds and 24 keys, a single repeat would leave a key out.
TEST(SongGen, TwentyFourConsecutiveSeedsCoverEveryKey) {
  std::set<std::pair<int, bool>> keys;
  for (std::uint32_t seed = 101; seed < 125; ++seed) {
    SongPlan s = plan_from_seed(seed);
    keys.insert({s.tonic, s.minor});
    double hi = s.meter == Meter::six_eight ? 140 : 200;
    EXPECT_GE(s.bpm, 60) << seed;
    EXPECT_LE(s.bpm, hi) << seed;
  }
  EXPECT_EQ(keys.size(), 24u);
}

TEST(SongGen, SameSeedSameFile) {
  EXPECT_EQ(encode_smf(compose(plan_from_seed(7)), DIVISION),
            encode_smf(compose(plan_from_seed(7)), DIVISION));
  EXPECT_NE(encode_smf(compose(plan_from_seed(7)), DIVISION),
            encode_smf(compose(plan_from_seed(8)), DIVISION));
}

// Every pitched note lies in the labelled key (natural minor, plus the raised
// seventh of a harmonic V); before the end of a count-in only drums sound; the
// label's first chord matches the off-tonic flag.
TEST(SongGen, NotesStayInTheLabelledKeyAndTheCountInIsDrumsOnly) {
  // 48 seeds are two full rounds of the 24 keys.
  for (std::uint32_t seed = 1; seed <= 48; ++seed) {
    SongPlan s = plan_from_seed(seed);
    Layout l = layout(s);
    std::set<int> allowed;
    // Minor allows both step 10 and step 11, the natural and the raised seventh.
    for (int step :
         s.minor ? std::vector<int>{0, 2, 3, 5, 7, 8, 10, 11} : std::vector<int>{0, 2, 4, 5, 7, 9, 11})
      allowed.insert((s.tonic + step) % 12);
    int tracks = 0;
    bool pitched = false;
    for (const ParsedEvent& e : parse(encode_smf(compose(s), DIVISION), &tracks)) {
      // Only note-ons count, and channel index 9 is the drum channel, where note numbers name
      // instruments and not pitches.
      if ((e.status & 0xf0) != 0x90 || (e.status & 0x0f) == 9) continue;
      pitched = true;
      EXPECT_TRUE(allowed.count(e.data1 % 12)) << "seed " << seed << " note " << int(e.data1);
      EXPECT_GE(e.tick, l.music_start) << "seed " << seed << ": a pitched note inside the count-in";
    }
    // Without this check, a song with no pitched notes would pass the loop above unnoticed.
    EXPECT_TRUE(pitched) << seed;
    EXPECT_EQ(tracks, 5);
    vk::Json j = label(s);
    std::string first = j.at("first_chord");
    EXPECT_EQ(j.at("off_tonic").get<bool>(), first != "I" && first != "i") << seed;
    EXPECT_EQ(j.at("count_in_bars").get<int>() > 0, l.music_start > 0) << seed;
    EXPECT_EQ(j.at("fade_out").get<bool>(), s.fade_out) << seed;
    EXPECT_NEAR(j.at("seconds").get<double>(), l.end * l.seconds_per_tick, 1e-9);
  }
}

}  // namespace
