// The wallpaper files' way through the versioned storage.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "sync/modules/background/background.h"
#include "sync/storage/cloud.h"

namespace orrery::modules::background {
namespace {

bool IsMd5Hex(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

Result<> Data::uploadFile(storage::CloudStorage& conn, const File& file) const {
  auto key = FileKey(file.CloudName);
  if (!key) return Fail(key.error());
  const std::string path = LocalPath(file.URI);
  if (auto size = checkFileSize(path); !size) return size;
  // The URI may have come from another machine: only an image file is
  // read and sent, never whatever else it names.
  auto content = ReadRegularFile(path, kMaxFileSize);
  if (!content) return Fail(content.error());
  if (!LooksLikeImage(*content)) return Fail("not an image: " + path);
  auto stored = conn.Set(*key, *content, storage::SetOptions{.NewVersion = true});
  if (!stored) return Fail(Error::Wrap("upload " + *key, stored.error()));
  return {};
}

Result<> Data::Upload(storage::CloudStorage& conn) const {
  if (Wallpapers) {
    for (const auto& [key, file] : *Wallpapers) {
      if (auto r = uploadFile(conn, file); !r) return r;
    }
  }
  if (Workspace) {
    for (const auto& file : *Workspace) {
      if (auto r = uploadFile(conn, file); !r) return r;
    }
  }
  if (Greeter && NamesFile(*Greeter)) {
    if (auto r = uploadFile(conn, *Greeter); !r) return r;
  }
  return {};
}

Result<> Data::downloadFile(storage::CloudStorage& conn, File& file) const {
  const std::string fallback = FallbackDir();
  if (auto path = checkFileExist(file.URI, file.Md5, fallback)) {
    file.URI = "file://" + *path;
    return {};
  }
  auto key = FileKey(file.CloudName);
  if (!key) return Fail(key.error());
  std::optional<std::string> content;
  if (IsMd5Hex(file.Md5)) {
    // The version whose content the record describes, not merely the
    // newest: another machine may have stored a newer file under the key
    // since this record was made.
    auto listed = conn.Versions(*key);
    if (!listed) return Fail(Error::Wrap("list " + *key, listed.error()));
    std::vector<std::string> versions;
    for (const auto& o : *listed) versions.push_back(o.Version);
    std::sort(versions.begin(), versions.end(), std::greater<>());
    if (versions.size() > kFileVersionsLooked) versions.resize(kFileVersionsLooked);
    for (const auto& v : versions) {
      auto got = conn.Get(*key, storage::GetOptions{v});
      if (!got) return Fail(Error::Wrap("download " + *key, got.error()));
      if (MD5Hex(got->Content) == file.Md5) {
        content = std::move(got->Content);
        break;
      }
    }
    if (!content)
      return Fail(*key + ": no stored version has the content the record names (md5 " + file.Md5 +
                  ")");
  } else {
    // The sender could not read the file (its name stands in for the
    // MD5): the newest version is all there is to go by.
    auto got = conn.Get(*key, storage::GetOptions{storage::kLatest});
    if (!got) return Fail(Error::Wrap("download " + *key, got.error()));
    content = std::move(got->Content);
  }
  if (!LooksLikeImage(*content)) return Fail(*key + ": the stored file is not an image");
  auto uri = writeBackground(*content, file.URI, fallback);
  if (!uri) return Fail(uri.error());
  file.URI = std::move(*uri);
  return {};
}

Result<> Data::Download(storage::CloudStorage& conn) {
  if (Wallpapers) {
    for (auto& [key, file] : *Wallpapers) {
      if (auto r = downloadFile(conn, file); !r) return r;
      // A record with descriptors but without its URI map gets one.
      if (!WallpaperUris) WallpaperUris.emplace();
      (*WallpaperUris)[key] = file.URI;
    }
  }
  if (Workspace) {
    for (auto& file : *Workspace) {
      if (auto r = downloadFile(conn, file); !r) return r;
    }
  }
  if (Workspace.Size() != 0) {
    BackgroundURIs = Workspace.Files();
  } else {
    BackgroundURIs.reset();
  }
  if (Greeter && NamesFile(*Greeter)) {
    if (auto r = downloadFile(conn, *Greeter); !r) return r;
    GreeterBackground = Greeter->URI;
  }
  return {};
}

Result<> Data::SyncFiles(storage::CloudStorage& conn, bool upload) {
  if (!SlideShow.empty()) return {};
  if (auto r = Download(conn); !r) return r;
  if (upload) return Upload(conn);
  return {};
}

}  // namespace orrery::modules::background
