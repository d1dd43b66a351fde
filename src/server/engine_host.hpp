#pragma once
// The engine host: owner of the live duplex stream and of the hand-off
// between the audio library's thread and the chain. The stream's callback
// lives here, beside what it drives; the bridge asks the host to start and
// stop and reads its state.
//
// Threads: `start` and `stop` run on a control thread under the bridge's rack
// lock; `audio_block` runs on the audio library's thread and takes no lock;
// the getters are lock-free and may be called from any thread.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/engines.hpp"
#include "audio/stream.hpp"
#include "base/block.hpp"
#include "engine/chain.hpp"
#include "server/published.hpp"

namespace vk {

/// Closes and frees a stream, ignoring a failure to close.
struct StreamCloser {
  void operator()(DuplexStream* stream) const noexcept;
};

/// The saved-device indices a master-on resolved (none: automatic).
using DevicePair = std::pair<std::optional<int>, std::optional<int>>;

class EngineHost {
 public:
  /// The host drives `chain`, which must outlive it.
  explicit EngineHost(Chain& chain);
  ~EngineHost();
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  /// Opens the stream with `options` (this host's callback; the block size is
  /// checked against the engine's range first), writes the stream's rate and
  /// block size into the chain (rebuilding its buffers when either changed),
  /// records the device pair and starts the stream. Any failure leaves no
  /// stream held and escapes. Does nothing while a stream is held.
  void start(const OpenOptions& options);
  /// Stops and closes the stream. The host is off afterwards even when
  /// stopping failed; that failure then escapes.
  void stop();

  bool running() const { return running_.load(); }
  /// The running stream's host API label; "offline" with none.
  std::string label() const { return label_.get(); }
  /// Input plus output latency as the stream reports it, in ms; 0 with none.
  double latency_ms() const { return latency_ms_.load(); }
  /// The pair of the last start that got its stream running (kept after the stream stops).
  DevicePair active_devices() const { return active_.get(); }
  bool mics_on() const { return mics_on_.load(); }
  void set_mics(bool on) { mics_on_.store(on); }

  /// The stream's callback: counts an xrun on a status flag, runs the input
  /// (zeros while the microphones are off) through the chain and copies the
  /// result to the output. Audio thread only.
  void audio_block(Block in, MutBlock out, const StreamTime& time, unsigned long status) noexcept;

 private:
  void set_geometry(int samplerate, int blocksize);
  void mark_off();

  Chain& chain_;
  std::vector<float> zeros_;  // the muted microphones' block, sized before a stream starts
  std::unique_ptr<DuplexStream, StreamCloser> stream_;
  std::atomic<bool> running_{false};
  std::atomic<bool> mics_on_{true};
  std::atomic<double> latency_ms_{0.0};
  Published<std::string> label_{"offline"};
  Published<DevicePair> active_;
};

}  // namespace vk
