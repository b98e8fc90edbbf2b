#include "base/error.h"

#include "base/gojson.h"

namespace orrery {

Error Error::Coded(int code, std::string msg, nlohmann::json data) {
  // The form peers decode: keys in this order, <>& escaped, data in the
  // canonical JSON form (numbers as doubles, so 60.0 reads as 60).
  Error e("{\"code\":" + std::to_string(code) + ",\"msg\":" + gojson::Quote(msg) +
          ",\"data\":" + gojson::Marshal(data) + "}");
  e.code_ = code;
  e.msg_ = std::move(msg);
  e.data_ = std::move(data);
  return e;
}

Error Error::Wrap(std::string context, Error cause) {
  Error e(context + ": " + cause.Text());
  e.bus_name_ = cause.bus_name_;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

const Error& Error::RootCause() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

bool Error::SameAs(const Error& other) const {
  if (code_ || other.code_) return code_ == other.code_ && msg_ == other.msg_;
  return text_ == other.text_;
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

}  // namespace orrery
