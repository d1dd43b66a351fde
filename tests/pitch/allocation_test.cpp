// Counts heap allocations made by the audio path. The global allocation
// functions of the whole test_pitch executable are replaced here; they count
// only while a thread has armed the counter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "pitch/autotune.hpp"
#include "voice_signals.hpp"

namespace {

thread_local bool t_armed = false;
std::atomic<long> g_allocations{0};

void* counted_alloc(std::size_t n) {
  if (t_armed) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* counted_aligned(std::size_t n, std::align_val_t al) {
  if (t_armed) g_allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(al);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

// Counts the allocations made on this thread during its lifetime.
class AllocationScope {
 public:
  AllocationScope() : start_(g_allocations.load()) { t_armed = true; }
  ~AllocationScope() { t_armed = false; }
  long count() const { return g_allocations.load() - start_; }

 private:
  long start_;
};

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t al) { return counted_aligned(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return counted_aligned(n, al); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

using namespace vk;

TEST(AudioPathAllocations, CounterSeesAllocations) {
  AllocationScope scope;
  std::vector<int>* v = new std::vector<int>(100);
  delete v;
  EXPECT_EQ(scope.count(), 2);
}

TEST(AudioPathAllocations, NoneAcrossAThousandBlocksWithGeometryChanges) {
  Autotune at;
  at.set("strength", 1.0);
  at.set("humanize", 0.5);
  at.set("key", "A");
  const int n = 128 * 1300;
  const std::vector<float> x =
      vk::testing::harmonic_voice([n](int i) { return 180.0 * std::pow(2.0, 1.5 * i / n); }, n);
  int b = 0;
  for (; b < 300; ++b) at.run(Block{x.data() + b * 128, 128, 1});  // warm-up

  // Parameter writes come from a control thread; only the blocks are counted.
  struct Change {
    int at_block;
    const char* name;
    Json value;
  };
  const std::vector<Change> changes{{100, "voice_range", "bass"},
                                    {200, "formant_preserve", false},
                                    {300, "max_shift_semitones", 7},
                                    {400, "voice_range", "soprano"},
                                    {500, "strength", 0.0},
                                    {550, "strength", 0.8},
                                    {600, "bypass", true},
                                    {650, "bypass", false},
                                    {700, "formant_preserve", true},
                                    {750, "voice_range", "tenor"},
                                    {800, "unvoiced_passthrough", false},
                                    {900, "retune_ms", 0}};
  long counted = 0;
  std::size_t next = 0;
  for (int k = 0; k < 1000; ++k, ++b) {
    while (next < changes.size() && changes[next].at_block == k) {
      at.set(changes[next].name, changes[next].value);
      ++next;
    }
    AllocationScope scope;
    at.run(Block{x.data() + b * 128, 128, 1});
    counted += scope.count();
  }
  EXPECT_EQ(counted, 0);
  EXPECT_EQ(at.shifter().fmin(), 110.0);  // the last change really landed
  EXPECT_GT(at.voiced_blocks(), 900);
}
