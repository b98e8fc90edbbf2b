// The interface every synchronised settings module's record implements, so
// that the sync manager can decode, compare, merge and re-encode a module's
// settings without knowing the module. A record is the JSON document the
// module's settings daemon returns from Get and accepts in Set, the content
// of the module's cloud object and of its local cache.
//
// Records are plain values owned by one thread at a time (the sync run);
// the prototypes in the manager's tables are only ever asked for Model and
// Name, which do not change them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace orrery::storage {
class CloudStorage;
}

namespace orrery::modules::model {

class DataIFC {
 public:
  virtual ~DataIFC() = default;

  // Whether this record and other (of the same module) hold the same
  // settings. A record of another module is never equal.
  virtual bool Equal(const DataIFC& other) const = 0;
  // The record to apply locally and to cache, derived from this one; the
  // plain modules return themselves unchanged.
  virtual DataIFC& GenCache(const DataIFC& local) = 0;
  // Three-way merge into this record, a cloud record: every setting in
  // which local differs from cache takes the local value. Records of
  // another module change nothing.
  virtual void Merge(const DataIFC& local, const DataIFC& cache) = 0;
  // A fresh empty record of the module's type, to decode into.
  virtual std::unique_ptr<DataIFC> Model() const = 0;
  // The module name, as settings daemons register it.
  virtual std::string_view Name() const = 0;
  // decoded seen as this module's record: decoded itself when it is a
  // record of this module, otherwise null.
  virtual DataIFC* ToIFC(DataIFC& decoded) const = 0;

  // ---- the steps of a sync run that some modules add ----
  // Completes a record read from the module's settings daemon (or from a
  // backup of such a document) before it is compared or stored; the
  // wallpaper module describes its files here.
  virtual void Parse() {}
  // The first sync of the module on a machine found this cloud record:
  // adds what only local has; true when this record changed (the network
  // module adds local connections the cloud lacks).
  virtual bool AddLocalOnFirstSync(const DataIFC& local) {
    (void)local;
    return false;
  }
  // Moves the files the record describes: fetches what this machine lacks
  // and, when upload is set, stores them in the cloud (the wallpaper
  // module).
  virtual Result<> SyncFiles(storage::CloudStorage& conn, bool upload) {
    (void)conn;
    (void)upload;
    return {};
  }

  // The record's JSON document.
  virtual std::string Marshal() const = 0;
  // Decodes a JSON document into this (fresh) record; see base/record.h for the
  // rules. On failure the record holds what decoded before and after the
  // error and must not be used.
  virtual Result<> Unmarshal(std::string_view text) = 0;

 protected:
  DataIFC() = default;
  DataIFC(const DataIFC&) = default;
  DataIFC& operator=(const DataIFC&) = default;
};

// The DataIFC of a described record type Self (see base/record.h): Equal is the
// deep equality of the whole record, version included; GenCache returns the
// record; Merge copies the settings the description marks. Modules with
// rules of their own override those three.
//
// Members of the document that the description does not name are kept
// (Extra): they are written back after the described ones, compared, and
// merged like settings, so that what a newer settings daemon writes
// survives a merge.
template <class Self>
class Record : public DataIFC {
 public:
  bool Equal(const DataIFC& other) const override {
    const auto* o = dynamic_cast<const Self*>(&other);
    return o != nullptr && record::Equal(self(), *o) && extra_ == o->extra_;
  }
  DataIFC& GenCache(const DataIFC&) override { return *this; }
  void Merge(const DataIFC& local, const DataIFC& cache) override {
    const auto* l = dynamic_cast<const Self*>(&local);
    const auto* k = dynamic_cast<const Self*>(&cache);
    if (l == nullptr || k == nullptr) return;
    record::Merge(self(), *l, *k);
    record::MergeExtra(extra_, l->extra_, k->extra_);
  }
  std::unique_ptr<DataIFC> Model() const override { return std::make_unique<Self>(); }
  std::string_view Name() const override { return Self::kName; }
  DataIFC* ToIFC(DataIFC& decoded) const override {
    return typeid(decoded) == typeid(Self) ? &decoded : nullptr;
  }
  std::string Marshal() const override {
    std::string out = record::Marshal(self());
    record::AppendExtra(out, extra_);
    return out;
  }
  Result<> Unmarshal(std::string_view text) override {
    return record::Unmarshal(text, self(), &extra_);
  }

 protected:
  Self& self() { return static_cast<Self&>(*this); }
  const Self& self() const { return static_cast<const Self&>(*this); }
  // For modules with a Merge of their own.
  void MergeExtra(const DataIFC& local, const DataIFC& cache) {
    const auto* l = dynamic_cast<const Self*>(&local);
    const auto* k = dynamic_cast<const Self*>(&cache);
    if (l != nullptr && k != nullptr) record::MergeExtra(extra_, l->extra_, k->extra_);
  }

  record::Extra extra_;
};

// The manager's ordered list of module prototypes.
class DataIFCList {
 public:
  // Adds record at the end unless an entry of that name is already listed.
  DataIFCList& Append(std::string_view name, std::shared_ptr<DataIFC> record);
  // The first entry of that name, or null.
  std::shared_ptr<DataIFC> Get(std::string_view name) const;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::shared_ptr<DataIFC>> items_;
};

}  // namespace orrery::modules::model
