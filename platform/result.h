#pragma once
// Result<T>: a value or a failure description. Failures are values here; no
// exception crosses a module boundary. Result<void> is the success-or-failure form.
//
//   Result<int> parse(...) { if (bad) return fail("not a number"); return 42; }
//   auto r = parse(...); if (!r) std::cerr << r.error();
#include <string>
#include <utility>
#include <variant>

namespace vantrel::platform {

struct Failure {
    std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T& value() const& { return std::get<0>(state_); }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const T& operator*() const& { return value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(state_).message; }

private:
    std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : failure_(std::move(failure.message)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return failure_; }

private:
    std::string failure_;
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace vantrel::platform
