#pragma once
// The parameter and unit model.
//
// `Param` describes one parameter and owns its single validation rule
// (`coerce`). `GroupSpec` is the class-level description of a group (NAME,
// TITLE, PARAMS, PENDING, PHASE, IMPLEMENTED). `ParamGroup` holds one current
// value per parameter; `Effect` adds audio processing and the bypass rule.
//
// Threads: values are written by control threads (and by ramps on the audio
// thread) and read by the audio thread without a lock. Each value is one atomic
// word, so a block sees either the old or the new value, never a torn one.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/block.hpp"
#include "base/json.hpp"

namespace vk {

inline constexpr std::string_view FLOAT = "float";
inline constexpr std::string_view INT = "int";
inline constexpr std::string_view BOOL = "bool";
inline constexpr std::string_view ENUM = "enum";

/// Passed to `on_param_change` after a failed state load was rolled back: no
/// parameter has this name, and a unit receiving it refreshes everything it
/// derives from its parameters.
inline constexpr std::string_view RESTORE_MARKER = "\x01restore";

/// One parameter descriptor, constant after construction.
struct Param {
  std::string name;
  std::string type;
  Json default_value;  // as declared: a whole-number default stays an integer
  Json min;            // null when unbounded
  Json max;
  std::string unit;
  std::string curve = "lin";
  std::string label;
  std::vector<std::string> values;  // enum only; empty means no value

  /// Constructor in the order of the tables: name, kind, default, min, max,
  /// unit, curve, label, values. An empty label becomes the upper-cased name
  /// with blanks for underscores.
  Param(std::string name, std::string_view type, Json default_value, Json min = nullptr, Json max = nullptr,
        std::string unit = "", std::string curve = "lin", std::string label = "",
        std::vector<std::string> values = {});

  /// The validated value converted to this parameter's kind; throws
  /// ValueError with the exact wording of the rule that refused it.
  Json coerce(const Json& value) const;
  /// {"min","max","default","unit","curve","label","type"[,"values"]}.
  Json meta() const;
  /// Index of an enum value, or -1.
  int value_index(std::string_view v) const;
};

/// Shorthands for tables. Numbers are written exactly as the table writes
/// them: a whole number as an integer literal (-18), a fraction as a double.
Param p_float(std::string name, Json def, Json min, Json max, std::string unit = "",
              std::string curve = "lin", std::string label = "");
Param p_int(std::string name, Json def, Json min, Json max, std::string unit = "", std::string curve = "lin",
            std::string label = "");
Param p_bool(std::string name, bool def, std::string label = "");
Param p_enum(std::string name, std::string def, std::vector<std::string> values, std::string label = "");

/// Class-level description of a parameter group.
struct GroupSpec {
  std::string name;
  std::string title;
  std::vector<Param> params;
  std::vector<std::string> pending;
  std::string phase = "03";
  bool implemented = true;

  /// Index of a parameter by name, or -1.
  int index_of(std::string_view name) const;
  /// Declared names in declared order.
  std::vector<std::string> names() const;
};

class Effect;

/// A named set of validated parameters.
class ParamGroup {
 public:
  ParamGroup(const GroupSpec& spec, double samplerate = 48000.0, int blocksize = 128);
  virtual ~ParamGroup() = default;
  ParamGroup(const ParamGroup&) = delete;
  ParamGroup& operator=(const ParamGroup&) = delete;

  const GroupSpec& spec() const { return spec_; }
  const std::string& name() const { return spec_.name; }
  double sr() const { return sr_; }
  int blocksize() const { return blocksize_; }

  /// Current value; KeyError "<NAME>: no parameter '<name>'" for an undeclared name.
  Json get(std::string_view name) const;
  Json get_at(int index) const;
  /// Validates, stores and calls `on_param_change`; returns what landed.
  Json set(std::string_view name, const Json& value);
  Json set_at(int index, const Json& value);
  /// A ramp step on the float parameter `index`, from the audio thread: stores
  /// `value` (between two values validated when the ramp was set) and calls
  /// `on_param_change`, without the validator.
  void ramp_at(int index, double value) noexcept;
  /// Hook after every successful store (and with RESTORE_MARKER after a
  /// rolled-back state load). Runs on control threads and, for ramps, on the
  /// audio thread: keep it cheap, lock-free and total.
  virtual void on_param_change(std::string_view name) noexcept { (void)name; }

  /// Name to current value, in declared order.
  Json state() const;
  /// Applies a state map (see the group-state rules); returns *this.
  ParamGroup& load_state(const Json& state, bool strict = true);
  /// Name to the meta of each parameter, in declared order.
  Json meta() const;

  /// Writes values back directly: no validation and no hook. Used to roll a
  /// failed state load back; the caller sends RESTORE_MARKER afterwards.
  void restore_raw(const Json& state);

  /// New rate and block size. Units that size buffers by them override this
  /// (calling the base first); it may allocate and runs off the audio thread.
  virtual void set_rate(double samplerate, int blocksize);

  virtual Effect* as_effect() { return nullptr; }

  // Lock-free typed reads for the audio thread, by declared index.
  double fval(int i) const { return slots_[i].f.load(std::memory_order_relaxed); }
  std::int64_t ival(int i) const { return slots_[i].i.load(std::memory_order_relaxed); }
  bool bval(int i) const { return slots_[i].i.load(std::memory_order_relaxed) != 0; }
  /// The index of an enum's current value within its `values`.
  int eidx(int i) const { return static_cast<int>(slots_[i].i.load(std::memory_order_relaxed)); }
  const std::string& estr(int i) const { return spec_.params[i].values[eidx(i)]; }

 protected:
  /// Checks at construction that `index` is declared as `name`, so a unit's
  /// index constants cannot drift from its table.
  void bind(int index, std::string_view name) const;

 private:
  struct Slot {
    std::atomic<double> f{0.0};
    std::atomic<std::int64_t> i{0};
  };
  void store(int index, const Json& coerced);
  int require(std::string_view name) const;

  const GroupSpec& spec_;
  double sr_;
  int blocksize_;
  std::vector<Slot> slots_;
};

/// A parameter group that processes audio blocks.
class Effect : public ParamGroup {
 public:
  Effect(const GroupSpec& spec, double samplerate = 48000.0, int blocksize = 128);

  Effect* as_effect() override { return this; }

  /// Samples of delay the unit adds right now (0 while bypassed or identity).
  virtual int latency_samples() const { return 0; }
  /// The "bypass" parameter as a flag; false for a unit without one.
  bool bypass() const { return bypass_index_ >= 0 && bval(bypass_index_); }
  /// `set` of "bypass"; KeyError for a unit without the parameter.
  void set_bypass(bool on);

  /// The only entry point the chain drives. Bypassed: calls `on_bypassed` and
  /// hands back the very same block. Otherwise returns `process(block)`.
  Block run(Block block) noexcept {
    if (bypass()) {
      on_bypassed(block);
      return block;
    }
    return process(block);
  }
  /// Control side: refuses a place in the signal path that hands the unit
  /// blocks of `channels` channels it cannot process (ValueError), so that
  /// `process` can stay total. The chain asks before it places a unit.
  virtual void check_channels(int channels) const { (void)channels; }
  /// Lets a unit with a history keep feeding it while bypassed.
  virtual void on_bypassed(Block block) noexcept { (void)block; }
  /// The processed block, same frames. May hand back `block` itself. Runs on
  /// the audio thread: total, no allocation, no lock.
  virtual Block process(Block block) noexcept { return block; }
  /// Drops all audio state; parameters are untouched.
  virtual void reset() {}

 private:
  int bypass_index_;
};

}  // namespace vk
