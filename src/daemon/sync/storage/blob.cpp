/*
 * Holds the parts of object storage that are the same for different stores. The public Bucket
 * calls check and prepare their arguments, then pass them to lower-case counterparts such as
 * writeObject and listPage; deleteObjects and listPageAfter have simple versions here, built on
 * deleteObject and listPage. ListIterator turns the pages of ListPage into single objects, keeping
 * its position, page token and first error between calls. SniffContentType derives a media type
 * from the leading bytes of the data, and WriteAll stores each object under that type.
 */
#include "sync/storage/blob.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>

#include "base/text.h"

namespace orrery::storage::blob {

Result<std::string> Bucket::ReadAll(const Context& ctx, std::string_view name) {
  return readObject(ctx, name);
}

namespace {

// Allows only ASCII lower-case letters and digits, so "Name", "user-id" and the empty name are
// refused.
bool MetadataName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

// The size and the metadata names are checked before writeObject is called, so refused input
// leaves the store untouched. The MD5 is passed on as given, neither computed nor compared here.
Result<> Bucket::WriteAll(const Context& ctx, std::string_view name, std::string_view data,
                          std::string_view content_md5, const Metadata& metadata) {
  // An object of exactly the limit is accepted.
  if (data.size() > kMaxObjectBytes) {
    return Fail(fmt::format("object of {} bytes is larger than the limit of {} bytes", data.size(),
                            kMaxObjectBytes));
  }
  Metadata encoded;
  for (const auto& [k, v] : metadata) {
    // The {:?} format prints the name quoted and escaped, so control characters in it cannot
    // garble the message.
    if (!MetadataName(k)) return Fail(fmt::format("{:?} is not a metadata name", k));
    encoded.emplace(k, PercentEncode(v));
  }
  return writeObject(ctx, name, data, SniffContentType(data), content_md5, encoded);
}

// Undoes the percent-encoding that WriteAll applies to values; the names are kept as the store
// returned them.
Result<Metadata> Bucket::ReadMetadata(const Context& ctx, std::string_view name) {
  auto got = readMetadata(ctx, name);
  if (!got) return got;
  Metadata out;
  for (const auto& [k, v] : *got) out.emplace(k, PercentDecode(v));
  return out;
}

// An error for a missing object is passed on here, whereas deleteObjects ignores it.
Result<> Bucket::Delete(const Context& ctx, std::string_view name) {
  return deleteObject(ctx, name);
}

// Splits the names into batches of at most kMaxDeleteBatch: with a limit of 100, 250 names go as
// 100, 100 and 50. An empty list makes no call. The first failing batch ends the work, and earlier
// batches stay deleted.
Result<> Bucket::DeleteMany(const Context& ctx, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); i += kMaxDeleteBatch) {
    const auto first = names.begin() + static_cast<std::ptrdiff_t>(i);
    const std::vector<std::string> batch(
        first, first + static_cast<std::ptrdiff_t>(std::min(kMaxDeleteBatch, names.size() - i)));
    if (auto r = deleteObjects(ctx, batch); !r) return r;
  }
  return {};
}

Result<Page> Bucket::ListPage(const Context& ctx, std::string_view prefix,
                              std::string_view page_token, std::string_view start_after) {
  // start_after matters only for the first page, since later pages continue from their token. When
  // it cannot be used, the listing starts at the beginning of the prefix, and the caller has to
  // drop the earlier names, as ListIterator does.
  if (page_token.empty() && !start_after.empty() && CanStartAfter())
    return listPageAfter(ctx, prefix, start_after);
  return listPage(ctx, prefix, page_token);
}

// Ignores the start name and returns the first page; ListIterator filters out what comes before
// it.
Result<Page> Bucket::listPageAfter(const Context& ctx, std::string_view prefix, std::string_view) {
  return listPage(ctx, prefix, {});
}

Result<> Bucket::deleteObjects(const Context& ctx, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    // A missing object counts as deleted, so a deletion that stopped halfway can be repeated with
    // the same names.
    if (auto r = deleteObject(ctx, name); !r && !IsNotExist(r.error())) return r;
  }
  return {};
}

