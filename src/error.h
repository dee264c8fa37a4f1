// Error values and the Result<T> returned by every fallible operation.
#ifndef DORBIN_ERROR_H_
#define DORBIN_ERROR_H_

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace dorbin {

// What a failed exchange with the service knew, kept as data so that whoever
// reports the failure can say what the user may mend.
struct ExchangeFacts {
  std::string url;            // the URL posted to
  int transport = 0;          // libcurl's code when the transfer failed; 0 when a reply was read
  std::string endedAt;        // where the failed transfer ended, after the redirects it followed
  std::string proxyVariable;  // the environment variable whose proxy url goes through; "" for none
  long status = 0;            // the HTTP status of the reply read; 0 when none was
  std::string retryAfter;     // that reply's Retry-After header as sent; "" without one
  std::string body;           // that reply's body
};

// A failure: its full text and, when it wraps another error, that cause; a
// failed exchange also carries its facts.
struct Error {
  std::string text;
  std::shared_ptr<const Error> cause;
  std::shared_ptr<const ExchangeFacts> exchange = {};
};

// "context: inner text", keeping the inner error as the cause.
[[nodiscard]] inline Error wrap(std::string_view context, Error inner) {
  Error e;
  e.text.reserve(context.size() + 2 + inner.text.size());
  e.text.append(context).append(": ").append(inner.text);
  e.cause = std::make_shared<const Error>(std::move(inner));
  return e;
}

// Marks an Error as the failure branch of a Result.
struct Failure {
  Error error;
};

[[nodiscard]] inline Failure fail(Error e) { return Failure{std::move(e)}; }
[[nodiscard]] inline Failure fail(std::string text) { return Failure{Error{std::move(text), nullptr}}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.error)) {}  // NOLINT

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// For operations that yield no value: empty on success.
using Status = std::optional<Error>;

// A failed system call as one line: "open /srv/proj/x: No such file or directory".
[[nodiscard]] inline Error errnoError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).push_back(' ');
  text.append(path).append(": ").append(std::strerror(err));
  return Error{std::move(text), nullptr};
}

}  // namespace dorbin

#endif  // DORBIN_ERROR_H_
