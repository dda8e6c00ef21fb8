// What a push may store: the rules for paths, hashes and sizes.
//
// Paths arrive as clients write them: "\" is read as "/", leading "/" are
// dropped (NormalizePushPath). A stored path is at most MaxPathBytes and is
// made of components, each 1 to MaxComponentBytes bytes, none of them "."
// or "..", none holding a control byte (below 0x20, or 0x7f). Names that
// merely contain dots ("report..v2.txt", "a.", ".hidden") are real file
// names and allowed. Hashes are 64 lower-case hex digits, the only form a
// digest takes; a chunk holds 1 to MaxChunkBytes bytes, a file at least 0.
// Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvra {

inline constexpr size_t MaxPathBytes = 1000;
inline constexpr size_t MaxComponentBytes = 255;

// "\" becomes "/", then leading "/" go.
std::string NormalizePushPath(std::string_view path);
// True when a normalised path may be stored.
bool PushPathAllowed(std::string_view normalized);

bool ValidFileSize(int64_t size);
bool ValidChunkSize(int64_t size);

}  // namespace kelvra
