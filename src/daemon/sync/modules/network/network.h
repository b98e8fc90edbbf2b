// The network module's record: the user's saved connections, each handed
// over by the settings daemon as a typed file (type, file name, bytes).
// A connection's identity is its type and file name; contents compare byte
// for byte.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sync/modules/model/data_ifc.h"

namespace orrery::modules::network {

struct Connection {
  static constexpr std::string_view kTypeName = "network.Connection";

  std::string Type;
  std::string Filename;
  record::Bytes Contents;

  static constexpr auto Fields() {
    using record::Setting;
    return std::tuple{Setting("type", &Connection::Type),
                      Setting("filename", &Connection::Filename),
                      Setting("contents", &Connection::Contents)};
  }

  bool SameIdentity(const Connection& o) const { return Type == o.Type && Filename == o.Filename; }
};

// Absent (null in JSON) is kept apart from empty so that a record
// re-encodes as it came.
struct ConnectionList : std::optional<std::vector<Connection>> {
  using std::optional<std::vector<Connection>>::optional;
  using std::optional<std::vector<Connection>>::operator=;

  std::size_t Size() const { return has_value() ? value().size() : 0; }
  // The first connection of that identity, or null.
  const Connection* Get(const std::string& type, const std::string& filename) const;
  Connection* Get(const std::string& type, const std::string& filename);
  // A new list without every connection of that identity, order kept.
  ConnectionList Delete(const std::string& type, const std::string& filename) const;
  // Same length, and every connection of other has one of its identity here
  // with equal contents (absent contents do not equal empty ones). The
  // first connection that fails is named on standard error.
  bool Equal(const ConnectionList& other) const;
  void Append(const Connection& c);
};

struct Data : model::Record<Data> {
  static constexpr std::string_view kName = "network";
  static constexpr std::string_view kTypeName = "network.Data";

  std::string Version;
  ConnectionList Connections;

  static constexpr auto Fields() {
    using record::Member;
    using record::Setting;
    return std::tuple{Member("version", &Data::Version),
                      Setting("connections", &Data::Connections)};
  }

  // The two connection lists; version is not compared.
  bool Equal(const model::DataIFC& other) const override;
  // Connections new or changed here since the cache are written into this
  // (cloud) record, connections deleted here since the cache are removed
  // from it with all their duplicates; version stays.
  void Merge(const model::DataIFC& local, const model::DataIFC& cache) override;
  // workaroundNetwork of this (cloud) record and local.
  bool AddLocalOnFirstSync(const model::DataIFC& local) override;
};

// First synchronisation of the module on this machine (a cloud record and
// no local cache): adds to cloud what only local has. A cloud record without
// connections takes local's list whole; an empty local list changes
// nothing; otherwise local's connections whose identity cloud lacks are
// appended in order, cloud's contents winning for the others. Returns
// whether cloud changed.
bool workaroundNetwork(Data& cloud, const Data& local);

}  // namespace orrery::modules::network
