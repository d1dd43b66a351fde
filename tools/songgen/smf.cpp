/*
 * Builds a Standard MIDI File in memory and writes it out. The `MidiTrack` methods turn musical
 * calls into raw event bytes stored with an absolute tick and a rank; `encode` sorts them and
 * converts ticks to deltas; `encode_smf` wraps each body in a chunk, and `write_smf` puts the
 * result on disk. Every event carries its own status byte, so sorting can move events freely.
 */
#include "smf.hpp"

#include <algorithm>
#include <fstream>

#include "base/error.hpp"
#include "base/repr.hpp"

namespace vk::songgen {

namespace {

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void append_u16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint8_t byte7(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 127)); }
std::uint8_t status(int kind, int channel) { return static_cast<std::uint8_t>(kind | (channel & 0x0f)); }

}  // namespace

// Splits the value into 7-bit groups, lowest first, then emits them in reverse: 480 is 3 * 128 +
// 96, giving 0x83 0x60. Five groups cover 32 bits, and the do-while makes zero yield one byte.
void append_vlq(std::vector<std::uint8_t>& out, std::uint32_t value) {
  std::uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = static_cast<std::uint8_t>(value & 0x7f);
    value >>= 7;
  } while (value != 0);
  while (n > 1) out.push_back(static_cast<std::uint8_t>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

void MidiTrack::add(std::uint32_t tick, int order, std::vector<std::uint8_t> data) {
  events_.push_back({tick, order, events_.size(), std::move(data)});
}

// The tempo has only three bytes, so `us` must stay below 2^24: 500000 is stored as 07 a1 20.
void MidiTrack::tempo(std::uint32_t tick, std::uint32_t us) {
  add(tick, 0,
      {0xff, 0x51, 0x03, static_cast<std::uint8_t>(us >> 16), static_cast<std::uint8_t>(us >> 8),
       static_cast<std::uint8_t>(us)});
}

void MidiTrack::time_signature(std::uint32_t tick, int numerator, int denominator_pow2) {
  // 24 MIDI clocks per metronome click, eight 32nd notes per quarter.
  add(tick, 0, {0xff, 0x58, 0x04, byte7(numerator), byte7(denominator_pow2), 24, 8});
}

void MidiTrack::name(std::uint32_t tick, const std::string& text) {
  std::vector<std::uint8_t> d{0xff, 0x03};
  append_vlq(d, static_cast<std::uint32_t>(text.size()));
  d.insert(d.end(), text.begin(), text.end());
  add(tick, 0, std::move(d));
}

void MidiTrack::program(std::uint32_t tick, int channel, int program) {
  add(tick, 0, {status(0xc0, channel), byte7(program)});
}

void MidiTrack::control(std::uint32_t tick, int channel, int controller, int value) {
  add(tick, 0, {status(0xb0, channel), byte7(controller), byte7(value)});
}

// Velocity is kept at 1 or more because a note-on with velocity 0 means note-off. Length is at
// least one tick because offs sort before ons at the same tick: a zero-length note would end
// before it began and keep sounding. That same ranking lets a repeated key be released before it
// is struck again.
void MidiTrack::note(std::uint32_t tick, std::uint32_t length, int channel, int key, int velocity) {
  add(tick, 2, {status(0x90, channel), byte7(key), static_cast<std::uint8_t>(std::clamp(velocity, 1, 127))});
  add(tick + std::max<std::uint32_t>(length, 1), 1, {status(0x80, channel), byte7(key), 64});
}

std::vector<std::uint8_t> MidiTrack::encode() const {
  std::vector<const Event*> sorted;
  sorted.reserve(events_.size());
  for (const Event& e : events_) sorted.push_back(&e);
  // `std::sort` is not stable, so comparing `seq` last is what keeps equal events in insertion
  // order and the output repeatable.
  std::sort(sorted.begin(), sorted.end(), [](const Event* a, const Event* b) {
    if (a->tick != b->tick) return a->tick < b->tick;
    if (a->order != b->order) return a->order < b->order;
    return a->seq < b->seq;
  });
  std::vector<std::uint8_t> out;
  std::uint32_t now = 0;
  for (const Event* e : sorted) {
    // The subtraction is unsigned and relies on the sort: ticks 0, 480, 480 give deltas 0, 480, 0.
    append_vlq(out, e->tick - now);
    now = e->tick;
    out.insert(out.end(), e->data.begin(), e->data.end());
  }
  // The end-of-track event falls on the last event's tick, so a track has no trailing silence; an
  // empty track still gets this event.
  append_vlq(out, 0);
  out.insert(out.end(), {0xff, 0x2f, 0x00});
  return out;
}

std::vector<std::uint8_t> encode_smf(const std::vector<MidiTrack>& tracks, int division) {
  std::vector<std::uint8_t> out{'M', 'T', 'h', 'd'};
  append_u32(out, 6);
  append_u16(out, 1);
  append_u16(out, static_cast<std::uint32_t>(tracks.size()));
  append_u16(out, static_cast<std::uint32_t>(division));
  for (const MidiTrack& t : tracks) {
    // The body is encoded first because its byte length goes ahead of it in the chunk.
    std::vector<std::uint8_t> body = t.encode();
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    append_u32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
  }
  return out;
}

void write_smf(const std::filesystem::path& path, const std::vector<MidiTrack>& tracks, int division) {
  std::vector<std::uint8_t> bytes = encode_smf(tracks, division);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing before the test flushes the buffer, so a late write error is caught along with a
  // failed open.
  f.close();
  if (!f) throw RuntimeError("cannot write MIDI file " + repr_str(path.string()));
}

}  // namespace vk::songgen
