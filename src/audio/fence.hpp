#pragma once
// The audio fence: the one check every stream-opening path passes first.
// A stream opens only when the caller gives explicit permission AND the
// environment variable KARAOKE_OFFLINE is not "1". Enumeration opens nothing
// and is never fenced.

#include <string_view>

namespace vk {

/// The fence's environment variable.
inline constexpr const char* OFFLINE_ENV = "KARAOKE_OFFLINE";

/// Whether KARAOKE_OFFLINE is exactly "1".
bool audio_offline();

/// Returns when audio may be opened; otherwise throws AudioFenceError. The
/// offline switch is tested first, then the permission. Makes no audio call.
void fence_check(bool allow_audio, std::string_view what = "open an audio stream");

}  // namespace vk
