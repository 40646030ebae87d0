// Status: the result of every fallible operation.
//
// Success is a null pointer and allocates nothing. A failure owns exactly one
// heap block laid out as
//   byte 0      the StatusCode
//   bytes 1..4  the message length, most significant byte first
//   bytes 5..   the message bytes (no terminating zero)
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace nimbrel {

enum class StatusCode : uint8_t {
  OK = 0,
  Unknown = 1,
  InvalidArgument = 2,
  FailedPrecondition = 3,
  OutOfRange = 4,
  NotFound = 5,
  AlreadyExists = 6,
  ResourceExhausted = 7,
  Unimplemented = 8,
  Internal = 9,
  DataLoss = 10,
  IoError = 11,
  InvalidFormat = 12,
  EndOfFile = 13,
};

class Status {
 public:
  Status() noexcept = default;
  ~Status() { delete[] state_; }

  Status(const Status& other);
  Status& operator=(const Status& other);
  Status(Status&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Status& operator=(Status&& other) noexcept;

  // A failure with an already formatted message. Any code value is stored as
  // given; the factories below are the usual way to make failures.
  static Status FromCode(StatusCode code, std::string_view message);

#define NIMBREL_STATUS_FACTORY(name)                                                     \
  template <typename... Args>                                                            \
  static Status name(fmt::format_string<Args...> format, Args&&... args) {               \
    return FromCode(StatusCode::name, fmt::format(format, std::forward<Args>(args)...)); \
  }
  NIMBREL_STATUS_FACTORY(InvalidArgument)
  NIMBREL_STATUS_FACTORY(FailedPrecondition)
  NIMBREL_STATUS_FACTORY(NotFound)
  NIMBREL_STATUS_FACTORY(AlreadyExists)
  NIMBREL_STATUS_FACTORY(Unimplemented)
  NIMBREL_STATUS_FACTORY(Internal)
  NIMBREL_STATUS_FACTORY(IoError)
  NIMBREL_STATUS_FACTORY(InvalidFormat)
  NIMBREL_STATUS_FACTORY(EndOfFile)
#undef NIMBREL_STATUS_FACTORY

  bool ok() const noexcept { return state_ == nullptr; }
  StatusCode code() const noexcept {
    return state_ ? static_cast<StatusCode>(state_[0]) : StatusCode::OK;
  }
  std::string message() const;
  // The code's name ("OK", "NotFound", ...); "Unknown" for codes above 13.
  const std::string& code_string() const;

 private:
  static constexpr size_t kHeaderSize = 5;
  static char* CopyState(const char* state);
  static uint32_t MessageLength(const char* state);

  char* state_ = nullptr;
};

}  // namespace nimbrel

// Returns from the enclosing function when `expr` yields a failed Status.
#define NIMBREL_RETURN_IF_ERROR(expr)                  \
  do {                                                 \
    ::nimbrel::Status _nimbrel_status = (expr);        \
    if (!_nimbrel_status.ok()) return _nimbrel_status; \
  } while (0)
