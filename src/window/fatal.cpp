/*
 * Handles the program's last steps when start-up fails or the microphone setting has to be handed
 * back. show_fatal writes the full description to the error stream and a log, then shows a short
 * message built by fatal_summary and fatal_message. Both noexcept functions swallow exceptions,
 * because one escaping would terminate the process.
 */
#include "window/fatal.hpp"

#include <fstream>
#include <ostream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#endif

#include "base/paths.hpp"
#include "base/text.hpp"

namespace vk {

namespace {

#ifdef _WIN32
std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  // The first call only measures, the second fills the buffer. The explicit length means no
  // terminator is counted, and the early return is needed because the conversion rejects a zero
  // length.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}
#endif

}  // namespace

// A non-blank exit text wins; otherwise the last non-blank line is used, so "Trace\n  Bad
// port\n\n" gives "Bad port".
std::string fatal_summary(const std::string& description, const std::optional<std::string>& exit_text) {
  if (exit_text) {
    if (std::string t = trim(*exit_text); !t.empty()) return t;
  }
  std::istringstream lines(description);
  std::string line, last;
  while (std::getline(lines, line)) {
    if (std::string t = trim(line); !t.empty()) last = t;
  }
  return last.empty() ? "Unknown error." : last;
}

std::string fatal_message(const std::string& summary, const std::optional<std::filesystem::path>& log) {
  std::string m = "Velmora Karaoke could not start.\n\n" + summary;
  if (log) m += "\n\nFull details were written to:\n" + log->string();
  return m;
}

int show_fatal(const std::string& description, const std::optional<std::string>& exit_text,
               const WindowStateFile& file, WindowLibrary* library, std::ostream& err) noexcept {
  try {
    err << description << std::endl;
    std::optional<std::filesystem::path> log;
    if (const auto path = file.path("startup-error.log")) {
      std::ofstream out(*path, std::ios::binary | std::ios::trunc);
      out << description << "\n";
      out.close();
      // Tested after close(), so a failed open, write or flush keeps the message from naming a
      // log.
      if (out) log = path;
    }
    const std::string message = fatal_message(fatal_summary(description, exit_text), log);
    err << message << std::endl;
#ifdef _WIN32
    (void)library;
    MessageBoxW(nullptr, wide(message).c_str(), L"Velmora Karaoke", MB_SYSTEMMODAL | MB_ICONERROR);
#else
    if (library) library->show_error("Velmora Karaoke", message);
#endif
  } catch (...) {
    // Nothing is left to show it with.
  }
  return 1;
}

void restore_default_mic() noexcept {
#ifdef _WIN32
  try {
    const auto script = executable_dir() / "MIC-RESTORE.ps1";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(script, ec)) return;
    // Held in a mutable string because CreateProcessW may modify its command-line buffer.
    std::wstring cmd =
        L"powershell.exe -NoProfile -ExecutionPolicy Bypass -File \"" + script.wstring() + L"\"";
    // TRUE makes the NUL handle inheritable, which the child needs to use it for its output.
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = nul;
    si.hStdInput = nullptr;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                       &pi)) {
      // Waits up to 60 seconds, then ends the script so that shutdown cannot hang on it.
      if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 1);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  } catch (...) {
    // The hand-back must never keep the program from ending.
  }
#endif
}

}  // namespace vk
