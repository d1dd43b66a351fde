#pragma once
// A real JACK server for tests (the dummy driver: no sound card needed) and
// small JACK clients that play a tone into a port or loop a stream's outputs
// back to its inputs. Each test process runs its own server under its own name
// so parallel test runs never share one.

#include <jack/jack.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vk::test {

/// jackd -d dummy -r 48000 -p 128, started as a child process and stopped
/// with SIGTERM. JACK_DEFAULT_SERVER points every client (PortAudio's too) at
/// it.
class JackServer {
 public:
  JackServer() = default;
  ~JackServer() { stop(); }
  /// Starts the server and waits until a client can connect (a minute at
  /// most: a busy machine can take its time); false when it exited or never
  /// answered, with its own words in log().
  bool start(int rate = 48000, int period = 128);
  void stop();
  const std::string& name() const { return name_; }
  /// What the server printed (the reason it did not start, say).
  std::string log() const;

 private:
  pid_t pid_ = -1;
  int slot_fd_ = -1;  // the lock on the server name's slot, held while it runs
  std::string name_, log_path_;
};

void sleep_s(double seconds);

/// Polls `done` every `poll_s` until it holds or `seconds` of wall time pass
/// (room for a loaded machine); whether it held.
bool eventually(const std::function<bool()>& done, double seconds = 30.0, double poll_s = 0.02);

/// Whether PortAudio lists the JACK host API within `seconds`: enumerating
/// with the test's server running until PortAudio's JACK host API has
/// connected to it (the device table is then cached for the bridge to read).
bool portaudio_sees_jack(double seconds);

/// "" when a stream's callback ran in step with the server: `blocks` calls of
/// `block_frames` frames each while the server processed `server_frames`.
/// Otherwise what was wrong. No more blocks than the server's frames hold
/// (two readings apart, a block may be in flight at either end), and at
/// least one for every two of them: JACK skips a client's cycle when the
/// graph finished late, which a busy machine makes happen now and then (a
/// callback that overruns is caught by its own timing), while a stream that
/// stalls or stops falls far behind.
std::string ran_in_step(long long blocks, long long server_frames, int block_frames);

/// A JACK client of its own on the test's server.
class JackClient {
 public:
  explicit JackClient(const std::string& name);
  ~JackClient();
  bool ok() const { return client_ != nullptr; }
  jack_client_t* get() const { return client_; }
  /// The first port whose full name matches the regular expression, or "".
  std::string find_port(const std::string& pattern) const;
  bool connect(const std::string& from, const std::string& to);
  bool disconnect(const std::string& from, const std::string& to);
  /// The server's own clock: the frames it has processed, read at the start
  /// of its current cycle. A busy machine delays the server and its clients
  /// together, so a stream is measured against this clock, never wall time.
  jack_nframes_t frames() const;
  /// Frames the server processed since `mark` (a frames() reading).
  jack_nframes_t frames_since(jack_nframes_t mark) const;
  /// Waits until the server processed `count` frames since `mark`, or until
  /// `seconds` of wall time pass (room for a stalled machine); whether it did.
  bool wait_frames(jack_nframes_t mark, jack_nframes_t count, double seconds = 60.0) const;

 protected:
  jack_client_t* client_ = nullptr;
};

/// Plays a sine of `freq_hz` at `amplitude` on its port "out".
class ToneClient : public JackClient {
 public:
  ToneClient(double freq_hz, float amplitude);
  ~ToneClient();
  std::string port_name() const;

 private:
  static int process(jack_nframes_t n, void* self);
  jack_port_t* port_ = nullptr;
  double phase_ = 0.0, step_ = 0.0;
  float amplitude_;
};

/// Waits on its own thread for the PortAudio client's ports to appear and
/// connects out_0 -> in_0 and out_1 -> in_1 as soon as they do.
class LoopbackWatcher : public JackClient {
 public:
  LoopbackWatcher();
  ~LoopbackWatcher();
  /// Whether both connections were made.
  bool connected() const { return connected_.load(); }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false}, connected_{false};
};

/// Records the name of every client that registers with the server while it
/// is open (JACK calls it back on its notification thread).
class ClientWatcher : public JackClient {
 public:
  ClientWatcher();
  ~ClientWatcher();
  /// The clients registered so far, in order.
  std::vector<std::string> registered() const;

 private:
  static void on_registration(const char* name, int registered, void* self);
  mutable std::mutex mutex_;
  std::vector<std::string> registered_;
};

}  // namespace vk::test
