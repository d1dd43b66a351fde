/*
 * Runs the self-test checks in order and turns their findings into a report and an exit status; it
 * also supplies the synthetic voice and the number format that the checks use. Each check gets a
 * print function and a shared list of problems, and fails by adding to the list or by throwing.
 * The first check that fails ends the run. The offline variable must be set before the checks
 * start, because the fence check expects streams to be refused under it.
 */
#include "app/selftest.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <numbers>
#include <sstream>

#include "app/selftest_checks.hpp"
#include "base/error.hpp"
#include "base/paths.hpp"

namespace vk {

std::vector<float> selftest_voice(double f0, double duration_s, double rate, int harmonics, double peak) {
  const int n = static_cast<int>(std::floor(duration_s * rate));
  std::vector<double> x(n, 0.0);
  double biggest = 0.0;
  for (int i = 0; i < n; ++i) {
    double t = i / rate;
    double v = 0.0;
    for (int k = 1; k <= harmonics; ++k) v += std::sin(2.0 * std::numbers::pi * f0 * k * t) / k;
    x[i] = v;
    biggest = std::max(biggest, std::fabs(v));
  }
  // Scaling by the measured maximum brings the loudest sample to peak before the fades. An
  // all-zero signal, as with no harmonics, is left alone, since the division would be by zero.
  if (biggest > 0)
    for (double& v : x) v *= peak / biggest;
  // At 48000 Hz the fade is 480 samples long, with gain 0 at j = 0 and 0.5 at j = 240, mirrored at
  // the end. In a signal shorter than two fades they overlap and both gains apply.
  const int e = static_cast<int>(std::floor(0.01 * rate));
  for (int j = 0; j < e && j < n; ++j) {
    double ramp = 0.5 - 0.5 * std::cos(std::numbers::pi * j / e);
    x[j] *= ramp;
    x[n - 1 - j] *= ramp;
  }
  return std::vector<float>(x.begin(), x.end());
}

std::string with_thousands(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in when the digits still to come are a multiple of three: for 1234567 that is
    // at i = 1 and i = 4, giving 1,234,567.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

int selftest(bool verbose, std::ostream& os, std::ostream& es, bool packaged) {
  // A value that is already set stays as it is.
  if (!std::getenv("KARAOKE_OFFLINE")) {
#ifdef _WIN32
    _putenv_s("KARAOKE_OFFLINE", "1");
#else
    ::setenv("KARAOKE_OFFLINE", "1", 0);
#endif
  }
  SelftestOutput out = [verbose, &os](const std::string& line) {
    if (verbose) os << line << std::endl;
  };
#ifdef _WIN32
  const char* platform = "win32";
#elif defined(__APPLE__)
  const char* platform = "darwin";
#else
  const char* platform = "linux";
#endif
#if defined(__clang__)
  const std::string compiler = fmt::format("Clang {}", __clang_version__);
#elif defined(__GNUC__)
  const std::string compiler = fmt::format("GCC {}", __VERSION__);
#else
  const std::string compiler = "MSVC";
#endif
  // The arithmetic takes the two-digit year from the language version: 202002 / 100 is 2020, and %
  // 100 leaves 20.
  out(fmt::format("VELMORA-KARAOKE selftest  ({}, C++{} ({}) on {})", packaged ? "frozen build" : "source",
                  __cplusplus / 100 % 100, compiler, platform));
  out("  root     : " + executable_dir().string());

  std::vector<std::string> problems;
  using Check = void (*)(const SelftestOutput&, std::vector<std::string>&);
  const std::pair<const char*, Check> checks[] = {
      {"_check_assets", check_assets},     {"_check_engine", check_engine},
      {"_check_autotune", check_autotune}, {"_check_fence", check_fence},
      {"_check_loopback", check_loopback}, {"_check_server_and_ws", check_server_and_ws},
  };
  for (const auto& [name, check] : checks) {
    try {
      check(out, problems);
    } catch (const Error& e) {
      problems.push_back(fmt::format("{}: {}: {}", name, e.kind(), e.what()));
      if (verbose) es << name << " failed: " << e.kind() << ": " << e.what() << std::endl;
    } catch (const std::exception& e) {
      problems.push_back(fmt::format("{}: RuntimeError: {}", name, e.what()));
      if (verbose) es << name << " failed: " << e.what() << std::endl;
    }
    if (!problems.empty()) break;
  }
  if (!problems.empty()) {
    os << "SELFTEST FAILED -- " << problems.size() << " problem(s):" << std::endl;
    for (const auto& p : problems) os << "  ! " << p << std::endl;
    return 1;
  }
  out(packaged ? "  asio     : DISABLED (frozen build, ERRATA E-01)" : "  asio     : available (source run)");
  // Written to os directly, so the marker appears even when verbose is off and out prints nothing.
  os << SELFTEST_MARKER << std::endl;
  return 0;
}

}  // namespace vk
