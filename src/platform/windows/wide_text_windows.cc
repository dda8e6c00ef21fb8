// The Windows text boundary behind wide_text.h.
#include <windows.h>

#include "platform/windows/wide_text.h"

namespace kelvra::platform {

std::wstring Utf8ToWide(std::string_view text) {
  if (text.empty()) return std::wstring();
  // A first call with no output buffer returns the needed length in UTF-16 units. The second call
  // fills a string of exactly that size.
  int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // A failed conversion (length 0) gives an empty string, the same as empty input.
  std::wstring wide(static_cast<size_t>(length > 0 ? length : 0), L'\0');
  if (length > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
  }
  return wide;
}

std::string WideToUtf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  // The same two-pass sizing, counted in UTF-8 bytes.
  int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(length > 0 ? length : 0), '\0');
  if (length > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                        length, nullptr, nullptr);
  }
  return narrow;
}

std::string SystemErrorText(unsigned long code) {
  wchar_t* message = nullptr;
  // The system allocates the buffer, hence LocalFree below.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text =
      length > 0 ? WideToUtf8(std::wstring_view(message, length)) : "error " + std::to_string(code);
  if (message != nullptr) LocalFree(message);
  // The system text ends in a line end, possibly with spaces. These are stripped so the text fits
  // inside a single log line.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace kelvra::platform
