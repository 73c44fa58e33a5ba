#pragma once
// The host's one result type: an Outcome<T> holds either its value or a failure,
// which carries the Win32 error a client is told and a message naming the
// operation and the object. Outcome<> holds no value.
//
// A failure is passed up unchanged, into an outcome of any type, by TRY:
//   Child child = TRY(StartProgram(argv, false));
//   TRY(v.loop.Attach(file));
// or, where the failure is looked at first, by hand:
//   if (!attached.ok()) return attached.failure();
// Reading the value of a failed outcome (or the failure of a good one) is a
// fault of the host's own code: it ends the host rather than go on with a value
// that is not there.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "halvern/codes.h"

namespace halvern::host {

struct Failure {
  uint32_t error;  // the Win32 error, never 0
  std::string message;
};

namespace outcome_detail {
[[noreturn]] inline void Misused(const char* what, const std::string& message) {
  fprintf(stderr, "halvern: error: %s%s%s\n", what, message.empty() ? "" : ": ", message.c_str());
  abort();
}
inline Failure MakeFailure(uint32_t win32Error, std::string message) {
  return Failure{win32Error == 0 ? kErrorGenFailure : win32Error, std::move(message)};
}
}  // namespace outcome_detail

template <typename T = void>
class [[nodiscard]] Outcome {
 public:
  // The value itself: an arithmetic value only of exactly its type, so that a
  // Win32 error number cannot pass for a value (of an Outcome<bool>, say).
  template <typename U = T>
  requires(std::is_same_v<std::remove_cvref_t<U>, T> ||
           (!std::is_arithmetic_v<T> && !std::is_same_v<std::remove_cvref_t<U>, Failure> &&
            std::is_constructible_v<T, U&&>)) Outcome(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Outcome(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  static Outcome Fail(uint32_t win32Error, std::string message) {
    return Outcome(outcome_detail::MakeFailure(win32Error, std::move(message)));
  }

  bool ok() const { return state_.index() == 0; }
  // The Win32 error a client is told: 0 when the outcome is good.
  uint32_t error() const { return ok() ? 0 : std::get<1>(state_).error; }
  // "" when the outcome is good.
  const std::string& message() const {
    static const std::string kNone;
    return ok() ? kNone : std::get<1>(state_).message;
  }

  T& value() & {
    if (!ok()) outcome_detail::Misused("the value of a failed outcome", message());
    return std::get<0>(state_);
  }
  const T& value() const& {
    if (!ok()) outcome_detail::Misused("the value of a failed outcome", message());
    return std::get<0>(state_);
  }
  T&& value() && {
    if (!ok()) outcome_detail::Misused("the value of a failed outcome", message());
    return std::get<0>(std::move(state_));
  }

  // The failure, to pass up: `return o.failure();` in a function of any Outcome type.
  const Failure& failure() const {
    if (ok()) outcome_detail::Misused("the failure of a good outcome", "");
    return std::get<1>(state_);
  }

 private:
  std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Outcome<void> {
 public:
  Outcome(Failure failure) : failed_(true), failure_(std::move(failure)) {}

  static Outcome Ok() { return Outcome(); }
  static Outcome Fail(uint32_t win32Error, std::string message) {
    return Outcome(outcome_detail::MakeFailure(win32Error, std::move(message)));
  }

  bool ok() const { return !failed_; }
  uint32_t error() const { return failed_ ? failure_.error : 0; }
  const std::string& message() const { return failure_.message; }

  const Failure& failure() const {
    if (!failed_) outcome_detail::Misused("the failure of a good outcome", "");
    return failure_;
  }

 private:
  Outcome() = default;
  bool failed_ = false;
  Failure failure_{0, {}};
};

namespace outcome_detail {
template <typename T>
T Take(Outcome<T>&& outcome) {
  return std::move(outcome).value();
}
inline void Take(Outcome<void>&&) {}
}  // namespace outcome_detail

// The value of an outcome (nothing for an Outcome<>); a failure instead returns
// from the enclosing function, whose Outcome may be of any type.
#define TRY(...)                                                   \
  ({                                                               \
    auto tryOutcome_ = (__VA_ARGS__);                              \
    if (!tryOutcome_.ok()) return tryOutcome_.failure();           \
    ::halvern::host::outcome_detail::Take(std::move(tryOutcome_)); \
  })

// Runs its action when the scope ends, unless Keep() was called: what a step
// half-way set up is taken back, whichever return a failure takes.
template <typename F>
class Undo {
 public:
  explicit Undo(F action) : action_(std::move(action)) {}
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (armed_) action_();
  }
  void Keep() { armed_ = false; }

 private:
  F action_;
  bool armed_ = true;
};

// "operation: strerror(errno)".
std::string ErrnoText(const std::string& what, int error);

}  // namespace halvern::host
