#include "audio/pa_library.hpp"

#include <portaudio.h>

#ifdef __linux__
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <unistd.h>
#endif

#if defined(__linux__) && __has_include(<pa_jack.h>)
#include <pa_jack.h>
#define VK_PA_JACK 1
#endif

#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "audio/library_worker.hpp"
#include "audio/pa_calls.hpp"
#include "base/error.hpp"

namespace vk {

namespace {

#ifdef __linux__
void alsa_quiet(const char*, int, const char*, int, const char*, ...) {}
void jack_quiet(const char*) {}
#endif

std::atomic<int> g_asio_choice{-1};  // -1: not initialised yet

// Guarded by pa_mutex(). A hold is taken only once its initialisation has
// returned, so an initialisation left to the worker holds nothing.
bool g_initialised = false;
int g_holds = 0;

// PortAudio's ALSA back end prints its own probe failures straight to
// standard error (no handler reaches them), so standard error is pointed at
// /dev/null while the library initialises. Muted on the library worker;
// given back by whichever comes first, the initialisation's return or its
// caller giving up on it (the program's own messages are not lost to a
// driver that stalls).
class QuietStderr {
 public:
  void mute() {
#ifdef __linux__
    std::lock_guard<std::mutex> lock(m_);
    if (given_back_) return;
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    if (saved_ >= 0 && null_fd >= 0) ::dup2(null_fd, STDERR_FILENO);
    if (null_fd >= 0) ::close(null_fd);
#endif
  }
  void restore() {
#ifdef __linux__
    std::lock_guard<std::mutex> lock(m_);
    given_back_ = true;
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
#endif
  }

 private:
  std::mutex m_;
  int saved_ = -1;
  bool given_back_ = false;
};

#ifdef VK_PA_JACK
// The JACK client name of the next initialisation. libjack (1.9.21) fails a
// client open now and then when the process opens a client under the name of
// one it closed moments before: the server cannot reach the new client's
// notification socket ("Cannot connect to client name = PortAudio"). PortAudio
// then initialises without its JACK host API, so that initialisation sees no
// JACK device and a stream opened in it fails with "Invalid device". Every
// initialisation therefore opens its JACK client under a name of its own:
// "PortAudio", then "PortAudio-2", "PortAudio-3", ... PortAudio keeps the
// pointer, so the buffer lives for the whole run. Runs on the library worker.
void name_next_jack_client() {
  static std::array<char, 32> name{};
  static unsigned long serial = 0;
  if (++serial == 1)
    std::snprintf(name.data(), name.size(), "PortAudio");
  else
    std::snprintf(name.data(), name.size(), "PortAudio-%lu", serial);
  PaJack_SetClientName(name.data());
}
// PortAudio's ALSA host API opens every PCM that ALSA's configuration defines
// while it initialises. ALSA's JACK plugin ("pcm.jack") opens a JACK client
// of its own for that probe on every initialisation (one more client coming
// and going on the server each time, and a probe was seen waiting inside it
// for ever), while the JACK host API reaches the same server directly. The
// definition is taken out of ALSA's loaded configuration before each
// initialisation (ALSA reloads the configuration when its files change).
// Runs on the library worker.
void keep_alsa_jack_plugin_out() {
  if (snd_config_update() < 0 || !snd_config) return;
  snd_config_t* node = nullptr;
  if (snd_config_search(snd_config, "pcm.jack", &node) == 0) snd_config_delete(node);
}
#else
void name_next_jack_client() {}
void keep_alsa_jack_plugin_out() {}
#endif

}  // namespace

std::recursive_mutex& pa_mutex() {
  static std::recursive_mutex m;
  return m;
}

void silence_audio_chatter() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef __linux__
    snd_lib_error_set_handler(alsa_quiet);
    jack_set_error_function(jack_quiet);
    jack_set_info_function(jack_quiet);
#endif
  });
}

const char* pa_error_text(int code) { return Pa_GetErrorText(static_cast<PaError>(code)); }

namespace {

// Initialises on the library worker, waiting a bounded time. An
// initialisation that returns after its caller gave up is terminated there
// and then: no hold was counted for it.
void initialise_or_throw() {
  auto err = std::make_shared<PaError>(paNoError);
  auto quiet = std::make_shared<QuietStderr>();
  try {
    run_library_call(
        "while starting up", LibraryCall::kAnswer,
        [err, quiet] {
          name_next_jack_client();
          keep_alsa_jack_plugin_out();
          quiet->mute();
          *err = pa_calls().initialize();
          quiet->restore();
        },
        [err] {
          if (*err == paNoError) pa_calls().terminate();
        });
  } catch (...) {
    quiet->restore();
    throw;
  }
  if (*err != paNoError)
    throw RuntimeError(std::string("PortAudio failed to initialise: ") + Pa_GetErrorText(*err));
  g_initialised = true;
}

}  // namespace

PaLibrary::PaLibrary(bool enable_asio) {
  std::lock_guard<std::recursive_mutex> lock(pa_mutex());
  silence_audio_chatter();
  // The first initialisation fixes the ASIO choice for the whole run; the
  // device layer hides ASIO devices from a caller that declined it.
  int expected = -1;
  g_asio_choice.compare_exchange_strong(expected, enable_asio ? 1 : 0);
  // A call left to the worker earlier still owns the library: wait for it
  // (bounded) before anything here reads or initialises it.
  await_library_idle();
  if (g_holds == 0) initialise_or_throw();
  ++g_holds;
}

PaLibrary::~PaLibrary() {
  std::lock_guard<std::recursive_mutex> lock(pa_mutex());
  if (--g_holds == 0 && g_initialised) {
    g_initialised = false;
    // Bounded; when the driver does not let go, the worker terminates later,
    // before any call queued after this one.
    try {
      run_library_call("while closing", LibraryCall::kTeardown, [] { pa_calls().terminate(); });
    } catch (...) {
    }
  }
}

bool PaLibrary::asio_enabled() { return g_asio_choice.load() != 0; }

}  // namespace vk
