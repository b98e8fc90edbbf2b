// Field-by-field decoding of JSON objects into records with the rules the
// servers' reference clients follow: a member matches its key exactly or,
// failing that, without regard to ASCII case; null or an absent member
// leaves the field as it was; a member of the wrong kind is an error that
// names the record and key; unknown members are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace orrery::core::jsonf {

const nlohmann::json* Member(const nlohmann::json& object, std::string_view key);

// Each returns an error (and leaves out unchanged) when the member has the
// wrong kind. record names the record in the error text.
Result<> String(const nlohmann::json& object, std::string_view key, std::string_view record,
                std::string& out);
Result<> Bool(const nlohmann::json& object, std::string_view key, std::string_view record,
              bool& out);
// Only integer literals within the signed 64-bit range.
Result<> Int64(const nlohmann::json& object, std::string_view key, std::string_view record,
               std::int64_t& out);

// Keeps the first failure of a sequence of member decodes, so that every
// member is tried and the first error reported: e(jsonf::String(...)); ...
// then e.r.
struct FirstError {
  Result<> r;
  void operator()(Result<> x) {
    if (r && !x) r = std::move(x);
  }
};

// The decoder's text for a value of the wrong kind.
Error TypeError(const nlohmann::json& value, std::string_view where, std::string_view go_type);

// Appends "key": to out (with a leading comma unless first).
void Key(std::string& out, bool& first, std::string_view key);

}  // namespace orrery::core::jsonf
