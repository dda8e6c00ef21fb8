// Text at the Windows boundary: the server's text is UTF-8, the system's
// wide (UTF-16). Internal to the Windows implementation of the platform
// layer.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::platform {

// UTF-8 to UTF-16 as the system converts it (MultiByteToWideChar, code page
// UTF-8, no flags: malformed input is no error); the length is asked for
// first, then the text converted. Empty text gives empty text.
std::wstring Utf8ToWide(std::string_view text);
// UTF-16 to UTF-8 (WideCharToMultiByte), the same way round.
std::string WideToUtf8(std::wstring_view text);
// The system's message for an error code, in UTF-8, without its line end.
std::string SystemErrorText(unsigned long code);

}  // namespace kelvra::platform
