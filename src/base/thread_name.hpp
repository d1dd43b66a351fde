#pragma once
// Names the calling thread so that it shows in debuggers, `top -H` and
// /proc/<pid>/task/<tid>/comm. Linux keeps at most 15 characters.

#include <string>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace vk {

inline void set_current_thread_name(const std::string& name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
  (void)name;
#endif
}

}  // namespace vk
