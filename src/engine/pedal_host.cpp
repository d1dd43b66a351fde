#include "engine/pedal_host.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "engine/pedal_catalog.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace vk {

namespace {

fs::path module_path() { return executable_dir() / PEDAL_HOST_MODULE; }

// The `error_code` overload turns a file system error, such as a denied folder, into false instead
// of an exception.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool carla_present() {
#ifdef _WIN32
  return present("C:\\Program Files\\Carla\\libcarla_standalone2.dll");
#else
  for (const char* dir : {"/usr/lib/carla", "/usr/local/lib/carla", "/usr/lib/x86_64-linux-gnu/carla"})
    if (present(fs::path(dir) / "libcarla_standalone2.so")) return true;
  return false;
#endif
}

struct HostSlot {
  std::mutex lock;
  bool tried = false;
  const vk_host_api* api = nullptr;
  std::string why;
  bool replaced = false;
  const vk_host_api* stand_in = nullptr;
};

HostSlot& host_slot() {
  static HostSlot slot;
  return slot;
}

// Opens the module and asks it for its table. Never closed: the host's own
// threads (its message loop) live until the process ends.
const vk_host_api* open_module(std::string& why) {
  const fs::path file = module_path();
  if (!present(file)) {
    why = file.string() + ": not found";
    return nullptr;
  }
  void* entry = nullptr;
#ifdef _WIN32
  HMODULE handle = LoadLibraryW(file.wstring().c_str());
  if (!handle) {
    why = file.string() + ": cannot be loaded";
    return nullptr;
  }
  entry = reinterpret_cast<void*>(GetProcAddress(handle, "vk_pedal_host_open"));
#else
  // RTLD_NOW resolves the module's functions here, so a missing dependency fails as a load error
  // and not at a later call. RTLD_LOCAL keeps its symbols from being used to resolve those of
  // other libraries.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // `dlerror` clears its message when read, so it is called once and the result kept.
    const char* e = dlerror();
    why = e ? e : file.string() + ": cannot be loaded";
    return nullptr;
  }
  entry = dlsym(handle, "vk_pedal_host_open");
#endif
  if (!entry) {
    why = file.string() + " has no vk_pedal_host_open";
    return nullptr;
  }
  vk_error err{};
  const vk_host_api* api = reinterpret_cast<vk_pedal_host_open_fn>(entry)(&err);
  if (!api) {
    why = std::string(err.kind) + ": " + err.message;
    return nullptr;
  }
  // Checked before any function pointer is used, since another version may lay the table out
  // differently. `abi_version` is the first field, so it can be read before the rest is trusted.
  if (api->abi_version != VK_PEDAL_ABI_VERSION) {
    why = file.string() + " speaks interface version " + std::to_string(api->abi_version) + ", not " +
          std::to_string(VK_PEDAL_ABI_VERSION);
    return nullptr;
  }
  return api;
}

std::string lower_suffix(const fs::path& p) { return lower(p.extension().string()); }

}  // namespace

Json backends() {
  HostSlot& h = host_slot();
  bool juce = false;
  {
    std::lock_guard<std::mutex> g(h.lock);
    // A true here means that the file exists; `first_host` can still fail to load it.
    juce = h.replaced ? h.stand_in != nullptr : present(module_path());
  }
  Json out = Json::object();
  out[BACKENDS[0]] = juce;
  out[BACKENDS[1]] = carla_present();
  return out;
}

std::optional<std::string> available_backend() {
  Json b = backends();
  for (const auto& id : BACKENDS)
    if (b[id].get<bool>()) return id;
  return std::nullopt;
}

const vk_host_api* first_host(std::string* why) {
  HostSlot& h = host_slot();
  std::lock_guard<std::mutex> g(h.lock);
  if (h.replaced) {
    if (!h.stand_in && why) *why = "no plug-in host in this test";
    return h.stand_in;
  }
  if (!h.tried) {
    // Set before the attempt, so a failure is final for this process and later calls return the
    // stored reason. The lock is held while loading, so other callers wait for the outcome.
    h.tried = true;
    h.api = open_module(h.why);
  }
  if (!h.api && why) *why = h.why;
  return h.api;
}

// `tried` and `api` stay as they are, so after `restore_first_host` a module that was already
// loaded is used again.
void replace_first_host(const vk_host_api* api) {
  HostSlot& h = host_slot();
  std::lock_guard<std::mutex> g(h.lock);
  h.replaced = true;
  h.stand_in = api;
}

void restore_first_host() {
  HostSlot& h = host_slot();
  std::lock_guard<std::mutex> g(h.lock);
  h.replaced = false;
  h.stand_in = nullptr;
}

std::vector<std::string> default_scan_dirs() {
#ifdef _WIN32
  return {"C:\\Program Files\\Common Files\\VST3", "C:\\Program Files\\VSTPlugins",
          "C:\\Program Files\\Common Files\\CLAP"};
#elif defined(__linux__) || defined(__APPLE__) || defined(__unix__)
  const fs::path home = home_dir();
  return {"/usr/lib/vst3", "/usr/local/lib/vst3", (home / ".vst3").string(), (home / ".clap").string()};
#else
  return {};
#endif
}

Json scan_plugins(const std::vector<std::string>& dirs) {
  const std::vector<std::string> roots = dirs.empty() ? default_scan_dirs() : dirs;
  Json out = Json::array();
  // Holds lower-cased paths across all roots, so overlapping roots, or paths that differ only in
  // case, yield one entry.
  std::set<std::string> seen;
  for (const auto& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    std::vector<fs::path> found;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    // An error while advancing ends the walk of this root only; what was found so far is kept.
    for (; !ec && it != end; it.increment(ec)) {
      const std::string suffix = lower_suffix(it->path());
      if (std::find(PLUGIN_SUFFIXES.begin(), PLUGIN_SUFFIXES.end(), suffix) == PLUGIN_SUFFIXES.end())
        continue;
      found.push_back(it->path());
      // A bundle folder is one entry: what it holds is the plug-in's own.
      if (it->is_directory(ec)) it.disable_recursion_pending();
    }
    // Directory order is unspecified; sorting makes the list repeatable within each root, while
    // the roots keep their given order.
    std::sort(found.begin(), found.end());
    for (const auto& p : found) {
      if (!seen.insert(lower(p.string())).second) continue;
      out.push_back({{"path", p.string()},
                     {"name", p.stem().string()},
                     {"suffix", lower_suffix(p)},
                     {"dir", p.parent_path().string()}});
    }
  }
  return out;
}

Json builtin_catalog() {
  Json out = Json::array();
  const vk_host_api* host = first_host();
  if (!host) return out;
  for (const auto& p : builtin_pedals()) {
    // The key is copied into a `std::string` because the C interface needs a terminated string,
    // which a `string_view` does not promise.
    if (!host->has_builtin(std::string(p.key).c_str())) continue;
    out.push_back({{"id", std::string(BUILTIN_PREFIX) + std::string(p.key)},
                   {"name", std::string(p.name)},
                   {"group", std::string(p.group)},
                   {"blurb", std::string(p.blurb)},
                   {"params", p.params.size()}});
  }
  return out;
}

}  // namespace vk
