// The Linux window component: a GTK 3 window hosting a WebKitGTK web view.
// Built as its own shared library (libvelmora-window.so) that the program
// loads at run time, so the program itself never links WebKitGTK and a
// machine without it (or without a display) still starts in the browser.
#ifndef _WIN32

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "window/page_call.hpp"
#include "window/window_layer.hpp"

namespace vk {
namespace {

// Posts a mouse press on an element that is itself a drag region, so the
// window can start moving while the button is still held.
constexpr const char* kDragScript = R"JS((() => {
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute('data-drag-region')) return;
    e.preventDefault();
    window.webkit.messageHandlers.velmora.postMessage({ op: '__drag' });
  }, true);
})();)JS";

// The longest a caller on another thread waits in on_ui() for the UI thread before it gives up and
// takes the fallback.
constexpr auto kUiWait = std::chrono::seconds(5);

class GtkLibrary;

// Every GTK call here belongs on the UI thread, so methods that may be called from elsewhere wrap
// their work in the library's on_ui() or on_ui_void(). The signal handlers receive this object as
// a raw pointer, so it has to stay alive as long as the GTK widgets do; the library owns it.
class GtkWebWindow final : public NativeWindow {
 public:
  GtkWebWindow(GtkLibrary& lib, const WindowOptions& o, BridgeCall bridge, WindowEvents events,
               bool drag_marked);
  void minimize() override;
  void destroy() override;
  void toggle_fullscreen() override;
  bool on_top() override { return on_top_.load(); }
  void set_on_top(bool on) override;
  std::optional<WindowGeometry> geometry() override;

  void show() { gtk_widget_show_all(window_); }
  void debug_tools();

 private:
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self);
  static gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  void reply(long long id, const Json& result);

  GtkLibrary& lib_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  BridgeCall bridge_;
  WindowEvents events_;
  // Set once the GTK window is destroyed. window_ keeps its old value after that, so UI-thread
  // code must test this flag before touching it.
  std::atomic<bool> gone_{false};
  std::atomic<bool> on_top_{false};
  bool fullscreen_ = false;
  // A copy of the latest button press, because a "__drag" message arrives after the GTK event is
  // over and starting a move needs that event's button, root position and time.
  GdkEventButton last_press_{};
};

// Owns the one window, the UI-thread hand-over and a worker thread for bridge calls. The
// constructing thread is recorded as the UI thread, so the library has to be created on the thread
// that will later call run().
class GtkLibrary final : public WindowLibrary {
 public:
  GtkLibrary() : ui_thread_(std::this_thread::get_id()), worker_([this] { work(); }) {}
  // Joining comes before any member is destroyed, since queued jobs hold raw pointers to window_.
  // The worker finishes the jobs already queued before it stops.
  ~GtkLibrary() override {
    {
      std::lock_guard g(queue_lock_);
      stopping_ = true;
    }
    queue_cv_.notify_all();
    worker_.join();
  }

  // Read when create_window() runs, so a later call does not change an existing window.
  void set_drag_only_marked_regions(bool on) override { drag_marked_ = on; }

  // The bounding box of all monitors. For example, 1920x1080 at (0,0) and 1280x1024 at (-1280,0)
  // give x0 = -1280, x1 = 1920, y1 = 1080, so the result is {-1280, 0, 3200, 1080}. No display, no
  // monitors or an empty box gives none.
  std::optional<Rect> virtual_desktop() override {
    GdkDisplay* display = gdk_display_get_default();
    const int n = display ? gdk_display_get_n_monitors(display) : 0;
    if (n <= 0) return std::nullopt;
    long long x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    for (int i = 0; i < n; ++i) {
      GdkRectangle r;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
      // The first monitor sets the box outright; starting from zeros would wrongly pull the point
      // (0,0) into a desktop that begins elsewhere.
      const bool first = i == 0;
      x0 = first ? r.x : std::min<long long>(x0, r.x);
      y0 = first ? r.y : std::min<long long>(y0, r.y);
      x1 = first ? r.x + r.width : std::max<long long>(x1, r.x + r.width);
      y1 = first ? r.y + r.height : std::max<long long>(y1, r.y + r.height);
    }
    if (x1 - x0 <= 0 || y1 - y0 <= 0) return std::nullopt;
    return Rect{x0, y0, x1 - x0, y1 - y0};
  }

  NativeWindow& create_window(const WindowOptions& o, BridgeCall bridge, WindowEvents events) override {
    window_ = std::make_unique<GtkWebWindow>(*this, o, std::move(bridge), std::move(events), drag_marked_);
    return *window_;
  }

