// The module's C entry point and the table it hands the program.
#include <memory>
#include <string>

#include "pedalhost/instance.hpp"
#include "pedalhost/pedal.hpp"
#include "pedalhost/plugin_file.hpp"

// Default for processors that do not override it: err is filled and null comes back, which the
// table's open_editor turns into 0.
vk_editor* vk_plugin::open_editor(vk_error* err) {
  vk::host::fail(err, "RuntimeError", "this processor has no editor");
  return nullptr;
}

namespace vk::host {

namespace {

// Nothing may escape into the program: a C++ exception crossing the C
// interface would be undefined behaviour.
template <typename F>
auto guarded(vk_error* err, F&& f, decltype(f()) failed) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    fail(err, "RuntimeError", e.what());
  } catch (...) {
    fail(err, "RuntimeError", "the plug-in host failed");
  }
  // Reached only after a catch. A callback that reports failure by its return value leaves through
  // the try, so the text it put in err stays.
  return failed;
}

// Builds an unprepared pedal and drops it at once, so the answer follows the same lookup that
// create_builtin uses.
int has_builtin(const char* key) { return make_pedal(key) != nullptr; }

vk_plugin* create_builtin(const char* key, vk_error* err) {
  return guarded(
      err,
      [&]() -> vk_plugin* {
        auto p = make_pedal(key);
        if (!p) fail(err, "KeyError", std::string("this host build has no processor for '") + key + "'");
        // Ownership passes to the caller, who gives it back through destroy; an empty p releases
        // as null.
        return p.release();
      },
      nullptr);
}

vk_plugin* load_file(const char* path, vk_error* err) {
  return guarded(
      err, [&]() -> vk_plugin* { return load_plugin_file(path, err).release(); }, nullptr);
}

int prepare(vk_plugin* p, double sr, int frames, vk_error* err) {
  return guarded(
      err, [&] { return p->prepare(sr, frames, err) ? 1 : 0; }, 0);
}

void destroy(vk_plugin* p) { destroy_instance(p); }

int param_count(vk_plugin* p) { return p->param_count(); }

// There is no err to fill here: fail ignores null, so an exception ends as a plain 0.
int param_info(vk_plugin* p, int index, vk_param_info* out) {
  return guarded(
      nullptr, [&] { return p->param_info(index, out) ? 1 : 0; }, 0);
}

int set_param(vk_plugin* p, const char* name, double value, double* landed, vk_error* err) {
  return guarded(
      err, [&] { return p->set_param(name, value, landed, err) ? 1 : 0; }, 0);
}

int latency(vk_plugin* p) {
  return guarded(
      nullptr, [&] { return p->latency(); }, 0);
}

// Not wrapped in guarded, because the virtual is noexcept: each implementation has to catch its
// own exceptions.
int process(vk_plugin* p, float* left, float* right, int frames, vk_error* err) {
  return p->process(left, right, frames, err) ? 1 : 0;
}

int has_editor(vk_plugin* p) { return p->has_editor() ? 1 : 0; }

// *out is written on both paths, null on failure. A handle returned here is released with
// free_editor.
int open_editor(vk_plugin* p, vk_editor** out, vk_error* err) {
  *out = guarded(
      err, [&] { return p->open_editor(err); }, static_cast<vk_editor*>(nullptr));
  return *out ? 1 : 0;
}

void wait_editor(vk_editor* e) { wait_for_editor(e); }

void free_editor(vk_editor* e) { free_editor_handle(e); }

// Entries are matched by position, so their order must follow the fields of vk_host_api.
const vk_host_api kApi{
    VK_PEDAL_ABI_VERSION, "juce",     has_builtin, create_builtin, load_file, prepare,    destroy,
    param_count,          param_info, set_param,   latency,        process,   has_editor, open_editor,
    wait_editor,          free_editor};

}  // namespace

}  // namespace vk::host

#ifdef _WIN32
#define VK_EXPORT __declspec(dllexport)
#else
#define VK_EXPORT __attribute__((visibility("default")))
#endif

extern "C" VK_EXPORT const vk_host_api* vk_pedal_host_open(vk_error* err) { return &vk::host::kApi; }
