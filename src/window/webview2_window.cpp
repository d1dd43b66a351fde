// The Windows window library: a frameless Win32 window hosting WebView2.
// WebView2Loader.dll is loaded at run time, so a machine without the WebView2
// runtime's loader gets the browser instead of a failed start.
#ifdef _WIN32

#include <WebView2.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "window/page_call.hpp"
#include "window/window_layer.hpp"

namespace vk {
namespace {

// Hosts a WebView2 page in a Win32 window and carries calls between the page and the program. The
// entry point at the end finds the loader's create function and registers the window class;
// creating the window makes the bare Win32 window, and run() starts the browser inside it and
// pumps messages until the window is destroyed. A page message is parsed on the UI thread, its
// bridge call runs on the library's worker thread, and the answer is sent back to the UI thread to
// be posted to the page. Opening the library, creating the window and running the loop have to
// happen on one thread, since the window and its COM objects belong to it.
constexpr UINT kRunOnUi = WM_APP + 1;
constexpr const wchar_t* kClassName = L"VelmoraKaraokeWindow";

// Posts a mouse press on an element that is itself a drag region.
constexpr const wchar_t* kDragScript =
    L"window.addEventListener('mousedown', (e) => {"
    L" if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute('data-drag-region')) "
    L"return;"
    L" e.preventDefault(); window.chrome.webview.postMessage(JSON.stringify({ op: '__drag' })); }, true);";

std::wstring wide(const std::string& s) {
  // MultiByteToWideChar treats a length of zero as an error, so empty text is answered here.
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* w) {
  if (!w || !*w) return {};
  // A length of -1 makes the count include the terminator: L"ab" gives n = 3, and the string gets
  // 2 characters. The second call writes the terminator into the slot std::string already keeps
  // for it.
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// Reads the thread's last error, so call it right after the failing call, before another API call
// can overwrite it.
std::string last_error_text(const char* what) {
  return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

/// A COM callback object around a function; callback objects are only asked
/// for the one interface they implement.
template <class I, class... A>
class Callback final : public I {
 public:
  explicit Callback(std::function<HRESULT(A...)> f) : f_(std::move(f)) {}
  HRESULT STDMETHODCALLTYPE Invoke(A... a) override { return f_(a...); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = this;
    // COM callers release each pointer they obtain this way, so it has to be counted.
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // Keeps the new count in a local, because refs_ no longer exists after the delete.
    const ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }

 private:
  std::function<HRESULT(A...)> f_;
  // Starts at 1 for the code that creates the object. That code calls Release() once it has handed
  // the callback over, leaving the receiver's references to keep it alive.
  std::atomic<ULONG> refs_{1};
};

using CreateEnvironment =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

class WebView2Library;

// Holds the Win32 window and, once the browser has started, its controller and view. The two COM
// pointers are used only on the UI thread.
class WebView2Window final : public NativeWindow {
 public:
  WebView2Window(WebView2Library& lib, const WindowOptions& o, BridgeCall bridge, WindowEvents events);
  void minimize() override {
    on_ui([this] { ShowWindow(hwnd_, SW_MINIMIZE); });
  }
  void destroy() override {
    // DestroyWindow works only on the thread that created the window. It sends no WM_CLOSE, so the
    // closing handler is not asked.
    on_ui([this] {
      if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
    });
  }
  void toggle_fullscreen() override;
  bool on_top() override { return on_top_.load(); }
  /// The library's own setter: called from whichever thread asks.
  void set_on_top(bool on) override {
    SetWindowPos(hwnd_, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    on_top_ = on;
  }
  std::optional<WindowGeometry> geometry() override;
  /// The topmost change carried out on the window's own UI thread.
  bool set_topmost_natively(bool on) override;

  void start(CreateEnvironment create, const std::wstring& data_dir, bool debug);
  // Runs `f` on the window's thread and returns when it is done. SendMessageW blocks until proc()
  // has handled the message, so passing the address of `f` and capturing locals by reference is
  // valid. There is no time limit, so UI-thread code must not wait for a thread that is blocked
  // here. When the window is gone, `f` is not run, and callers needing to know must track that
  // themselves.
  void on_ui(const std::function<void()>& f) {
    if (!IsWindow(hwnd_)) return;
    if (GetCurrentThreadId() == ui_thread_)
      f();
    else
      SendMessageW(hwnd_, kRunOnUi, 0, reinterpret_cast<LPARAM>(&f));
  }
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

 private:
  void on_message(const std::string& text);
  void reply(long long id, const Json& result);
  void fit_view();

  WebView2Library& lib_;
  WindowOptions options_;
  BridgeCall bridge_;
  WindowEvents events_;
  HWND hwnd_ = nullptr;
  // The thread that constructs the window, which Win32 also makes the receiver of its messages.
  DWORD ui_thread_ = GetCurrentThreadId();
  // Null until the browser has been created, which happens some time after start() returns, and
  // null again after WM_DESTROY. Each pointer holds one reference in between.
  ICoreWebView2Controller* controller_ = nullptr;
  ICoreWebView2* view_ = nullptr;
  std::atomic<bool> on_top_{false};
  bool fullscreen_ = false;
  // The window's place before full screen. The length field has to be filled in before
  // GetWindowPlacement accepts the structure.
  WINDOWPLACEMENT placement_{sizeof(WINDOWPLACEMENT)};
  LONG_PTR style_ = 0;
};

class WebView2Library final : public WindowLibrary {
 public:
  explicit WebView2Library(CreateEnvironment create) : create_(create), worker_([this] { work(); }) {}
  // The worker empties its queue and is joined before window_ is destroyed, because queued jobs
  // point to that window.
  ~WebView2Library() override {
    {
      std::lock_guard g(lock_);
      stopping_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  void set_drag_only_marked_regions(bool on) override { drag_marked_ = on; }
  std::optional<Rect> virtual_desktop() override {
    // The origin can be negative, when a monitor lies to the left of or above the primary one.
    const int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    if (w <= 0 || h <= 0) return std::nullopt;
    return Rect{x, y, w, h};
  }
  NativeWindow& create_window(const WindowOptions& o, BridgeCall bridge, WindowEvents events) override {
    window_ = std::make_unique<WebView2Window>(*this, o, std::move(bridge), std::move(events));
    return *window_;
  }
  void run(bool debug) override {
    if (!window_) return;
    const auto dir = WindowStateFile::default_dir();
    // Without a state folder an empty path is passed, which start() turns into null so that
    // WebView2 picks its default data folder.
    window_->start(create_, dir ? (*dir / "WebView2").wstring() : std::wstring(), debug);
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 on an error; the comparison ends the loop for both.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  void show_error(const std::string& caption, const std::string& message) override {
    MessageBoxW(nullptr, wide(message).c_str(), wide(caption).c_str(), MB_SYSTEMMODAL | MB_ICONERROR);
  }
  bool drag_marked() const { return drag_marked_; }
  void post(std::function<void()> job) {
    {
      std::lock_guard g(lock_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock g(lock_);
        cv_.wait(g, [this] { return stopping_ || !queue_.empty(); });
        // Empty here means stopping with nothing left to do; jobs still queued at shutdown are run
        // first.
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // The lock is already released, so the UI thread can queue more while a call runs.
      job();
    }
  }

  CreateEnvironment create_;
  bool drag_marked_ = true;
  std::unique_ptr<WebView2Window> window_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  // Declared last so that the thread starts after everything it uses has been constructed.
  std::thread worker_;
};

WebView2Window::WebView2Window(WebView2Library& lib, const WindowOptions& o, BridgeCall bridge,
                               WindowEvents events)
    : lib_(lib), options_(o), bridge_(std::move(bridge)), events_(std::move(events)) {
  const DWORD style =
      (o.frameless ? WS_POPUP : WS_OVERLAPPEDWINDOW) | WS_THICKFRAME | WS_MINIMIZEBOX | WS_SYSMENU;
  int x = o.x.value_or(0), y = o.y.value_or(0);
  // One missing coordinate is enough to centre the window on the primary screen. A 1280x720 window
  // on a 1920x1080 screen lands at x = 320, y = 180.
  if (!o.x || !o.y) {
    x = (GetSystemMetrics(SM_CXSCREEN) - o.width) / 2;
    y = (GetSystemMetrics(SM_CYSCREEN) - o.height) / 2;
  }
  // Passes `this` for proc() to pick up in WM_NCCREATE. Messages already arrive during this call,
  // while hwnd_ is still null, so the handlers for them may rely only on members initialised
  // earlier.
  hwnd_ = CreateWindowExW(o.on_top ? WS_EX_TOPMOST : 0, kClassName, wide(o.title).c_str(), style, x, y,
                          o.width, o.height, nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (!hwnd_) throw WindowUnavailable(last_error_text("CreateWindowExW"));
  on_top_ = o.on_top;
}

// Shows the window and begins a chain of asynchronous steps: environment, then controller, then
// settings, message handler and navigation. The completion callbacks arrive through the message
// loop, so this returns before there is a page, and nothing more happens unless run() pumps
// messages.
void WebView2Window::start(CreateEnvironment create, const std::wstring& data_dir, bool debug) {
  ShowWindow(hwnd_, SW_SHOW);
  auto* done = new Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                            ICoreWebView2Environment*>(
      [this, debug](HRESULT hr, ICoreWebView2Environment* env) -> HRESULT {
        if (FAILED(hr) || !env) return hr;
        auto* made = new Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                  ICoreWebView2Controller*>(
            [this, debug](HRESULT hr2, ICoreWebView2Controller* controller) -> HRESULT {
              if (FAILED(hr2) || !controller) return hr2;
              controller_ = controller;
              // The pointer is only lent to the callback, so keeping it takes a reference of our
              // own, given back in WM_DESTROY.
              controller_->AddRef();
              controller_->get_CoreWebView2(&view_);
              // The background colour belongs to a later interface that a runtime may not offer;
              // without it the default colour stays. The value matches the window class's brush,
              // so the area looks the same before and after the view appears.
              ICoreWebView2Controller2* c2 = nullptr;
              if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller2,
                                                        reinterpret_cast<void**>(&c2))) &&
                  c2) {
                c2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{255, 0x0a, 0x0a, 0x0a});
                c2->Release();
              }
              ICoreWebView2Settings* settings = nullptr;
              if (SUCCEEDED(view_->get_Settings(&settings)) && settings) {
                settings->put_AreDevToolsEnabled(debug ? TRUE : FALSE);
                settings->Release();
              }
              auto* message = new Callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                           ICoreWebView2WebMessageReceivedEventArgs*>(
                  [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                    LPWSTR text = nullptr;
                    // Succeeds only for messages posted as strings, which is why the drag script
                    // sends JSON text and not an object.
                    if (SUCCEEDED(args->TryGetWebMessageAsString(&text)) && text) {
                      on_message(narrow(text));
                      CoTaskMemFree(text);
                    }
                    return S_OK;
                  });
              EventRegistrationToken token{};
              view_->add_WebMessageReceived(message, &token);
              message->Release();
              // The setting is read here, when the controller arrives, so changes made after
              // create_window() but before this point still count.
              if (lib_.drag_marked()) view_->AddScriptToExecuteOnDocumentCreated(kDragScript, nullptr);
              // Size messages received before the controller existed were ignored, so the view
              // gets its first bounds here.
              fit_view();
              view_->Navigate(wide(options_.url).c_str());
              if (debug) view_->OpenDevToolsWindow();
              return S_OK;
            });
        const HRESULT r = env->CreateCoreWebView2Controller(hwnd_, made);
        made->Release();
        return r;
      });
  // data_dir is needed only during this call, so the callbacks do not capture it and the caller
  // may pass a temporary.
  create(nullptr, data_dir.empty() ? nullptr : data_dir.c_str(), nullptr, done);
  done->Release();
}

void WebView2Window::fit_view() {
  // WM_SIZE can arrive while the window is being created, before there is anything to resize.
  if (!controller_) return;
  RECT r;
  GetClientRect(hwnd_, &r);
  controller_->put_Bounds(r);
}

void WebView2Window::on_message(const std::string& text) {
  std::optional<PageCall> call = read_page_call(text);
  if (!call) return;
  const std::string op = call->op;
  if (op == "__drag") {
    // Ends the mouse capture and pretends the title bar was pressed, so Windows starts its own
    // move of the window and follows the mouse until the button is released.
    ReleaseCapture();
    SendMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
    return;
  }
  const long long id = call->id;
  Json args = std::move(call->args);
  // Leaves the UI thread free while the bridge works. Calls are answered one by one, in the order
  // the page sent them.
  lib_.post([this, id, op, args = std::move(args)] {
    Json result;
    try {
      result = bridge_(op, args);
    } catch (...) {  // whatever a call throws, the page gets null, never a dead window
      result = nullptr;
    }
    reply(id, result);
  });
}

void WebView2Window::reply(long long id, const Json& result) {
  // The page receives one object, for example {"id":7,"result":true}, and matches it to its call
  // by the id.
  const std::wstring json = wide(page_reply_json(Json{{"id", id}, {"result", result}}));
  on_ui([this, &json] {
    // The view may be gone by the time a slow call finishes; its answer is then dropped.
    if (view_) view_->PostWebMessageAsJson(json.c_str());
  });
}

void WebView2Window::toggle_fullscreen() {
  bool ok = false;
  on_ui([this, &ok] {
    if (!fullscreen_) {
      MONITORINFO mi{sizeof(mi)};
      // Both facts are gathered before anything changes, so a failure here leaves the window as it
      // was and `ok` false.
      if (!GetWindowPlacement(hwnd_, &placement_) ||
          !GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &mi))
        return;
      // Saved before the resize border is removed, so that leaving full screen can put back the
      // exact style.
      style_ = GetWindowLongPtrW(hwnd_, GWL_STYLE);
      SetWindowLongPtrW(hwnd_, GWL_STYLE, style_ & ~static_cast<LONG_PTR>(WS_THICKFRAME));
      // The whole monitor, including the part the taskbar covers, not just the work area.
      const RECT& m = mi.rcMonitor;
      ok = SetWindowPos(hwnd_, HWND_TOP, m.left, m.top, m.right - m.left, m.bottom - m.top,
                        SWP_FRAMECHANGED) != 0;
    } else {
      SetWindowLongPtrW(hwnd_, GWL_STYLE, style_);
      ok = SetWindowPlacement(hwnd_, &placement_) != 0;
      // Windows applies a changed frame style only when told so with SWP_FRAMECHANGED; the other
      // flags make it ignore the zero position and size.
      SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
    }
    // Flips only after success, so a failed attempt can be repeated in the same direction.
    if (ok) fullscreen_ = !fullscreen_;
  });
  if (!ok) throw WindowUnavailable(last_error_text("the full-screen change"));
}

bool WebView2Window::set_topmost_natively(bool on) {
  // A window that is gone gives false, while a refused change throws. on_top_ is updated only when
  // the change went through.
  if (!IsWindow(hwnd_)) return false;
  bool ok = false;
  on_ui([this, on, &ok] {
    ok = SetWindowPos(hwnd_, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                      SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE) != 0;
  });
  if (!ok) throw WindowUnavailable(last_error_text("SetWindowPos"));
  on_top_ = on;
  return true;
}

std::optional<WindowGeometry> WebView2Window::geometry() {
  RECT r;
  if (!IsWindow(hwnd_) || !GetWindowRect(hwnd_, &r)) return std::nullopt;
  // The rectangle holds edges, so the size is their difference: left 100, top 50, right 1380,
  // bottom 770 gives 1280x720 at (100, 50).
  return WindowGeometry{r.right - r.left, r.bottom - r.top, r.left, r.top};
}

LRESULT CALLBACK WebView2Window::proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // The first chance to tie the handle to its object: the pointer given to CreateWindowExW is
  // stored in the window and read back for each later message.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* self = reinterpret_cast<WebView2Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Some messages, such as the first WM_GETMINMAXINFO, come before WM_NCCREATE, when no object is
  // attached yet.
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case kRunOnUi:
      (*reinterpret_cast<const std::function<void()>*>(lp))();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
      mm->ptMinTrackSize.x = self->options_.min_width;
      mm->ptMinTrackSize.y = self->options_.min_height;
      return 0;
    }
    case WM_SIZE:
      self->fit_view();
      return 0;
    case WM_CLOSE:
      // Returning 0 without the default handling is what keeps the window open when the closing
      // handler refuses.
      if (!self->events_.closing || self->events_.closing()) DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      // The browser is closed while its parent window still exists. Clearing both pointers makes
      // later resizes and replies do nothing.
      if (self->controller_) {
        self->controller_->Close();
        self->controller_->Release();
        self->controller_ = nullptr;
      }
      if (self->view_) {
        self->view_->Release();
        self->view_ = nullptr;
      }
      if (self->events_.closed) self->events_.closed();
      // Ends the message loop, and with it run().
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

std::unique_ptr<WindowLibrary> open_webview2_library() {
  // The module is never freed, since the create function taken from it is used later by run().
  HMODULE loader = LoadLibraryW(L"WebView2Loader.dll");
  if (!loader) throw WindowUnavailable(last_error_text("loading WebView2Loader.dll"));
  auto create = reinterpret_cast<CreateEnvironment>(
      reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!create) throw WindowUnavailable("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");
  // WebView2 needs a single-threaded apartment on a thread that pumps messages, so this has to be
  // called on the thread that will create and run the window.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  WNDCLASSEXW wc{sizeof(wc)};
  wc.lpfnWndProc = WebView2Window::proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = CreateSolidBrush(RGB(0x0a, 0x0a, 0x0a));
  wc.lpszClassName = kClassName;
  // Has to come before create_window(), which names this class when it makes the window.
  RegisterClassExW(&wc);
  return std::make_unique<WebView2Library>(create);
}

}  // namespace vk

#endif  // _WIN32
