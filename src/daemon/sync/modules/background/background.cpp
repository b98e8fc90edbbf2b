/*
 * Describes wallpaper files by URI and content hash, compares and three-way merges the records
 * that hold them, and checks, reads and stores the images themselves. Parse builds the File
 * entries from the plain URI fields, Equal and Merge work largely on those entries, and GenCache
 * copies their URIs back into the plain fields. Merge runs on the cloud's record and brings in
 * what changed locally since the cache. In the fallback directory, writeBackground stores an image
 * under its cleaned name, or with the hash in front when that name is taken, and checkFileExist
 * looks for both forms.
 */
#include "sync/modules/background/background.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/digest.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/gojson.h"
#include "base/log.h"
#include "base/text.h"

namespace orrery::modules::background {
namespace {

// A 200-byte name with the 33-byte hash prefix makes 233 bytes, within the 255-byte limit usual
// for file names on Linux.
constexpr std::size_t kMaxNameBytes = 200;

// Describe may put a base name in the Md5 field, so checkFileExist tests the form before building
// a path from it. Uppercase digits are refused.
bool IsMd5Hex(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Map equality by entries: an absent map has none.
bool SameEntries(const std::optional<std::map<std::string, std::string>>& a,
                 const std::optional<std::map<std::string, std::string>>& b) {
  static const std::map<std::string, std::string> kNone;
  return a.value_or(kNone) == b.value_or(kNone);
}

std::string FileURI(const std::string& path) { return "file://" + path; }

}  // namespace

// ---- FileList ----

bool FileList::Equal(const FileList& other) const {
  // Position counts: the same files in another order are not equal.
  if (Size() != other.Size()) return false;
  for (std::size_t i = 0; i < Size(); ++i) {
    if (!(*this)->at(i).Equal(other->at(i))) return false;
  }
  return true;
}

std::vector<std::string> FileList::Files() const {
  std::vector<std::string> out;
  if (has_value()) {
    for (const auto& f : value()) out.push_back(f.URI);
  }
  return out;
}

// Changes each entry that holds old_uri, so workspaces sharing one picture move together. old_uri
// must not refer to an entry of this list, or it would change during the loop.
void FileList::ChangeURI(const std::string& old_uri, const std::string& new_uri) {
  if (!has_value()) return;
  for (auto& f : value()) {
    if (f.URI == old_uri) f.URI = new_uri;
  }
}

// ---- paths and names ----

std::string LocalPath(const std::string& uri) {
  if (uri.starts_with("/")) return uri;
  if (uri.size() < 7) return {};
  return uri.substr(7);
}

std::string BaseName(const std::string& path) {
  if (path.empty()) return ".";
  // Trailing slashes are skipped first: for /a/b// the last other character is at 3 and the slash
  // before it at 2, which leaves b.
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  std::size_t start = path.rfind('/', end);
  start = start == std::string::npos ? 0 : start + 1;
  return path.substr(start, end + 1 - start);
}

std::string CleanFileName(const std::string& path) {
  std::string name = BaseName(path);
  if (name == "/" || name == ".") return {};
  for (char& c : name) {
    if (c == '\0' || c == '/') c = '_';
  }
  // Leading dots are dropped, so ..x.png becomes x.png and no hidden file is created. A name made
  // only of dots becomes empty, and callers must handle that.
  std::size_t first = name.find_first_not_of('.');
  if (first == std::string::npos) return {};
  name.erase(0, first);
  if (name.size() > kMaxNameBytes) {
    // name[cut] is the first byte to go. With a three-byte character at bytes 199 to 201, the loop
    // steps back from 200 to its lead byte at 199 and the whole character is dropped.
    std::size_t cut = kMaxNameBytes;
    // Do not split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

Result<std::string> FileKey(const std::string& cloud_name) {
  // Only a whole element of two dots is refused, as it would climb out of the files prefix; a..b
  // passes.
  for (const auto& element : Split(cloud_name, "/")) {
    if (element == "..") return Fail("invalid cloud name: " + gojson::Quote(cloud_name));
  }
  return std::string(kFileKeyPrefix) + "/files/" + cloud_name;
}

File Describe(const std::string& uri, const std::string& cloud_name) {
  File f{uri, cloud_name, {}};
  const std::string path = LocalPath(uri);
  struct stat st;
  // Only a regular file is read: a FIFO or device named as a wallpaper would
  // block or never end.
  if (!path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto sum = MD5FileHex(path)) {
      f.Md5 = std::move(*sum);
      return f;
    }
  }
  f.Md5 = BaseName(uri);
  return f;
}

namespace {

// An SVG document: after an optional byte order mark, white space, an XML
// declaration, comments and a document type, the first element is svg.
bool LooksLikeSvg(std::string_view c) {
  if (c.starts_with("\xEF\xBB\xBF")) c.remove_prefix(3);
  // Only the first 4096 bytes after the byte order mark are searched, which bounds the work on
  // large input; an svg element that starts later is not found.
  c = c.substr(0, 4096);
  for (;;) {
    const std::size_t lt = c.find('<');
    if (lt == std::string_view::npos) return false;
    if (c.substr(0, lt).find_first_not_of(" \t\r\n") != std::string_view::npos) return false;
    c.remove_prefix(lt);
    std::string_view end;
    if (c.starts_with("<?")) {
      end = "?>";
    } else if (c.starts_with("<!--")) {
      end = "-->";
    } else if (c.starts_with("<!")) {
      end = ">";
    } else {
      // The character after <svg must end the element name, so <svgx> fails. The size test comes
      // first because c[4] is read.
      return c.size() > 4 && c.starts_with("<svg") &&
             std::string_view(" \t\r\n>/").find(c[4]) != std::string_view::npos;
    }
    const std::size_t e = c.find(end);
    if (e == std::string_view::npos) return false;
    c.remove_prefix(e + end.size());
  }
}

}  // namespace

// Judges by the leading bytes alone, never by a file name. A match does not mean that the rest of
// the image can be decoded.
bool LooksLikeImage(std::string_view c) {
  if (LooksLikeSvg(c)) return true;
  auto at = [&c](std::size_t off, std::string_view magic) {
    return c.size() >= off + magic.size() && c.substr(off, magic.size()) == magic;
  };
  using namespace std::string_view_literals;
  if (at(0, "\xFF\xD8\xFF"sv)) return true;                                     // JPEG
  if (at(0, "\x89PNG\r\n\x1A\n"sv)) return true;                                // PNG
  if (at(0, "GIF87a"sv) || at(0, "GIF89a"sv)) return true;                      // GIF
  if (at(0, "RIFF"sv) && at(8, "WEBP"sv)) return true;                          // WebP
  // The sv suffix keeps the zero bytes. As a plain C string, MM\0* would end after MM and match
  // far more.
  if (at(0, "II*\0"sv) || at(0, "MM\0*"sv)) return true;                        // TIFF
  if (at(0, "\xFF\x0A"sv) || at(0, "\0\0\0\x0CJXL \r\n\x87\n"sv)) return true;  // JPEG XL
  if (at(4, "ftyp"sv)) {                                                        // HEIF / AVIF
    static constexpr std::array<std::string_view, 10> kBrands = {
        "heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1", "avif", "avis"};
    for (auto b : kBrands) {
      if (at(8, b)) return true;
    }
  }
  // Two letters alone are weak evidence, so the little-endian number at bytes 14 to 17 must also
  // be a known size: 28 00 00 00 in hex reads as 40. The length test keeps u[17] in range.
  if (at(0, "BM"sv) && c.size() >= 18) {  // BMP: a known DIB header size follows
    const auto* u = reinterpret_cast<const unsigned char*>(c.data());
    const std::uint32_t dib = u[14] | (u[15] << 8) | (u[16] << 16) | (std::uint32_t{u[17]} << 24);
    for (std::uint32_t n : {12u, 40u, 52u, 56u, 64u, 108u, 124u}) {
      if (dib == n) return true;
    }
  }
  return false;
}

Result<> checkFileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Error::Wrap("stat " + path, Error(std::strerror(errno))));
  }
  // A file of exactly kMaxFileSize passes. This looks at the size on disk only; ReadRegularFile
  // counts again while reading.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
    return Fail("file is too large: " + path);
  }
  return {};
}

