// The object-store path of the settings synchronisation against its floor,
// in one run: the same signed requests (AWS Signature V4 by libcurl, the
// same headers and bodies) made directly with one bare libcurl handle.
//
//   put     Storage::Set of 1 KiB (MD5, content sniffing, SHA-256, PUT)
//   latest  Storage::Get "latest" among 100 versions (listing + GET)
//   list    a 100-key listing through Storage::List / Next
//
// The store is a real s3rver (tools/s3) started for the run with a fresh
// data directory and reached directly (the signature check of the tests
// would dominate every figure). Goal: driver / floor ≤ 1.3.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <csignal>
#include <regex>

#include "base/digest.h"
#include "base/text.h"
#include "sync/storage/blob.h"
#include "sync/storage/s3.h"
#include "sync/storage/storage.h"
#include "test_util.h"

namespace {

using namespace orrery;
using namespace orrery::storage;

constexpr const char* kBucket = "bench";
// Serves as both the access key ID and the secret, in the driver's client and in BareCurl, so both
// sides sign with the same credentials.
constexpr const char* kKey = "S3RVER";
constexpr const char* kToken = "bench-session-token";
// Sent by BareCurl::Do as the payload hash of a request without a body, so the floor's GETs hash
// nothing.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Empty until main has read the port from the server's output. OpenBucket and the floor's URLs are
// built from it, so none of them may run earlier.
std::string g_base;  // http://127.0.0.1:PORT

std::shared_ptr<blob::Bucket> OpenBucket() {
  auto client = S3Client::New({.endpoint = g_base,
                               .access_key_id = kKey,
                               .secret_access_key = kKey,
                               .session_token = kToken});
  return *(*client)->OpenBucket(kBucket);
}

// The static is built on the first call, which Seed makes once g_base is set; a namespace-scope
// object would be built before main with an empty endpoint. The floor URLs spell out the same
// "bench/user" prefix by hand, so the two must change together.
const Storage& TheStorage() {
  static const Storage s(nullptr, "bench/user", OpenBucket());
  return s;
}

// ---- the floor: one bare libcurl handle, kept across requests ----

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

class BareCurl {
 public:
  BareCurl() : h_(curl_easy_init()) {}
  ~BareCurl() { curl_easy_cleanup(h_); }

  // One signed request; the body of the answer.
  std::string Do(const char* method, const std::string& url, const std::string& body,
                 const std::string& content_type) {
    std::string out;
    curl_slist* headers = nullptr;
    // A content type marks an upload: the GETs pass an empty one and go out without these two
    // headers.
    if (!content_type.empty()) {
      headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
      headers = curl_slist_append(headers, ("Content-MD5: " + Base64Encode(MD5(body))).c_str());
    }
    headers = curl_slist_append(
        headers, ("x-amz-content-sha256: " + (body.empty() ? kEmptySha : SHA256Hex(body))).c_str());
    headers = curl_slist_append(headers, (std::string("x-amz-security-token: ") + kToken).c_str());
    // The reset clears the options of the previous request but keeps its live connection, so every
    // option has to be set again below while later requests skip the connection set-up.
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_AWS_SIGV4, "aws:amz:us-east-1:s3");
    curl_easy_setopt(h_, CURLOPT_USERNAME, kKey);
    curl_easy_setopt(h_, CURLOPT_PASSWORD, kKey);
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &out);
    if (std::string_view(method) == "PUT") {
      // With an explicit size libcurl does not look for a terminating NUL. It does not copy the
      // body either, which is fine here because the caller's string outlives the transfer.
      // POSTFIELDS alone would send a POST; CUSTOMREQUEST changes the verb.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, "PUT");
    }
    curl_easy_perform(h_);
    // libcurl uses the list without copying it, so it can be freed only after the transfer.
    curl_slist_free_all(headers);
    return out;
  }

 private:
  CURL* h_;
};

// A page of up to 1000 keys holds each set of 100 seeded keys, so the floor needs just one listing
// request.
std::string ListURL(const std::string& prefix) {
  return g_base + "/" + kBucket +
         "?list-type=2&max-keys=1000&prefix=" + PercentEncode(prefix, false);
}

// ---- fixtures in the store ----

std::string g_latest_version;