  void run(bool debug) override {
    if (!window_) return;
    if (debug) window_->debug_tools();
    window_->show();
    // Raised before gtk_main() so that other threads may queue work from here on; until then their
    // on_ui() calls return the fallback at once.
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
    // Runs what is still pending without blocking. Jobs queued just before the loop ended get
    // their turn, so threads waiting in on_ui() are answered instead of sitting out the time
    // limit.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  void show_error(const std::string& caption, const std::string& message) override {
    // The text goes through "%s" so that a percent sign in the message is not taken as a format.
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                          message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    // Runs its own nested loop until the dialog is answered, so this works without run().
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    while (gtk_events_pending()) gtk_main_iteration();
  }

  /// Runs `f` on the UI thread and waits for it (directly when already
  /// there). Once the loop has ended nothing runs and `fallback` is returned.
  template <class F, class R = std::invoke_result_t<F>>
  R on_ui(F f, R fallback = R()) {
    // Waiting for a job queued to this same thread could never succeed, so it runs directly.
    if (std::this_thread::get_id() == ui_thread_) return f();
    if (!loop_running_) return fallback;
    // std::function needs a copyable target and packaged_task can only be moved, hence the shared
    // pointer. It also keeps the task alive when the caller stops waiting first.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto done = task->get_future();
    auto* job = new std::function<void()>([task] { (*task)(); });
    g_idle_add(
        [](gpointer p) -> gboolean {
          // Takes ownership of the raw pointer given to g_idle_add, so the job is freed after its
          // single run.
          std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
          (*fn)();
          return G_SOURCE_REMOVE;
        },
        job);
    // Giving up does not cancel the job; it may still run later. So `f` must own what it uses and
    // never refer to the caller's locals.
    if (done.wait_for(kUiWait) != std::future_status::ready) return fallback;
    // Also rethrows in the waiting thread whatever `f` threw on the UI thread.
    return done.get();
  }
  void on_ui_void(std::function<void()> f) {
    // on_ui() needs a value to return, so the wrapper yields a dummy true. The outcome is dropped:
    // work refused or timed out goes unreported.
    on_ui(
        [f = std::move(f)] {
          f();
          return true;
        },
        false);
  }

  /// Queues a bridge call for the worker thread.
  void post(std::function<void()> job) {
    {
      std::lock_guard g(queue_lock_);
      queue_.push_back(std::move(job));
    }
    queue_cv_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock g(queue_lock_);
        queue_cv_.wait(g, [this] { return stopping_ || !queue_.empty(); });
        // The wait ends with an empty queue only when stopping, so leaving here means all queued
        // jobs are done.
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with the lock released, so post() never waits for a slow job. Jobs run one at a time,
      // in the order queued.
      job();
    }
  }

  std::thread::id ui_thread_;
  std::atomic<bool> loop_running_{false};
  bool drag_marked_ = true;
  std::unique_ptr<GtkWebWindow> window_;
  std::mutex queue_lock_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  // Declared last so that the queue, lock and flag exist before the thread starts using them.
  std::thread worker_;
};

GtkWebWindow::GtkWebWindow(GtkLibrary& lib, const WindowOptions& o, BridgeCall bridge, WindowEvents events,
                           bool drag_marked)
    : lib_(lib), bridge_(std::move(bridge)), events_(std::move(events)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), o.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), o.width, o.height);
  GdkGeometry hints{};
  hints.min_width = o.min_width;
  hints.min_height = o.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(GTK_WINDOW(window_), o.frameless ? FALSE : TRUE);
  // A position counts only when both coordinates are given; with just one, the window is centred.
  if (o.x && o.y) {
    gtk_window_move(GTK_WINDOW(window_), *o.x, *o.y);
  } else {
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  }
  on_top_ = o.on_top;
  gtk_window_set_keep_above(GTK_WINDOW(window_), o.on_top ? TRUE : FALSE);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "velmora");
  g_signal_connect(ucm, "script-message-received::velmora", G_CALLBACK(on_message), this);
  // Left out only when drag_marked is false and easy_drag is true.
  if (drag_marked || !o.easy_drag) {
    WebKitUserScript* s =
        webkit_user_script_new(kDragScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, s);
    webkit_user_script_unref(s);
  }
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
  // The web view holds its own reference, so the local one is dropped.
  g_object_unref(ucm);
  GdkRGBA bg;
  // A colour that cannot be parsed leaves the view's default background.
  if (gdk_rgba_parse(&bg, o.background.c_str())) webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_press), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  webkit_web_view_load_uri(view_, o.url.c_str());
}

void GtkWebWindow::debug_tools() {
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
  webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
}

