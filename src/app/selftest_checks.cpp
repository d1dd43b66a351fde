// The self-test's offline checks: assets, engine and autotune.

#include "app/selftest_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "app/selftest.hpp"
#include "base/paths.hpp"
#include "engine/chain.hpp"
#include "pitch/autotune.hpp"
#include "pitch/detector.hpp"

namespace vk {

namespace fs = std::filesystem;

namespace {

// The unit reset, then the signal zero-padded to whole blocks and run block
// by block through `run`, cut back to the signal's length.
std::vector<float> render_unit(Effect& unit, const std::vector<float>& signal, int block = 128) {
  unit.reset();
  const size_t n = signal.size();
  // Rounds up to whole blocks: 200 samples in blocks of 128 become 256, and an exact multiple
  // stays unchanged.
  const size_t padded = (n + block - 1) / block * block;
  std::vector<float> in(padded, 0.0f), out;
  std::copy(signal.begin(), signal.end(), in.begin());
  out.reserve(padded);
  for (size_t at = 0; at < padded; at += block) {
    Block y = unit.run(Block{in.data() + at, block, 1});
    out.insert(out.end(), y.data, y.data + y.frames);
  }
  // Drops the output that belongs to the padding, so the result has the signal's length; the exact
  // comparison in check_autotune depends on that.
  out.resize(n);
  return out;
}

}  // namespace

// Goes through the whole list before deciding, so one run names each missing file. The size line
// is printed only when none is missing.
void check_assets(const SelftestOutput& out, std::vector<std::string>& problems) {
  const fs::path ui = ui_dir(), presets = presets_dir();
  const fs::path files[] = {ui / "index.html",     ui / "rack.css",      ui / "app.js",
                            presets / "boot.json", presets / "ktv.json", presets / "monitor-safe.json"};
  long long total = 0;
  bool missing = false;
  for (const auto& f : files) {
    std::error_code ec;
    // With an error_code, a path that cannot be examined counts as missing instead of throwing.
    if (!fs::is_regular_file(f, ec)) {
      problems.push_back("asset MISSING: " + fs::absolute(f).string());
      missing = true;
    } else {
      total += static_cast<long long>(fs::file_size(f, ec));
    }
  }
  if (!missing)
    out(fmt::format("  assets   : 6 required files present, {} bytes  (ui={})", with_thousands(total),
                    fs::absolute(ui).string()));
}

void check_engine(const SelftestOutput& out, std::vector<std::string>& problems) {
  auto chain = Chain::boot_chain(48000.0, 128);
  std::vector<float> voice = selftest_voice(220.0, 0.5);
  // The 24000 samples give 187 whole blocks. The 64 samples left over are not fed, so the copy
  // below never reads past the end.
  const int blocks = static_cast<int>(voice.size()) / 128;
  OwnedBlock in(128, 2);
  double peak = 0.0;
  for (int b = 0; b < blocks; ++b) {
    // Fills the first channel only; in the planar layout the second one occupies samples 128 to
    // 255.
    std::copy_n(voice.data() + b * 128, 128, in.samples.data());
    Block y = chain->process_block(in);
    if (y.frames != 128 || y.channels != 2) {
      problems.push_back(
          fmt::format("engine returned ({}, {})/float32, expected (128, 2)/float32", y.frames, y.channels));
      return;
    }
    for (size_t i = 0; i < y.size(); ++i) {
      // Must come before the maximum: std::max would keep the old peak when given a NaN, and the
      // bad sample would go unnoticed.
      if (!std::isfinite(y.data[i])) {
        problems.push_back("engine produced a non-finite sample (NaN or inf)");
        return;
      }
      peak = std::max(peak, static_cast<double>(std::fabs(y.data[i])));
    }
  }
  // Peak covers both channels of the whole run, so quiet blocks at the start do not fail the
  // check.
  if (peak <= 0.0001) {
    problems.push_back(
        fmt::format("engine output is silent (peak {:.2e}) -- a chain that outputs nothing passes every 'is "
                    "it finite' check",
                    peak));
    return;
  }
  out(fmt::format("  engine   : {} rack nodes, {} blocks of the boot preset, peak {:.4f}",
                  chain->rack().size(), blocks, peak));
}

// Renders the same voice twice, once with full correction to measure the remaining pitch error,
// and once with strength 0 to confirm that the samples pass through unchanged.
void check_autotune(const SelftestOutput& out, std::vector<std::string>& problems) {
  const double f_in = 225.1422562392905;  // A3 raised by 40 cents
  std::vector<float> voice = selftest_voice(f_in, 2.0);
  Autotune tuned(48000.0, 128);
  tuned.set("strength", 1.0);
  tuned.set("retune_ms", 3.0);
  tuned.set("humanize", 0.0);
  // A is a note of A major, and the input is 40 cents above it but 160 below B, the next note of
  // the scale. The expected target is therefore A3, the 220 Hz used as the reference below.
  tuned.set("key", "A");
  tuned.set("scale", "major");
  tuned.set("formant_preserve", true);
  std::vector<float> y = render_unit(tuned, voice);
  // Leaves out the first half second, 24000 of the 96000 samples, so the onset of the correction
  // does not count.
  PitchTrack tr = track(y.data() + 24000, static_cast<int>(y.size()) - 24000, 48000.0);
  std::vector<double> errors;
  // Only positive pitches are used, since the logarithm needs them. An octave is 1200 cents, so an
  // uncorrected 225.14 Hz would give an error of 40.
  for (double f0 : tr.f0)
    if (f0 > 0) errors.push_back(std::fabs(1200.0 * std::log2(f0 / 220.0)));
  const size_t voiced = errors.size();
  // This limit also guarantees that the median below has values to index.
  if (voiced < 10) {
    problems.push_back(
        fmt::format("autotune: only {} voiced frames out of {} -- the detector found no pitch to correct",
                    voiced, tr.f0.size()));
    return;
  }
  std::sort(errors.begin(), errors.end());
  // An even count averages the two middle values, for 10 errors those at indexes 4 and 5. A median
  // keeps a few misread frames, such as octave jumps, from deciding the result.
  const double median = voiced % 2 ? errors[voiced / 2] : 0.5 * (errors[voiced / 2 - 1] + errors[voiced / 2]);

  Autotune plain(48000.0, 128);
  plain.set("strength", 0.0);
  std::vector<float> same = render_unit(plain, voice);
  const bool exact = same == voice;
  // Both results are judged before returning, so one run can report both problems.
  bool failed = false;
  if (median > 25.0) {
    problems.push_back(fmt::format(
        "autotune: median |error| {:.2f} cents after correction (input was +40.00) -- expected <= 25",
        median));
    failed = true;
  }
  if (!exact) {
    problems.push_back("autotune: strength=0.0 is not bit-exact bypass");
    failed = true;
  }
  if (failed) return;
  out(fmt::format(
      "  autotune : +40.00 cents in -> {:+.2f} cents out over {} voiced frames; strength 0.0 bit-exact",
      median, voiced));
}

}  // namespace vk
