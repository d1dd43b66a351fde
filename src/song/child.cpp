// Running a program as a child process (Boost.Process, no shell) with both
// outputs captured and a time limit, and the search for that program.

#include <array>
#if defined(_WIN32) && !defined(__kernel_entry)
// MinGW's headers lack this annotation, which Boost.Process 1.74 uses.
#define __kernel_entry
#endif

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/process.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "base/error.hpp"
#include "song/decode_backends.hpp"

namespace vk {

namespace fs = std::filesystem;
namespace bp = boost::process;

namespace {

bool is_executable(const fs::path& p) {
  // The error code makes a missing or unreadable path a plain "no" instead of an exception, so the
  // search moves on to the next directory.
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
#ifdef _WIN32
  return true;
#else
  return ::access(p.c_str(), X_OK) == 0;
#endif
}

std::vector<std::string> search_dirs() {
#ifdef _WIN32
  constexpr char sep = ';';
  const char* fallback = "C:\\Windows\\System32";
#else
  constexpr char sep = ':';
  const char* fallback = "/bin:/usr/bin";
  char confstr_path[1024] = {};
  // A result of zero means the system has no such value, and the fixed fallback stays.
  if (::confstr(_CS_PATH, confstr_path, sizeof confstr_path) > 0) fallback = confstr_path;
#endif
  const char* env = std::getenv("PATH");
  // A PATH that is set but empty does not use the fallback; it yields one empty entry.
  const std::string path = env ? env : fallback;
  std::vector<std::string> dirs;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(sep, start);
    // Empty pieces are kept because they have a meaning to the caller: "/usr/bin::/bin" gives
    // "/usr/bin", "" and "/bin".
    dirs.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return dirs;
}

}  // namespace

std::optional<std::string> find_executable(const std::string& name) {
  for (const std::string& dir : search_dirs()) {
    // An empty entry is the current directory, as the shell reads it.
    const fs::path base = dir.empty() ? fs::path(".") : fs::path(dir);
#ifdef _WIN32
    const fs::path candidates[] = {base / (name + ".exe"), base / name};
#else
    const fs::path candidates[] = {base / name};
#endif
    for (const fs::path& candidate : candidates) {
      if (!is_executable(candidate)) continue;
      // Never the working directory's copy, nor a link there to elsewhere.
      std::error_code ec, ec_dir, ec_cwd;
      // Links are resolved before the comparison, so a link in a PATH directory that leads into
      // the working directory is caught as well. If any of the three paths cannot be resolved, the
      // match is refused.
      const fs::path found = fs::canonical(candidate, ec);
      const fs::path found_in = fs::canonical(base, ec_dir);
      const fs::path cwd = fs::canonical(fs::current_path(ec_cwd), ec_cwd);
      if (ec || ec_dir || ec_cwd || found.parent_path() == cwd || found_in == cwd) return std::nullopt;
      // Returns the candidate's own name, not the link's target, and makes it absolute so that a
      // relative PATH entry still names the same file later.
      return fs::absolute(candidate).lexically_normal().string();
    }
  }
  return std::nullopt;
}

namespace decode {

// Reads both pipes at once on the calling thread. Draining one after the other could hang, with
// the child blocked on a full pipe nobody is reading.
ChildResult run_child(const std::string& exe, const std::vector<std::string>& args, double timeout_s,
                      std::size_t max_out_bytes) {
  boost::asio::io_context io;
  bp::async_pipe out_pipe(io), err_pipe(io);
  ChildResult result;
  std::error_code spawn_error;
  bp::child child(bp::exe = exe, bp::args = args, bp::std_out > out_pipe, bp::std_err > err_pipe,
                  bp::std_in < bp::null, spawn_error);
  if (spawn_error) throw RuntimeError(spawn_error.message());

  // One deadline covers reading and exit together: with a 10 s limit and outputs that end after
  // 9.5 s, the child has 0.5 s left to exit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  boost::asio::steady_timer timer(io, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(timeout_s)));
  // Closing the pipes and cancelling the timer ends the pending operations, which lets `io.run`
  // return even if a process started by the child still holds the outputs open.
  auto kill = [&] {
    std::error_code ignored;
    child.terminate(ignored);
    boost::system::error_code ec;
    out_pipe.close(ec);
    err_pipe.close(ec);
    timer.cancel();
  };
  int open_pipes = 2;
  std::array<char, 65536> out_buf{}, err_buf{};
  // The handler calls this function object again through a reference, so the object, the buffers
  // and the result must all stay alive until `io.run` returns.
  std::function<void(bp::async_pipe&, std::array<char, 65536>&, std::string&, bool)> read_more =
      [&](bp::async_pipe& pipe, std::array<char, 65536>& buf, std::string& into, bool is_out) {
        pipe.async_read_some(boost::asio::buffer(buf),
                             [&, is_out](const boost::system::error_code& ec, std::size_t n) {
                               // Appended before the error is looked at, so bytes delivered
                               // together with an error are kept.
                               into.append(buf.data(), n);
                               // Exactly `max_out_bytes` is still accepted. The text can pass the
                               // limit by up to one buffer, 65536 bytes, before this stops it.
                               if (is_out && into.size() > max_out_bytes) {
                                 result.overflow = true;
                                 kill();
                                 return;
                               }
                               if (ec) {
                                 // Without this cancel, `io.run` would wait out the whole time
                                 // limit after both outputs had ended.
                                 if (--open_pipes == 0) timer.cancel();
                                 return;
                               }
                               read_more(pipe, buf, into, is_out);
                             });
      };
  read_more(out_pipe, out_buf, result.out, true);
  read_more(err_pipe, err_buf, result.err, false);
  timer.async_wait([&](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: both outputs ended first
    result.timed_out = true;
    kill();
  });
  io.run();

  // Both outputs have ended; the child has the rest of its time to exit.
  std::error_code ec;
  // A program can close its outputs and go on running, so its exit is polled separately, every 2
  // ms.
  while (!result.timed_out && !result.overflow && child.running(ec) && !ec) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      child.terminate(ec);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Collects the child in every case, killed or not, and must come before `exit_code` is read.
  child.wait(ec);
  // A killed child reports -1, so a caller testing for zero cannot take cut-off output for a
  // success.
  result.exit_code = (result.timed_out || result.overflow) ? -1 : child.exit_code();
  return result;
}

}  // namespace decode

}  // namespace vk
