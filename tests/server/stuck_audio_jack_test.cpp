// The master switch on a JACK server whose library calls hang: the calls of
// the audio layer's call table pass gates (audio/gated_calls.hpp) in front of
// PortAudio's own, and a closed gate holds a call as a stalled driver would.
// A master-on, a rescan, a master-off and the server's stop must each come
// back while the call is held; once it is let go, the switch works again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "audio/gated_calls.hpp"
#include "audio/jack_support.hpp"
#include "audio/library_worker.hpp"
#include "base/error.hpp"
#include "jack_fixture.hpp"

using namespace vk;
using namespace vk::test;

namespace {

constexpr const char* kSilent = "the audio system did not answer within 0.5 s";

class StuckAudio : public JackServerFixture {
 protected:
  void SetUp() override {
    JackServerFixture::SetUp();
    gates().install(portaudio_calls());
  }
  void rack_server_stopped() override {
    gates().uninstall();
    set_library_waits(LibraryWaits{});
    EXPECT_EQ(gates().most_inside(), 1) << "two library calls ran at once";
    EXPECT_EQ(gates().returned(GatedCalls::kInitialize), gates().returned(GatedCalls::kTerminate))
        << "every initialisation is terminated once";
  }
  static GatedCalls& gates() { return GatedCalls::get(); }
  static void short_answer_wait() {
    LibraryWaits w;
    w.answer = std::chrono::milliseconds(500);
    set_library_waits(w);
  }

  // The master-on's failure as "Kind: text", or "" when it switched on.
  std::string master_on_failure() {
    try {
      bridge().master(true);
    } catch (const Error& e) {
      return std::string(e.kind()) + ": " + e.what();
    }
    return "";
  }

  // Master on with the library answering again: the stream runs the rack.
  void master_on_works() {
    set_library_waits(LibraryWaits{});
    ASSERT_EQ(master_on_failure(), "");
    EXPECT_TRUE(bridge().running());
    const auto blocks = bridge().chain().blocks_processed();
    EXPECT_TRUE(eventually([&] { return bridge().chain().blocks_processed() > blocks + 50; }));
  }
};

TEST_F(StuckAudio, AMasterOnWhoseInitialisationHangsFailsAndTheNextOneWorks) {
  short_answer_wait();
  gates().close_gate(GatedCalls::kInitialize);
  const std::string failure = master_on_failure();
  EXPECT_TRUE(gates().held(GatedCalls::kInitialize));  // it came back before the driver did
  EXPECT_EQ(failure.rfind(std::string("RuntimeError: ") + kSilent, 0), 0u) << failure;
  EXPECT_FALSE(bridge().running());
  EXPECT_EQ(bridge().engine_label(), "offline");
  // A rescan while the initialisation is still inside the library reports
  // the same failure instead of waiting for it.
  const Json listing = bridge().devices(true);
  EXPECT_NE(listing.value("error", "").find(kSilent), std::string::npos) << listing;
  EXPECT_EQ(gates().entered(GatedCalls::kInitialize), 1);

  gates().open_all();
  ASSERT_TRUE(gates().wait_returned(GatedCalls::kTerminate, 1)) << "the late initialisation is terminated";
  master_on_works();
  bridge().master(false);
}

TEST_F(StuckAudio, AMasterOnWhoseProbeHangsGivesTheLibrarysAnswerAfterOneWait) {
  short_answer_wait();
  gates().close_gate(GatedCalls::kOpen);
  const std::string failure = master_on_failure();
  EXPECT_TRUE(gates().held(GatedCalls::kOpen));
  // The library's own text, not a list of engines that all waited for it.
  EXPECT_EQ(failure.rfind(std::string("RuntimeError: ") + kSilent + " while opening the audio stream", 0), 0u)
      << failure;
  EXPECT_EQ(gates().entered(GatedCalls::kOpen), 1);
  EXPECT_FALSE(bridge().running());

  gates().open_all();
  ASSERT_TRUE(gates().settled());
  EXPECT_EQ(gates().returned(GatedCalls::kOpen), gates().returned(GatedCalls::kClose))
      << "the late probe stream is closed";
  master_on_works();
  bridge().master(false);
}

TEST_F(StuckAudio, ASampleRateQueryThatHangsFailsAndKeepsTheLibraryFromTheSwitch) {
  short_answer_wait();
  gates().close_gate(GatedCalls::kFormat);
  std::string query;
  try {
    bridge().samplerate_support();
  } catch (const Error& e) {
    query = std::string(e.kind()) + ": " + e.what();
  }
  EXPECT_EQ(query.rfind(std::string("RuntimeError: ") + kSilent + " while checking the sample rates", 0), 0u)
      << query;
  EXPECT_TRUE(gates().held(GatedCalls::kFormat));
  // Meanwhile a master-on and a rescan fail within their wait, opening nothing.
  const std::string failure = master_on_failure();
  EXPECT_NE(failure.find(kSilent), std::string::npos) << failure;
  const Json listing = bridge().devices(true);
  EXPECT_NE(listing.value("error", "").find(kSilent), std::string::npos) << listing;
  EXPECT_EQ(gates().entered(GatedCalls::kOpen), 0);
  EXPECT_TRUE(gates().held(GatedCalls::kFormat));

  gates().open_all();
  ASSERT_TRUE(gates().settled());
  set_library_waits(LibraryWaits{});
  const Json rates = bridge().samplerate_support();
  EXPECT_EQ(rates.value("48000", false), true) << rates;  // the server's own rate
  EXPECT_EQ(rates.size(), 4u) << rates;
  master_on_works();
  bridge().master(false);
}

// Which call hangs while the master switch goes off.
struct StuckStop {
  GatedCalls::Entry entry;
  const char* name;
};

TEST_F(StuckAudio, AMasterOffReturnsWhileTheDriverHoldsOnToTheStream) {
  const StuckStop cases[] = {
      {GatedCalls::kAbort, "abort"}, {GatedCalls::kClose, "close"}, {GatedCalls::kTerminate, "terminate"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    master_on_works();
    gates().close_gate(c.entry);
    bridge().master(false);
    ASSERT_TRUE(gates().wait_held(c.entry));
    EXPECT_TRUE(gates().held(c.entry));  // the switch came back first
    EXPECT_FALSE(bridge().running());
    EXPECT_EQ(bridge().engine_label(), "offline");
    // A master-on meanwhile fails within its wait, the call still held.
    short_answer_wait();
    const std::string failure = master_on_failure();
    EXPECT_NE(failure.find(kSilent), std::string::npos) << failure;
    EXPECT_TRUE(gates().held(c.entry));

    gates().open_all();
    ASSERT_TRUE(gates().settled());
    EXPECT_EQ(gates().returned(GatedCalls::kOpen), gates().returned(GatedCalls::kClose))
        << "every stream opened is closed";
  }
  master_on_works();
  bridge().master(false);
}

TEST_F(StuckAudio, StoppingTheServerReturnsWhileACloseHangs) {
  master_on_works();
  gates().close_gate(GatedCalls::kClose);
  server_->stop();
  EXPECT_TRUE(gates().held(GatedCalls::kClose));
  EXPECT_FALSE(bridge().running());
  gates().open_all();
  ASSERT_TRUE(gates().settled());
  EXPECT_EQ(gates().returned(GatedCalls::kOpen), gates().returned(GatedCalls::kClose));
}

}  // namespace
