#pragma once
// A JACK client that records one port of the graph into a buffer sized up
// front (the process callback only copies), for the tests that check what a
// stream really played.

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "audio/jack_support.hpp"

namespace vk::test {

// Records one port of the graph into a buffer sized up front; the process
// callback only copies.
class CaptureClient : public JackClient {
 public:
  explicit CaptureClient(double seconds)
      : JackClient("vk-capture"), samples_(static_cast<std::size_t>(seconds * 48000)) {
    if (!client_) return;
    port_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, &CaptureClient::process, this);
    jack_activate(client_);
  }
  ~CaptureClient() {
    if (client_) jack_deactivate(client_);
  }
  std::string port_name() const { return port_ ? jack_port_name(port_) : ""; }
  void arm() { armed_.store(true); }
  /// What was captured since `arm`.
  std::vector<float> samples() const { return {samples_.begin(), samples_.begin() + count_.load()}; }

 private:
  static int process(jack_nframes_t n, void* user) {
    auto* self = static_cast<CaptureClient*>(user);
    if (!self->armed_.load()) return 0;
    const auto* in = static_cast<const float*>(jack_port_get_buffer(self->port_, n));
    std::size_t at = self->count_.load();
    const std::size_t take = std::min<std::size_t>(n, self->samples_.size() - at);
    std::copy(in, in + take, self->samples_.begin() + at);
    self->count_.store(at + take);
    return 0;
  }
  jack_port_t* port_ = nullptr;
  std::vector<float> samples_;
  std::atomic<bool> armed_{false};
  std::atomic<std::size_t> count_{0};
};

}  // namespace vk::test
