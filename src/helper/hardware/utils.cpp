#include "hardware/utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include <openssl/evp.h>

#include "base/text.h"

extern char** environ;

namespace orrery::hardware {
namespace {

// Longest line the line readers accept, newline included.
constexpr size_t kMaxLine = 64 * 1024;

std::string SysError(int err) { return std::strerror(err); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string_view TrimTrailingNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}


// "%04s": a text shorter than four characters is left-padded with zeros.
std::string ZeroPad4(std::string_view s) {
  std::string out;
  if (s.size() < 4) out.assign(4 - s.size(), '0');
  out.append(s);
  return out;
}

// Key/value lines of a tool's output, split at the first sep; lines without
// it are skipped.
std::map<std::string, std::string> KeyValues(std::string_view text, char sep, bool trim_value) {
  std::map<std::string, std::string> out;
  for (auto line : Lines(text)) {
    auto pos = line.find(sep);
    if (pos == std::string_view::npos) continue;
    auto value = line.substr(pos + 1);
    out[std::string(line.substr(0, pos))] = std::string(trim_value ? Trim(value) : value);
  }
  return out;
}

Result<CardInfo> PCICard(const UEvent& ev, const std::string& slot_name) {
  auto id = ev.find("PCI_ID");
  std::string_view pci_id = id == ev.end() ? std::string_view() : std::string_view(id->second);
  auto colon = pci_id.find(':');
  if (colon == std::string_view::npos) return Fail("invalid uevent format, PCI_ID");
  auto out = RunCommand({"lspci", "-vmm", "-s", slot_name}, false);
  if (!out) return Fail(std::move(out.error()));
  auto kv = KeyValues(*out, ':', true);
  CardInfo card;
  card.Vendor = std::string(pci_id.substr(0, colon));
  card.Product = std::string(pci_id.substr(colon + 1));
  card.Slot = "pci";
  card.Name = kv["Vendor"] + " " + kv["Device"];
  return card;
}

Result<CardInfo> USBCard(const UEvent& ev) {
  auto it = ev.find("PRODUCT");
  auto parts = Split(it == ev.end() ? std::string_view() : std::string_view(it->second), "/");
  if (parts.size() < 3) return Fail("invalid uevent format, items < 3");
  size_t first = parts.size() == 4 ? 1 : 0;
  CardInfo card;
  card.Vendor = ZeroPad4(parts[first]);
  card.Product = ZeroPad4(parts[first + 1]);
  card.Slot = "usb";
  auto out = RunCommand({"lsusb", "-d", card.Vendor + ":" + card.Product}, false);
  if (!out) return Fail(std::move(out.error()));
  std::string_view text = TrimTrailingNewlines(*out);
  auto id = text.find("ID ");
  if (id != std::string_view::npos) {
    auto rest = text.substr(id + 3);
    auto space = rest.find(' ');
    if (space != std::string_view::npos) card.Name = std::string(rest.substr(space + 1));
  }
  return card;
}

}  // namespace

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    size_t consumed = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.size() + 1 > kMaxLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    text.remove_prefix(consumed);
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail("open " + path + ": " + SysError(errno));
  auto content = ReadAll(fd.get());
  if (!content) return Fail("read " + path + ": " + content.error().Text());
  return content;
}

Result<std::string> ReadFileContent(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return content;
  content->resize(TrimTrailingNewlines(*content).size());
  return content;
}

Result<std::vector<std::string>> ScanDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return Fail("open " + dir + ": " + SysError(errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return Fail("read " + dir + ": " + SysError(errno));
  std::sort(names.begin(), names.end());
  return names;
}

Result<UEvent> NewUEvent(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return Fail(std::move(content.error()));
  return KeyValues(*content, '=', false);
}

Result<std::map<std::string, std::string>> ProcGetByKey(const std::string& file,
                                                        std::string_view sep,
                                                        const std::vector<std::string>& keys,
                                                        bool read_all) {
  auto content = ReadFile(file);
  if (!content) return Fail(std::move(content.error()));
  std::map<std::string, std::string> found;
  auto all_seen = [&] { return found.size() == keys.size(); };
  for (auto line : Lines(*content)) {
    if (line.empty()) continue;
    auto pos = line.find(sep);
    if (pos == std::string_view::npos) continue;
    std::string key(Trim(line.substr(0, pos)));
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    found[key] = std::string(Trim(line.substr(pos + sep.size())));
    if (!read_all && all_seen()) break;
  }
  if (!all_seen()) return Fail("not found all keys");
  return found;
}

Result<CardInfo> NewCardInfo(const std::string& uevent_path) {
  auto ev = NewUEvent(uevent_path);
  if (!ev) return Fail(std::move(ev.error()));
  if (auto slot = ev->find("PCI_SLOT_NAME"); slot != ev->end()) return PCICard(*ev, slot->second);
  return USBCard(*ev);
}

std::string SHA256Sum(std::string_view data) {
  if (data.empty()) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

Result<std::string> RunCommand(const std::vector<std::string>& argv, bool merge_stderr) {
  if (argv.empty()) return Fail("empty command");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + SysError(errno));
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  if (merge_stderr) {
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The caller may block signals for a watcher thread; the tool starts with
  // an empty mask and default dispositions.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  write_end.Reset();
  if (rc != 0) return Fail("exec " + argv[0] + ": " + SysError(rc));

  auto output = ReadAll(read_end.get());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail("wait " + argv[0] + ": " + SysError(errno));
  }
  if (!output) return Fail(argv[0] + ": " + output.error().Text());
  if (WIFSIGNALED(status)) return Fail(argv[0] + ": signal: " + strsignal(WTERMSIG(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(argv[0] + ": exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return output;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<std::int64_t> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail("invalid number \"" + std::string(s) + "\"");
  // Accumulated as a negative value so that the smallest int64 fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail("invalid number \"" + std::string(s) + "\"");
    int d = c - '0';
    if (v < (kMin + d) / 10) return Fail("number out of range \"" + std::string(s) + "\"");
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == kMin) return Fail("number out of range \"" + std::string(s) + "\"");
    v = -v;
  }
  return v;
}

}  // namespace orrery::hardware
