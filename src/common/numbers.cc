/*
 * Parses text into saturating integers in the manner of atoll, and checks two exact forms, a
 * lower-case SHA-256 hex name and a dotted IPv4 address, by scanning bytes.
 */
#include "common/numbers.h"

#include <limits>

namespace kelvra {

namespace {

// Space plus the bytes tab through carriage return: tab, line feed, vertical tab, form feed.
bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

int64_t ParseLeadingInt64(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate toward the sign so that INT64_MIN is reachable.
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int digit = text[i] - '0';
    if (negative) {
      if (value < (min + digit) / 10) return min;
      value = value * 10 - digit;
    } else {
      // Stops at the first digit that would overflow: for 9223372036854775808 the value
      // 922337203685477580 exceeds (max - 8) / 10 = 922337203685477579, so max is returned; with a
      // minus sign the same digits reach exactly min.
      if (value > (max - digit) / 10) return max;
      value = value * 10 + digit;
    }
  }
  return value;
}

int32_t ParseLeadingInt32(std::string_view text) {
  int64_t value = ParseLeadingInt64(text);
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

bool IsLowerHexSha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsDottedIpv4(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t start = i;
    int value = 0;
    // At most three digits per part, so 1234 stops after 123 and then fails on the missing dot.
    while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i++] - '0');
    }
    // No leading zeros: some read them as octal.
    if (i == start || value > 255 || (text[start] == '0' && i - start > 1)) return false;
    ++parts;
    if (parts < 4 && (i >= text.size() || text[i++] != '.')) return false;
  }
  return i == text.size();
}

}  // namespace kelvra
