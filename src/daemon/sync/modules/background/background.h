// The wallpaper module's record. Its settings name files by URI, which mean
// nothing on another machine, so the sending machine describes every
// wallpaper file by a cloud name and the MD5 of its content (Parse), stores
// the images under background/files/<cloud name> in the versioned storage
// (Upload), and the receiving machine fetches what it lacks and rewrites
// the URIs to where the files really are (Download).
//
// A record from the cloud is input from another machine: its URIs never
// decide where this machine writes or what it reads and uploads. Downloads
// land only as regular files of mode 0600 inside the custom-wallpapers
// directory below HOME, under a cleaned file name; an existing local file is
// taken for a descriptor only when its MD5 is the descriptor's; an upload
// reads only a regular file of at most 10 MiB whose content is an image.
//
// Where the rules leave a case open, nothing crashes and no setting is lost:
//  - a URI shorter than seven characters that does not begin with "/" has
//    no local path: no file is read there, a download of it is named by its
//    content's MD5;
//  - Merge with a local greeter unchanged since the cache but no greeter in
//    the cloud record takes the local greeter;
//  - Download of wallpaper descriptors without a wallpaper_uris map makes
//    the map;
//  - Equal: an absent greeter equals only an absent one;
//  - a greeter descriptor without a cloud name (Parse's empty descriptor
//    when no greeter background is given) names no file: Upload and
//    Download pass it by instead of failing on it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "sync/modules/model/data_ifc.h"

namespace orrery::storage {
class CloudStorage;
}

namespace orrery::modules::background {

inline constexpr std::uint64_t kMaxFileSize = 10 * 1024 * 1024;
inline constexpr const char* kFileKeyPrefix = "background";
// Versions of one file key that a download looks through for the one a
// record names (by its MD5), newest first; retention keeps at least these.
inline constexpr std::size_t kFileVersionsLooked = 32;
inline constexpr const char* kGreeterName = "greeter";
inline constexpr const char* kWorkspacePrefix = "workspace";
// Workspaces described by Parse; later background URIs are not synchronised.
inline constexpr std::size_t kMaxWorkspaces = 4;

// A wallpaper file: where it is on this machine, its name in the cloud and
// the lower-case hexadecimal MD5 of its content (the URI's last path
// element when the sender could not read the file).
struct File {
  static constexpr std::string_view kTypeName = "background.File";

  std::string URI;
  std::string CloudName;
  std::string Md5;

  static constexpr auto Fields() {
    using record::Setting;
    return std::tuple{Setting("uri", &File::URI), Setting("cloud_name", &File::CloudName),
                      Setting("md5", &File::Md5)};
  }

  // The same file: same cloud name and MD5, wherever it is.
  bool Equal(const File& other) const { return CloudName == other.CloudName && Md5 == other.Md5; }
};

// A list of descriptors; absent (null in JSON) is kept apart from empty so
// that a record re-encodes as it came.
struct FileList : std::optional<std::vector<File>> {
  using std::optional<std::vector<File>>::optional;
  using std::optional<std::vector<File>>::operator=;

  std::size_t Size() const { return has_value() ? value().size() : 0; }
  // Same length and, position by position, the same file.
  bool Equal(const FileList& other) const;
  // The URIs in order.
  std::vector<std::string> Files() const;
  // Every entry at old takes new.
  void ChangeURI(const std::string& old_uri, const std::string& new_uri);
};

struct Data : model::Record<Data> {
  static constexpr std::string_view kName = "background";
  static constexpr std::string_view kTypeName = "background.Data";

  Data() = default;
  // home: the process's HOME, below which downloads are written.
  explicit Data(std::string home) : home_(std::move(home)) {}

  std::string Version;
  std::string GreeterBackground;
  std::optional<std::vector<std::string>> BackgroundURIs;
  std::string SlideShow;
  std::optional<std::map<std::string, std::string>> SlideShowV2;
  std::optional<std::map<std::string, std::string>> WallpaperUris;
  FileList Workspace;
  std::optional<File> Greeter;
  std::optional<std::map<std::string, File>> Wallpapers;

  static constexpr auto Fields() {
    using record::Setting;
    return std::tuple{Setting("version", &Data::Version),
                      Setting("greeter_background", &Data::GreeterBackground),
                      Setting("background_uris", &Data::BackgroundURIs),
                      Setting("slide_show", &Data::SlideShow),
                      Setting("slide_show_config", &Data::SlideShowV2),
                      Setting("wallpaper_uris", &Data::WallpaperUris),
                      Setting("workspace", &Data::Workspace),
                      Setting("greeter", &Data::Greeter),
                      Setting("wallpaper", &Data::Wallpapers)};
  }

