/*
 * Compares and merges lists of saved connections, matching them by type and file name through
 * ConnectionList::Get. Merge runs on the cloud record and takes two passes: the first writes what
 * local added or changed since the cache, the second removes what the cache knows and local lacks.
 * On a first sync there is no cache to compare with, so workaroundNetwork can add connections but
 * never removes one.
 */
#include "sync/modules/network/network.h"

#include <cstdio>

#include "base/mask.h"

namespace orrery::modules::network {

const Connection* ConnectionList::Get(const std::string& type, const std::string& filename) const {
  if (!has_value()) return nullptr;
  for (const auto& c : value()) {
    if (c.Type == type && c.Filename == filename) return &c;
  }
  return nullptr;
}

Connection* ConnectionList::Get(const std::string& type, const std::string& filename) {
  // as_const selects the const overload; without it this function would call itself forever. The
  // cast back is allowed because this list is not const here.
  return const_cast<Connection*>(std::as_const(*this).Get(type, filename));
}

ConnectionList ConnectionList::Delete(const std::string& type, const std::string& filename) const {
  if (!has_value()) return {};
  // Starts as a present, empty list, so removing the last connection leaves [] in JSON, not null.
  ConnectionList out{std::vector<Connection>{}};
  for (const auto& c : value()) {
    if (!(c.Type == type && c.Filename == filename)) out->push_back(c);
  }
  return out;
}

void ConnectionList::Append(const Connection& c) {
  if (!has_value()) emplace();
  value().push_back(c);
}

bool ConnectionList::Equal(const ConnectionList& other) const {
  if (Size() != other.Size()) return false;
  // The sizes match, so both lists are without connections here: absent equals empty. The return
  // also guards the dereference below.
  if (!other.has_value()) return true;
  for (const auto& c : *other) {
    const Connection* mine = Get(c.Type, c.Filename);
    if (mine == nullptr || !(mine->Contents == c.Contents)) {
      // The file name may carry a network's name: it stays out of the line.
      std::fprintf(stderr, "[Network] not equal: %s %s %p\n", c.Type.c_str(), kMask,
                   static_cast<const void*>(mine));
      return false;
    }
  }
  return true;
}

bool Data::Equal(const model::DataIFC& other) const {
  const auto* t = dynamic_cast<const Data*>(&other);
  return t != nullptr && Connections.Equal(t->Connections);
}

void Data::Merge(const model::DataIFC& local_ifc, const model::DataIFC& cache_ifc) {
  const auto* l = dynamic_cast<const Data*>(&local_ifc);
  const auto* k = dynamic_cast<const Data*>(&cache_ifc);
  if (l == nullptr || k == nullptr) return;
  MergeExtra(local_ifc, cache_ifc);
  if (l->Connections) {
    for (const auto& c : *l->Connections) {
      const Connection* cached = k->Connections.Get(c.Type, c.Filename);
      // Unchanged since the cache, so whatever the cloud holds stands, even if the connection is
      // gone there.
      if (cached != nullptr && cached->Contents == c.Contents) continue;
      if (Connection* mine = Connections.Get(c.Type, c.Filename)) {
        mine->Contents = c.Contents;
      } else {
        Connections.Append(c);
      }
    }
  }
  if (k->Connections) {
    for (const auto& c : *k->Connections) {
      // An absent local list finds nothing, just like an empty one, so each cached connection is
      // then removed from the cloud.
      if (l->Connections.Get(c.Type, c.Filename) == nullptr) {
        Connections = Connections.Delete(c.Type, c.Filename);
      }
    }
  }
}

bool workaroundNetwork(Data& cloud, const Data& local) {
  // Counts as a change even when local is empty too: an absent cloud list may become an empty one.
  if (cloud.Connections.Size() == 0) {
    cloud.Connections = local.Connections;
    return true;
  }
  if (local.Connections.Size() == 0) return false;
  bool changed = false;
  for (const auto& c : *local.Connections) {
    // Looks in the growing list, so a duplicate within local is appended once.
    if (cloud.Connections.Get(c.Type, c.Filename) == nullptr) {
      cloud.Connections.Append(c);
      changed = true;
    }
  }
  return changed;
}

bool Data::AddLocalOnFirstSync(const model::DataIFC& local) {
  const auto* l = dynamic_cast<const Data*>(&local);
  return l != nullptr && workaroundNetwork(*this, *l);
}

}  // namespace orrery::modules::network
