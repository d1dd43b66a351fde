#pragma once
// The few operating-system calls the server makes outside Boost.Asio, behind
// one interface for POSIX and Windows: socket reads and writes, a send
// time-out, waiting for a socket, opening the browser, Unicode character
// classes and the user's Music folder.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

namespace vk::platform {

/// A socket's native handle (int on POSIX, SOCKET on Windows).
using SocketHandle = std::uintptr_t;

/// Waits until the socket is readable (or has a pending connection); false
/// after `timeout_ms` or on a failure.
bool wait_readable(SocketHandle s, int timeout_ms);
/// One send call; bytes written, or -1 on failure (time-out included). Never
/// raises SIGPIPE.
long send_some(SocketHandle s, const char* data, std::size_t n);
/// One blocking receive; bytes read, 0 at end of stream, -1 on failure.
long recv_some(SocketHandle s, char* buf, std::size_t n);
/// A time-out for blocking sends (0 = none).
void set_send_timeout(SocketHandle s, int seconds);

/// The current time in UTC.
std::tm utc_now();

/// Opens the default browser at `url` (the URL is passed as one argument,
/// never through a shell); false when no browser could be asked.
bool open_url(const std::string& url);

/// The user's Music folder: XDG_MUSIC_DIR when set; on Windows the known
/// Music folder (where the user moved it), else USERPROFILE/Music; elsewhere
/// the XDG user-dirs entry (user-dirs.dirs in XDG_CONFIG_HOME or ~/.config),
/// else HOME/Music. It may not exist.
std::filesystem::path music_dir();

/// Unicode letter-or-digit test and lower-casing of one code point.
bool is_alnum(char32_t cp);
char32_t to_lower(char32_t cp);

}  // namespace vk::platform
