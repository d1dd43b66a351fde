#pragma once
// The offline self-test: data files, engine, autotune, audio fence, loopback
// backends and the server with its WebSocket, in that order. Prints the marker
// line and returns 0 only when every check passed.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "app/cli.hpp"

namespace vk {

inline constexpr const char* SELFTEST_MARKER = "VELMORA-KARAOKE SELFTEST OK";

/// Runs every check, printing to `out` (check lines, report, marker) and
/// `err` (full failure descriptions when verbose); returns the exit status.
/// `packaged` picks the header and ASIO texts of the installed program.
int selftest(bool verbose, std::ostream& out, std::ostream& err, bool packaged = packaged_build());

/// The command line's entry point.
inline int run_selftest(bool enable_asio, std::ostream& out, std::ostream& err) {
  (void)enable_asio;  // the fence check always probes with ASIO disabled
  return selftest(true, out, err, packaged_build());
}

/// The self-test's test voice: 8 harmonics of f0, peak 0.25, 10 ms raised-cosine edges.
std::vector<float> selftest_voice(double f0, double duration_s, double rate = 48000.0, int harmonics = 8,
                                  double peak = 0.25);

/// A whole number with "," as thousands separator.
std::string with_thousands(long long n);

}  // namespace vk
