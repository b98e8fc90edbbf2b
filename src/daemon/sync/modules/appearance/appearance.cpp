/*
 * Compares appearance records, logging both sides first with their settings masked. ForLog walks
 * the same Fields() table the record declares, so a new entry there reaches the log with no edit
 * here, while Equal leaves the actual comparison to Record<Data>.
 */
#include "sync/modules/appearance/appearance.h"

#include "base/gojson.h"
#include "base/log.h"
#include "base/mask.h"

namespace orrery::modules::appearance {
namespace {

// The record with its field names; the settings themselves are module data
// and never reach a log line.
std::string ForLog(const model::DataIFC& record) {
  const auto* d = dynamic_cast<const Data*>(&record);
  if (d == nullptr) return "<nil>";
  std::string out = "appearance.Data{";
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          if (!first) out += ", ";
          first = false;
          out += fd.key;
          out += ':';
          using T = std::remove_cvref_t<decltype(d->*(fd.member))>;
          // A string is quoted only when its entry is not flagged as a setting; a value of another
          // type is masked whatever the flag says.
          if constexpr (std::is_same_v<T, std::string>) {
            out += fd.setting ? std::string(kMask) : gojson::Quote(d->*(fd.member));
          } else {
            out += kMask;
          }
        };
        (one(f), ...);
      },
      Data::Fields());
  return out + "}";
}

}  // namespace

bool Data::Equal(const model::DataIFC& other) const {
  LOG_DEBUG("[Appearance Equal] core: {}", ForLog(*this));
  LOG_DEBUG("[Appearance Equal] target: {}", ForLog(other));
  return Record<Data>::Equal(other);
}

}  // namespace orrery::modules::appearance
