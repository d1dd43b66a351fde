#pragma once
// Tempo detection: an onset-strength envelope (new Mel-band energy per frame)
// autocorrelated and weighted by a log-Gaussian tempo prior; duple and triple
// combinations of that curve decide the meter and the faster of two tempo
// levels, and the level with the stronger curve is reported. Also the
// anti-aliased resampler that decoding uses.
//
// Every function here is pure and may run on any thread except the audio
// thread. Non-finite samples are read as silence.

#include <span>
#include <string>
#include <vector>

namespace vk {

inline constexpr double ONSET_SR = 8000.0;    // Hz, analysis rate
inline constexpr double ONSET_WIN_MS = 32.0;  // 256 samples at 8 kHz
inline constexpr double ONSET_HOP_MS = 4.0;   // 32 samples: 250 frames per second
inline constexpr int ONSET_MEL_BANDS = 40;
inline constexpr double ONSET_FLOOR_DB = 40.0;  // floor below the loudest band value
inline constexpr double ONSET_HPF_POLE = 0.99;
inline constexpr double ONSET_SMOOTH_MS = 20.0;  // Gaussian standard deviation
inline constexpr double TEMPO_TAU0_S = 0.5;      // prior centre (120 BPM)
inline constexpr double TEMPO_SIGMA_OCT = 1.4;   // prior width
inline constexpr double TEMPO_MIN_BPM = 60.0;
inline constexpr double TEMPO_MAX_BPM = 200.0;
inline constexpr int RESAMPLE_TAPS = 97;
/// Weights of TPS at 2c, 2c - 1, 2c + 1 and at 3c, 3c - 1, 3c + 1.
inline constexpr double TPS2_WEIGHTS[3] = {0.5, 0.25, 0.25};
inline constexpr double TPS3_WEIGHTS[3] = {0.33, 0.33, 0.33};
/// Period multiples of the display scan.
inline constexpr double BAR_SECONDARY_MULTIPLES[4] = {0.33, 0.5, 2.0, 3.0};

/// One entry of the display scan.
struct TempoScanEntry {
  double multiple = 0.0;
  double bpm = 0.0;
  double tps = 0.0;
};

/// The result of tempo detection. The field order is part of the interface.
struct TempoEstimate {
  double bpm = 0.0;             // reported tempo
  double confidence = 0.0;      // TPS of the reported level / (TPS fast + TPS slow); not clipped
  std::string meter = "duple";  // "duple" or "triple"
  double fast_bpm = 0.0;
  double slow_bpm = 0.0;  // 2x or 3x the fast period
  double tps_fast = 0.0;
  double tps_slow = 0.0;
  double tps2_max = 0.0;
  double tps3_max = 0.0;
  std::vector<TempoScanEntry> secondary_scan;  // display only; decides nothing
  double fps = 0.0;                            // envelope frame rate (250.0)
};

/// The onset envelope and its frame rate.
struct OnsetEnvelope {
  std::vector<double> envelope;
  double fps = 0.0;
};

/// Everything the decision reads, indexed by lag in frames.
struct TempoCurve {
  std::vector<double> ac;    // normalised autocorrelation, 3 * lag_hi + 2 lags
  std::vector<double> W;     // prior weights per lag
  std::vector<double> tps;   // W * ac
  std::vector<int> cand;     // lag_lo .. lag_hi
  std::vector<double> tps2;  // per candidate
  std::vector<double> tps3;  // per candidate
  double fps = 0.0;
  int lag_lo = 0;
  int lag_hi = 0;
};

/// The signal at the target rate: a 97-tap Hamming-windowed sinc low-pass
/// (cutoff 0.9 of the target Nyquist) when going down, then linear
/// interpolation; floor(length * target / source) samples.
std::vector<double> resample(std::span<const double> signal, double samplerate, double target);
std::vector<double> resample(std::span<const float> signal, double samplerate, double target);
/// The low-pass taps used when going from `samplerate` down to `target`.
std::vector<double> resample_taps(double samplerate, double target);

/// Area-normalised triangular Mel bands: bands x (frame / 2 + 1) weights.
/// fmax < 0 means samplerate / 2.
std::vector<std::vector<double>> mel_filterbank(int frame, double samplerate, int bands = ONSET_MEL_BANDS,
                                                double fmin = 0.0, double fmax = -1.0);

/// The onset-strength envelope (empty below three analysis frames).
OnsetEnvelope onset_strength(std::span<const float> signal, double samplerate = 48000.0,
                             double floor_db = ONSET_FLOOR_DB);
OnsetEnvelope onset_strength(std::span<const double> signal, double samplerate = 48000.0,
                             double floor_db = ONSET_FLOOR_DB);

/// The autocorrelation, prior and combined curves of an envelope.
TempoCurve tempo_curve(std::span<const double> envelope, double fps, double tau0_s = TEMPO_TAU0_S,
                       double sigma_oct = TEMPO_SIGMA_OCT, double min_bpm = TEMPO_MIN_BPM,
                       double max_bpm = TEMPO_MAX_BPM);

/// Tempo detection. A caller holding an envelope passes it (with its frame
/// rate) and the signal is not read.
TempoEstimate detect_tempo(std::span<const float> signal, double samplerate = 48000.0,
                           double tau0_s = TEMPO_TAU0_S, double sigma_oct = TEMPO_SIGMA_OCT,
                           double min_bpm = TEMPO_MIN_BPM, double max_bpm = TEMPO_MAX_BPM,
                           const OnsetEnvelope* envelope = nullptr);
TempoEstimate detect_tempo(std::span<const double> signal, double samplerate = 48000.0,
                           double tau0_s = TEMPO_TAU0_S, double sigma_oct = TEMPO_SIGMA_OCT,
                           double min_bpm = TEMPO_MIN_BPM, double max_bpm = TEMPO_MAX_BPM,
                           const OnsetEnvelope* envelope = nullptr);

}  // namespace vk
