/*
 * Works out where shipped data and per-user files live, from the running executable's location and
 * a few environment variables. Shipped folders come from a climb up the executable's parents,
 * while user folders are built from a base that the environment can override. Nothing is cached or
 * created here, so a returned folder may not exist.
 */
#include "base/paths.hpp"

#include <cstdlib>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vk {

namespace {

fs::path env_path(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? fs::path(v) : fs::path();
}

// A lookup error counts as "not a directory" instead of throwing.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

fs::path home_dir() {
#ifdef _WIN32
  fs::path h = env_path("USERPROFILE");
#else
  fs::path h = env_path("HOME");
#endif
  return h.empty() ? fs::current_path() : h;
}

fs::path executable_dir() {
#ifdef _WIN32
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).parent_path();
#else
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
#endif
}

fs::path app_dir() {
  fs::path dir = executable_dir();
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    if (is_dir(p / "presets") && is_dir(p / "ui")) return p;
    // The parent of a root path is the root itself, so without this break the climb would never
    // end.
    if (p == p.parent_path()) break;
  }
#ifdef VK_SOURCE_DIR
  return fs::path(VK_SOURCE_DIR);
#else
  return dir;
#endif
}

// Presets beside the executable win even without a ui folder there, which the climb in `app_dir`
// would demand.
fs::path presets_dir() {
  fs::path beside = executable_dir() / "presets";
  if (is_dir(beside)) return beside;
  return app_dir() / "presets";
}

fs::path ui_dir() { return app_dir() / "ui"; }

fs::path user_config_dir() {
#ifdef _WIN32
  fs::path base = env_path("APPDATA");
  if (base.empty()) base = home_dir() / "AppData" / "Roaming";
#else
  fs::path base = env_path("XDG_CONFIG_HOME");
  if (base.empty()) base = home_dir() / ".config";
#endif
  return base / "VelmoraKaraoke";
}

fs::path presets_user_dir() { return user_config_dir() / "presets"; }

}  // namespace vk