  // Completes a local record with the descriptors of its files: only when
  // it has no workspace descriptors, or has a greeter background but no
  // greeter descriptor.
  void Parse() override;

  bool Equal(const model::DataIFC& other) const override;
  // Derives the URI fields from the descriptors; returns this record.
  DataIFC& GenCache(const model::DataIFC& local) override;
  void Merge(const model::DataIFC& local, const model::DataIFC& cache) override;
  std::unique_ptr<model::DataIFC> Model() const override;

  // Stores every described file as a new version of its key: the
  // wallpapers, the workspaces in order, then the greeter. The first
  // failure ends it and is returned.
  Result<> Upload(storage::CloudStorage& conn) const;
  // Finds or fetches every described file (wallpapers, workspaces, greeter)
  // and points the URI fields at where the files are on this machine. The
  // first failure ends it and is returned.
  Result<> Download(storage::CloudStorage& conn);
  // The file step of a sync run: nothing while a slide show is configured;
  // otherwise Download, then Upload when upload is set.
  Result<> SyncFiles(storage::CloudStorage& conn, bool upload) override;
  // One file: read from its local path (a regular file of at most
  // kMaxFileSize whose content is an image) and stored under its key.
  Result<> uploadFile(storage::CloudStorage& conn, const File& file) const;
  // One file: the local file holding its content if there is one
  // (checkFileExist), otherwise the latest version of its key written into
  // the fallback directory (writeBackground); file.URI then names it.
  Result<> downloadFile(storage::CloudStorage& conn, File& file) const;

  // HOME/.config/orrery/lux-daemon/appearance/custom-wallpapers
  std::string FallbackDir() const;
  const std::string& Home() const { return home_; }

 private:
  std::string home_;
};

// ---- files ----

// The local path of a URI: a URI that begins with "/" is the path, one that
// begins with "file://" loses that prefix; any other URI of seven or more
// characters loses its first seven, and a shorter one has no path (empty).
std::string LocalPath(const std::string& uri);
// The last element of a path or URI ("." for an empty one, "/" for slashes
// only), trailing slashes ignored.
std::string BaseName(const std::string& path);
// The descriptor of the file at uri, the MD5 standing in as Parse says.
File Describe(const std::string& uri, const std::string& cloud_name);

// Whether the file at path may be uploaded: its status must be readable and
// its size at most kMaxFileSize ("file is too large: <path>").
Result<> checkFileSize(const std::string& path);

// The local file that holds the descriptor's content: the file at the URI's
// local path, else the file of the URI's cleaned last element in
// fallback_dir, else that name with the MD5 in front (where writeBackground
// puts a name that was taken). Only a regular file of at most kMaxFileSize
// whose MD5 equals md5 counts. Nullopt when there is none.
std::optional<std::string> checkFileExist(const std::string& uri, const std::string& md5,
                                          const std::string& fallback_dir);

// Writes downloaded content as a regular file of mode 0600 in fallback_dir
// (created with mode 0755 when missing), named by the cleaned last element
// of the URI's path; when that name is taken by something other than the
// same content, the content's MD5 and "-" go in front of it. Never writes
// through a symbolic link and never outside fallback_dir. Returns the
// "file://" URI of the file.
Result<std::string> writeBackground(std::string_view content, const std::string& uri,
                                    const std::string& fallback_dir);

// A file name safe to create inside one directory: the last element of
// path without "/", NUL or leading dots, at most 200 bytes; empty when
// nothing is left.
std::string CleanFileName(const std::string& path);

// Whether content starts like an image file (JPEG, PNG, GIF, BMP, WebP,
// TIFF, ICO, HEIF/AVIF, or an SVG document).
bool LooksLikeImage(std::string_view content);

// The whole content of a regular file of at most max_size bytes ("not a
// regular file: <path>", "file is too large: <path>"); opening never blocks.
Result<std::string> ReadRegularFile(const std::string& path, std::uint64_t max_size);

// The storage key of a cloud file name: background/files/<name>. A name
// with a ".." element would reach other keys of the account and fails
// ("invalid cloud name: <name>").
Result<std::string> FileKey(const std::string& cloud_name);

// Whether a descriptor names a file. Parse gives a record without a
// greeter background an empty greeter descriptor; it names nothing to
// transfer.
inline bool NamesFile(const File& f) { return !f.CloudName.empty(); }

}  // namespace orrery::modules::background
