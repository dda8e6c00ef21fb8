// Status: the outcome of a platform call that can fail, and why.
//
// A failure carries the operation ("rename", "fsync", ...), the path it was
// about (empty for sockets and the like) and the system's own error text,
// so whoever reports it can say what went wrong without knowing the
// platform. Plain values; thread-safe to copy.
#pragma once

#include <string>
#include <utility>

namespace kelvra::platform {

class Status {
 public:
  Status() = default;  // success
  static Status Failure(std::string operation, std::string path, std::string error) {
    Status s;
    s.failed_ = true;
    s.operation_ = std::move(operation);
    s.path_ = std::move(path);
    s.error_ = std::move(error);
    return s;
  }

  bool ok() const { return !failed_; }
  const std::string& operation() const { return operation_; }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  // "operation path: error", or "ok".
  std::string ToString() const {
    if (!failed_) return "ok";
    return operation_ + (path_.empty() ? "" : " " + path_) + ": " + error_;
  }

 private:
  bool failed_ = false;
  std::string operation_;
  std::string path_;
  std::string error_;
};

}  // namespace kelvra::platform
