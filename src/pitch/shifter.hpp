#pragma once
// TD-PSOLA pitch shifter on a delay line: Hann grains two input periods wide,
// centred on the voice's pulses, read on the input's period grid and added at
// the output period. The delay (`latency`) is fixed by the geometry and is the
// same whether or not a note is being shifted.
//
// Threads: one shifter is driven by one thread (the autotune's audio thread).
// Every buffer is sized at construction; `process` and `prime` allocate
// nothing for blocks up to the configured block size. A change of geometry
// builds a new shifter; nothing is resized in place.
//
// Storage: the history is a ring kept twice over (every sample is written at
// p and p + Nh), so the Nh samples oldest-first are always one contiguous run
// and feeding a block costs O(block), not a move of the whole history. The
// accumulators are plain rings in the same index frame. Indices in the
// algorithms are logical (0 = oldest history sample) throughout.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/block.hpp"
#include "pitch/analysis_buffer.hpp"

namespace vk {

/// Time-domain pitch-synchronous overlap-add shifter.
class PitchShifter {
 public:
  /// Largest read ratio any configuration may ask for.
  static constexpr double MAX_READ_RATIO = 1.3;
  /// Energy contrast needed before a mark is moved onto a pulse.
  static constexpr double ALIGN_CONTRAST = 1.2;

  explicit PitchShifter(double samplerate = 48000.0, int blocksize = 128, double fmin = FMIN_HZ,
                        double max_read_ratio = MAX_READ_RATIO);

  /// Delay of a shifter with this geometry: tau_max + read_span + block size.
  static int latency_for(double samplerate, int blocksize, double fmin, double max_read_ratio);

  /// Grows the storage so that `rebuild` to a geometry no larger than this one
  /// allocates nothing. Control threads only.
  void reserve(double fmin, double max_read_ratio);
  /// Becomes a freshly built shifter of the given geometry (same rate and
  /// block size): zero history, no marks, counters at 0. Allocates only when
  /// the storage reserved is too small.
  void rebuild(double fmin, double max_read_ratio);

  double sr() const { return sr_; }
  int blocksize() const { return blocksize_; }
  double fmin() const { return fmin_; }
  double max_read_ratio() const { return max_read_ratio_; }
  /// One period at fmin: the largest grain half-width.
  int tau_max() const { return tau_max_; }
  /// How far the accumulators reach past the newest input sample.
  int headroom() const { return tau_max_; }
  /// How far past its centre a grain may read: ceil(tau_max * max_read_ratio).
  int read_span() const { return read_span_; }
  /// The fixed delay: tau_max + read_span + block size.
  int latency() const { return latency_; }
  double latency_ms() const { return 1000.0 * latency_ / sr_; }
  /// Input history length.
  int history_size() const { return nh_; }
  /// The input history, oldest first (for inspection).
  std::span<const double> history() const { return {hist(), static_cast<std::size_t>(nh_)}; }
  /// Grains placed since reset.
  std::int64_t grains() const { return grains_; }
  /// Grains whose read reached outside the history.
  std::int64_t reads_clamped() const { return reads_clamped_; }
  /// The grain half-width in use, samples.
  double period() const { return p_; }

  /// Zeros history and accumulators, unsets the marks, period rate / 200.
  void reset();

  /// Shifts one block by `ratio` (f_out / f_in). `period` is the input period
  /// in samples from the detector (none keeps the previous one); `read_ratio`
  /// resamples each grain (1.0 keeps the formants). Returns a view of the
  /// shifter's own storage, valid until the next call; an empty block is
  /// handed back as it is. Never fails: bad ratios act as 1.0.
  Block process(Block block, double ratio = 1.0, std::optional<double> period = std::nullopt,
                double read_ratio = 1.0);

  /// Feeds the history only and hands back the block untouched.
  Block prime(Block block);

  /// Takes over the newest input history of `old` (if any); returns *this.
  PitchShifter& adopt_history(const PitchShifter* old);

 private:
  void push_history(const float* x, int n);
  /// The history, oldest first: nh_ contiguous samples.
  const double* hist() const { return hist_.data() + hist_start_; }
  /// Physical index of logical accumulator index j (0 <= j < acc_len_).
  int acc_at(int j) const { return j < acc_len_ - acc_base_ ? acc_base_ + j : acc_base_ + j - acc_len_; }
  /// Drops the oldest n accumulator entries and opens n zeroed ones at the far end.
  void advance_accumulators(int n);
  double align(double mark, double p) const;
  void place_grain(double s, double a, double p, double rho);
  double read_at(double pos) const;

  double sr_;
  int blocksize_;
  double fmin_;
  double max_read_ratio_;
  int tau_max_;
  int read_span_;
  int latency_;
  int nh_ = 0;       // history length Nh; index T = Nh - 1 is the newest sample
  int acc_len_ = 0;  // Nh + headroom

  // Storage may be larger than the geometry uses (see `reserve`); only the
  // first 2 * nh_ / acc_len_ entries are part of the shifter.
  std::vector<double> hist_;     // ring of nh_ mirrored at +nh_; logical i at hist_start_ + i
  int hist_start_ = 0;           // physical slot of the oldest sample, in [0, nh_)
  std::vector<double> out_acc_;  // ring of acc_len_; logical j at acc_at(j)
  std::vector<double> win_acc_;
  int acc_base_ = 0;         // physical slot of logical accumulator index 0
  std::vector<float> flat_;  // the block, frame-major, 32-bit
  BlockBuffer out_;
  bool s_set_ = false;
  double s_ = 0.0;
  double a_ = 0.0;
  double p_ = 240.0;
  bool stale_ = false;
  std::int64_t grains_ = 0;
  std::int64_t reads_clamped_ = 0;
};

}  // namespace vk
