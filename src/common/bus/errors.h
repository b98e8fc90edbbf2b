// Bus errors as the services return them. WrapError is the bus error value
// (name and a body of one string); the empty value means success.
#pragma once

#include <string>

#include "base/error.h"

namespace orrery::bus {

struct WrapError {
  std::string name;
  std::string body;

  bool empty() const { return name.empty(); }
  // True when this is an error.
  explicit operator bool() const { return !empty(); }
  bool operator==(const WrapError&) const = default;
};

// The coded form for bus callers: always org.freedesktop.DBus.Error.Failed
// with the JSON text {"code":...,"msg":...,"data":...} of the coded error;
// an uncoded error becomes 7500 with its text and null data.
WrapError GenErrorByErr(const Error& err);

// An Error made from a bus error (text = body, BusName = name).
Error ToError(const WrapError& e);

}  // namespace orrery::bus
