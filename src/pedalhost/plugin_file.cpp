/*
 * Loads a VST3 file and runs it behind the vk_plugin interface. load_plugin_file checks the path,
 * creates the first plug-in found in the file and wraps it in a HostedFile. Creation, preparation,
 * parameter writes, editor work and teardown are sent to one long-lived message thread and waited
 * for, while process runs directly on its caller's thread. An open window and its vk_editor
 * handles share an event that is signalled once the window is gone, so another thread can wait for
 * the user to close it.
 */
#include "pedalhost/plugin_file.hpp"

#include <juce_audio_processors/juce_audio_processors.h>

#include <chrono>
#include <exception>
#include <functional>
#include <thread>

namespace vk::host {

namespace {

// The module's JUCE message thread. JUCE's plug-in hosting and windows want
// one; the program has none of its own, so the module starts it once and
// keeps it for the life of the process.
class MessageThread {
 public:
  // The first call starts the thread and blocks until it is ready. Initialising a local static
  // happens once, even when two threads arrive together.
  static MessageThread& get() {
    static MessageThread* thread = new MessageThread;  // never destroyed: it runs until exit
    return *thread;
  }

  /// Runs `f` on the message thread and waits for it; rethrows its failure.
  template <typename F>
  void run(F&& f) {
    // Queuing a message to the current thread and then waiting for it would deadlock, so nested
    // calls run in place.
    if (juce::MessageManager::getInstance()->isThisTheMessageThread()) {
      f();
      return;
    }
    std::exception_ptr error;
    juce::WaitableEvent done;
    // The lambda refers to f, error and done on the caller's stack, which is valid only because
    // the caller stays in done.wait() until it has run.
    juce::MessageManager::callAsync([&] {
      try {
        f();
      } catch (...) {
        // Carried over to the waiting thread, so that the exception does not unwind into the
        // dispatch loop.
        error = std::current_exception();
      }
      done.signal();
    });
    done.wait();
    if (error) std::rethrow_exception(error);
  }

  juce::VST3PluginFormat& format() { return *format_; }

 private:
  MessageThread() {
    juce::WaitableEvent ready;
    std::thread([this, &ready] {
      juce::initialiseJuce_GUI();
      juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
      format_ = std::make_unique<juce::VST3PluginFormat>();
      // format_ is set before the signal, so format() is usable as soon as get() returns. Messages
      // posted before the loop starts wait in the queue.
      ready.signal();
      juce::MessageManager::getInstance()->runDispatchLoop();
    }).detach();
    ready.wait();
  }
  std::unique_ptr<juce::VST3PluginFormat> format_;
};

}  // namespace

}  // namespace vk::host

// What a waiter holds: shared with the plug-in's window, so it outlives both.
struct vk_editor {
  std::shared_ptr<juce::WaitableEvent> closed;
};

namespace vk::host {

namespace {

class EditorWindow : public juce::DocumentWindow {
 public:
  EditorWindow(const juce::String& name, juce::AudioProcessorEditor* editor, std::function<void()> closed)
      : DocumentWindow(name, juce::Colours::black, DocumentWindow::closeButton), closed_(std::move(closed)) {
    setUsingNativeTitleBar(true);
    // The window takes ownership of the editor and sizes itself to fit it.
    setContentOwned(editor, true);
    setResizable(editor->isResizable(), false);
    centreWithSize(getWidth(), getHeight());
    setVisible(true);
  }
  void closeButtonPressed() override { closed_(); }

 private:
  std::function<void()> closed_;
};

class HostedFile : public vk_plugin {
 public:
  explicit HostedFile(std::unique_ptr<juce::AudioPluginInstance> p) : plugin_(std::move(p)) {
    // Borrowed pointers: the plug-in owns its parameters, so they are valid only while plugin_
    // lives.
    for (auto* param : plugin_->getParameters()) params_.push_back(param);
  }

  ~HostedFile() override {
    // The editor goes first because it refers to the plug-in; closing it also wakes anyone waiting
    // on its handle.
    MessageThread::get().run([this] {
      close_editor();
      plugin_->releaseResources();
      plugin_.reset();
    });
  }

