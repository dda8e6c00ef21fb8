// Bounds on the texts clients choose, shared by every route that takes
// them: what is stored, listed in replies and shown on the status page stays
// small whatever clients send. Longer texts are refused with
// "invalid_input". Lengths are in bytes of UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvra {

inline constexpr size_t MaxDeviceNameBytes = 128;
inline constexpr size_t MaxEnvBytes = 64;

inline bool DeviceNameFits(std::string_view name) { return name.size() <= MaxDeviceNameBytes; }
inline bool EnvFits(std::string_view env) { return env.size() <= MaxEnvBytes; }

// `text` cut to at most `max_bytes` bytes at a UTF-8 character boundary,
// followed by "…" when anything was cut; unchanged when it fits. For
// showing texts stored before they were bounded.
std::string CutToBytes(std::string_view text, size_t max_bytes);

}  // namespace kelvra
