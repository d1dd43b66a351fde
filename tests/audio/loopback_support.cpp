/*
 * Gives audio tests a private PulseAudio server, child processes, a sine tone with a matching
 * frequency estimate, and counters on three libpulse calls. Starting the server exports variables
 * that point later clients at its socket, spawns it through Child, polls until it answers, then
 * attaches a reader to the sink's monitor. Stopping drops the reader first and removes the
 * variables only after the server has ended, since the shutdown command runs under them. The
 * wrappers at the end add to one shared counter object before they pass each call on.
 */
#include "loopback_support.hpp"

#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

namespace vk::test {

PulseCalls& pulse_calls() {
  static PulseCalls c;
  return c;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied before the change, because setenv may invalidate the pointer that
  // getenv returned. An empty optional records that the variable was unset, which differs from
  // being set to an empty string.
  if (const char* v = std::getenv(name)) old_ = v;
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

std::optional<std::string> PulseServer::start() {
  if (std::system("command -v pulseaudio >/dev/null 2>&1 && command -v pactl >/dev/null 2>&1") != 0)
    return "pulseaudio or pactl is not installed";
  // mkdtemp replaces the X's in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/vk-loopback-XXXXXX";
  if (!::mkdtemp(tmpl)) return "cannot make a private runtime folder";
  dir_ = tmpl;
  // Server and clients (this process, pactl, paplay) meet on the private socket.
  ::setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + dir_ + "/native").c_str(), 1);
  ::setenv("PULSE_STATE_PATH", dir_.c_str(), 1);
  // In the foreground, as a child of this process, so it is reaped here.
  server_ = std::make_unique<Child>(std::vector<std::string>{
      "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "--disallow-exit", "-n",
      "--log-target=file:" + dir_ + "/server.log",
      "--load=module-null-sink sink_name=" + std::string(SINK) + " rate=44100",
      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native"});
  if (!server_->started()) return "pulseaudio could not be started";
  for (int i = 0; i < 250; ++i) {  // up to 5 s
    // Checked before each poll, so a server that died ends the wait at once. Only the child is
    // dropped here, not dir_, so the log named in the message is still there to read.
    if (!server_->running()) {
      server_.reset();
      return "pulseaudio exited at start (see its log in " + dir_ + ")";
    }
    if (run("pactl info")) {
      keeper_ = std::make_unique<Child>(std::vector<std::string>{
          "parec", "--latency-msec=20", "--raw", "--device=" + std::string(SINK) + ".monitor"});
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return "pulseaudio started but pactl info did not answer within 5 s";
}

void PulseServer::stop() {
  keeper_.reset();
  if (server_) {
    // Runs while the PULSE_ variables still point at the private folder, so it addresses this
    // server. The loop then allows about 2 s (100 waits of 20 ms) for it to go.
    run("pulseaudio -k");
    for (int i = 0; i < 100 && server_->running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server_.reset();  // SIGTERM if it is still there, then reaped
  }
  ::unsetenv("PULSE_SERVER");
  ::unsetenv("PULSE_RUNTIME_PATH");
  ::unsetenv("PULSE_STATE_PATH");
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

bool PulseServer::run(const std::string& command) const {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

Child::Child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow from the strings in argv, which outlive the spawn call; the list must end
  // with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // When the spawn fails pid_ keeps its -1, which started() reports as false.
  if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended. Clearing
  // pid_ then keeps the destructor from signalling a number that the system may have given to
  // another process.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void write_tone_wav(const std::string& path, double freq_hz, double seconds, int rate, double amplitude) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return;
  std::vector<float> x(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * freq_hz * static_cast<double>(i) / rate));
  sf_writef_float(f, x.data(), static_cast<sf_count_t>(x.size()));
  sf_close(f);
}

double tone_frequency_hz(const std::vector<float>& x, int rate, float floor) {
  // first equal to x.size() means no loud sample yet. Silence leaves first at the size and last at
  // 0, and a single loud sample makes them equal; both cases return 0.0 below.
  std::size_t first = x.size(), last = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) > floor) {
      if (first == x.size()) first = i;
      last = i;
    }
  if (first >= last) return 0.0;
  std::vector<double> rising;
  // A straight line between the two samples places the crossing: x[i] = -0.1 and x[i + 1] = 0.3
  // give i + 0.25. Stopping before last keeps x[i + 1] in range.
  for (std::size_t i = first; i < last; ++i)
    if (x[i] <= 0.0f && x[i + 1] > 0.0f) rising.push_back(static_cast<double>(i) + x[i] / (x[i] - x[i + 1]));
  if (rising.size() < 10) return 0.0;
  // The median period: a player that underruns on a loaded machine leaves
  // stretches of silence in the sink, which lengthen a few periods and must
  // not drag the estimate down.
  std::vector<double> periods;
  for (std::size_t i = 1; i < rising.size(); ++i) periods.push_back(rising[i] - rising[i - 1]);
  // Ten crossings give nine periods, and index 4 is the middle one. A median of 100 samples at
  // rate 44100 returns 441 Hz.
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  return rate / periods[periods.size() / 2];
}

}  // namespace vk::test

extern "C" {
// With --wrap the linker sends calls of pa_context_new to __wrap_pa_context_new and resolves the
// __real_ name to the library's own function. It matches plain symbol names, hence the C linkage.
pa_context* __real_pa_context_new(pa_mainloop_api*, const char*);
int __real_pa_context_connect(pa_context*, const char*, pa_context_flags_t, const pa_spawn_api*);
int __real_pa_stream_connect_record(pa_stream*, const char*, const pa_buffer_attr*, pa_stream_flags_t);

pa_context* __wrap_pa_context_new(pa_mainloop_api* api, const char* name) {
  ++vk::test::pulse_calls().context_new;
  return __real_pa_context_new(api, name);
}
int __wrap_pa_context_connect(pa_context* c, const char* server, pa_context_flags_t flags,
                              const pa_spawn_api* api) {
  ++vk::test::pulse_calls().context_connect;
  return __real_pa_context_connect(c, server, flags, api);
}
int __wrap_pa_stream_connect_record(pa_stream* s, const char* dev, const pa_buffer_attr* attr,
                                    pa_stream_flags_t flags) {
  ++vk::test::pulse_calls().stream_connect_record;
  return __real_pa_stream_connect_record(s, dev, attr, flags);
}
}
