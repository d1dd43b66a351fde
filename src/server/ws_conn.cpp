#include "server/ws_conn.hpp"

#include <chrono>

#include "server/platform.hpp"
#include "server/ws_frame.hpp"

namespace vk {

namespace {
// A client that has not taken any bytes for this long is treated as gone.
constexpr int SEND_TIMEOUT_S = 5;
// Frames written with one system call at most.
constexpr std::size_t BATCH_BYTES = 256u << 10;
// Under sustained traffic (the previous write was less than this long ago) the
// writer gathers frames for up to COALESCE before writing them with one call.
// A lone frame after a quiet spell goes out at once.
constexpr auto BUSY_GAP = std::chrono::microseconds(2000);
constexpr auto COALESCE = std::chrono::microseconds(1000);
}  // namespace

WSConn::WSConn(std::shared_ptr<boost::asio::ip::tcp::socket> sock) : sock_(std::move(sock)) {}

WSConn::~WSConn() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_writer_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

bool WSConn::send(const Json& obj) {
  if (obj.is_string()) return send_text(obj.get_ref<const std::string&>());
  std::string text;
  try {
    text = dump_json(obj);
  } catch (const Json::type_error&) {
    // Text that is not valid UTF-8 is sent with replacement characters.
    text = obj.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
  return send_text(text);
}

bool WSConn::send_text(std::string_view text) {
  return send_shared(std::make_shared<const std::string>(encode_frame(text, OP_TEXT)));
}

bool WSConn::send_raw(std::string_view frame) {
  return send_shared(std::make_shared<const std::string>(frame));
}

bool WSConn::send_shared(const Bytes& frame) {
  bool needs_wake = false;
  const bool ok = enqueue(frame, needs_wake);
  if (needs_wake) wake();
  return ok;
}

bool WSConn::enqueue(const Bytes& frame, bool& needs_wake) {
  needs_wake = false;
  if (!alive_.load()) return false;
  std::lock_guard<std::mutex> g(lock_);
  if (queued_bytes_ + frame->size() > MAX_QUEUED_BYTES) {
    close();
    return false;
  }
  queue_.push_back(frame);
  queued_bytes_ += frame->size();
  needs_wake = writer_idle_;
  return true;
}

void WSConn::start_writer() {
  if (!writer_.joinable()) writer_ = std::thread([this] { writer_loop(); });
}

void WSConn::writer_loop() {
  using clock = std::chrono::steady_clock;
  std::string batch;
  auto last_write = clock::now() - BUSY_GAP;
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    writer_idle_ = true;
    cv_.wait(g, [this] { return stop_writer_ || !queue_.empty(); });
    writer_idle_ = false;
    if (queue_.empty()) return;  // asked to stop and nothing left
    if (!stop_writer_ && clock::now() - last_write < BUSY_GAP) {
      // Busy: let more frames join this write (enqueuers do not wake us).
      cv_.wait_until(g, last_write + COALESCE,
                     [this] { return stop_writer_ || queued_bytes_ >= BATCH_BYTES; });
    }
    batch.clear();
    while (!queue_.empty() && (batch.empty() || batch.size() + queue_.front()->size() <= BATCH_BYTES)) {
      batch += *queue_.front();
      queued_bytes_ -= queue_.front()->size();
      queue_.pop_front();
    }
    writing_ = true;
    g.unlock();
    const bool ok = alive_.load() && write_all(*sock_, batch);
    last_write = clock::now();
    g.lock();
    writing_ = false;
    if (finishing_) cv_.notify_all();
    if (!ok) {
      // The handler's blocked read then ends too.
      close();
      queue_.clear();
      queued_bytes_ = 0;
    }
  }
}

void WSConn::finish(int timeout_ms) {
  std::unique_lock<std::mutex> g(lock_);
  finishing_ = true;
  cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return queue_.empty() && !writing_; });
  stop_writer_ = true;
  queue_.clear();
  queued_bytes_ = 0;
  g.unlock();
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void WSConn::close() {
  alive_.store(false);
  boost::system::error_code ec;
  sock_->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
}

bool write_all(boost::asio::ip::tcp::socket& sock, std::string_view data) {
  // Plain sends on the native handle: Asio's blocking write would wait out the
  // socket's send time-out instead of failing.
  const auto fd = static_cast<platform::SocketHandle>(sock.native_handle());
  std::size_t done = 0;
  while (done < data.size()) {
    const long n = platform::send_some(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void configure_socket(boost::asio::ip::tcp::socket& sock) {
  boost::system::error_code ec;
  sock.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  platform::set_send_timeout(static_cast<platform::SocketHandle>(sock.native_handle()), SEND_TIMEOUT_S);
}

std::size_t read_some(boost::asio::ip::tcp::socket& sock, std::uint8_t* buf, std::size_t n,
                      const Deadline* deadline) {
  const auto fd = static_cast<platform::SocketHandle>(sock.native_handle());
  // The deadline bounds the whole wait, however the bytes trickle in: each
  // read waits only for what is left of it.
  if (deadline && deadline->active()) {
    const int left = deadline->remaining_ms();
    if (left <= 0 || !platform::wait_readable(fd, left)) return 0;
  }
  const long got = platform::recv_some(fd, reinterpret_cast<char*>(buf), n);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

}  // namespace vk
