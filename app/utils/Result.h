#pragma once

#include <QString>

#include <optional>
#include <utility>

// The outcome of an asynchronous operation: a value, or a failure text ("error", the
// server's message, ...). Failures are values; nothing throws across a helper.
template <typename T>
class Result {
public:
    static Result success(T value) { return Result(std::move(value)); }
    static Result failure(QString error) { return Result(std::move(error), 0); }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const T &value() const & { return *value_; }
    T &value() & { return *value_; }
    T &&value() && { return std::move(*value_); }
    const T *operator->() const { return &*value_; }
    const QString &error() const { return error_; }

private:
    explicit Result(T value) : value_(std::move(value)) {}
    Result(QString error, int) : error_(std::move(error)) {}
    std::optional<T> value_;
    QString error_;
};
