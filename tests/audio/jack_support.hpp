#pragma once
// A real JACK server for tests (the dummy driver: no sound card needed) and
// small JACK clients that play a tone into a port or loop a stream's outputs
// back to its inputs. Each test process runs its own server under its own name
// so parallel test runs never share one.

#include <jack/jack.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>

namespace vk::test {

/// jackd -d dummy -r 48000 -p 128, started as a child process and stopped
/// with SIGTERM. JACK_DEFAULT_SERVER points every client (PortAudio's too) at
/// it.
class JackServer {
 public:
  JackServer() = default;
  ~JackServer() { stop(); }
  /// Starts the server and waits until a client can connect; false on failure.
  bool start(int rate = 48000, int period = 128);
  void stop();
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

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

}  // namespace vk::test