// Has to finish before the benchmarks run: they compare against g_latest_version and the count of
// 100 keys.
void Seed() {
  const Storage& s = TheStorage();
  const Context ctx = Context::Background();
  for (int i = 0; i < 100; ++i) {
    char v[32];
    // The two-digit padding gives all versions the same length, so text order equals numeric
    // order: i = 7 gives 17000000070000 and i = 99 gives 17000000990000, the one left in
    // g_latest_version.
    std::snprintf(v, sizeof v, "17000000%02d0000", i);
    const std::string data = "version " + std::string(v);
    (void)s.Bucket()->WriteAll(ctx, s.ToPath("latest", v), data, MD5(data));
    g_latest_version = v;
  }
  for (int i = 0; i < 100; ++i) {
    const std::string name = s.ToPath("list/k" + std::to_string(1000 + i), "");
    (void)s.Bucket()->WriteAll(ctx, name, "x", MD5("x"));
  }
}

// The opening text has 47 bytes and each entry adds 14, so the loop stops after 70 entries at 1027
// bytes, the first length not below 1024.
const std::string kPutBody = [] {
  std::string b = R"({"dock":{"position":"bottom","size":48,"apps":[)";
  while (b.size() < 1024) b += R"("app.desktop",)";
  return b;
}();

// ---- benchmarks ----

void BM_Put_Driver(benchmark::State& state) {
  const Storage& s = TheStorage();
  for (auto _ : state) {
    // The deadline is made anew for each iteration; a single one would run out during a long
    // measurement.
    auto r = s.Set(Context::WithTimeout(std::chrono::seconds(30)), "put/dock", kPutBody);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BM_Put_Driver)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Put_Floor(benchmark::State& state) {
  BareCurl curl;
  const std::string url = g_base + "/" + kBucket + "/bench/user/put/dock";
  for (auto _ : state)
    benchmark::DoNotOptimize(curl.Do("PUT", url, kPutBody, "text/plain; charset=utf-8"));
}
BENCHMARK(BM_Put_Floor)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_GetLatest_Driver(benchmark::State& state) {
  const Storage& s = TheStorage();
  for (auto _ : state) {
    auto r = s.Get(Context::WithTimeout(std::chrono::seconds(30)), "latest", GetOptions{kLatest});
    if (!r || r->Version != g_latest_version) state.SkipWithError("wrong latest version");
  }
}
BENCHMARK(BM_GetLatest_Driver)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_GetLatest_Floor(benchmark::State& state) {
  BareCurl curl;
  const std::string list = ListURL("bench/user/latest");
  // The floor is told the version instead of parsing the listing, so it pays for the two requests
  // and no more.
  const std::string get = g_base + "/" + kBucket + "/bench/user/latest." + g_latest_version;
  for (auto _ : state) {
    benchmark::DoNotOptimize(curl.Do("GET", list, "", ""));
    benchmark::DoNotOptimize(curl.Do("GET", get, "", ""));
  }
}
BENCHMARK(BM_GetLatest_Floor)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_List100_Driver(benchmark::State& state) {
  const Storage& s = TheStorage();
  for (auto _ : state) {
    const Context ctx = Context::WithTimeout(std::chrono::seconds(30));
    auto it = s.List(ctx, ListOptions{"list/"});
    int n = 0;
    while (it.Next(ctx)) ++n;
    // A short or repeated listing would give a meaningless time, so any count other than the 100
    // seeded keys marks the run as failed.
    if (n != 100) state.SkipWithError("wrong number of keys");
  }
}
BENCHMARK(BM_List100_Driver)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_List100_Floor(benchmark::State& state) {
  BareCurl curl;
  const std::string list = ListURL("bench/user/list");
  for (auto _ : state) benchmark::DoNotOptimize(curl.Do("GET", list, "", ""));
}
BENCHMARK(BM_List100_Floor)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Declared before the server, so it is destroyed after it and the data directory outlasts the
  // process using it.
  test::TempDir dir;
  test::Process::Options options;
  options.argv = {"node",
                  "--openssl-legacy-provider",
                  std::string(ORRERY_SOURCE_DIR) + "/tools/s3/node_modules/s3rver/bin/s3rver.js",
                  "-d",
                  dir.path(),
                  "-a",
                  "127.0.0.1",
                  "-p",
                  "0",
                  "--configure-bucket",
                  kBucket,
                  "--no-vhost-buckets",
                  "-s"};
  test::Process server(options);
  const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
  std::smatch m;
  std::string out;
  // The match results point into out, so out lives outside the lambda and is not reassigned once a
  // match ends the wait. Port 0 lets the system choose a free port; the first capture group holds
  // the one chosen.
  if (!test::WaitUntil(
          [&] {
            out = server.Output();
            return std::regex_search(out, m, listening);
          },
          std::chrono::seconds(20))) {
    fprintf(stderr, "s3rver did not start: %s\n", server.Output().c_str());
    return 1;
  }
  g_base = "http://127.0.0.1:" + m[1].str();
  Seed();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.Signal(SIGTERM);
  server.Wait(std::chrono::seconds(5));
  return 0;
}
