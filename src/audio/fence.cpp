/*
 * Refuses to let a stream open by throwing AudioFenceError, and reads the environment again on
 * each check, so a changed variable counts from the next call.
 */
#include "audio/fence.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/error.hpp"

namespace vk {

bool audio_offline() {
  const char* v = std::getenv(OFFLINE_ENV);
  // An exact match: "true" or "01" leaves the switch off.
  return v != nullptr && std::strcmp(v, "1") == 0;
}

void fence_check(bool allow_audio, std::string_view what) {
  std::string w(what);
  if (audio_offline())
    throw AudioFenceError(
        "refusing to " + w +
        ": KARAOKE_OFFLINE=1 is set (PROJECT-CONTEXT.md section 1 -- no audible audio 00:00-08:00)");
  if (!allow_audio)
    throw AudioFenceError(
        "refusing to " + w +
        ": allow_audio is False (the default). Pass allow_audio=True explicitly and with the "
        "KARAOKE_OFFLINE env var unset.");
}

}  // namespace vk
