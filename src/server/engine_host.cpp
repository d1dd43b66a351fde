#include "server/engine_host.hpp"

#include <algorithm>
#include <cstring>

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

}  // namespace

void StreamCloser::operator()(DuplexStream* stream) const noexcept {
  try {
    stream->close();
  } catch (...) {
    // Closing is best effort here; the stream is freed either way.
  }
  delete stream;
}

EngineHost::EngineHost(Chain& chain) : chain_(chain) {}

EngineHost::~EngineHost() = default;

void EngineHost::audio_block(Block in, MutBlock out, const StreamTime&, unsigned long status) noexcept {
  flush_denormals();
  chain_.note_status(status);
  Block x = in;
  if (!mics_on_.load(std::memory_order_relaxed)) {
    const std::size_t need = static_cast<std::size_t>(in.frames) * static_cast<std::size_t>(in.channels);
    if (need <= zeros_.size()) x = Block{zeros_.data(), in.frames, in.channels};
  }
  Block y = chain_.process_block(x);
  const int n = std::min(y.frames, out.frames);
  for (int c = 0; c < out.channels; ++c)
    std::memcpy(out.channel(c), y.channel(std::min(c, y.channels - 1)), sizeof(float) * n);
}

void EngineHost::set_geometry(int samplerate, int blocksize) {
  const double old_rate = chain_.sr();
  const int old_block = chain_.blocksize();
  chain_.set("engine", "samplerate", static_cast<double>(samplerate));
  try {
    chain_.set("engine", "blocksize", blocksize);
  } catch (...) {
    chain_.set("engine", "samplerate", old_rate);
    throw;
  }
  if (chain_.sr() != old_rate || chain_.blocksize() != old_block) chain_.rerate();
}

void EngineHost::mark_off() {
  running_.store(false);
  latency_ms_.store(0.0);
  label_.set("offline");
}

void EngineHost::start(const OpenOptions& options) {
  if (stream_) return;
  // A block size the engine refuses is refused before any device opens.
  chain_.engine().spec().params[EngineParams::kBlocksize].coerce(Json(options.blocksize));
  // Open (fenced, probing engines). Failures escape; nothing changed.
  OpenedStream s = open_stream(AudioCallback::bind<&EngineHost::audio_block>(this), options);
  std::unique_ptr<DuplexStream, StreamCloser> opened(s.stream.release());
  // The chain takes the stream's geometry (closing the stream on refusal).
  set_geometry(s.samplerate, options.blocksize);
  zeros_.assign(static_cast<std::size_t>(std::max(options.blocksize, chain_.blocksize())) * 2, 0.0f);
  try {
    opened->start();
    const auto [li, lo] = opened->latency();
    label_.set(s.label);
    // Nothing below can fail: the stream is handed over last.
    latency_ms_.store((li + lo) * 1000.0);
    running_.store(true);
    // After the running flag: a lock-free reader that sees this pair sees it running.
    active_.set({options.input_device, options.output_device});
    stream_ = std::move(opened);
  } catch (...) {
    // Back to off; stopping and closing ignore their own failures.
    stream_.reset();
    mark_off();
    try {
      if (opened) opened->stop();
    } catch (...) {
    }
    opened.reset();
    throw;
  }
}

void EngineHost::stop() {
  if (!stream_) return;
  std::exception_ptr failure;
  try {
    stream_->stop();
    stream_->close();
  } catch (...) {
    failure = std::current_exception();
  }
  stream_.reset();
  mark_off();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vk
