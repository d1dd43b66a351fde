/*
 * Replaces whole files through a temporary renamed over the target, and sweeps up temporaries
 * whose writers are gone. write_file_atomically makes the folder and passes a per-thread random
 * generator to the platform's replace_with, which lists its temporary in a mutex-guarded,
 * process-wide set before creating it. remove_stale_temporaries recognises leftovers by name, then
 * consults that set for its own process id, and process state and file age for other ids. Write
 * failures leave as OSError, while the sweep passes over file errors.
 */
#include "base/atomic_file.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include "base/repr.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#endif

namespace vk {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view TMP_PREFIX = ".vk-";
constexpr std::string_view TMP_SUFFIX = ".tmp";
constexpr int RANDOM_LETTERS = 6;
constexpr auto STALE_AGE = std::chrono::minutes(10);

// Temporaries this process has open right now, by full path.
std::mutex& open_lock() {
  static std::mutex m;
  return m;
}
// Touch this set only with open_lock() held; writers and the sweep may run on different threads.
std::set<std::string>& open_temporaries() {
  static std::set<std::string> s;
  return s;
}

// Keeps a path listed for the lifetime of the object, so the entry also goes when a write throws.
// A copy would erase the entry while the original still needs it, hence no copying.
class OpenTemporary {
 public:
  explicit OpenTemporary(fs::path p) : path_(std::move(p)) {
    std::lock_guard<std::mutex> g(open_lock());
    open_temporaries().insert(path_.string());
  }
  ~OpenTemporary() {
    std::lock_guard<std::mutex> g(open_lock());
    open_temporaries().erase(path_.string());
  }
  OpenTemporary(const OpenTemporary&) = delete;
  OpenTemporary& operator=(const OpenTemporary&) = delete;

 private:
  fs::path path_;
};

unsigned long current_pid() {
#ifdef _WIN32
  return static_cast<unsigned long>(GetCurrentProcessId());
#else
  return static_cast<unsigned long>(::getpid());
#endif
}

bool process_running(unsigned long pid) {
#ifdef _WIN32
  // An exited process can still be opened while someone holds a handle to it, so opening it proves
  // nothing and the exit code decides.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;  // exists, owned by someone else
  DWORD code = 0;
  const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
#else
  // kill() gives zero and negative ids a group meaning, so 0 and values that would not fit a
  // positive 32-bit pid_t are answered here. Signal 0 delivers nothing and only tests for
  // existence; EPERM means the process exists.
  if (pid == 0 || pid > 0x7FFFFFFFul) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

std::string temporary_name(std::mt19937& rng) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // sizeof counts the closing NUL: 37 - 2 = 35 is the index of the last of the 36 characters.
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof letters) - 2);
  std::string name(TMP_PREFIX);
  name += std::to_string(current_pid()) + "-";
  for (int i = 0; i < RANDOM_LETTERS; ++i) name += letters[pick(rng)];
  name += TMP_SUFFIX;
  return name;
}

// The writer's process id from a temporary's name, or 0 when it has none.
unsigned long pid_of(const std::string& filename) {
  // Needs a name that is_atomic_temporary_name accepted, since the characters are not checked
  // here: ".vk-42-abc123.tmp" gives 4, then 4 * 10 + 2 = 42.
  unsigned long pid = 0;
  for (std::size_t i = TMP_PREFIX.size(); i < filename.size() && filename[i] != '-'; ++i)
    pid = pid * 10 + static_cast<unsigned long>(filename[i] - '0');
  return pid;
}

[[noreturn]] void fail(const std::error_code& ec, const fs::path& path) { throw_os_error(ec, path); }

#ifdef _WIN32

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

void replace_with(const fs::path& path, std::string_view text, std::mt19937& rng) {
  fs::path tmp;
  std::optional<OpenTemporary> listed;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = path.parent_path() / temporary_name(rng);
    listed.emplace(tmp);  // listed before it exists, so no sweep of ours takes it
    h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a name collision is worth another random name; other errors would repeat, so they end
    // the loop at once.
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) fail(last_error(), path);
  std::error_code err;
  for (std::size_t done = 0; !err && done < text.size();) {
    // WriteFile takes a 32-bit count, so long text goes out in pieces of at most 1 GiB; 2.5 GiB
    // takes at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, text.data() + done, chunk, &written, nullptr) || written == 0)
      err = last_error();
    else
      done += written;
  }
  if (!err && !FlushFileBuffers(h)) err = last_error();
  // The handle was opened without sharing, so it must be closed before the file can be renamed or
  // deleted.
  CloseHandle(h);
  if (!err && !MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    err = last_error();
  if (err) {
    DeleteFileW(tmp.c_str());
    fail(err, path);
  }
}

