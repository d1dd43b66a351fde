#pragma once
// Support for the loopback capture tests: counts of calls into libpulse (the
// test executable wraps them with -Wl,--wrap), a private PulseAudio server
// with a null sink, tone files and a frequency estimate.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vk::test {

struct PulseCalls {
  std::atomic<int> context_new{0};
  std::atomic<int> context_connect{0};
  std::atomic<int> stream_connect_record{0};

  int total() const { return context_new + context_connect + stream_connect_record; }
  void clear() {
    context_new = 0;
    context_connect = 0;
    stream_connect_record = 0;
  }
};

PulseCalls& pulse_calls();

/// Sets or unsets an environment variable for a scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value nullptr: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// A child process (output to /dev/null), stopped with SIGTERM on destruction.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  /// Whether the child is still running (reaps it once it has ended).
  bool running();

 private:
  int pid_ = -1;
};

/// A PulseAudio server run as a child of this process: a private runtime folder, a
/// null sink "karaoke_null" and the native protocol on a socket in that
/// folder. `start` returns the reason when the server cannot start.
///
/// A null sink renders ahead by its latency (2 s when no client asks for
/// less), so its monitor delivers nothing for up to 2 s after a reader
/// connects. The server keeps a 20 ms reader on the monitor, as a machine
/// whose output is running at a normal latency would.
class PulseServer {
 public:
  static constexpr const char* SINK = "karaoke_null";
  std::optional<std::string> start();
  void stop();
  /// Runs a shell command against this server; true on exit status 0.
  bool run(const std::string& command) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::unique_ptr<Child> server_;
  std::unique_ptr<Child> keeper_;
};

/// paplay playing `wav` into `sink` at a 20 ms latency.
class Player : public Child {
 public:
  Player(const std::string& sink, const std::string& wav)
      : Child({"paplay", "--latency-msec=20", "--device=" + sink, wav}) {}
};

/// Writes a mono 16-bit WAV sine tone.
void write_tone_wav(const std::string& path, double freq_hz, double seconds, int rate, double amplitude);

/// The frequency of a tone from its rising zero crossings (interpolated),
/// over the span where the signal is above `floor`; 0.0 when there are fewer
/// than 10 crossings.
double tone_frequency_hz(const std::vector<float>& x, int rate, float floor = 0.05f);

}  // namespace vk::test
