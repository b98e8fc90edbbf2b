#include "base/json.h"

#include <fmt/format.h>

namespace orrery::json {
namespace {

// Thrown from the parser callback to stop at the first container past the
// limit, before any deeper level is read.
struct TooDeep {};

template <typename Json>
Result<Json> ParseWithLimit(std::string_view text, int max_depth) {
  // The callback sees each container start with the number of containers
  // around it; the parser itself keeps its state on the heap.
  typename Json::parser_callback_t limit = [max_depth](int depth,
                                                       typename Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= max_depth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limit);
  } catch (const TooDeep&) {
    return Fail(kTooDeep);
  } catch (const typename Json::parse_error& e) {
    return Fail(fmt::format("invalid JSON at offset {}", e.byte));
  } catch (const typename Json::out_of_range&) {
    return Fail("JSON number out of range");
  } catch (const typename Json::exception& e) {
    return Fail(fmt::format("invalid JSON: {}", e.what()));
  } catch (const std::bad_alloc&) {
    return Fail("JSON document too large");
  }
}

}  // namespace

const char* KindName(const nlohmann::json& v) { return KindName(v.type()); }

const char* KindName(nlohmann::json::value_t kind) {
  switch (kind) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

Result<nlohmann::json> Parse(std::string_view text, int max_depth) {
  return ParseWithLimit<nlohmann::json>(text, max_depth);
}

Result<nlohmann::ordered_json> ParseOrdered(std::string_view text, int max_depth) {
  return ParseWithLimit<nlohmann::ordered_json>(text, max_depth);
}

}  // namespace orrery::json
