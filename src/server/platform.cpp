/*
 * Puts two sets of the same functions, one on the Windows API and one on POSIX, behind a single
 * interface, so exactly one set is compiled. The socket calls hide the differences in handle type,
 * time-out units and signal handling, and leave looping over partial transfers to the caller. The
 * Music folder lookup is shared and tries its sources in order, taking an empty path to mean "try
 * the next". Apart from one character-class locale built on first use, no state is kept between
 * calls.
 */
#include "server/platform.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#ifdef _WIN32
// winsock2.h before windows.h (which would otherwise pull in the old winsock.h),
// and shellapi.h after it, since it needs the types windows.h declares.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on
#include <wctype.h>
#else
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wctype.h>
// POSIX leaves this declaration to the program. open_url hands it to the spawned opener, which
// needs DISPLAY and the like from it.
extern char** environ;
#endif

namespace vk::platform {

namespace fs = std::filesystem;

namespace {

fs::path env_path(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset, so callers test just for an empty path.
  return v && *v ? fs::path(v) : fs::path();
}

#ifndef _WIN32
// XDG_MUSIC_DIR="$HOME/Music" from user-dirs.dirs: a path relative to the
// home folder after "$HOME", or an absolute one. The home folder itself
// means the entry is switched off.
fs::path xdg_user_music_dir(const fs::path& home) {
  fs::path config = env_path("XDG_CONFIG_HOME");
  if (config.empty()) config = home / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_MUSIC_DIR=\"";
    // The key has to start the line, so a commented-out or indented entry is passed over. The
    // first match decides, even when its value turns out unusable.
    if (line.rfind(key, 0) != 0) continue;
    const std::size_t end = line.find('"', key.size());
    if (end == std::string::npos) return {};
    std::string value = line.substr(key.size(), end - key.size());
    fs::path dir;
    if (value.rfind("$HOME", 0) == 0) {
      // "$HOME/Music" loses its five characters and then its slashes, leaving "Music". With a
      // slash left in front, `home / value` would be an absolute path and would drop the home
      // folder.
      value.erase(0, 5);
      while (!value.empty() && value.front() == '/') value.erase(0, 1);
      if (value.empty()) return {};
      dir = home / value;
    } else if (!value.empty() && value.front() == '/') {
      dir = value;
    }
    // The comparison is on the text of the paths, so no symbolic link is followed. A relative
    // value left `dir` empty, which also sends the caller on to HOME/Music.
    return dir.lexically_normal() == home.lexically_normal() ? fs::path() : dir;
  }
  return {};
}
#endif

}  // namespace

fs::path music_dir() {
  // The environment variable wins on both platforms, before the system is asked.
  if (fs::path xdg = env_path("XDG_MUSIC_DIR"); !xdg.empty()) return xdg;
#ifdef _WIN32
  PWSTR known = nullptr;
  // The shell allocates the string and the caller frees it, whether the call succeeded or not. The
  // path object copies it before it is freed.
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Music, 0, nullptr, &known)) && known) {
    fs::path dir(known);
    CoTaskMemFree(known);
    if (!dir.empty()) return dir;
  } else if (known) {
    CoTaskMemFree(known);
  }
  fs::path home = env_path("USERPROFILE");
#else
  fs::path home = env_path("HOME");
  if (!home.empty())
    if (fs::path xdg = xdg_user_music_dir(home); !xdg.empty()) return xdg;
#endif
  // With no home folder known the result still names a folder, "Music" under the system's
  // temporary one. That lookup throws if there is no temporary folder either.
  if (home.empty()) home = fs::temp_directory_path();
  return home / "Music";
}

#ifdef _WIN32

bool wait_readable(SocketHandle s, int timeout_ms) {
  WSAPOLLFD p{static_cast<SOCKET>(s), POLLRDNORM, 0};
  // A hang-up or socket error also gives a count above 0, so the caller goes on to its receive and
  // learns of it there.
  return WSAPoll(&p, 1, timeout_ms) > 0;
}

long send_some(SocketHandle s, const char* data, std::size_t n) {
  // Winsock takes the length as an int, so one call offers at most 1 << 30 bytes. A larger buffer
  // is sent in part and the caller continues from the returned count.
  const int r = ::send(static_cast<SOCKET>(s), data, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
  return r == SOCKET_ERROR ? -1 : r;
}

long recv_some(SocketHandle s, char* buf, std::size_t n) {
  const int r = ::recv(static_cast<SOCKET>(s), buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
  return r == SOCKET_ERROR ? -1 : r;
}

void set_send_timeout(SocketHandle s, int seconds) {
  // Windows wants this option as a DWORD in milliseconds, so 5 seconds becomes 5000; the POSIX
  // version passes a timeval.
  DWORD ms = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms),
               sizeof ms);
}

std::tm utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_s(&tm, &now);
  return tm;
}

bool open_url(const std::string& url) {
  const std::wstring wide = fs::path(url).wstring();
  auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success by a value above 32; smaller ones are error codes.
  return r > 32;
}

bool is_alnum(char32_t cp) {
  // One WCHAR cannot hold a code point beyond 0xFFFF, and the cast would cut it to an unrelated
  // character.
  if (cp > 0xFFFF) return false;
  return IsCharAlphaNumericW(static_cast<WCHAR>(cp)) != 0;
}

char32_t to_lower(char32_t cp) {
  if (cp > 0xFFFF) return cp;
  return static_cast<char32_t>(towlower(static_cast<wint_t>(cp)));
}

#else

bool wait_readable(SocketHandle s, int timeout_ms) {
  pollfd p{static_cast<int>(s), POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

long send_some(SocketHandle s, const char* data, std::size_t n) {
  for (;;) {
    const ssize_t r = ::send(static_cast<int>(s), data, n, MSG_NOSIGNAL);
    // A signal that arrives before anything was sent is no failure, so the call is repeated. A
    // send time-out sets a different errno and comes back as -1.
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

long recv_some(SocketHandle s, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::recv(static_cast<int>(s), buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

void set_send_timeout(SocketHandle s, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::tm utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return tm;
}

bool open_url(const std::string& url) {
#ifdef __APPLE__
  const char* opener = "open";
#else
  const char* opener = "xdg-open";
  // Without a display the opener would fall back to a text browser that takes
  // over this terminal; the caller prints the address instead.
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  // Either display is enough, and a variable that is set but empty counts as missing.
  if ((!x || !*x) && (!w || !*w)) return false;
#endif
  std::string arg0 = opener, arg1 = url;
  // argv needs writable strings, hence the local copies. With no shell in between, an "&" in the
  // address stays an ordinary character.
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener gets /dev/null for its three standard streams, so it can neither read from this
  // terminal nor write into it.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, opener, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // An opener still busy after a few seconds is taken to be opening the page;
  // one that ended reports success by its status.
  for (int i = 0; i < 60; ++i) {
    int status = 0;
    // WNOHANG returns 0 while the opener still runs. Sixty rounds of 50 ms make the wait about 3
    // seconds at most.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

namespace {
// Character classes independent of the process's global locale.
locale_t unicode_locale() {
  // Built once, on the first call, and kept for the life of the process. Without C.UTF-8 the plain
  // "C" locale stands in, which does not classify letters beyond ASCII.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}
}  // namespace

bool is_alnum(char32_t cp) { return iswalnum_l(static_cast<wint_t>(cp), unicode_locale()) != 0; }

char32_t to_lower(char32_t cp) {
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), unicode_locale()));
}

#endif

}  // namespace vk::platform
