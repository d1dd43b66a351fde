#pragma once
// The windowed build's last words: a startup failure shown in a dialog and
// kept in "startup-error.log", and (on Windows) handing the default
// microphone back when the program ends.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "window/window_layer.hpp"
#include "window/window_state.hpp"

namespace vk {

/// The dialog's summary: the end-of-program text trimmed when there is one,
/// else the description's last non-blank line, else "Unknown error.".
std::string fatal_summary(const std::string& description, const std::optional<std::string>& exit_text);

/// "Velmora Karaoke could not start.\n\n{summary}" and, when the log was
/// written, "\n\nFull details were written to:\n{path}".
std::string fatal_message(const std::string& summary, const std::optional<std::filesystem::path>& log);

/// Prints the description (and the message) to `err`, replaces
/// "startup-error.log" in the state folder, shows the message (the library's
/// dialog when one is loaded; MessageBoxW on Windows) and returns 1. Never
/// throws.
int show_fatal(const std::string& description, const std::optional<std::string>& exit_text,
               const WindowStateFile& file, WindowLibrary* library, std::ostream& err) noexcept;

/// On Windows, runs "MIC-RESTORE.ps1" from the program's folder when it is
/// there (hidden, output discarded, at most 60 s); every failure is ignored.
/// Does nothing elsewhere.
void restore_default_mic() noexcept;

}  // namespace vk
