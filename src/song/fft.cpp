#include "song/fft.hpp"

#include <fftw3.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "pitch/fftw_lock.hpp"

namespace vk::song_fft {

struct PlanPair {
  fftw_plan forward = nullptr;
  fftw_plan inverse = nullptr;
};

namespace {

// Plans are made with buffers from fftw_alloc_*, whose alignment every Buffers
// shares, so the new-array execute functions may be used on any Buffers.
const PlanPair& plans_for(int n) {
  // Guarded by the planner lock; kept (and its plans) for the life of the process.
  static auto& cache = *new std::map<int, PlanPair>;
  std::lock_guard<std::mutex> lock(fftw_planner_mutex());
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  double* time = fftw_alloc_real(static_cast<std::size_t>(n));
  fftw_complex* bins = fftw_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
  PlanPair p;
  p.forward = fftw_plan_dft_r2c_1d(n, time, bins, FFTW_ESTIMATE);
  p.inverse = fftw_plan_dft_c2r_1d(n, bins, time, FFTW_ESTIMATE);
  fftw_free(time);
  fftw_free(bins);
  return cache.emplace(n, p).first->second;
}

}  // namespace

Buffers::Buffers(int n)
    : n_(n),
      plans_(&plans_for(n)),
      time_(fftw_alloc_real(static_cast<std::size_t>(n))),
      bins_(fftw_alloc_complex(static_cast<std::size_t>(n / 2 + 1))) {
  if (!time_ || !bins_) throw std::bad_alloc();
}

Buffers::~Buffers() {
  fftw_free(time_);
  fftw_free(bins_);
}

void forward(Buffers& b) { fftw_execute_dft_r2c(b.plans().forward, b.time(), b.bins()); }

void inverse(Buffers& b) { fftw_execute_dft_c2r(b.plans().inverse, b.bins(), b.time()); }

}  // namespace vk::song_fft
