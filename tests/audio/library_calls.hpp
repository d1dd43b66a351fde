#pragma once
// Counts of calls into PortAudio made by the audio layer. The test executable
// is linked with -Wl,--wrap for these functions, so every call from the
// library's code passes through a counting wrapper first.

#include <atomic>

namespace vk::test {

struct LibraryCalls {
  std::atomic<int> initialize{0};
  std::atomic<int> open_stream{0};
  std::atomic<int> format_supported{0};

  int total() const { return initialize + open_stream + format_supported; }
  void clear() {
    initialize = 0;
    open_stream = 0;
    format_supported = 0;
  }
};

LibraryCalls& library_calls();

}  // namespace vk::test