Result<std::string> ReadRegularFile(const std::string& path, std::uint64_t max_size) {
  // O_NONBLOCK: opening a FIFO put in place of the file must not hang.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(Error::Wrap("open " + path, Error(std::strerror(errno))));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) {
    return Fail(Error::Wrap("stat " + path, Error(std::strerror(errno))));
  }
  // The check is made on the open descriptor, so it concerns the very file that will be read even
  // if the path has since been replaced.
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file: " + path);
  if (static_cast<std::uint64_t>(st.st_size) > max_size) return Fail("file is too large: " + path);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Wrap("read " + path, Error(std::strerror(errno))));
    }
    if (n == 0) return out;
    // The file may grow after fstat, so the limit is also applied to the bytes actually read,
    // before they are appended.
    if (out.size() + static_cast<std::size_t>(n) > max_size) {
      return Fail("file is too large: " + path);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> checkFileExist(const std::string& uri, const std::string& md5,
                                          const std::string& fallback_dir) {
  std::vector<std::string> candidates;
  if (std::string path = LocalPath(uri); !path.empty()) candidates.push_back(std::move(path));
  if (std::string name = CleanFileName(LocalPath(uri)); !name.empty()) {
    candidates.push_back(fallback_dir + "/" + name);
    if (IsMd5Hex(md5)) candidates.push_back(fallback_dir + "/" + md5 + "-" + name);
  }
  for (const auto& path : candidates) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto content = ReadRegularFile(path, kMaxFileSize);
    // The hash decides, not the name: a different picture of the same name is passed over, as is a
    // file that cannot be read. The result is a path, not a URI.
    if (content && MD5Hex(*content) == md5) return path;
  }
  return std::nullopt;
}

