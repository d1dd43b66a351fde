#pragma once
// The loopback backends this program builds in, for loopback.cpp.

#include <string>

#include "audio/loopback.hpp"

namespace vk {

/// PulseAudio/PipeWire monitor sources through libpulse ("pulse"); a backend
/// reporting not installed when this build has no libpulse.
LoopbackBackendPtr make_pulse_loopback();

/// PortAudio input devices that are loopbacks ("portaudio").
LoopbackBackendPtr make_portaudio_loopback();

/// A backend this build does not have: reports not installed.
LoopbackBackendPtr make_absent_loopback(const std::string& name);

}  // namespace vk
