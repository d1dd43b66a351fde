#pragma once
// The offline self-test: data files, engine, autotune, audio fence, loopback
// backends and the server with its WebSocket, in that order. Prints the marker
// line and returns 0 only when every check passed.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace vk {

inline constexpr const char* SELFTEST_MARKER = "VELMORA-KARAOKE SELFTEST OK";

/// Runs every check, printing to `out` (check lines, report, marker) and
/// `err` (full failure descriptions when verbose); returns the exit status.
int selftest(bool verbose, std::ostream& out, std::ostream& err);

/// The command line's entry point.
inline int run_selftest(bool enable_asio, std::ostream& out, std::ostream& err) {
  (void)enable_asio;  // the fence check always probes with ASIO disabled
  return selftest(true, out, err);
}

/// The self-test's test voice: 8 harmonics of f0, peak 0.25, 10 ms raised-cosine edges.
std::vector<float> selftest_voice(double f0, double duration_s, double rate = 48000.0, int harmonics = 8,
                                  double peak = 0.25);

/// A whole number with "," as thousands separator.
std::string with_thousands(long long n);

}  // namespace vk
