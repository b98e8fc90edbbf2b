// Errors as values. An Error carries its text, an optional coded part
// (code, msg, data) as the servers and bus peers see it, and the cause it
// wraps, so the root cause of a chain stays recoverable.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>

#include <nlohmann/json.hpp>

namespace orrery {

class Error {
 public:
  Error() : Error(std::string("unknown error")) {}
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A coded error; its text is the compact JSON object {"code","msg","data"}.
  static Error Coded(int code, std::string msg, nlohmann::json data = nullptr);
  // "context: cause", keeping the cause reachable through Cause()/RootCause().
  static Error Wrap(std::string context, Error cause);

  const std::string& Text() const { return text_; }
  const char* what() const { return text_.c_str(); }

  bool IsCoded() const { return code_.has_value(); }
  int Code() const { return code_.value_or(7500); }
  const std::string& Msg() const { return msg_; }
  const nlohmann::json& Data() const { return data_; }

  const Error* Cause() const { return cause_.get(); }
  const Error& RootCause() const;

  // True when this error or one it wraps equals target: coded errors compare
  // by code and message, plain errors by text.
  bool Is(const Error& target) const;

  // Name of the bus error this error travels as, when it came from the bus.
  const std::string& BusName() const { return bus_name_; }
  Error& WithBusName(std::string name) {
    bus_name_ = std::move(name);
    return *this;
  }

 private:
  bool SameAs(const Error& other) const;

  std::string text_;
  std::optional<int> code_;
  std::string msg_;
  nlohmann::json data_;
  std::shared_ptr<const Error> cause_;
  std::string bus_name_;
};

template <typename T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(std::string text) {
  return tl::unexpected(Error(std::move(text)));
}
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected(std::move(e)); }

}  // namespace orrery
