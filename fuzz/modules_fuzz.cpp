// Arbitrary bytes into every settings module's record and the module switch
// file: decoding, encoding, Equal, Merge, GenCache and the network
// first-sync step must neither crash nor break their own invariants.
//
// Input: the first byte picks the module (in the manager's order; one past
// the last picks the switch file), the rest is up to three documents
// separated by NUL bytes: the local, cache and cloud records of a merge.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sync/modules/background/background.h"
#include "sync/modules/modules.h"
#include "sync/modules/network/network.h"
#include "sync/switcher.h"

namespace {

using orrery::modules::model::DataIFC;
using orrery::modules::model::DataIFCList;

void Check(bool ok, const char* what) {
  if (!ok) {
    __builtin_printf("invariant broken: %s\n", what);
    std::abort();
  }
}

const DataIFCList& Prototypes() {
  // A home that cannot exist: nothing here writes files, and the wallpaper
  // record's Parse and transfers are not called.
  static const DataIFCList list = orrery::modules::NewModulePrototypes("/nonexistent/fuzz-home");
  return list;
}

std::unique_ptr<DataIFC> Decode(const DataIFC& proto, std::string_view doc) {
  auto rec = proto.Model();
  if (!rec->Unmarshal(doc)) return nullptr;
  return rec;
}

// What a record encodes to reads back, and encodes the same from then on.
void RoundTrip(const DataIFC& proto, const DataIFC& rec, bool plain) {
  const std::string once = rec.Marshal();
  auto again = Decode(proto, once);
  Check(again != nullptr, "own encoding decodes");
  // The plain records compare deeply; the network and wallpaper rules are
  // not reflexive for every input (duplicate connections), so only the
  // encoding is checked there.
  if (plain) Check(again->Equal(rec) && rec.Equal(*again), "decode(encode(x)) equals x");
  const std::string twice = again->Marshal();
  auto third = Decode(proto, twice);
  Check(third != nullptr && third->Marshal() == twice, "encoding is stable");
}

void FuzzSwitcher(std::string_view doc) {
  orrery::sync::Switcher set;
  (void)set.Decode(doc);
  auto bytes = set.Bytes();
  Check(bytes.has_value(), "switch set encodes");
  orrery::sync::Switcher back;
  Check(back.Decode(*bytes).has_value(), "switch encoding decodes");
  Check(back.Bytes().value() == *bytes, "switch encoding is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& protos = Prototypes();
  const std::size_t pick = data[0] % (protos.size() + 1);
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string_view> docs;
  std::size_t start = 0;
  while (docs.size() < 3) {
    std::size_t nul = rest.find('\0', start);
    if (nul == std::string_view::npos || docs.size() == 2) {
      docs.push_back(rest.substr(start));
      break;
    }
    docs.push_back(rest.substr(start, nul - start));
    start = nul + 1;
  }

  if (pick == protos.size()) {
    for (auto doc : docs) FuzzSwitcher(doc);
    return 0;
  }

  const DataIFC& proto = **std::next(protos.begin(), static_cast<std::ptrdiff_t>(pick));
  const std::string_view name = proto.Name();
  const bool plain = name != "background" && name != "network";

  std::vector<std::unique_ptr<DataIFC>> recs;
  for (auto doc : docs) {
    auto rec = Decode(proto, doc);
    if (rec == nullptr) continue;
    Check(proto.ToIFC(*rec) == rec.get(), "ToIFC accepts the module's own record");
    RoundTrip(proto, *rec, plain);
    recs.push_back(std::move(rec));
  }
  if (recs.empty()) return 0;
  while (recs.size() < 3) recs.push_back(Decode(proto, recs.front()->Marshal()));

  DataIFC& local = *recs[0];
  DataIFC& cache = *recs[1];
  DataIFC& cloud = *recs[2];
  (void)local.Equal(cache);
  (void)cloud.Equal(local);

  auto merged = Decode(proto, cloud.Marshal());
  Check(merged != nullptr, "cloud record re-decodes");
  merged->Merge(local, cache);
  RoundTrip(proto, *merged, plain);
  if (plain) {
    // Merging the same local changes again changes nothing more.
    auto twice = Decode(proto, merged->Marshal());
    twice->Merge(local, cache);
    Check(twice->Equal(*merged), "merge is idempotent");
  }

  DataIFC& gen = merged->GenCache(local);
  RoundTrip(proto, gen, plain);

  if (name == "network") {
    auto c = Decode(proto, cloud.Marshal());
    auto& net = dynamic_cast<orrery::modules::network::Data&>(*c);
    (void)orrery::modules::network::workaroundNetwork(
        net, dynamic_cast<const orrery::modules::network::Data&>(local));
    RoundTrip(proto, net, false);
  }
  return 0;
}