Result<ObjectInfo> ListIterator::Next(const Context& ctx) {
  // The end and any failure are final: later calls return the same error without another request.
  if (error_) return Fail(*error_);
  // A loop and not a single fetch, because a page can be empty, or be emptied by the filter below,
  // and still have a successor.
  while (pos_ >= page_.size()) {
    // An empty token means both "not started" and "no more pages"; fetched_ tells them apart.
    if (fetched_ && token_.empty()) {
      error_ = ErrEndOfList;
      return Fail(ErrEndOfList);
    }
    auto page = bucket_->ListPage(ctx, prefix_, token_, fetched_ ? "" : start_after_);
    if (!page) {
      error_ = page.error();
      return Fail(page.error());
    }
    // A store that hands out the same token again would page forever.
    if (!page->next_token.empty() && page->next_token == token_) {
      error_ = Error("listing repeats its page token");
      return Fail(*error_);
    }
    fetched_ = true;
    page_ = std::move(page->objects);
    pos_ = 0;
    // Whatever the store started from, nothing up to start_after is listed.
    if (!start_after_.empty()) {
      // Applied to every page, comparing names byte by byte: with start_after "b", a page of a, b
      // and c keeps only c.
      std::erase_if(page_, [&](const ObjectInfo& o) { return o.name <= start_after_; });
    }
    token_ = std::move(page->next_token);
  }
  return page_[pos_++];
}

// ---- content sniffing ----

namespace {

constexpr std::size_t kSniffLen = 512;

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool IsTagTerminating(unsigned char c) { return c == ' ' || c == '>'; }

// Tab, line feed, form feed, carriage return and escape are left out because text uses them. Bytes
// from 0x80 up are not binary either, so UTF-8 text stays text.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

std::size_t SkipWhitespace(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && IsWhitespace(static_cast<unsigned char>(d[i]))) ++i;
  return i;
}

// An HTML tag pattern: after leading white space, the pattern with ASCII
// letters matched without regard to case, then a tag-terminating byte.
bool HtmlSig(std::string_view d, std::string_view sig) {
  d.remove_prefix(SkipWhitespace(d));
  // One byte beyond the pattern is required for the terminator. That byte keeps "<B" from matching
  // "<BODY", and data ending right after "<A" does not match.
  if (d.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    unsigned char s = static_cast<unsigned char>(sig[i]);
    // Clearing bit 0x20 makes a lower-case letter upper-case: 'h' is 0x68 and becomes 0x48, 'H'.
    // Where the pattern has no letter, the byte must match exactly.
    if (s >= 'A' && s <= 'Z') c &= 0xdf;
    if (c != s) return false;
  }
  return IsTagTerminating(static_cast<unsigned char>(d[sig.size()]));
}

// A pattern with a mask: byte i of the data masked with mask[i] equals
// pattern[i]; skip_ws skips leading white space first.
bool MaskedSig(std::string_view d, std::string_view mask, std::string_view pattern,
               bool skip_ws = false) {
  if (skip_ws) d.remove_prefix(SkipWhitespace(d));
  // The mask must be at least as long as the pattern, whose length alone is checked. A zero mask
  // byte accepts any data byte if the pattern has zero there.
  if (d.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  }
  return true;
}

bool Prefix(std::string_view d, std::string_view sig) { return d.starts_with(sig); }

bool Mp4Sig(std::string_view d) {
  if (d.size() < 12) return false;
  const auto u = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i]));
  };
  // The first four bytes are the box length, high byte first. A length of 24 makes the loop test
  // the brands at 8, 16 and 20; three characters are compared, so "mp41" and "mp42" both match.
  const std::uint32_t box = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  if (box % 4 != 0 || d.size() < box) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

}  // namespace

