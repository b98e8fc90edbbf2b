/*
 * Outgoing errors share the name kErrFailed, while incoming ones keep their own name as BusName.
 */
#include "bus/errors.h"

#include "bus/connection.h"
#include "net/errno.h"

namespace orrery::bus {

WrapError GenErrorByErr(const Error& err) {
  return WrapError{kErrFailed, errno_::ToCoded(err).Text()};
}

Error ToError(const WrapError& e) {
  Error out(e.body);
  out.WithBusName(e.name);
  return out;
}

}  // namespace orrery::bus
