#pragma once
// The rack server on a private JACK server (dummy driver): the JACK server
// is started and PortAudio's JACK host API seen before the rack server
// starts; a control client sees the graph (ports and connections). The
// fixture unsets KARAOKE_OFFLINE for the test and sets it again after.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "audio/fence.hpp"
#include "audio/jack_support.hpp"
#include "audio/stream.hpp"
#include "fixture.hpp"

namespace vk::test {

class JackServerFixture : public ServerFixture {
 protected:
  void SetUp() override {
    ::unsetenv(OFFLINE_ENV);
    ASSERT_TRUE(jack_.start(jack_rate())) << "jackd -d dummy did not start:\n" << jack_.log();
    ASSERT_TRUE(portaudio_sees_jack(20.0)) << "PortAudio does not see the JACK server";
    control_ = std::make_unique<JackClient>("vk-control");
    ASSERT_TRUE(control_->ok());
    ServerFixture::SetUp();
  }
  void TearDown() override {
    DuplexStream::set_thread_probe(nullptr, nullptr);
    if (server_) ServerFixture::TearDown();
    rack_server_stopped();
    control_.reset();
    jack_.stop();
    ::setenv(OFFLINE_ENV, "1", 1);
  }
  /// Clean-up after the rack server has stopped, before the JACK server does.
  virtual void rack_server_stopped() {}

  JackClient& control() { return *control_; }
  /// The JACK server's rate (its one device's default rate).
  virtual int jack_rate() const { return 48000; }

  JackServer jack_;
  std::unique_ptr<JackClient> control_;
};

}  // namespace vk::test
