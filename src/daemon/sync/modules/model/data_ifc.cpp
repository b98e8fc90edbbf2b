/*
 * Keeps module records in insertion order and finds them by a linear search on name.
 */
#include "sync/modules/model/data_ifc.h"

namespace orrery::modules::model {

DataIFCList& DataIFCList::Append(std::string_view name, std::shared_ptr<DataIFC> record) {
  // Refusing null here lets Get dereference entries unchecked.
  if (record == nullptr || Get(name) != nullptr) return *this;
  items_.push_back(std::move(record));
  return *this;
}

std::shared_ptr<DataIFC> DataIFCList::Get(std::string_view name) const {
  for (const auto& item : items_) {
    if (item->Name() == name) return item;
  }
  return nullptr;
}

}  // namespace orrery::modules::model