Result<std::string> writeBackground(std::string_view content, const std::string& uri,
                                    const std::string& fallback_dir) {
  if (auto r = MakeDirs(fallback_dir, 0755); !r) return Fail(r.error());
  const std::string sum = MD5Hex(content);
  std::string name = CleanFileName(LocalPath(uri));
  if (name.empty()) name = sum;

  // A name held by anything but this very content is left alone.
  auto holds_content = [&](const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as not holding the content even if
    // its target does.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto have = ReadRegularFile(path, kMaxFileSize);
    return have && MD5Hex(*have) == sum;
  };
  auto is_free = [](const std::string& path) {
    struct stat st;
    // Only a missing entry counts as free; any other error is treated as taken.
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  };
  std::string path = fallback_dir + "/" + name;
  if (holds_content(path)) return FileURI(path);
  if (!is_free(path)) {
    // If a.png is taken, the image goes to the hash followed by -a.png. That name belongs to this
    // content, so anything else found there is replaced by the write below.
    path = fallback_dir + "/" + sum + "-" + name;
    if (holds_content(path)) return FileURI(path);
  }
  // The atomic write renames a fresh file over the name: a symbolic link
  // there is replaced, never followed.
  if (auto w = WriteFileAtomic(path, content, 0600); !w) return Fail(w.error());
  return FileURI(path);
}

// ---- the record ----

std::string Data::FallbackDir() const {
  return home_ + "/.config/orrery/lux-daemon/appearance/custom-wallpapers";
}

// The new record carries over only the home directory, which FallbackDir needs.
std::unique_ptr<model::DataIFC> Data::Model() const { return std::make_unique<Data>(home_); }

void Data::Parse() {
  // Entries that are already built are kept, which avoids hashing the files again. A greeter URI
  // without its entry still forces a full rebuild.
  if (Workspace.Size() != 0 && (GreeterBackground.empty() || Greeter.has_value())) return;

  Workspace.reset();
  if (BackgroundURIs) {
    // The index becomes part of the cloud name, so order matters; URIs from kMaxWorkspaces on are
    // dropped. An empty list leaves Workspace absent.
    for (std::size_t i = 0; i < BackgroundURIs->size() && i < kMaxWorkspaces; ++i) {
      if (!Workspace) Workspace.emplace();
      Workspace->push_back(
          Describe((*BackgroundURIs)[i], std::string(kWorkspacePrefix) + std::to_string(i)));
    }
  }
  Wallpapers.reset();
  if (WallpaperUris) {
    Wallpapers.emplace();
    for (const auto& [key, uri] : *WallpaperUris) (*Wallpapers)[key] = Describe(uri, key);
  }
  // Greeter is present after a rebuild even without a URI, then as a blank File.
  Greeter = GreeterBackground.empty() ? File{} : Describe(GreeterBackground, kGreeterName);
}

