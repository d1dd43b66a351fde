/*
 * Each wrapper adds one to its counter and then hands the same arguments to PortAudio, returning
 * its result untouched. Tests thus see real behaviour and can read how often the library was
 * reached; a call that fails is counted too, since the count comes first.
 */
#include "library_calls.hpp"

#include <portaudio.h>

namespace vk::test {
LibraryCalls& library_calls() {
  // Built on first use, so a wrapper that runs before main still finds its counters ready.
  static LibraryCalls c;
  return c;
}
}  // namespace vk::test

extern "C" {
PaError __real_Pa_Initialize(void);
PaError __real_Pa_OpenStream(PaStream**, const PaStreamParameters*, const PaStreamParameters*, double,
                             unsigned long, PaStreamFlags, PaStreamCallback*, void*);
PaError __real_Pa_IsFormatSupported(const PaStreamParameters*, const PaStreamParameters*, double);

PaError __wrap_Pa_Initialize(void) {
  ++vk::test::library_calls().initialize;
  return __real_Pa_Initialize();
}
PaError __wrap_Pa_OpenStream(PaStream** s, const PaStreamParameters* in, const PaStreamParameters* out,
                             double rate, unsigned long frames, PaStreamFlags flags, PaStreamCallback* cb,
                             void* user) {
  ++vk::test::library_calls().open_stream;
  return __real_Pa_OpenStream(s, in, out, rate, frames, flags, cb, user);
}
PaError __wrap_Pa_IsFormatSupported(const PaStreamParameters* in, const PaStreamParameters* out,
                                    double rate) {
  ++vk::test::library_calls().format_supported;
  return __real_Pa_IsFormatSupported(in, out, rate);
}
}
