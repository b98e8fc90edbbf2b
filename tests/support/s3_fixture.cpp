/*
 * Runs an S3 server and, in front of it, a signature-checking proxy, and points the devcloud
 * server at the proxy. Clients thus reach the store only through the check, whose log of refusals
 * and scripted answers are handled over HTTP on the same port. Stored objects are instead read
 * straight from the server's data directory. The start order is fixed: each step needs the port or
 * address that the one before it yields.
 */
#include "s3_fixture.h"

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "net/http_client.h"

namespace orrery::test {
namespace {

namespace fs = std::filesystem;

// s3rver keeps each object as "<dir>/<bucket>/<name>._S3rver_object".
constexpr std::string_view kObjectSuffix = "._S3rver_object";

int PortFrom(const std::string& output, const std::regex& pattern) {
  std::smatch m;
  if (!std::regex_search(output, m, pattern)) return 0;
  return std::stoi(m[1]);
}

Process::Options WithArgv(std::vector<std::string> argv) {
  Process::Options o;
  o.argv = std::move(argv);
  return o;
}

}  // namespace

std::unique_ptr<S3Store> S3Store::Start(devcloud::Server& devcloud) {
  std::unique_ptr<S3Store> s(new S3Store());
  const std::string source = ORRERY_SOURCE_DIR;
  const std::string s3rver = source + "/tools/s3/node_modules/s3rver/bin/s3rver.js";
  if (!fs::exists(s3rver)) throw std::runtime_error("s3rver is missing: run scripts/setup");

  // s3rver makes its listing continuation tokens with DES, which Node's
  // OpenSSL 3 only offers through the legacy provider.
  s->server_ = std::make_unique<Process>(WithArgv(
      {"node", "--openssl-legacy-provider", s3rver, "-d", s->data_.path() + "/data", "-a",
       "127.0.0.1", "-p", "0", "--configure-bucket", kBucket, "--no-vhost-buckets", "-s"}));
  const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
  // Port 0 on the command line lets the kernel choose, so parallel runs do not collide and the
  // real port has to be read from the output. An early exit of the server ends the wait too; the
  // port is then still 0 and the output goes into the exception.
  if (!WaitUntil(
          [&] { return PortFrom(s->server_->Output(), listening) > 0 || !s->server_->Running(); },
          std::chrono::seconds(20)) ||
      (s->server_port_ = PortFrom(s->server_->Output(), listening)) == 0) {
    throw std::runtime_error("s3rver did not start: " + s->server_->Output());
  }

  // UpstreamURL() is built from server_port_, so the check cannot be started before the server's
  // port is known.
  s->check_ = std::make_unique<Process>(
      WithArgv({"/usr/bin/python3", source + "/tools/s3check/s3check.py", "--upstream",
                s->UpstreamURL(), "--credentials", devcloud.Origin()}));
  const std::regex port(R"(\{"port": (\d+)\})");
  if (!WaitUntil([&] { return PortFrom(s->check_->Output(), port) > 0 || !s->check_->Running(); },
                 std::chrono::seconds(20)) ||
      (s->check_port_ = PortFrom(s->check_->Output(), port)) == 0) {
    throw std::runtime_error("the signature check did not start: " + s->check_->Output());
  }
  // Hands out the port of the check, not that of s3rver.
  devcloud.SetS3(s->Endpoint(), kBucket, kRegion);
  return s;
}

S3Store::~S3Store() {
  // Front to back: the check stops before the server it forwards to. Either pointer is null when
  // Start() threw early.
  for (auto* p : {check_.get(), server_.get()}) {
    if (p == nullptr) continue;
    p->Signal(SIGTERM);
    if (!p->Wait(std::chrono::seconds(5))) p->Signal(SIGKILL);
    p->Wait(std::chrono::seconds(5));
  }
}

std::string S3Store::Endpoint() const { return "127.0.0.1:" + std::to_string(check_port_); }

std::string S3Store::UpstreamURL() const {
  return "http://127.0.0.1:" + std::to_string(server_port_);
}

// Any transport failure or status other than 200 throws, so callers can use the body without
// checking. The client is shared by all stores of the process.
std::string S3Store::Control(const std::string& method, const std::string& path,
                             const std::string& body) const {
  static net::HttpClient client;
  net::HttpRequest req;
  req.method = method;
  req.url = "http://" + Endpoint() + path;
  req.body = body;
  req.timeout = std::chrono::seconds(10);
  auto r = client.Do(req);
  if (!r || r->status != 200)
    throw std::runtime_error("signature check control " + path + " failed");
  return r->body;
}

std::vector<nlohmann::json> S3Store::Refusals() const {
  std::vector<nlohmann::json> out;
  for (auto& r : nlohmann::json::parse(Control("GET", "/_s3check/refusals"))) out.push_back(r);
  return out;
}

void S3Store::ClearCheck() const { Control("POST", "/_s3check/clear"); }

void S3Store::Script(const nlohmann::json& answer) const {
  Control("POST", "/_s3check/script", answer.dump());
}

// Looks at the disk, so it works without the check and leaves no trace in its records. A bucket
// directory that does not exist gives an empty list through ec.
std::vector<std::string> S3Store::StoredNames(const std::string& prefix) const {
  const fs::path root = fs::path(data_.path()) / "data" / kBucket;
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), root).string();
    if (!rel.ends_with(kObjectSuffix)) continue;
    // The prefix is compared with the object's name after the suffix is cut:
    // "a/b.txt._S3rver_object" becomes "a/b.txt".
    rel.resize(rel.size() - kObjectSuffix.size());
    if (rel.starts_with(prefix)) out.push_back(rel);
  }
  // Directory iteration has no defined order; sorting lets tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

// A missing file gives JSON null. Unparsable content gives a discarded value instead of an
// exception, as the last argument turns exceptions off.
nlohmann::json S3Store::StoredMetadata(const std::string& name) const {
  const fs::path file =
      fs::path(data_.path()) / "data" / kBucket / (name + "._S3rver_metadata.json");
  if (!fs::exists(file)) return nullptr;
  return nlohmann::json::parse(ReadFile(file.string()), nullptr, false);
}

// Leaves s3rver and its data in place. Endpoint() keeps returning the old address, where the check
// no longer answers, so clients see an unreachable store.
void S3Store::StopCheck() {
  if (!check_) return;
  check_->Signal(SIGTERM);
  if (!check_->Wait(std::chrono::seconds(5))) check_->Signal(SIGKILL);
  check_->Wait(std::chrono::seconds(5));
}

}  // namespace orrery::test
