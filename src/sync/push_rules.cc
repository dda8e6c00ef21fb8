/*
 * Applies the path and size rules a push is checked against, testing a path component by component
 * once its separators are normalised.
 */
#include "sync/push_rules.h"

#include "chunkstore/chunk_store.h"

namespace kelvra {

namespace {

bool ComponentAllowed(std::string_view name) {
  if (name.empty() || name.size() > MaxComponentBytes || name == "." || name == "..") {
    return false;
  }
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string NormalizePushPath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  // Only leading slashes go: "\a\b" becomes "a/b". A path made only of slashes becomes empty, and
  // PushPathAllowed refuses it.
  size_t slashes = out.find_first_not_of('/');
  out.erase(0, slashes == std::string::npos ? out.size() : slashes);
  return out;
}

bool PushPathAllowed(std::string_view normalized) {
  if (normalized.empty() || normalized.size() > MaxPathBytes) return false;
  // An empty component, as in "a//b" or after a trailing "/", is refused. The last component,
  // found with slash at npos, runs to the end.
  for (size_t start = 0;;) {
    size_t slash = normalized.find('/', start);
    if (!ComponentAllowed(normalized.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool ValidFileSize(int64_t size) { return size >= 0; }

bool ValidChunkSize(int64_t size) { return size >= 1 && size <= MaxChunkBytes; }

}  // namespace kelvra
