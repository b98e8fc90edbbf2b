/*
 * Fetches the access list for a token and operating system from the cloud server and returns the
 * answer's data as undecoded JSON.
 */
#include "client/cloud_call.h"
#include "cloud/whitelist.h"

namespace orrery::cloud {

Result<std::string> CallAccessList(const std::string& token, const OsInfo& os) {
  return client::HTTPCall(
      "GET", client::TernCloudServerAPI() + "/access/list", net::StrMap{{"token", token}},
      net::AnyMap{
          {"os_name", os.OsName}, {"os_edition", os.OsEdition}, {"os_version", os.OsVerion}});
}

}  // namespace orrery::cloud
