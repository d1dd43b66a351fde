// Finding the platform's window library. On Linux it is a component of our
// own beside the program, loaded here; a missing component, a missing
// WebKitGTK or a missing display all surface as WindowUnavailable.
#include "window/window_layer.hpp"

#ifndef _WIN32
#include <dlfcn.h>

#include "base/paths.hpp"
#endif

namespace vk {

#ifdef _WIN32
std::unique_ptr<WindowLibrary> open_webview2_library();

std::unique_ptr<WindowLibrary> load_window_library() { return open_webview2_library(); }
#else
std::unique_ptr<WindowLibrary> load_window_library() {
  const std::string file = (executable_dir() / WINDOW_COMPONENT).string();
  // Never closed: the library's threads and GTK's state live until exit.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    throw WindowUnavailable(why ? why : file + ": cannot be loaded");
  }
  using Open = WindowLibrary* (*)(std::string*);
  auto open = reinterpret_cast<Open>(dlsym(handle, "vk_open_window_library"));
  if (!open) throw WindowUnavailable(file + " has no vk_open_window_library");
  std::string why;
  WindowLibrary* lib = open(&why);
  if (!lib) throw WindowUnavailable(why.empty() ? "the window library did not start" : why);
  return std::unique_ptr<WindowLibrary>(lib);
}
#endif

}  // namespace vk
