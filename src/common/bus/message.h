// A bus message as plain data. Messages are decoded on the event loop (the
// only thread that touches sd-bus objects) and handed to other threads in
// this form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bus/value.h"

typedef struct sd_bus_message sd_bus_message;

namespace orrery::bus {

enum class MessageType : std::uint8_t {
  kInvalid = 0,
  kMethodCall = 1,
  kMethodReturn = 2,
  kError = 3,
  kSignal = 4
};

// "method_call", "method_return", "error", "signal".
const char* MessageTypeName(MessageType t);

struct Message {
  MessageType type = MessageType::kInvalid;
  std::string sender;
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  std::string signature;
  std::string error_name;  // error messages only
  std::uint64_t serial = 0;
  std::uint64_t reply_serial = 0;
  bool expect_reply = true;
  std::vector<Value> args;

  // Text of an error message (its first string argument, if any).
  std::string ErrorText() const;
};

// Reads all header fields and the body. Fails when the body holds a type
// the layer does not carry (unix fds).
Result<Message> DecodeMessage(sd_bus_message* m);

// Appends values to a message under construction.
Result<> AppendValues(sd_bus_message* m, const std::vector<Value>& values);
Result<> AppendValue(sd_bus_message* m, const Value& v);

// The arguments of a message converted to C++ types; fails with a text
// naming the expected signature when they do not match.
template <typename... T>
Result<std::tuple<T...>> ReadArgs(const Message& msg) {
  std::string want = (std::string() + ... + Codec<T>::Sig());
  if (msg.signature != want || msg.args.size() != sizeof...(T)) {
    return Fail("unexpected reply signature \"" + msg.signature + "\", want \"" + want + "\"");
  }
  std::tuple<T...> out;
  bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (Codec<T>::From(msg.args[I], std::get<I>(out)) && ...);
  }
  (std::index_sequence_for<T...>{});
  if (!ok) return Fail("cannot decode reply of signature \"" + msg.signature + "\"");
  return out;
}

}  // namespace orrery::bus
