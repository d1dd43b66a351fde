// The bounded library calls on a library that does not answer: fakes behind
// gates stand in for PortAudio's initialise and terminate, so a call can be
// held inside the "driver" for as long as a test wants.
#include "audio/library_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "audio/gated_calls.hpp"
#include "audio/pa_library.hpp"
#include "base/error.hpp"

using namespace vk;
using namespace vk::test;

namespace {

// A library that is initialised at most once at a time, as PortAudio counts
// it: a terminate without an initialisation to end is a fault of the caller.
std::atomic<int> g_live{0};
std::atomic<int> g_unmatched_terminates{0};

PaCalls counting_library() {
  PaCalls c;
  c.initialize = [] {
    ++g_live;
    return PaError{paNoError};
  };
  c.terminate = [] {
    if (g_live.load() <= 0) {
      ++g_unmatched_terminates;
      return PaError{paNotInitialized};
    }
    --g_live;
    return PaError{paNoError};
  };
  return c;
}

class LibraryWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    g_live = 0;
    g_unmatched_terminates = 0;
    gates().install(counting_library());
    LibraryWaits short_waits;
    short_waits.answer = std::chrono::milliseconds(200);
    short_waits.teardown = std::chrono::milliseconds(100);
    set_library_waits(short_waits);
  }
  void TearDown() override {
    gates().uninstall();
    set_library_waits(LibraryWaits{});
    EXPECT_EQ(g_live.load(), 0) << "an initialisation was never terminated";
    EXPECT_EQ(g_unmatched_terminates.load(), 0) << "a terminate without its initialisation";
    EXPECT_EQ(gates().most_inside(), 1) << "two library calls ran at once";
  }
  static GatedCalls& gates() { return GatedCalls::get(); }

  // The RuntimeError text a hold fails with, or "" when it got the library.
  static std::string hold_failure() {
    try {
      PaLibrary hold;
    } catch (const Error& e) {
      return std::string(e.kind()) + ": " + e.what();
    }
    return "";
  }
};

TEST_F(LibraryWorker, AnInitialisationThatHangsFailsWithinTheWaitAndIsTerminatedWhenItReturns) {
  gates().close_gate(GatedCalls::kInitialize);
  const std::string first = hold_failure();
  // Still held: the hold gave up on it, it did not return.
  EXPECT_TRUE(gates().held(GatedCalls::kInitialize));
  EXPECT_EQ(first.rfind("RuntimeError: the audio system did not answer within 0.2 s while starting up", 0),
            0u)
      << first;
  // A later hold waits a bounded time for the one in flight, then fails the
  // same way without calling the library.
  const std::string second = hold_failure();
  EXPECT_TRUE(gates().held(GatedCalls::kInitialize));
  EXPECT_NE(second.find("the audio system did not answer within 0.2 s"), std::string::npos) << second;
  EXPECT_EQ(gates().entered(GatedCalls::kInitialize), 1);

  // When the driver answers, the late initialisation belongs to nobody: the
  // worker terminates it before anything else reaches the library.
  gates().open_all();
  ASSERT_TRUE(gates().wait_returned(GatedCalls::kTerminate, 1));
  EXPECT_EQ(g_live.load(), 0);
  EXPECT_EQ(hold_failure(), "");
  EXPECT_EQ(gates().entered(GatedCalls::kInitialize), 2);
  EXPECT_EQ(gates().returned(GatedCalls::kTerminate), 2);
}

TEST_F(LibraryWorker, NestedHoldsShareOneInitialisationWhileTheLibraryAnswers) {
  {
    PaLibrary outer;
    PaLibrary inner;
    EXPECT_EQ(g_live.load(), 1);
  }
  EXPECT_EQ(gates().entered(GatedCalls::kInitialize), 1);
  EXPECT_EQ(gates().returned(GatedCalls::kTerminate), 1);
}

TEST_F(LibraryWorker, ATerminateThatHangsDoesNotHoldUpTheRelease) {
  gates().close_gate(GatedCalls::kTerminate);
  { PaLibrary hold; }  // returns although its terminate is held
  EXPECT_TRUE(gates().held(GatedCalls::kTerminate));
  // No initialisation starts while the terminate is inside the library.
  const std::string failure = hold_failure();
  EXPECT_NE(failure.find("did not answer within 0.2 s"), std::string::npos) << failure;
  EXPECT_EQ(gates().entered(GatedCalls::kInitialize), 1);

  gates().open_all();
  ASSERT_TRUE(gates().wait_returned(GatedCalls::kTerminate, 1));
  EXPECT_EQ(hold_failure(), "");
  EXPECT_EQ(gates().entered(GatedCalls::kInitialize), 2);
  EXPECT_EQ(gates().returned(GatedCalls::kTerminate), 2);
}

TEST_F(LibraryWorker, AFailureInsideACallReachesItsCaller) {
  PaCalls failing = counting_library();
  failing.initialize = [] { return PaError{paInsufficientMemory}; };
  gates().install(failing);
  const std::string failure = hold_failure();
  EXPECT_EQ(failure.rfind("RuntimeError: PortAudio failed to initialise: ", 0), 0u) << failure;
  EXPECT_EQ(gates().returned(GatedCalls::kTerminate), 0);  // nothing to terminate
}

}  // namespace
