#pragma once
// A stand-in plug-in host behind the real C interface (engine/pedal_abi.h),
// for the slot's own rules: a gain with a latency parameter, a right channel
// of its own, failures on demand, and a record of which thread freed what
// and whether a block was still inside an instance when it was freed.

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "engine/pedal_abi.h"
#include "engine/pedal_host.hpp"

namespace vk::test {

struct FakeHost {
  // Behaviour of the next instances.
  int fail_after_blocks = -1;  // a block past this count fails
  bool refuse_load = false;
  // What happened.
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> freed_while_in_use{0};
  std::atomic<int> blocks{0};
  std::thread::id destroyed_on;

  static FakeHost& get() {
    static FakeHost h;
    return h;
  }
  void clear() {
    fail_after_blocks = -1;
    refuse_load = false;
    created = destroyed = freed_while_in_use = blocks = 0;
  }
};

}  // namespace vk::test

// The instance: out-left = gain * in-left, out-right = -gain * in-left, so a
// mono bus that kept the right channel would show it.
struct vk_plugin {
  double gain = 0.5;
  double latency = 0.0;
  int processed = 0;
  std::atomic<int> inside{0};
};

namespace vk::test::fake {

inline void fail(vk_error* e, const char* kind, const std::string& msg) {
  std::snprintf(e->kind, sizeof e->kind, "%s", kind);
  std::snprintf(e->message, sizeof e->message, "%s", msg.c_str());
}

inline vk_plugin* make(vk_error* err) {
  if (FakeHost::get().refuse_load) {
    fail(err, "ValueError", "not a plug-in");
    return nullptr;
  }
  FakeHost::get().created++;
  return new vk_plugin;
}

inline const vk_host_api& api() {
  static const vk_host_api table{
      VK_PEDAL_ABI_VERSION,
      "fake",
      [](const char* key) { return std::strcmp(key, "gain") == 0 ? 1 : 0; },
      [](const char*, vk_error* err) { return make(err); },
      [](const char*, vk_error* err) { return make(err); },
      [](vk_plugin*, double, int, vk_error*) { return 1; },
      [](vk_plugin* p) {
        if (p->inside.load()) FakeHost::get().freed_while_in_use++;
        FakeHost::get().destroyed_on = std::this_thread::get_id();
        FakeHost::get().destroyed++;
        delete p;
      },
      [](vk_plugin*) { return 2; },
      [](vk_plugin* p, int i, vk_param_info* out) {
        *out = vk_param_info{};
        std::snprintf(out->name, sizeof out->name, "%s", i == 0 ? "gain_db" : "latency");
        out->value = i == 0 ? p->gain : p->latency;
        out->min = 0.0;
        out->max = i == 0 ? 4.0 : 4096.0;
        out->has_range = 1;
        out->numeric = 1;
        return 1;
      },
      [](vk_plugin* p, const char* name, double v, double* landed, vk_error* err) {
        double* target = std::strcmp(name, "gain_db") == 0   ? &p->gain
                         : std::strcmp(name, "latency") == 0 ? &p->latency
                                                             : nullptr;
        if (!target) {
          fail(err, "KeyError", std::string("no parameter '") + name + "'");
          return 0;
        }
        if (v < 0.0) {
          fail(err, "ValueError", "refused");
          return 0;
        }
        *target = v;
        *landed = v;
        return 1;
      },
      [](vk_plugin* p) { return static_cast<int>(p->latency); },
      [](vk_plugin* p, float* l, float* r, int n, vk_error* err) {
        p->inside++;
        const int limit = FakeHost::get().fail_after_blocks;
        const bool failing = limit >= 0 && p->processed >= limit;
        p->processed++;
        FakeHost::get().blocks++;
        if (failing) {
          std::snprintf(err->kind, sizeof err->kind, "RuntimeError");
          std::snprintf(err->message, sizeof err->message, "the fake broke");
        } else {
          for (int i = 0; i < n; ++i) {
            l[i] = static_cast<float>(l[i] * p->gain);
            r[i] = -l[i];
          }
        }
        p->inside--;
        return failing ? 0 : 1;
      },
      [](vk_plugin*) { return 0; },
      [](vk_plugin*, vk_editor**, vk_error* err) {
        fail(err, "RuntimeError", "none");
        return 0;
      },
      [](vk_editor*) {},
      [](vk_editor*) {},
  };
  return table;
}

/// Stands the fake in for the first host for one test.
struct Installed {
  Installed() {
    FakeHost::get().clear();
    replace_first_host(&api());
  }
  ~Installed() { restore_first_host(); }
};

}  // namespace vk::test::fake
