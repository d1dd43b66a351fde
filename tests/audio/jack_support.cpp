#include "audio/jack_support.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "audio/devices.hpp"
#include "audio/library_worker.hpp"
#include "audio/pa_library.hpp"

extern char** environ;

namespace vk::test {

namespace {

/// A JACK test that dies on a signal says where: the faulting thread's stack
/// goes to standard error before the default action ends the process, and
/// standard output is written through so the last test started is on record
/// even when the output is a pipe. A crash seen once in many runs inside
/// libjack or PortAudio is otherwise only a name and an exit code.
void report_fatal_signal(int sig) {
  char line[96];
  const int n = std::snprintf(line, sizeof line, "\n*** fatal signal %d (%s) in thread %ld; stack:\n", sig,
                              ::strsignal(sig), static_cast<long>(::gettid()));
  if (n > 0) (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(n));
  void* frames[64];
  ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

struct FatalSignalReport {
  FatalSignalReport() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    void* warm[1];
    ::backtrace(warm, 1);  // loads the unwinder now, not inside the handler
    static char alt_stack[1 << 16];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_handler = report_fatal_signal;
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(sig, &sa, nullptr);
  }
} const fatal_signal_report;

jack_client_t* open_client(const std::string& name) {
  jack_status_t status{};
  const char* server = std::getenv("JACK_DEFAULT_SERVER");
  if (server)
    return jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                            &status, server);
  return jack_client_open(name.c_str(), JackNoStartServer, &status);
}

/// Locks one of a few fixed server names, so test processes running at the
/// same time never share a server while a name stays in use from run to run.
/// JACK keeps a registry of eight server slots, and a server killed without
/// its clean-up keeps its slot until a server of the same name starts again:
/// with names of their own (the process id, say) every such kill would hold a
/// slot for good. -1 when every name is taken.
int lock_server_slot(std::string& name) {
  for (int k = 0; k < 6; ++k) {
    const auto path =
        std::filesystem::temp_directory_path() / ("vk-jack-slot-" + std::to_string(k) + ".lock");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      name = "vk-audio-test-" + std::to_string(k);
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

}  // namespace

bool JackServer::start(int rate, int period) {
  silence_audio_chatter();  // the readiness poll fails until the server is up
  if (slot_fd_ < 0) slot_fd_ = lock_server_slot(name_);
  if (slot_fd_ < 0) name_ = "vk-audio-test-" + std::to_string(::getpid());  // every fixed name is busy
  ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
  std::string r = std::to_string(rate), p = std::to_string(period);
  // A generous client time-out (-t, ms): on a loaded machine the default lets
  // a client's connection handshake time out.
  std::vector<std::string> args = {"jackd", "-n", name_, "-t", "10000", "-d", "dummy", "-r", r, "-p", p};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  log_path_ = (std::filesystem::temp_directory_path() / (name_ + ".log")).string();
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    pid_ = -1;
    return false;
  }
  if (pid_ == 0) {
    // The server goes with the test: a test killed by its time-out must not
    // leave a JACK server behind to disturb the next one.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    // The server holds its name's lock too, so the name stays taken until
    // the server itself has gone: one left shutting down after its test
    // crashed (it waits out the dead client) is not met by the next test's
    // server under the same name ("server already active").
    if (slot_fd_ >= 0) ::fcntl(slot_fd_, F_SETFD, 0);
    const int out = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    ::execvp("jackd", argv.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (jack_client_t* c = open_client("vk-ready")) {
      jack_client_close(c);
      return true;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it gave up (no free server slot, say)
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return false;
}

std::string JackServer::log() const {
  std::ifstream in(log_path_);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

void JackServer::stop() {
  if (pid_ > 0) {
    // A stop or terminate that outlived its caller's wait still runs on the
    // library worker, inside libjack; a server that leaves under it crashes
    // the process. Give it its time first (a held test gate is let go by
    // then).
    if (!library_idle()) {
      const auto t0 = std::chrono::steady_clock::now();
      const bool idle = eventually([] { return library_idle(); }, 60.0);
      const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::fprintf(stderr, "JACK server stop: the library worker was busy; %s after %.3f s\n",
                   idle ? "it finished" : "still busy", waited);
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (!log_path_.empty()) std::filesystem::remove(log_path_);
  log_path_.clear();
  if (slot_fd_ >= 0) {
    ::close(slot_fd_);  // the name is free for the next server
    slot_fd_ = -1;
  }
}

JackClient::JackClient(const std::string& name) : client_(open_client(name)) {}

JackClient::~JackClient() {
  if (client_) jack_client_close(client_);
}

std::string JackClient::find_port(const std::string& pattern) const {
  if (!client_) return "";
  const char** ports = jack_get_ports(client_, pattern.c_str(), nullptr, 0);
  std::string found = ports && ports[0] ? ports[0] : "";
  if (ports) jack_free(ports);
  return found;
}

bool JackClient::connect(const std::string& from, const std::string& to) {
  return client_ && jack_connect(client_, from.c_str(), to.c_str()) == 0;
}

bool JackClient::disconnect(const std::string& from, const std::string& to) {
  return client_ && jack_disconnect(client_, from.c_str(), to.c_str()) == 0;
}

jack_nframes_t JackClient::frames() const { return client_ ? jack_last_frame_time(client_) : 0; }

jack_nframes_t JackClient::frames_since(jack_nframes_t mark) const {
  return static_cast<jack_nframes_t>(frames() - mark);  // the clock wraps at 2^32
}

bool JackClient::wait_frames(jack_nframes_t mark, jack_nframes_t count, double seconds) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (frames_since(mark) < count) {
    if (!client_ || std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void sleep_s(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

bool eventually(const std::function<bool()>& done, double seconds, double poll_s) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    sleep_s(poll_s);
  }
  return true;
}

bool portaudio_sees_jack(double seconds) {
  return eventually(
      [] {
        for (const auto& r : device_table(true, true).rows)
          if (r.hostapi == "JACK Audio Connection Kit") return true;
        return false;
      },
      seconds);
}

std::string ran_in_step(long long blocks, long long server_frames, int block_frames) {
  const long long cycles = server_frames / block_frames;
  const std::string figures = std::to_string(blocks) + " blocks of " + std::to_string(block_frames) +
                              " frames while the server processed " + std::to_string(server_frames) +
                              " frames";
  if (cycles <= 0) return "the server processed no block: " + figures;
  if (blocks > cycles + 2) return "more blocks than the server ran: " + figures;
  if (blocks * 2 < cycles) return "the stream fell behind the server: " + figures;
  return "";
}

ToneClient::ToneClient(double freq_hz, float amplitude) : JackClient("vk-tone"), amplitude_(amplitude) {
  if (!client_) return;
  step_ = 2.0 * M_PI * freq_hz / jack_get_sample_rate(client_);
  port_ = jack_port_register(client_, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  jack_set_process_callback(client_, &ToneClient::process, this);
  jack_activate(client_);
}

ToneClient::~ToneClient() {
  if (client_) jack_deactivate(client_);
}

std::string ToneClient::port_name() const { return port_ ? jack_port_name(port_) : ""; }

int ToneClient::process(jack_nframes_t n, void* user) {
  auto* self = static_cast<ToneClient*>(user);
  auto* out = static_cast<float*>(jack_port_get_buffer(self->port_, n));
  for (jack_nframes_t i = 0; i < n; ++i) {
    out[i] = self->amplitude_ * static_cast<float>(std::sin(self->phase_));
    self->phase_ += self->step_;
  }
  self->phase_ = std::fmod(self->phase_, 2.0 * M_PI);
  return 0;
}

LoopbackWatcher::LoopbackWatcher() : JackClient("vk-loop") {
  if (!client_) return;
  jack_activate(client_);
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      std::string out0 = find_port("^PortAudio[^:]*:out_0$"), in0 = find_port("^PortAudio[^:]*:in_0$");
      std::string out1 = find_port("^PortAudio[^:]*:out_1$"), in1 = find_port("^PortAudio[^:]*:in_1$");
      if (!out0.empty() && !in0.empty() && !out1.empty() && !in1.empty()) {
        connected_ = connect(out0, in0) && connect(out1, in1);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

LoopbackWatcher::~LoopbackWatcher() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (client_) jack_deactivate(client_);
}

ClientWatcher::ClientWatcher() : JackClient("vk-watch") {
  if (!client_) return;
  jack_set_client_registration_callback(client_, &ClientWatcher::on_registration, this);
  jack_activate(client_);
}

ClientWatcher::~ClientWatcher() {
  if (client_) jack_deactivate(client_);
}

std::vector<std::string> ClientWatcher::registered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registered_;
}

void ClientWatcher::on_registration(const char* name, int registered, void* user) {
  auto* self = static_cast<ClientWatcher*>(user);
  if (!registered || !name) return;
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->registered_.emplace_back(name);
}

}  // namespace vk::test