std::string SniffContentType(std::string_view data) {
  // Bytes past the first 512 have no influence, and an MP4 whose first box is longer than that is
  // not recognised.
  const std::string_view d = data.substr(0, std::min(data.size(), kSniffLen));

  static constexpr std::array kHtml = {"<!DOCTYPE HTML"sv,
                                       "<HTML"sv,
                                       "<HEAD"sv,
                                       "<SCRIPT"sv,
                                       "<IFRAME"sv,
                                       "<H1"sv,
                                       "<DIV"sv,
                                       "<FONT"sv,
                                       "<TABLE"sv,
                                       "<A"sv,
                                       "<STYLE"sv,
                                       "<TITLE"sv,
                                       "<B"sv,
                                       "<BODY"sv,
                                       "<BR"sv,
                                       "<P"sv,
                                       "<!--"sv};
  for (auto sig : kHtml) {
    if (HtmlSig(d, sig)) return "text/html; charset=utf-8";
  }
  if (MaskedSig(d, "\xff\xff\xff\xff\xff", "<?xml", true)) return "text/xml; charset=utf-8";
  if (Prefix(d, "%PDF-")) return "application/pdf";
  if (Prefix(d, "%!PS-Adobe-")) return "application/postscript";
  // The byte order marks must be tested before the scan for binary bytes, because ASCII characters
  // in UTF-16 contain zero bytes.
  if (Prefix(d, "\xfe\xff")) return "text/plain; charset=utf-16be";
  if (Prefix(d, "\xff\xfe")) return "text/plain; charset=utf-16le";
  if (Prefix(d, "\xef\xbb\xbf")) return "text/plain; charset=utf-8";

  // The sv suffix keeps the zero bytes. A plain literal would end at its first zero, here leaving
  // an empty signature that matches any data.
  if (Prefix(d, "\x00\x00\x01\x00"sv) || Prefix(d, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (Prefix(d, "BM")) return "image/bmp";
  if (Prefix(d, "GIF87a") || Prefix(d, "GIF89a")) return "image/gif";
  if (MaskedSig(d, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff"sv,
                "RIFF\x00\x00\x00\x00WEBPVP"sv))
    return "image/webp";
  if (Prefix(d, "\x89PNG\x0d\x0a\x1a\x0a")) return "image/png";
  if (Prefix(d, "\xff\xd8\xff")) return "image/jpeg";

  if (Prefix(d, ".snd")) return "audio/basic";
  // The masked-out bytes are the chunk size, which varies by file. The A is written \x41 because a
  // plain A after \x00 would be read as another hex digit.
  if (MaskedSig(d, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv,
                "FORM\x00\x00\x00\x00\x41IFF"sv))
    return "audio/aiff";
  if (Prefix(d, "ID3")) return "audio/mpeg";
  if (Prefix(d, "OggS\x00"sv)) return "application/ogg";
  if (Prefix(d, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (MaskedSig(d, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv,
                "RIFF\x00\x00\x00\x00\x41VI "sv))
    return "video/avi";
  if (MaskedSig(d, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv,
                "RIFF\x00\x00\x00\x00WAVE"sv))
    return "audio/wave";
  if (Mp4Sig(d)) return "video/mp4";
  if (Prefix(d, "\x1a\x45\xdf\xa3")) return "video/webm";

  // Skips 34 bytes of any value and looks for "LP" at offset 34, so at least 36 bytes are needed.
  if (MaskedSig(d, std::string(34, '\x00') + "\xff\xff", std::string(34, '\x00') + "LP"))
    return "application/vnd.ms-fontobject";
  if (Prefix(d, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (Prefix(d, "OTTO")) return "font/otf";
  if (Prefix(d, "ttcf")) return "font/collection";
  if (Prefix(d, "wOFF")) return "font/woff";
  if (Prefix(d, "wOF2")) return "font/woff2";

  if (Prefix(d, "\x1f\x8b\x08")) return "application/x-gzip";
  if (Prefix(d, "PK\x03\x04")) return "application/zip";
  if (Prefix(d, "Rar!\x1a\x07\x00"sv) || Prefix(d, "Rar!\x1a\x07\x01\x00"sv))
    return "application/x-rar-compressed";
  if (Prefix(d, "\x00\x61\x73\x6d"sv)) return "application/wasm";

  // Reached when no signature matched: one binary byte is enough for octet-stream. Empty data has
  // none and is reported as plain text.
  for (unsigned char c : d) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace orrery::storage::blob