#else

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

void replace_with(const fs::path& path, std::string_view text, std::mt19937& rng) {
  fs::path tmp;
  std::optional<OpenTemporary> listed;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path.parent_path() / temporary_name(rng);
    listed.emplace(tmp);  // listed before it exists, so no sweep of ours takes it
    // O_EXCL makes creation fail with EEXIST when the name is taken, so another writer's temporary
    // is never opened or truncated.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) fail(errno_code(errno), path);
  int err = 0;
  for (std::size_t done = 0; !err && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // An interrupted write is simply tried again, and a short one advances `done`: after 4096 of
      // 10000 bytes the next call starts at byte 4096.
      if (errno != EINTR) err = errno;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on incomplete contents.
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && std::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    fail(errno_code(err), path);
  }
  // The rename itself becomes durable once the folder is synced.
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // Errors from here on are not reported, because the target has already been replaced.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

#endif

}  // namespace

OSError::OSError(const std::error_code& code, const std::string& message)
    : Error(os_error_kind(code), message), code_(code) {}

std::string os_error_kind(const std::error_code& ec) {
  // Comparing with std::errc goes through the code's category, which is how Windows system codes
  // and POSIX errno values share these tests.
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
    return "PermissionError";
  if (ec == std::errc::no_such_file_or_directory) return "FileNotFoundError";
  if (ec == std::errc::is_a_directory) return "IsADirectoryError";
  if (ec == std::errc::not_a_directory) return "NotADirectoryError";
  if (ec == std::errc::file_exists) return "FileExistsError";
  return "OSError";
}

void throw_os_error(const std::error_code& ec, const fs::path& path) {
  throw OSError(
      ec, "[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": " + repr_str(path.string()));
}

void write_file_atomically(const fs::path& path, std::string_view text) {
  const fs::path dir = path.parent_path();
  // A bare file name has an empty parent, and there is no folder to create.
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) fail(ec, dir);
  }
  thread_local std::mt19937 rng(std::random_device{}());
  replace_with(path, text, rng);
}

bool is_atomic_temporary_name(const std::string& filename) {
  // The shortest accepted name has a one-digit id: 4 + 1 + 1 + 6 + 4 = 16 characters, as in
  // ".vk-7-abc123.tmp".
  if (filename.size() <= TMP_PREFIX.size() + TMP_SUFFIX.size() + RANDOM_LETTERS + 1) return false;
  if (filename.compare(0, TMP_PREFIX.size(), TMP_PREFIX) != 0) return false;
  if (filename.compare(filename.size() - TMP_SUFFIX.size(), TMP_SUFFIX.size(), TMP_SUFFIX) != 0) return false;
  // Found by counting back from the end: for a 16-character name 16 - 4 - 6 - 1 = 5, where the
  // second dash must stand. The digits before it may number one to ten, enough for a 32-bit id.
  const std::size_t digits_end = filename.size() - TMP_SUFFIX.size() - RANDOM_LETTERS - 1;
  if (filename[digits_end] != '-' || digits_end == TMP_PREFIX.size() || digits_end > TMP_PREFIX.size() + 10)
    return false;
  for (std::size_t i = TMP_PREFIX.size(); i < digits_end; ++i)
    if (filename[i] < '0' || filename[i] > '9') return false;
  for (std::size_t i = digits_end + 1; i < filename.size() - TMP_SUFFIX.size(); ++i) {
    const char c = filename[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::size_t remove_stale_temporaries(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  // A folder that is missing or cannot be read sets `ec`, so the loop never starts and the result
  // is 0.
  fs::directory_iterator it(dir, ec), end;
  const auto now = fs::file_time_type::clock::now();
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code fec;
    if (!is_atomic_temporary_name(name) || !it->is_regular_file(fec)) continue;
    const unsigned long pid = pid_of(name);
    bool stale;
    // A name with our own id that is not listed comes from a finished write or from an earlier
    // process that had the same id, so its age does not matter.
    if (pid == current_pid()) {
      std::lock_guard<std::mutex> g(open_lock());
      stale = open_temporaries().count(it->path().string()) == 0;
    } else {
      const auto written = fs::last_write_time(it->path(), fec);
      // The age test covers an id that now belongs to an unrelated running process: a file 12
      // minutes old goes, one 3 minutes old stays. If the time cannot be read, only the process
      // test counts.
      stale = !process_running(pid) || (!fec && now - written > STALE_AGE);
    }
    if (stale && fs::remove(it->path(), fec)) ++removed;
  }
  return removed;
}

}  // namespace vk
