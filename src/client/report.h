// What the client tells the person running it: progress and the summary on
// standard output, warnings and errors on standard error, one line each.
// Paths are shown with control characters escaped (a file name may hold
// any byte), so one message is always one line. On a terminal a progress
// line may stand below them, redrawn in place; every other line is written
// above it. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::client {

// `text` with control bytes as \n, \t or \xHH and invalid UTF-8 bytes as
// \xHH.
std::string Printable(std::string_view text);
// A path for a message: Printable, in double quotes.
std::string Quoted(std::string_view path);

void Say(const std::string& line);
void Warn(const std::string& line);
void Error(const std::string& line);

// Draws `text` as the progress line on standard output (meant for a
// terminal), replacing the one shown; ClearProgressLine removes it.
void ShowProgressLine(const std::string& text);
void ClearProgressLine();

}  // namespace kelvra::client