  bool prepare(double samplerate, int max_frames, vk_error* err) override {
    MessageThread::get().run([&] {
      // The plug-in is taken out of its prepared state before its bus layout changes.
      plugin_->releaseResources();
      const auto stereo = juce::AudioChannelSet::stereo();
      juce::AudioProcessor::BusesLayout layout;
      if (plugin_->getBusCount(true) > 0) layout.inputBuses.add(stereo);
      if (plugin_->getBusCount(false) > 0) layout.outputBuses.add(stereo);
      plugin_->setBusesLayout(layout);  // a refusal keeps the plug-in's own layout
      plugin_->prepareToPlay(samplerate, max_frames);
      // At least two, because process fills channels 0 and 1 whatever the layout: a mono plug-in
      // gives 2, one with six outputs gives 6.
      channels_ = std::max({2, plugin_->getTotalNumInputChannels(), plugin_->getTotalNumOutputChannels()});
      buffer_.setSize(channels_, max_frames);
      midi_.ensureSize(2048);
    });
    // A plug-in announces its latency through messages: let them land.
    for (int i = 0; i < 5; ++i) {
      // Each empty run returns only after the messages queued ahead of it. Five rounds make
      // prepare take at least 50 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      MessageThread::get().run([] {});
    }
    return true;
  }

  int param_count() override { return static_cast<int>(params_.size()); }

  bool param_info(int index, vk_param_info* out) override {
    if (index < 0 || index >= param_count()) return false;
    auto* p = params_[index];
    copy_text(out->name, sizeof out->name, key_of(p, index).toStdString());
    copy_text(out->label, sizeof out->label, p->getName(127).toStdString());
    copy_text(out->units, sizeof out->units, p->getLabel().toStdString());
    out->value = p->getValue();
    out->min = 0.0;
    out->max = 1.0;
    out->has_range = 1;
    out->numeric = 1;
    return true;
  }

  bool set_param(const char* name, double value, double* landed, vk_error* err) override {
    for (int i = 0; i < param_count(); ++i) {
      auto* p = params_[i];
      if (key_of(p, i) != juce::String(name)) continue;
      // Written as a negation so that NaN, for which both comparisons are false, is refused too.
      if (!(value >= 0.0 && value <= 1.0)) {
        fail(err, "ValueError", std::string(name) + " takes a normalised value from 0.0 to 1.0");
        return false;
      }
      MessageThread::get().run([&] {
        p->beginChangeGesture();
        p->setValueNotifyingHost(static_cast<float>(value));
        p->endChangeGesture();
      });
      MessageThread::get().run([] {});  // the plug-in's own reaction (latency) lands
      *landed = p->getValue();
      return true;
    }
    fail(err, "KeyError", plugin_->getName().toStdString() + " has no parameter '" + name + "'");
    return false;
  }

  int latency() override { return plugin_->getLatencySamples(); }

  bool process(float* left, float* right, int frames, vk_error* err) noexcept override {
    // The final true reuses the storage sized in prepare, so a block within max_frames does not
    // allocate.
    buffer_.setSize(channels_, frames, false, false, true);
    buffer_.copyFrom(0, 0, left, frames);
    buffer_.copyFrom(1, 0, right, frames);
    // Channels past the stereo pair still hold the last block's output, which the plug-in would
    // otherwise take as input.
    for (int c = 2; c < channels_; ++c) buffer_.clear(c, 0, frames);
    midi_.clear();
    try {
      plugin_->processBlock(buffer_, midi_);
    } catch (const std::exception& e) {
      // left and right are still the unprocessed input here, since the copy back comes later.
      fail(err, "RuntimeError", e.what());
      return false;
    } catch (...) {
      fail(err, "RuntimeError", "the plug-in failed while processing");
      return false;
    }
    const int outs = plugin_->getTotalNumOutputChannels();
    juce::FloatVectorOperations::copy(left, buffer_.getReadPointer(0), frames);
    // A plug-in with a single output has its channel 0 sent to both sides.
    juce::FloatVectorOperations::copy(right, buffer_.getReadPointer(outs > 1 ? 1 : 0), frames);
    return true;
  }

