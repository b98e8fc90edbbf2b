#include "sync/modules/utils.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "base/digest.h"

namespace orrery::modules {
namespace {

// Validates syntax and depth without building anything.
class DepthCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit DepthCheck(std::size_t max_depth) : max_(max_depth) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return Enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return Leave(); }
  bool start_array(std::size_t) override { return Enter(); }
  bool end_array() override { return Leave(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }
  bool too_deep() const { return too_deep_; }

 private:
  bool Enter() {
    if (++depth_ > max_) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  bool Leave() {
    --depth_;
    return true;
  }

  const std::size_t max_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text, std::size_t max_depth) {
  try {
    DepthCheck check(max_depth);
    if (!nlohmann::json::sax_parse(text, &check)) {
      if (check.too_deep()) {
        return Fail("json: nesting depth exceeds " + std::to_string(max_depth));
      }
      return Fail(check.error().empty() ? std::string("json: invalid document") : check.error());
    }
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) return Fail("json: invalid document");
    return doc;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Result<> MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Fail("mkdir: empty path");
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty() || partial == "/") continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(Error::Wrap("mkdir " + partial, Error(std::strerror(errno))));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    return Fail(Error::Wrap("mkdir " + dir, Error(std::strerror(errno))));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(Error::Wrap("mkdir " + dir, Error(std::strerror(ENOTDIR))));
  }
  return {};
}

Result<std::string> SumFileMd5(const std::string& path) { return MD5FileHex(path); }

}  // namespace orrery::modules
