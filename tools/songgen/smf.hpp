#pragma once
// A Standard MIDI File writer: format 1, one track per part, events placed by
// absolute tick and written with variable-length delta times.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vk::songgen {

/// One track of a format-1 file. Events are kept by absolute tick and sorted
/// when the file is written, so parts can be laid down in any order.
class MidiTrack {
 public:
  /// Meta event: tempo in microseconds per quarter note.
  void tempo(std::uint32_t tick, std::uint32_t us_per_quarter);
  /// Meta event: time signature numerator / 2^denominator_pow2.
  void time_signature(std::uint32_t tick, int numerator, int denominator_pow2);
  /// Meta event: the track's name.
  void name(std::uint32_t tick, const std::string& text);
  void program(std::uint32_t tick, int channel, int program);
  void control(std::uint32_t tick, int channel, int controller, int value);
  /// A note from `tick` for `length` ticks (note-on, then note-off at the end).
  void note(std::uint32_t tick, std::uint32_t length, int channel, int key, int velocity);

  /// The track chunk's body: delta-timed events and the end-of-track event.
  std::vector<std::uint8_t> encode() const;

  std::size_t size() const { return events_.size(); }

 private:
  struct Event {
    std::uint32_t tick;
    int order;                       // at one tick: meta and set-up, then note-offs, then note-ons
    std::size_t seq;                 // insertion order breaks the remaining ties
    std::vector<std::uint8_t> data;  // status byte onwards
  };
  void add(std::uint32_t tick, int order, std::vector<std::uint8_t> data);
  std::vector<Event> events_;
};

/// Appends `value` as a MIDI variable-length quantity (7 bits a byte, most
/// significant first, the high bit set on every byte but the last).
void append_vlq(std::vector<std::uint8_t>& out, std::uint32_t value);

/// The whole file: header chunk (format 1, `division` ticks per quarter) and
/// one chunk per track.
std::vector<std::uint8_t> encode_smf(const std::vector<MidiTrack>& tracks, int division);

/// Writes `encode_smf` to `path`; a failure is a RuntimeError naming the file.
void write_smf(const std::filesystem::path& path, const std::vector<MidiTrack>& tracks, int division);

}  // namespace vk::songgen
