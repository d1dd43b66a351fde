/* The plug-in host module's interface: a small C ABI between the program and
 * libvelmora-pedals.so, which the program loads at run time (it never links
 * the host library itself). The module exports one function,
 * `vk_pedal_host_open`, that hands back the table below.
 *
 * Threads: every call except `process` runs on a control thread and may
 * block (loading, preparing, editors go through the host's message thread);
 * `wait_editor` blocks until the window is closed.
 * `process` runs on the audio thread: it must not allocate, lock or throw, and
 * reports a failure through the caller's preallocated `vk_error`. */
#ifndef VK_PEDAL_ABI_H
#define VK_PEDAL_ABI_H

#ifdef __cplusplus
extern "C" {
#endif

#define VK_PEDAL_ABI_VERSION 1

/** One loaded processor: a built-in pedal or a plug-in file. Opaque. */
typedef struct vk_plugin vk_plugin;

/** An open editor window, held by whoever waits for it to close. Outlives
 *  the plug-in: destroying the plug-in closes the window and wakes waiters. */
typedef struct vk_editor vk_editor;

/** A failure: the wire's kind name ("ValueError", ...) and its message. */
typedef struct vk_error {
  char kind[48];
  char message[464];
} vk_error;

/** One parameter as the host describes it. */
typedef struct vk_param_info {
  char name[128];  /* the host's parameter key */
  char label[128]; /* display name; empty when the host gives none */
  char units[32];
  double value;
  double min, max;
  int has_range; /* min and max are meaningful */
  int numeric;   /* value is a number or a flag; otherwise `text` holds it */
  char text[128];
} vk_param_info;

typedef struct vk_host_api {
  int abi_version;
  /** The backend's identifier ("juce"). */
  const char* backend;
  /** Whether this host build provides the pedal of that catalogue key. */
  int (*has_builtin)(const char* key);
  /** A pedal at its default settings; null with `err` filled on failure. */
  vk_plugin* (*create_builtin)(const char* key, vk_error* err);
  /** A plug-in file (a VST3 bundle); null with `err` filled on failure. */
  vk_plugin* (*load_file)(const char* path, vk_error* err);
  /** Sets up processing of up to `max_frames` stereo frames at `samplerate`
   *  (may allocate). Returns 0 with `err` filled on failure. */
  int (*prepare)(vk_plugin* p, double samplerate, int max_frames, vk_error* err);
  /** Frees the instance. Never called while a block may use it. */
  void (*destroy)(vk_plugin* p);
  int (*param_count)(vk_plugin* p);
  /** Fills `out` for parameter `index`; 0 when its value cannot be read. */
  int (*param_info)(vk_plugin* p, int index, vk_param_info* out);
  /** Writes a parameter by key and reads it back into `landed`. Returns 0
   *  with `err` filled when the host refuses (unknown key, bad value). */
  int (*set_param)(vk_plugin* p, const char* name, double value, double* landed, vk_error* err);
  /** Whole samples of delay the processor reports now. */
  int (*latency)(vk_plugin* p);
  /** Audio thread: processes `frames` (at most the prepared count) in place
   *  on two planar channels, state continuing. Returns 0 with `err` filled
   *  on a failure. */
  int (*process)(vk_plugin* p, float* left, float* right, int frames, vk_error* err);
  int (*has_editor)(vk_plugin* p);
  /** Opens the plug-in's own window and returns at once with a handle in
   *  `out`. Returns 0 with `err` filled when it cannot be opened. */
  int (*open_editor)(vk_plugin* p, vk_editor** out, vk_error* err);
  /** Blocks until the window is closed, by the user or with its plug-in. */
  void (*wait_editor)(vk_editor* e);
  /** Frees the handle (after `wait_editor`, or instead of it). */
  void (*free_editor)(vk_editor* e);
} vk_host_api;

/** The module's entry point: the table, or null with `err` filled. */
typedef const vk_host_api* (*vk_pedal_host_open_fn)(vk_error* err);

#ifdef __cplusplus
}
#endif

#endif
