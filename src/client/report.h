// What the client tells the person running it: progress and the summary on
// standard output, warnings and errors on standard error, one line each.
// Paths are shown with control characters escaped (a file name may hold
// any byte), so one message is always one line. Thread-safe.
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

}  // namespace kelvra::client
