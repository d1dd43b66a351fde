#pragma once
// Failure kinds. Every failure carries the kind name that reaches a client in an
// error frame ("KeyError", "ValueError", ...), so callers catch `Error` and read
// `kind()` instead of matching on C++ types.

#include <stdexcept>
#include <string>

namespace vk {

class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& message) : std::runtime_error(message), kind_(std::move(kind)) {}
  /// The wire name of this failure kind, e.g. "ValueError".
  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

#define VK_DEFINE_ERROR(Name)                                            \
  class Name : public Error {                                            \
   public:                                                               \
    explicit Name(const std::string& message) : Error(#Name, message) {} \
  };

/// An unknown name: unit, parameter, op, field, transport action.
VK_DEFINE_ERROR(KeyError)
/// A refused value.
VK_DEFINE_ERROR(ValueError)
VK_DEFINE_ERROR(TypeError)
VK_DEFINE_ERROR(IndexError)
VK_DEFINE_ERROR(FileNotFoundError)
VK_DEFINE_ERROR(RuntimeError)
/// Raised when a stream is asked for while KARAOKE_OFFLINE fences audio.
VK_DEFINE_ERROR(AudioFenceError)
/// An audio file that no decoder could read (a backing track, a render input).
VK_DEFINE_ERROR(DecodeError)

#undef VK_DEFINE_ERROR

}  // namespace vk
