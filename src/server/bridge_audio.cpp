// The master switch and the audio callback: the one path to an open stream,
// and the per-block work the audio library's thread does with it.

#include <algorithm>
#include <cstring>
#include <exception>

#include "audio/devices.hpp"
#include "audio/engines.hpp"
#include "audio/fence.hpp"
#include "audio/stream.hpp"
#include "base/error.hpp"
#include "server/bridge.hpp"
#include "server/take_desk.hpp"

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <pmmintrin.h>
#include <xmmintrin.h>
#define VK_X86_DENORMALS 1
#endif

namespace vk {

namespace {

// Denormal numbers cost a hundred times a normal one on x86; a follower that
// decays through a long digital silence would sit in them block after block.
// Flushing them to zero on the audio thread keeps every block's cost flat.
inline void flush_denormals() noexcept {
#if defined(VK_X86_DENORMALS)
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
#elif defined(__aarch64__)
  std::uint64_t fpcr;
  asm volatile("mrs %0, fpcr" : "=r"(fpcr));
  asm volatile("msr fpcr, %0" : : "r"(fpcr | (std::uint64_t{1} << 24)));
#endif
}

// The settings' sample rate: a positive whole number, else automatic.
std::optional<int> saved_samplerate(const Settings& s) {
  const Json v = s.get("samplerate");
  if (v.is_number() && !v.is_boolean()) {
    const double r = v.get<double>();
    if (r >= 1.0 && r <= 1e7) return static_cast<int>(r);
  }
  return std::nullopt;
}

}  // namespace

void StreamCloser::operator()(DuplexStream* stream) const noexcept {
  try {
    stream->close();
  } catch (...) {
    // Closing is best effort here; the stream is freed either way.
  }
  delete stream;
}

void Bridge::audio_block(Block in, MutBlock out, const StreamTime&, unsigned long status) noexcept {
  flush_denormals();
  chain_->note_status(status);
  Block x = in;
  if (!mics_on_.load(std::memory_order_relaxed)) {
    const std::size_t need = static_cast<std::size_t>(in.frames) * static_cast<std::size_t>(in.channels);
    if (need <= zeros_.size()) x = Block{zeros_.data(), in.frames, in.channels};
  }
  Block y = chain_->process_block(x);
  const int n = std::min(y.frames, out.frames);
  for (int c = 0; c < out.channels; ++c)
    std::memcpy(out.channel(c), y.channel(std::min(c, y.channels - 1)), sizeof(float) * n);
}

void Bridge::set_geometry(int samplerate, int blocksize) {
  const double old_rate = chain_->sr();
  const int old_block = chain_->blocksize();
  chain_->set("engine", "samplerate", static_cast<double>(samplerate));
  try {
    chain_->set("engine", "blocksize", blocksize);
  } catch (...) {
    chain_->set("engine", "samplerate", old_rate);
    throw;
  }
  if (chain_->sr() != old_rate || chain_->blocksize() != old_block) chain_->rerate();
}

bool Bridge::master(bool on) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (on) {
    if (stream_) return true;
    // Refused before the device table is even read.
    fence_check(true, "open the duplex stream");
    // 1. The saved devices; any failure here means automatic choice for both.
    std::optional<int> in, out;
    try {
      const DeviceTable table = device_table(enable_asio_);
      const SavedDevices saved = settings_.resolve_saved(table.rows);
      in = saved.input;
      out = saved.output;
    } catch (const std::exception&) {
      in = out = std::nullopt;
    }
    // A block size the engine refuses is refused before any device opens.
    chain_->engine().spec().params[EngineParams::kBlocksize].coerce(Json(blocksize_));
    // 2. Open (fenced, probing engines). Failures escape; nothing changed.
    OpenOptions o;
    o.blocksize = blocksize_;
    o.samplerate = saved_samplerate(settings_);
    o.allow_audio = true;
    o.enable_asio = enable_asio_;
    o.input_device = in;
    o.output_device = out;
    OpenedStream s = open_stream(AudioCallback::bind<&Bridge::audio_block>(this), o);
    std::unique_ptr<DuplexStream, StreamCloser> opened(s.stream.release());
    // 3. The chain takes the stream's geometry (closing the stream on refusal).
    set_geometry(s.samplerate, blocksize_);
    // 4. Start.
    active_in_ = in;
    active_out_ = out;
    zeros_.assign(static_cast<std::size_t>(std::max(blocksize_, chain_->blocksize())) * 2, 0.0f);
    try {
      opened->start();
      const auto [li, lo] = opened->latency();
      {
        std::lock_guard<std::mutex> t(text_lock_);
        engine_label_ = s.label;
        last_error_.clear();
      }
      // Nothing below can fail: the stream is handed over last.
      latency_ms_.store((li + lo) * 1000.0);
      running_.store(true);
      stream_ = std::move(opened);
    } catch (...) {
      // 5. Back to off; stopping and closing ignore their own failures.
      stream_.reset();
      running_.store(false);
      latency_ms_.store(0.0);
      {
        std::lock_guard<std::mutex> t(text_lock_);
        engine_label_ = "offline";
      }
      try {
        if (opened) opened->stop();
      } catch (...) {
      }
      opened.reset();
      throw;
    }
    return true;
  }
  if (!stream_) return false;
  // A take ends before its stream, so its file is closed with its sizes.
  if (takes_) takes_->stream_stopping();
  std::exception_ptr failure;
  try {
    stream_->stop();
    stream_->close();
  } catch (...) {
    failure = std::current_exception();
  }
  stream_.reset();
  running_.store(false);
  latency_ms_.store(0.0);
  {
    std::lock_guard<std::mutex> t(text_lock_);
    engine_label_ = "offline";
  }
  if (failure) std::rethrow_exception(failure);
  return false;
}

std::pair<std::optional<int>, std::optional<int>> Bridge::active_devices() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return {active_in_, active_out_};
}

}  // namespace vk
