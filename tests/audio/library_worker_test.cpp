// The bounded library calls on a library that does not answer: fakes behind
// gates stand in for PortAudio's initialise, terminate, open, close and format
// check, so a call can be held inside the "driver" for as long as a test wants.
#include "audio/library_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/devices.hpp"
#include "audio/engines.hpp"
#include "audio/fence.hpp"
#include "audio/gated_calls.hpp"
#include "audio/pa_library.hpp"
#include "base/error.hpp"
#include "device_tables.hpp"

using namespace vk;
using namespace vk::test;

namespace {

// A library that is initialised at most once at a time, as PortAudio counts
// it: a terminate without an initialisation to end is a fault of the caller.
std::atomic<int> g_live{0};
std::atomic<int> g_unmatched_terminates{0};
// Streams the fake library opened and has not closed yet.
std::atomic<int> g_open_streams{0};
// The format checks it was asked, as (input device, output device), -1 for
// the side not asked about; guarded by the library worker (one call at once).
std::vector<std::pair<int, int>> g_format_checks;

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
  c.open_stream = [](PaStream** s, const PaStreamParameters*, const PaStreamParameters*, double,
                     unsigned long, PaStreamFlags, PaStreamCallback*, void*) {
    static int token = 0;
    *s = &token;
    ++g_open_streams;
    return PaError{paNoError};
  };
  c.close_stream = [](PaStream*) {
    --g_open_streams;
    return PaError{paNoError};
  };
  // Every input accepts every rate; outputs only 48000.
  c.is_format_supported = [](const PaStreamParameters* in, const PaStreamParameters* out, double rate) {
    g_format_checks.emplace_back(in ? in->device : -1, out ? out->device : -1);
    return in || rate == 48000.0 ? PaError{paFormatIsSupported} : PaError{paInvalidSampleRate};
  };
  return c;
}

// Engine probing through the call table, as the real probe does it: a hold,
// an open on the worker (a late one closed there), a bounded close.
std::vector<std::string> g_probed;
double probe_through_the_library(const EngineCandidate& c, int samplerate, int block, bool) {
  g_probed.push_back(c.label);
  PaLibrary hold;
  auto opened = std::make_shared<std::pair<PaStream*, PaError>>(nullptr, paNoError);
  run_library_call(
      "while opening the audio stream", LibraryCall::kAnswer,
      [opened, samplerate, block] {
        opened->second =
            pa_calls().open_stream(&opened->first, nullptr, nullptr, samplerate,
                                   static_cast<unsigned long>(block), paNoFlag, nullptr, nullptr);
      },
      [opened] {
        if (opened->second == paNoError) pa_calls().close_stream(opened->first);
      });
  if (opened->second != paNoError) throw RuntimeError(Pa_GetErrorText(opened->second));
  run_library_call("while closing the audio stream", LibraryCall::kTeardown,
                   [opened] { pa_calls().close_stream(opened->first); });
  return 0.010;
}

DeviceTable laptop_enumerator(bool) { return plain_laptop(); }

// Lets the fence through for one test.
struct AudioAllowed {
  AudioAllowed() { ::unsetenv(OFFLINE_ENV); }
  ~AudioAllowed() { ::setenv(OFFLINE_ENV, "1", 1); }
};

class LibraryWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    g_live = 0;
    g_unmatched_terminates = 0;
    g_open_streams = 0;
    g_format_checks.clear();
    g_probed.clear();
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
    EXPECT_EQ(g_open_streams.load(), 0) << "a stream was never closed";
    EXPECT_EQ(gates().most_inside(), 1) << "two library calls ran at once";
  }
  static GatedCalls& gates() { return GatedCalls::get(); }

  // The failure of `f` as "Kind: text", or "" when it returned.
  template <class F>
  static std::string failure_of(F&& f) {
    try {
      f();
    } catch (const Error& e) {
      return std::string(e.kind()) + ": " + e.what();
    }
    return "";
  }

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

// How one probe goes wrong, and what the probing does about it.
struct StuckProbe {
  const char* what;
  GatedCalls::Entry held;  // the gate closed during the probing (kEntries: none)
  bool open_fails;         // the fake library refuses every open
  std::vector<std::string> probed;
  int opens;            // opens that reached the library
  std::string failure;  // prefix of the failure ("" : the probing returns)
};

