#pragma once
// Real FFTs for the song analysis through FFTW: one plan pair per size, made
// once under the shared planner lock and kept for the process, executed on
// caller-owned aligned buffers (plan execution is thread-safe). Plans use
// FFTW_ESTIMATE, so every thread and process picks the same codelets and
// rounds the same way.

#include <cstddef>

namespace vk::song_fft {

struct PlanPair;

/// Aligned scratch for one transform of size n (n reals and n / 2 + 1 complex
/// bins) and that size's plans, looked up once here.
class Buffers {
 public:
  explicit Buffers(int n);
  ~Buffers();
  Buffers(const Buffers&) = delete;
  Buffers& operator=(const Buffers&) = delete;
  int size() const { return n_; }
  double* time() { return time_; }
  double (*bins())[2] { return bins_; }
  const PlanPair& plans() const { return *plans_; }

 private:
  int n_;
  const PlanPair* plans_;
  double* time_;
  double (*bins_)[2];
};

/// time -> bins (n / 2 + 1 bins), unnormalised.
void forward(Buffers& b);
/// bins -> time, unnormalised (scale by 1 / n); overwrites bins.
void inverse(Buffers& b);

}  // namespace vk::song_fft