  bool has_editor() override { return plugin_->hasEditor(); }

  vk_editor* open_editor(vk_error* err) override {
    vk_editor* handle = nullptr;
    MessageThread::get().run([&] {
      if (!window_) {
        auto* editor = plugin_->createEditorIfNeeded();
        if (!editor) return;
        // Manual reset, so one signal frees all waiters and a later wait returns at once. Each
        // window needs a fresh event, since a used one stays signalled.
        closed_ = std::make_shared<juce::WaitableEvent>(true);
        // The close is posted, not done in place: this callback belongs to the window and runs
        // inside its button handler, which must return before the window is deleted.
        window_ = std::make_unique<EditorWindow>(plugin_->getName(), editor, [this] {
          juce::MessageManager::callAsync([this] { close_editor(); });
        });
      }
      handle = new vk_editor{closed_};  // a second request waits on the same window
    });
    if (!handle) fail(err, "RuntimeError", plugin_->getName().toStdString() + " made no editor");
    return handle;
  }

 private:
  // param_info and set_param both name parameters through this: the hosted parameter's own ID, or
  // else its index as text, such as "3".
  static juce::String key_of(juce::AudioProcessorParameter* p, int index) {
    if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(p)) return hosted->getParameterID();
    return juce::String(index);
  }

  // Message thread.
  void close_editor() {
    // Both the close button and the destructor lead here, so a second call has to do nothing.
    if (!window_) return;
    // The window is destroyed before the signal, so a woken waiter finds it already gone.
    window_.reset();
    if (closed_) closed_->signal();
    closed_.reset();
  }

  std::unique_ptr<juce::AudioPluginInstance> plugin_;
  std::vector<juce::AudioProcessorParameter*> params_;
  juce::AudioBuffer<float> buffer_;
  juce::MidiBuffer midi_;
  int channels_ = 2;
  std::unique_ptr<EditorWindow> window_;
  std::shared_ptr<juce::WaitableEvent> closed_;  // signalled (manual reset) when the window goes
};

}  // namespace

std::unique_ptr<vk_plugin> load_plugin_file(const char* path, vk_error* err) {
  const juce::File file(juce::String::fromUTF8(path));
  // A VST3 may be a bundle, which is a folder, so the test accepts directories as well as files.
  if (!file.exists()) {
    fail(err, "FileNotFoundError", std::string("no such plug-in file: '") + path + "'");
    return nullptr;
  }
  if (!file.hasFileExtension(".vst3")) {
    fail(err, "ValueError", std::string("this host loads VST3 plug-ins, and '") + path + "' is not one");
    return nullptr;
  }
  MessageThread& thread = MessageThread::get();
  std::unique_ptr<juce::AudioPluginInstance> instance;
  juce::String why;
  thread.run([&] {
    juce::OwnedArray<juce::PluginDescription> found;
    thread.format().findAllTypesForFile(found, file.getFullPathName());
    if (found.isEmpty()) {
      why = "'" + file.getFullPathName() + "' holds no VST3 plug-in this host can load";
      return;
    }
    // Only the first description is used. 48000 and 128 are starting values that prepare replaces;
    // a failure leaves its reason in why.
    instance = thread.format().createInstanceFromDescription(*found[0], 48000.0, 128, why);
  });
  if (!instance) {
    fail(err, "ValueError", why.isEmpty() ? "the plug-in could not be created" : why.toStdString());
    return nullptr;
  }
  return std::make_unique<HostedFile>(std::move(instance));
}

void destroy_instance(vk_plugin* p) { delete p; }

// Blocks without a timeout and reads the handle, so the handle must not be freed until this
// returns.
void wait_for_editor(vk_editor* e) { e->closed->wait(); }

// Drops only this handle's share of the event; an open window stays open and keeps its own.
void free_editor_handle(vk_editor* e) { delete e; }

}  // namespace vk::host