TEST_F(LibraryWorker, ProbingStopsAtTheFirstCandidateTheLibraryDoesNotAnswerFor) {
  const std::vector<EngineCandidate> candidates =
      engine_candidates(windows_machine().rows, 1, 4, ProbeOptions{}, false);
  ASSERT_EQ(candidates.size(), 3u);
  const StuckProbe cases[] = {
      {"an open that hangs",
       GatedCalls::kOpen,
       false,
       {"MME"},
       1,
       "RuntimeError: the audio system did not answer within 0.2 s while opening the audio stream; "},
      {"a close that hangs keeps the next candidate waiting",
       GatedCalls::kClose,
       false,
       {"MME", "WASAPI"},
       1,
       "RuntimeError: the audio system did not answer within 0.2 s (an earlier request to it has not "
       "returned yet)"},
      {"ordinary refusals try every candidate", GatedCalls::kEntries, true, {"MME", "WASAPI", "ASIO"}, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PaCalls library = counting_library();
    if (c.open_fails)
      library.open_stream = [](PaStream**, const PaStreamParameters*, const PaStreamParameters*, double,
                               unsigned long, PaStreamFlags, PaStreamCallback*,
                               void*) { return PaError{paInvalidDevice}; };
    gates().install(library);
    g_probed.clear();
    if (c.held != GatedCalls::kEntries) gates().close_gate(c.held);
    std::vector<std::pair<std::string, std::string>> tried;
    const std::string failure = failure_of([&] {
      PaLibrary hold;  // the probing runs in one initialisation, as an open's does
      EXPECT_FALSE(probe_candidates(candidates, 48000, 128, true, &probe_through_the_library, tried));
    });
    EXPECT_EQ(g_probed, c.probed);
    if (c.failure.empty()) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(tried,
                (std::vector<std::pair<std::string, std::string>>{{"MME", "failed: Invalid device"},
                                                                  {"WASAPI", "failed: Invalid device"},
                                                                  {"ASIO", "failed: Invalid device"}}));
    } else {
      EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << failure;
      EXPECT_TRUE(gates().held(c.held)) << "the probing came back before the driver did";
    }
    EXPECT_EQ(gates().entered(GatedCalls::kOpen), c.opens);
    gates().open_all();
    ASSERT_TRUE(gates().settled());
    EXPECT_EQ(gates().most_inside(), 1) << "two library calls ran at once";
    EXPECT_EQ(g_open_streams.load(), 0) << "a late open is closed";
    EXPECT_EQ(g_live.load(), 0) << "the probing's initialisation is terminated";
  }
}

TEST_F(LibraryWorker, ASampleRateCheckThatHangsFailsWithinTheWaitAndKeepsTheLibraryFromOthers) {
  AudioAllowed allowed;
  set_device_enumerator(&laptop_enumerator);  // resolves to Built-in Mic (1) and HDMI 1 (0)
  gates().close_gate(GatedCalls::kFormat);
  const std::string failure =
      failure_of([] { supported_samplerates(std::nullopt, std::nullopt, true, true); });
  EXPECT_EQ(failure.rfind("RuntimeError: the audio system did not answer within 0.2 s while checking the "
                          "sample rates",
                          0),
            0u)
      << failure;
  EXPECT_TRUE(gates().held(GatedCalls::kFormat));
  // While the check is inside the library nothing else reaches it: a hold and
  // a listing from the library fail within their wait, calling nothing.
  const int initialisations = gates().entered(GatedCalls::kInitialize);
  EXPECT_NE(hold_failure().find("did not answer within 0.2 s"), std::string::npos);
  const std::string listing = failure_of([] { library_device_table(true); });
  EXPECT_NE(listing.find("did not answer within 0.2 s"), std::string::npos) << listing;
  EXPECT_EQ(gates().entered(GatedCalls::kInitialize), initialisations);
  EXPECT_EQ(gates().entered(GatedCalls::kFormat), 1);

  gates().open_all();
  ASSERT_TRUE(gates().settled());
  g_format_checks.clear();
  std::vector<std::pair<int, bool>> rates;
  EXPECT_EQ(failure_of([&] { rates = supported_samplerates(std::nullopt, std::nullopt, true, true); }), "");
  set_device_enumerator(nullptr);
  EXPECT_EQ(rates, (std::vector<std::pair<int, bool>>{
                       {44100, false}, {48000, true}, {88200, false}, {96000, false}}));
  // Input first, then output, at each rate.
  std::vector<std::pair<int, int>> want;
  for (int i = 0; i < 4; ++i) {
    want.emplace_back(1, -1);
    want.emplace_back(-1, 0);
  }
  EXPECT_EQ(g_format_checks, want);
}

}  // namespace
