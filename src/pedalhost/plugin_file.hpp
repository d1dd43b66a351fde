#pragma once
// Plug-in files (VST3) on JUCE's hosting classes. Loading, preparing, the
// editor and destruction run on the module's own JUCE message thread, which
// starts with the first file loaded.

#include <memory>

#include "pedalhost/instance.hpp"

namespace vk::host {

/// A hosted plug-in; null with `err` filled when the file is not a plug-in
/// this host can load.
std::unique_ptr<vk_plugin> load_plugin_file(const char* path, vk_error* err);

/// Frees any instance; a hosted plug-in is freed on the message thread.
void destroy_instance(vk_plugin* p);

/// Blocks until the editor's window is closed (by the user or with its plug-in).
void wait_for_editor(vk_editor* e);
void free_editor_handle(vk_editor* e);

}  // namespace vk::host
