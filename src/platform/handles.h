// Native handles, opaque outside the platform layer.
//
// A Socket or a FileHandle holds what the system gave (a descriptor on
// POSIX, a SOCKET or HANDLE on Windows) in 64 bits; only the platform's own
// implementation looks inside. They are plain values: copying one does not
// duplicate what it stands for, and whoever received it closes it exactly
// once through the platform.
#pragma once

#include <cstdint>
#include <functional>

namespace kelvra::platform {

template <typename Tag>
class Handle {
 public:
  constexpr Handle() = default;
  static constexpr Handle FromNative(uint64_t value) {
    Handle h;
    h.value_ = value;
    return h;
  }
  constexpr uint64_t native() const { return value_; }
  constexpr bool valid() const { return value_ != Invalid; }
  friend constexpr bool operator==(Handle a, Handle b) { return a.value_ == b.value_; }

 private:
  // All bits set: -1 as a descriptor, INVALID_SOCKET and
  // INVALID_HANDLE_VALUE on Windows.
  static constexpr uint64_t Invalid = ~uint64_t{0};
  uint64_t value_ = Invalid;
};

using Socket = Handle<struct SocketTag>;
using FileHandle = Handle<struct FileTag>;

inline constexpr Socket InvalidSocket{};
inline constexpr FileHandle InvalidFileHandle{};

}  // namespace kelvra::platform

template <typename Tag>
struct std::hash<kelvra::platform::Handle<Tag>> {
  size_t operator()(kelvra::platform::Handle<Tag> h) const {
    return std::hash<uint64_t>()(h.native());
  }
};
