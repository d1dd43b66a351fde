// Storage on the audio path never grows silently: a view or scratch request
// beyond what the stage reserved is an overrun. A debug build stops on it; a
// release build counts it (and grows, so the block is still whole).

#include "dsp/scratch.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/block.hpp"

using namespace vk;

namespace {

TEST(AudioOverruns, RequestsWithinTheReservationAreFreeAndOneBeyondIsCaught) {
  struct Case {
    const char* name;
    std::function<void(int)> ask;  // asks for `frames` frames of stereo
  };
  BlockBuffer block(128, 2);
  Scratch64 scratch(256);
  const Case cases[] = {
      {"BlockBuffer::view", [&](int frames) { block.view(frames, 2); }},
      {"Scratch64::get", [&](int frames) { scratch.get(frames * 2); }},
  };
  for (const Case& c : cases) {
    const long before = audio_overruns().load();
    c.ask(128);
    c.ask(64);
    EXPECT_EQ(audio_overruns().load(), before) << c.name;
    EXPECT_DEBUG_DEATH(c.ask(129), "more than was reserved") << c.name;
#ifdef NDEBUG
    EXPECT_EQ(audio_overruns().load(), before + 1) << c.name;
    c.ask(129);  // grown by the overrun: now within
    EXPECT_EQ(audio_overruns().load(), before + 1) << c.name;
#endif
  }
}

}  // namespace
