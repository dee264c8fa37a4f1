// The owner of one file descriptor.
#ifndef DORBIN_FD_H_
#define DORBIN_FD_H_

#include <unistd.h>

#include <utility>

namespace dorbin {

// -1 means empty; the descriptor is closed once, in the destructor or by close().
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // For files we wrote: a failed close is a failed write. Never retried.
  int close() noexcept { return ::close(std::exchange(fd_, -1)); }
  // Hands the descriptor to a new owner, such as fdopendir.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace dorbin

#endif  // DORBIN_FD_H_