gboolean GtkWebWindow::on_press(GtkWidget*, GdkEventButton* e, gpointer self) {
  static_cast<GtkWebWindow*>(self)->last_press_ = *e;
  // FALSE lets the press travel on to the page, whose script needs it to ask for a drag.
  return FALSE;
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  // Asks the owner when there is a handler. TRUE stops GTK from closing the window; FALSE lets it
  // go on to destroy it, which leads to on_destroy(). destroy() skips this question.
  const bool allow = !w->events_.closing || w->events_.closing();
  return allow ? FALSE : TRUE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  w->gone_ = true;
  // The view is a child of the window and goes with it, so late replies must find null here.
  w->view_ = nullptr;
  if (w->events_.closed) w->events_.closed();
  gtk_main_quit();
}

void GtkWebWindow::on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer self) {
  auto* w = static_cast<GtkWebWindow*>(self);
  gchar* text = jsc_value_to_json(webkit_javascript_result_get_js_value(r), 0);
  // Without text, "null" is parsed instead; it is not an object, so the message is dropped.
  std::optional<PageCall> call = read_page_call(text ? text : "null");
  g_free(text);
  if (!call) return;
  const std::string op = call->op;
  if (op == "__drag") {
    const GdkEventButton& p = w->last_press_;
    // The stored event starts zeroed, which is not a button press, so a drag request before any
    // press does nothing.
    if (p.type == GDK_BUTTON_PRESS)
      gtk_window_begin_move_drag(GTK_WINDOW(w->window_), static_cast<gint>(p.button),
                                 static_cast<gint>(p.x_root), static_cast<gint>(p.y_root), p.time);
    return;
  }
  const long long id = call->id;
  Json args = std::move(call->args);
  // The bridge call runs on the worker so that a slow one does not freeze the window. The answer
  // returns through reply().
  w->lib_.post([w, id, op, args = std::move(args)] {
    Json result;
    try {
      result = w->bridge_(op, args);
    } catch (...) {  // whatever a call throws, the page gets null, never a dead window
      result = nullptr;
    }
    w->reply(id, result);
  });
}

void GtkWebWindow::reply(long long id, const Json& result) {
  // For id 7 and result true the script ends in __velmoraDesktopReply(7, true);. The leading test
  // makes it do nothing on a page that has not defined the function.
  const std::string script = "window.__velmoraDesktopReply && window.__velmoraDesktopReply(" +
                             std::to_string(id) + ", " + page_reply_json(result) + ");";
  lib_.on_ui_void([this, script] {
    if (gone_ || !view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  });
}

void GtkWebWindow::minimize() {
  lib_.on_ui_void([this] {
    if (!gone_) gtk_window_iconify(GTK_WINDOW(window_));
  });
}

void GtkWebWindow::destroy() {
  lib_.on_ui_void([this] {
    if (!gone_) gtk_widget_destroy(window_);
  });
}

void GtkWebWindow::toggle_fullscreen() {
  const bool ok = lib_.on_ui([this] {
    if (gone_) return false;
    fullscreen_ = !fullscreen_;
    if (fullscreen_)
      gtk_window_fullscreen(GTK_WINDOW(window_));
    else
      gtk_window_unfullscreen(GTK_WINDOW(window_));
    return true;
  });
  // False means the window is gone, the loop is not running, or the UI thread took longer than
  // kUiWait.
  if (!ok) throw WindowUnavailable("the window is gone or did not answer");
}

void GtkWebWindow::set_on_top(bool on) {
  // Updated before the UI thread is involved, so on_top() answers at once from any thread.
  on_top_ = on;
  lib_.on_ui_void([this, on] {
    if (!gone_) gtk_window_set_keep_above(GTK_WINDOW(window_), on ? TRUE : FALSE);
  });
}

std::optional<WindowGeometry> GtkWebWindow::geometry() {
  return lib_.on_ui(
      [this]() -> std::optional<WindowGeometry> {
        if (gone_) return std::nullopt;
        gint w = 0, h = 0, x = 0, y = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
        gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
        return WindowGeometry{w, h, x, y};
      },
      std::optional<WindowGeometry>());
}

}  // namespace
}  // namespace vk

/// The component's one entry point: the library, or null with the reason.
extern "C" __attribute__((visibility("default"))) vk::WindowLibrary* vk_open_window_library(
    std::string* why) {
  // Unlike gtk_init(), this reports failure instead of ending the process, so the caller can fall
  // back.
  if (!gtk_init_check(nullptr, nullptr)) {
    // An empty DISPLAY is treated like an unset one. With ":0" the reason reads "cannot open
    // display :0".
    const char* display = g_getenv("DISPLAY");
    *why = display && *display ? std::string("cannot open display ") + display
                               : "no display (DISPLAY is not set)";
    return nullptr;
  }
  // The caller takes ownership of the object.
  return new vk::GtkLibrary();
}

#endif  // !_WIN32
