#pragma once
// Files replaced in one atomic step, and the failure kinds of the operating
// system's file errors.
//
// A write goes to a short temporary name in the target's own folder
// (".vk-<pid>-<six letters>.tmp", so the name fits wherever the target's name
// fits), is flushed and forced to the disk, and is then renamed over the
// target. A crash leaves the old file or the new one, never a torn one; what a
// killed writer leaves behind is a temporary of that pattern, which
// `remove_stale_temporaries` clears at the next start.
//
// Threads: any; concurrent writers of one target each use their own temporary
// and the last rename wins.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"

namespace vk {

/// A failure reported by the operating system, with the kind its error code
/// maps to ("PermissionError", "FileNotFoundError", ..., else "OSError").
class OSError : public Error {
 public:
  OSError(const std::error_code& code, const std::string& message);
  const std::error_code& code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

/// The kind name for an operating-system error code: "PermissionError",
/// "FileNotFoundError", "IsADirectoryError", "NotADirectoryError",
/// "FileExistsError", else "OSError". Works for POSIX and Windows codes.
std::string os_error_kind(const std::error_code& ec);

/// Throws the OSError of a failed file operation on `path`, worded
/// "[Errno N] description: 'path'".
[[noreturn]] void throw_os_error(const std::error_code& ec, const std::filesystem::path& path);

/// Creates the folder (and its parents) when missing, then replaces `path` by
/// `text` in one atomic step. On failure the temporary file is removed, the
/// old file is untouched, and an OSError naming the file escapes.
void write_file_atomically(const std::filesystem::path& path, std::string_view text);

/// Whether a file name has the pattern of this writer's temporaries.
bool is_atomic_temporary_name(const std::string& filename);

/// Removes the temporaries of `write_file_atomically` left in `dir` by a
/// writer that is gone: one whose process is no longer running, one of this
/// process that no write of this process has open, or one older than ten
/// minutes. Other files are never touched; failures are ignored. Returns how
/// many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir);

}  // namespace vk