bool Data::Equal(const model::DataIFC& other) const {
  const auto* t = dynamic_cast<const Data*>(&other);
  if (t == nullptr) return false;
  if (Version != t->Version) return false;
  if (t->Version == "2.0") {
    if (!SameEntries(SlideShowV2, t->SlideShowV2)) return false;
    if (!SameEntries(WallpaperUris, t->WallpaperUris)) return false;
    // Equal URIs can still lead to different pictures, so the described files are compared too,
    // for keys that both sides hold.
    if (Wallpapers && t->Wallpapers) {
      for (const auto& [key, file] : *Wallpapers) {
        auto it = t->Wallpapers->find(key);
        if (it != t->Wallpapers->end() && !file.Equal(it->second)) return false;
      }
    }
  }
  if (Version == "1.0") {
    // A slide show on either side settles the answer here; workspaces and greeter are then not
    // looked at.
    if (!SlideShow.empty() || !t->SlideShow.empty()) return SlideShow == t->SlideShow;
    if (!Workspace.Equal(t->Workspace)) return false;
  }
  // An absent greeter equals only an absent one.
  if (Greeter.has_value() != t->Greeter.has_value()) return false;
  return !Greeter || Greeter->Equal(*t->Greeter);
}

// Works in place and returns this same object; the argument is not used. Empty lists leave the
// matching plain fields as they were.
model::DataIFC& Data::GenCache(const model::DataIFC&) {
  if (Greeter) GreeterBackground = Greeter->URI;
  if (Workspace.Size() != 0) BackgroundURIs = Workspace.Files();
  if (Wallpapers && !Wallpapers->empty()) {
    WallpaperUris.emplace();
    for (const auto& [key, file] : *Wallpapers) (*WallpaperUris)[key] = file.URI;
  }
  return *this;
}

void Data::Merge(const model::DataIFC& local_ifc, const model::DataIFC& cache_ifc) {
  const auto* lp = dynamic_cast<const Data*>(&local_ifc);
  const auto* kp = dynamic_cast<const Data*>(&cache_ifc);
  // A record of another type on either side leaves the cloud's record untouched.
  if (lp == nullptr || kp == nullptr) return;
  const Data& l = *lp;
  const Data& k = *kp;
  MergeExtra(local_ifc, cache_ifc);

  Version = l.Version;
  // Equal local and cache values mean no local change, so the cloud's value stays; otherwise the
  // local one wins.
  if (!record::Equal(l.SlideShowV2, k.SlideShowV2)) SlideShowV2 = l.SlideShowV2;
  if (!record::Equal(l.WallpaperUris, k.WallpaperUris)) {
    WallpaperUris = l.WallpaperUris;
    Wallpapers = l.Wallpapers;
  }
  if (l.SlideShow != k.SlideShow) SlideShow = l.SlideShow;

  if (l.Greeter) {
    if (k.Greeter && l.Greeter->Equal(*k.Greeter)) {
      // Unchanged here: the cloud's file stays, found at the local URI. A
      // cloud record without a greeter takes the local one.
      if (Greeter) {
        Greeter->URI = l.Greeter->URI;
      } else {
        Greeter = l.Greeter;
      }
    } else if (k.Greeter) {
      Greeter = l.Greeter;
    } else {
      // No cached greeter gives no base to compare with, so the local one wins.
      Greeter = l.Greeter;
      GreeterBackground = l.Greeter->URI;
    }
  }

  const std::size_t nl = l.Workspace.Size();
  // Only positions present in all three lists can be compared three ways. With 3 cloud, 4 local
  // and 2 cached entries, common is 2: index 2 is then overwritten with the local entry and index
  // 3 appended. Cloud entries beyond the local count stay.
  const std::size_t common = std::min({Workspace.Size(), nl, k.Workspace.Size()});
  for (std::size_t i = 0; i < common; ++i) {
    const File& lf = l.Workspace->at(i);
    if (lf.Equal(k.Workspace->at(i))) {
      // The old URI is passed as a copy because ChangeURI takes references and rewrites the entry
      // it came from; later duplicates would otherwise stop matching.
      Workspace.ChangeURI(std::string(Workspace->at(i).URI), lf.URI);
    } else {
      Workspace->at(i) = lf;
    }
  }
  for (std::size_t i = common; i < nl; ++i) {
    if (!Workspace) Workspace.emplace();
    if (i < Workspace->size()) {
      Workspace->at(i) = l.Workspace->at(i);
    } else {
      Workspace->push_back(l.Workspace->at(i));
    }
  }
  // Keeps the plain list in step with the merged entries.
  if (nl != 0) BackgroundURIs = Workspace.Files();
  // The URIs and names are module data: only the shape is logged.
  LOG_DEBUG(
      "[background local change] merge end :background.Data{{version:{}, workspace:{}, "
      "wallpaper:{}, greeter:{}}}",
      gojson::Quote(Version), Workspace.Size(), Wallpapers ? Wallpapers->size() : 0,
      Greeter.has_value());
}

}  // namespace orrery::modules::background
