// The one owner of an operating-system handle (a file descriptor) in the
// platform layer: files, folders, pidfds and sockets all hold one, so a
// handle is closed exactly once, when its owner goes away, and never leaks
// on an early return. Move-only; -1 means "no handle".
#pragma once

#include <utility>

namespace ridod::platform {

class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  bool is_open() const noexcept { return fd_ >= 0; }
  int get() const noexcept { return fd_; }
  // Gives the handle up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the handle held (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes the handle and reports a failing close (an interrupted close has
  // still released the handle and counts as closed).
  int close_checked() noexcept;

private:
  int fd_ = -1;
};

}  // namespace ridod::platform
