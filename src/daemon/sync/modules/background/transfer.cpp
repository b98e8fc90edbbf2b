// The wallpaper files' way through the versioned storage.
#include "sync/modules/background/background.h"
#include "sync/storage/cloud.h"

namespace orrery::modules::background {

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
  auto got = conn.Get(*key, storage::GetOptions{storage::kLatest});
  if (!got) return Fail(Error::Wrap("download " + *key, got.error()));
  auto uri = writeBackground(got->Content, file.URI, fallback);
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
