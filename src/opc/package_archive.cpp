// Reading an archive's part list under the package's entry rule, with part lookup and what non-packages are.
#include "opc/package_archive.h"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>

#include "base/echoed_text.h"
#include "base/hash_tables.h"
#include "base/number_text.h"
#include "base/unicode.h"
#include "opc/part_names.h"
#include "opc/part_transcoding.h"

namespace cmx::opc {

namespace {

// The window through which an unread sealed part is checked.
constexpr size_t kCheckWindow = 65536;

constexpr std::string_view kOpenDocumentSpreadsheet = "application/vnd.oasis.opendocument.spreadsheet";

// The signature every OLE compound file begins with.
// Enough of a part's start to hold its XML declaration.
constexpr size_t kTranscodingHead = 256;

bool is_compound_file(std::span<const uint8_t> bytes) {
  static constexpr uint8_t kSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  return bytes.size() >= sizeof kSignature && std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin());
}

std::string text_description(bool markup, bool utf16) {
  return std::string("the data is ") + (utf16 ? "UTF-16 " : "") +
         (markup ? "markup text such as HTML or XML" : "plain text such as CSV") +
         ", not an .xlsx package; read it as text, or save it as .xlsx first";
}

bool is_text_control(uint32_t unit) { return unit < 0x20 && unit != '\t' && unit != '\n' && unit != '\r' && unit != '\f'; }

// Text behind a UTF-16 byte-order mark, as some applications export CSV:
// every code unit of the window printable or white space.
std::optional<std::string> describe_utf16_text(std::span<const uint8_t> head) {
  if (head.size() < 2) return std::nullopt;
  const bool little = head[0] == 0xFF && head[1] == 0xFE;
  if (!little && !(head[0] == 0xFE && head[1] == 0xFF)) return std::nullopt;
  std::optional<uint32_t> first;
  for (size_t i = 2; i + 1 < head.size(); i += 2) {
    const uint32_t unit = little ? head[i] | (uint32_t{head[i + 1]} << 8) : (uint32_t{head[i]} << 8) | head[i + 1];
    if (is_text_control(unit)) return std::nullopt;
    if (!first && unit != ' ' && unit != '\t' && unit != '\r' && unit != '\n' && unit != '\f') first = unit;
  }
  return text_description(first == uint32_t{'<'}, /*utf16=*/true);
}

// Kinds of file a caller passes by mistake that their first bytes name.
struct FileSignature {
  std::string_view magic;
  std::string_view kind;
};
constexpr FileSignature kOtherFiles[] = {
    {"\x89PNG\r\n\x1a\n", "a PNG image"},
    {"\xff\xd8\xff", "a JPEG image"},
    {"GIF8", "a GIF image"},
    {"%PDF-", "a PDF document"},
};

std::optional<std::string> describe_signature(std::span<const uint8_t> bytes) {
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (const FileSignature& signature : kOtherFiles) {
    if (head.starts_with(signature.magic)) {
      return "the data is " + std::string(signature.kind) + ", not an .xlsx package; pass the bytes of an .xlsx file";
    }
  }
  return std::nullopt;
}

// What bytes that hold no ZIP directory look like, where that is cheap to
// see, so that the error names the file a caller passed by mistake.
std::string describe_non_zip(std::span<const uint8_t> bytes, ZipErrorKind kind) {
  if (bytes.empty()) return "the data is empty (0 bytes); pass the bytes of an .xlsx file";
  static constexpr uint8_t kLocalHeader[] = {'P', 'K', 0x03, 0x04};
  if (bytes.size() >= sizeof kLocalHeader &&
      std::equal(std::begin(kLocalHeader), std::end(kLocalHeader), bytes.begin())) {
    if (kind != ZipErrorKind::NoEndRecord) return {};
    return "the data begins as a ZIP package but its end is missing, as a truncated or partly downloaded file's is; "
           "obtain the whole file again";
  }
  if (std::optional<std::string> named = describe_signature(bytes)) return *named;
  std::span<const uint8_t> head = bytes.first(std::min<size_t>(bytes.size(), kNonArchiveHead));
  if (std::optional<std::string> utf16 = describe_utf16_text(head)) return *utf16;
  // Binary data of no kind named above: a file passed by mistake, or bytes
  // damaged past recognition.
  constexpr std::string_view kUnrecognised =
      "the data is not an .xlsx package, nor text or another kind of file recognised here; pass the bytes of an "
      ".xlsx file";
  if (head.size() >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) head = head.subspan(3);
  for (const uint8_t byte : head) {
    if (is_text_control(byte)) return std::string(kUnrecognised);
  }
  // A multi-byte character cut at the window's end is still text.
  std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  size_t cut = text.size();
  while (cut > 0 && text.size() - cut < 3 && (static_cast<uint8_t>(text[cut - 1]) & 0xC0) == 0x80) --cut;
  if (cut > 0 && static_cast<uint8_t>(text[cut - 1]) >= 0xC0) --cut;
  if (!unicode::is_valid_utf8(text.substr(0, cut))) return std::string(kUnrecognised);
  const size_t first = text.find_first_not_of(" \t\r\n\f");
  return text_description(first != std::string_view::npos && text[first] == '<', /*utf16=*/false);
}

std::string_view other_office_label(std::string_view type) {
  if (type.find("wordprocessingml.") != std::string_view::npos) return "a word-processing document (.docx)";
  if (type.find("presentationml.") != std::string_view::npos) return "a presentation (.pptx)";
  return "another kind of document";
}

std::string_view strip_leading_slashes(std::string_view name) {
  const size_t first = name.find_first_not_of('/');
  return first == std::string_view::npos ? std::string_view() : name.substr(first);
}

PackageError read_failure(const std::string& name, const ZipError& error) {
  return PackageError{PackageErrorKind::ReadFailed, name, zip_error_message(error),
                      error.kind == ZipErrorKind::OutOfMemory};
}

// How reading an entry's content whole under the byte budget would end,
// learnt by inflating it on through a window and keeping nothing: `produced`
// bytes were read before. Past the budget, or the reader's own verdict.
Result<void, PackageError> drain_entry(ZipEntryReader& reader, const std::string& name, uint64_t produced,
                                       uint64_t remaining) {
  std::string window;
  while (!reader.finished()) {
    if (produced > remaining) return unexpected(PackageError{PackageErrorKind::InflatedSize, {}, {}});
    window.clear();
    auto read = reader.read_to_end(window, std::min<uint64_t>(kCheckWindow, remaining + 1 - produced));
    if (!read.has_value()) return unexpected(read_failure(name, read.error()));
    produced += window.size();
  }
  if (produced > remaining) return unexpected(PackageError{PackageErrorKind::InflatedSize, {}, {}});
  return {};
}

// Whether the directory's size for an entry can be true and within the
// budget: deflate expands no byte more than kMaxDeflateRatio-fold.
bool credible_size(const ZipEntry& entry, uint64_t remaining) {
  return entry.uncompressed_size <= remaining &&
         (entry.method != 8 || entry.uncompressed_size <= entry.compressed_size * kMaxDeflateRatio + 64);
}

// An entry's whole content under the package's byte budget, with the
// archive step's errors: past the budget "inflated size", else the reader's.
// Content that does not match its declared size fails either way (the reader
// checks it at the end), so a declared size past the budget is refused
// before anything inflates, and no more than that size plus one byte is ever
// held: where a declaration cannot be true, or the content runs past it, the
// rest is inflated without being kept, only to learn which error it ends in.
Result<void, PackageError> read_entry(const ZipArchive& archive, size_t index, uint64_t remaining, std::string& out) {
  const ZipEntry& entry = archive.entry(index);
  if (entry.uncompressed_size > remaining) return unexpected(PackageError{PackageErrorKind::InflatedSize, {}, {}});
  auto reader = archive.open_entry(index);
  if (!reader.has_value()) fail_invariant("an entry that opened once opens again");
  if (credible_size(entry, remaining)) {
    auto read = reader->read_to_end(out, entry.uncompressed_size + 1);
    if (!read.has_value()) {
      std::string().swap(out);
      return unexpected(read_failure(entry.name, read.error()));
    }
    if (reader->finished()) return {};
    const uint64_t held = out.size();
    std::string().swap(out);
    CMX_TRY(drain_entry(*reader, entry.name, held, remaining));
    fail_invariant("content past its declared size passes the size check");
  }
  CMX_TRY(drain_entry(*reader, entry.name, 0, remaining));
  // A size that deflate could not reach, reached after all: read it again,
  // whole, as the directory's size cannot tell how much to hold.
  auto again = archive.open_entry(index);
  if (!again.has_value()) fail_invariant("an entry that opened once opens again");
  auto read = again->read_to_end(out, remaining + 1);
  if (!read.has_value()) return unexpected(read_failure(entry.name, read.error()));
  if (out.size() > remaining) return unexpected(PackageError{PackageErrorKind::InflatedSize, {}, {}});
  return {};
}

// Whether an entry may stay sealed: deflated, within the budget and
// plausible for its compressed size, and either a worksheet of a size worth
// a window or any entry of a size worth leaving in the archive.
bool may_seal(const ZipEntry& entry, std::string_view key, uint64_t remaining, const ArchiveOptions& options) {
  if (entry.method != 8 || entry.uncompressed_size > remaining ||
      entry.uncompressed_size > entry.compressed_size * kMaxDeflateRatio + 64) {
    return false;
  }
  const bool worksheet = options.seal_worksheets_from != 0 && entry.uncompressed_size >= options.seal_worksheets_from &&
                         key.starts_with("xl/worksheets/") && key.ends_with(".xml");
  return worksheet || (options.seal_from != 0 && entry.uncompressed_size >= options.seal_from);
}

}  // namespace

// Inflates a sealed part into the caller's window. Any doubt (bad data, a
// wrong size or CRC-32) ends the content early and leaves the verdict to the
// archive step's reader.
class SealedStream final : public ByteSource {
 public:
  explicit SealedStream(SealedPart& part) : part_(part) {
    isal_inflate_init(&state_);
    state_.next_in = const_cast<uint8_t*>(part.data_.data());
    state_.avail_in = static_cast<uint32_t>(std::min<size_t>(part.data_.size(), UINT32_MAX));
    consumed_ = state_.avail_in;
  }

  size_t read(char* out, size_t max) override {
    while (!done_ && max > 0) {
      if (state_.avail_in == 0 && consumed_ < part_.data_.size()) {
        const size_t left = part_.data_.size() - consumed_;
        state_.avail_in = static_cast<uint32_t>(std::min<size_t>(left, UINT32_MAX));
        consumed_ += state_.avail_in;
      }
      // One byte past the declared size is enough to know it is wrong.
      const uint64_t allowed = part_.declared_size_ + 1 - produced_;
      const auto room = static_cast<uint32_t>(std::min<uint64_t>({max, allowed, UINT32_MAX}));
      state_.next_out = reinterpret_cast<uint8_t*>(out);
      state_.avail_out = room;
      const int rc = isal_inflate(&state_);
      const size_t got = room - state_.avail_out;
      crc_ = libdeflate_crc32(crc_, out, got);
      produced_ += got;
      if (rc < 0 || produced_ > part_.declared_size_) return stop(got, false);
      if (state_.block_state == ISAL_BLOCK_FINISH) {
        return stop(got, produced_ == part_.declared_size_ && crc_ == part_.crc32_);
      }
      if (got == 0 && state_.avail_in == 0 && consumed_ == part_.data_.size()) return stop(0, false);
      if (got > 0) return got;
    }
    return 0;
  }

 private:
  size_t stop(size_t got, bool sound) {
    done_ = true;
    if (sound) {
      part_.checked_ = true;
      return got;
    }
    // What was delivered is not vouched for; the reader sees it end here.
    part_.stream_broke_ = true;
    return 0;
  }

  SealedPart& part_;
  inflate_state state_;
  size_t consumed_ = 0;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  bool done_ = false;
};

SealedPart::SealedPart(std::span<const uint8_t> archive, size_t entry_index, const ZipEntry& entry,
                       std::span<const uint8_t> data, uint64_t budget)
    : archive_(archive),
      entry_index_(entry_index),
      name_(entry.name),
      data_(data),
      declared_size_(entry.uncompressed_size),
      crc32_(entry.crc32),
      budget_(budget) {}

SealedPart::~SealedPart() = default;

void SealedPart::read_whole() {
  materialized_ = true;
  checked_ = true;
  // The archive step's own reading, from the directory on.
  auto archive = ZipArchive::open(archive_);
  if (!archive.has_value()) fail_invariant("an archive read once no longer opens");
  auto read = read_entry(*archive, entry_index_, budget_, bytes_);
  if (!read.has_value()) {
    error_ = std::move(read.error());
    std::string().swap(bytes_);
  }
}

const std::string& SealedPart::bytes() {
  if (!materialized_) read_whole();
  return bytes_;
}

void SealedPart::release_bytes() {
  if (!materialized_ || error_) return;
  std::string().swap(bytes_);
  materialized_ = false;
}

std::string SealedPart::take_bytes() {
  if (!materialized_) read_whole();
  if (error_) return {};
  std::string out = std::move(bytes_);
  std::string().swap(bytes_);
  materialized_ = false;
  return out;
}

std::unique_ptr<ByteSource> SealedPart::open_stream() { return std::make_unique<SealedStream>(*this); }

const std::optional<PackageError>& SealedPart::failure() {
  if (checked_) return error_;
  // A stream that reaches the end soundly marks the part checked; any doubt
  // leaves the verdict, and its exact error, to the whole read.
  std::string window(kCheckWindow, '\0');
  SealedStream stream(*this);
  while (stream.read(window.data(), window.size()) > 0) {
  }
  if (checked_) return error_;
  // A broken entry's error, found without holding what it inflates to.
  auto archive = ZipArchive::open(archive_);
  if (!archive.has_value()) fail_invariant("an archive read once no longer opens");
  auto reader = archive->open_entry(entry_index_);
  if (!reader.has_value()) fail_invariant("an entry that opened once opens again");
  auto drained = drain_entry(*reader, name_, 0, budget_);
  if (drained.has_value()) {
    read_whole();
    return error_;
  }
  checked_ = true;
  materialized_ = true;
  error_ = std::move(drained.error());
  return error_;
}

std::optional<PackageError> first_sealed_failure(std::span<const std::shared_ptr<SealedPart>> sealed) {
  for (const std::shared_ptr<SealedPart>& part : sealed) {
    if (const std::optional<PackageError>& error = part->failure()) return error;
  }
  return std::nullopt;
}

std::optional<PackageError> first_sealed_failure(std::span<const PackagePart> parts) {
  for (const PackagePart& part : parts) {
    if (!part.sealed) continue;
    if (const std::optional<PackageError>& error = part.sealed->failure()) return error;
  }
  return std::nullopt;
}

std::optional<PackageError> open_document_package(std::span<const PackagePart> parts) {
  constexpr std::string_view kFamily = "application/vnd.oasis.opendocument.";
  const std::optional<std::string_view> mimetype = find_package_part(parts, "mimetype");
  if (!mimetype || find_package_part(parts, "[Content_Types].xml")) return std::nullopt;
  // The media type is the entry's whole text; trailing white space is tolerated.
  std::string_view type = *mimetype;
  while (!type.empty() && (type.back() == '\n' || type.back() == '\r' || type.back() == ' ')) type.remove_suffix(1);
  if (!type.starts_with(kFamily) || type.size() > kFamily.size() + 64) return std::nullopt;
  return PackageError{PackageErrorKind::OpenDocument, {}, std::string(type)};
}

std::optional<PackageError> other_office_package(std::span<const PackagePart> parts) {
  const std::optional<std::string_view> types = find_package_part(parts, "[Content_Types].xml");
  if (!types || types->find("spreadsheetml.") != std::string_view::npos) return std::nullopt;
  // Each ContentType value in turn: the main part of another document kind
  // names the package.
  constexpr std::string_view kKey = "ContentType=";
  for (size_t at = types->find(kKey); at != std::string_view::npos; at = types->find(kKey, at + 1)) {
    const size_t open = at + kKey.size();
    if (open >= types->size() || ((*types)[open] != '"' && (*types)[open] != '\'')) continue;
    const size_t close = types->find((*types)[open], open + 1);
    if (close == std::string_view::npos || close - open > 160) continue;
    const std::string_view type = types->substr(open + 1, close - open - 1);
    if (!type.ends_with(".main+xml")) continue;
    if (type.find("wordprocessingml.") == std::string_view::npos &&
        type.find("presentationml.") == std::string_view::npos) {
      continue;
    }
    return PackageError{PackageErrorKind::OtherOffice, {}, std::string(type)};
  }
  return std::nullopt;
}

std::string package_error_message(const PackageError& error) {
  switch (error.kind) {
    case PackageErrorKind::BadZip:
      return "bad zip: " + error.detail + (error.hint.empty() ? "" : "; " + error.hint);
    case PackageErrorKind::EntryCount:
      return "zip entry count exceeds " + format_u64(MAX_PACKAGE_ENTRIES);
    case PackageErrorKind::BadEntry:
      return "bad zip entry: " + error.detail;
    case PackageErrorKind::UnsafePath:
      return "unsafe zip entry path: " + echoed_text(error.name);
    case PackageErrorKind::DuplicatePath:
      return "duplicate normalized zip entry path: " + echoed_text(error.name);
    case PackageErrorKind::ReadFailed:
      return "read failed for " + echoed_text(error.name) + ": " + error.detail;
    case PackageErrorKind::InflatedSize:
      return "inflated size exceeds " + format_u64(MAX_INFLATED_BYTES) + " bytes";
    case PackageErrorKind::CompoundFile:
      return "not an xlsx package: the data is an OLE compound file, as a legacy .xls workbook or an encrypted "
             "(password-protected) .xlsx is";
    case PackageErrorKind::OpenDocument:
      return "not an xlsx package: the data is " +
             std::string(error.detail == kOpenDocumentSpreadsheet ? "an OpenDocument spreadsheet (.ods)"
                                                                   : "an OpenDocument file (" + error.detail + ")");
    case PackageErrorKind::OtherOffice:
      return "not an xlsx package: the data is " + std::string(other_office_label(error.detail)) +
             ", whose main part has the content type " + error.detail + "; open it with an application for that "
             "kind of document, or pass an .xlsx workbook";
  }
  return "unknown package error";
}

PackageError non_archive_error(std::span<const uint8_t> head, const ZipError& refusal) {
  if (is_compound_file(head)) return PackageError{PackageErrorKind::CompoundFile, {}, {}};
  PackageError error{PackageErrorKind::BadZip, {}, zip_error_message(refusal)};
  error.hint = describe_non_zip(head, refusal.kind);
  return error;
}

std::optional<std::string> normalize_entry_path(std::string_view name) {
  std::string copy(name);
  for (char& ch : copy) {
    if (ch == '\\') ch = '/';
  }
  if (!copy.empty() && copy[0] == '/') return std::nullopt;
  if (copy.size() > 1 && copy[1] == ':') return std::nullopt;
  std::string joined;
  joined.reserve(copy.size());
  size_t pos = 0;
  while (pos <= copy.size()) {
    size_t end = copy.find('/', pos);
    if (end == std::string::npos) end = copy.size();
    const std::string_view segment(copy.data() + pos, end - pos);
    pos = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    if (!joined.empty()) joined.push_back('/');
    joined.append(segment);
  }
  if (joined.empty()) return std::nullopt;
  return unicode::to_lower(joined);
}

namespace {

// The name rule of one file entry: its comparison key, refused when the name
// is unsafe or an earlier part's key is the same.
Result<std::string, PackageError> admit_entry_name(const ZipEntry& entry, cmx::FlatHashSet<std::string>& seen) {
  std::optional<std::string> key = normalize_entry_path(entry.name);
  if (!key.has_value()) return unexpected(PackageError{PackageErrorKind::UnsafePath, entry.name, {}});
  if (!seen.insert(*key).second) return unexpected(PackageError{PackageErrorKind::DuplicatePath, entry.name, {}});
  return std::move(*key);
}

PackageError bad_entry(const ZipError& error) {
  return PackageError{PackageErrorKind::BadEntry, {}, zip_error_message(error)};
}

}  // namespace

Result<void, PackageError> check_package_directory(std::span<const ZipEntry> entries, const PackageLimits& limits) {
  if (entries.size() > limits.max_entries) return unexpected(PackageError{PackageErrorKind::EntryCount, {}, {}});
  cmx::FlatHashSet<std::string> seen;
  seen.reserve(entries.size());
  // What earlier parts take of the budget at least: a part read from another
  // encoding may shrink, so an XML part is counted as taking nothing.
  uint64_t taken = 0;
  for (size_t index = 0; index < entries.size(); ++index) {
    const ZipEntry& entry = entries[index];
    if (auto record = check_entry_record(entry, index); !record) return unexpected(bad_entry(record.error()));
    if (entry.is_directory()) continue;
    CMX_TRY(admit_entry_name(entry, seen));
    if (entry.uncompressed_size > limits.max_inflated_bytes - taken) {
      return unexpected(PackageError{PackageErrorKind::InflatedSize, {}, {}});
    }
    if (!may_need_transcoding(entry.name)) taken += entry.uncompressed_size;
  }
  return {};
}

Result<std::vector<PackagePart>, PackageError> read_package_archive(std::span<const uint8_t> bytes,
                                                                    const PackageLimits& limits,
                                                                    const ArchiveOptions& options) {
  auto archive = ZipArchive::open(bytes);
  if (!archive.has_value()) return unexpected(non_archive_error(bytes, archive.error()));
  const size_t count = archive->entry_count();
  if (count > limits.max_entries) return unexpected(PackageError{PackageErrorKind::EntryCount, {}, {}});

  std::vector<PackagePart> parts;
  parts.reserve(count);
  // A sealed entry comes before any later failure, as reading it whole would.
  auto fail = [&](PackageError error) -> Unexpected<PackageError> {
    if (std::optional<PackageError> earlier = first_sealed_failure(parts)) return unexpected(std::move(*earlier));
    return unexpected(std::move(error));
  };
  cmx::FlatHashSet<std::string> seen;
  seen.reserve(count);
  uint64_t total = 0;
  for (size_t index = 0; index < count; ++index) {
    auto reader = archive->open_entry(index);
    const ZipEntry& entry = archive->entry(index);
    if (!reader.has_value()) {
      // Overlapping entries name the part, since each one's data alone is sound.
      if (reader.error().kind != ZipErrorKind::OverlappingData) return fail(bad_entry(reader.error()));
      return fail(PackageError{PackageErrorKind::BadEntry, {},
                               "data of " + echoed_text(entry.name) + " overlaps another entry or the central directory"});
    }
    if (entry.is_directory()) continue;
    auto key = admit_entry_name(entry, seen);
    if (!key.has_value()) return fail(std::move(key.error()));
    const uint64_t remaining = limits.max_inflated_bytes - total;
    // A part to be transcoded is read whole, never sealed.
    auto transcoded = [&]() {
      std::string head;
      auto peek = archive->open_entry(index);
      return peek.has_value() && peek->read_to_end(head, kTranscodingHead).has_value() &&
             needs_transcoding(entry.name, head);
    };
    if (may_seal(entry, *key, remaining, options) && !transcoded()) {
      auto data = archive->raw_data(index);
      if (!data.has_value()) fail_invariant("an entry that opens has its data");
      // Counted at its declared size, which reading it checks.
      PackagePart part{entry.name, {}, std::make_shared<SealedPart>(bytes, index, entry, *data, remaining)};
      total += entry.uncompressed_size;
      parts.push_back(std::move(part));
      continue;
    }
    PackagePart part{entry.name, {}, nullptr};
    if (auto read = read_entry(*archive, index, remaining, part.bytes); !read.has_value()) {
      return fail(std::move(read.error()));
    }
    // Counted as decoded, which is what every reader of the part holds.
    if (needs_transcoding(entry.name, std::string_view(part.bytes).substr(0, kTranscodingHead)) &&
        transcode_to_utf8(part.bytes) && part.bytes.size() > remaining) {
      return fail(PackageError{PackageErrorKind::InflatedSize, {}, {}});
    }
    total += part.bytes.size();
    parts.push_back(std::move(part));
  }
  return parts;
}

Result<void, PackageError> validate_package_entries(std::span<const PartEntry> parts,
                                                    const PackageLimits& limits) {
  if (parts.size() > limits.max_entries) return unexpected(PackageError{PackageErrorKind::EntryCount, {}, {}});
  cmx::FlatHashSet<std::string> seen;
  seen.reserve(parts.size());
  uint64_t total = 0;
  for (const PartEntry& part : parts) {
    std::optional<std::string> key = normalize_entry_path(part.name);
    if (!key.has_value()) return unexpected(PackageError{PackageErrorKind::UnsafePath, std::string(part.name), {}});
    if (!seen.insert(std::move(*key)).second) {
      return unexpected(PackageError{PackageErrorKind::DuplicatePath, std::string(part.name), {}});
    }
    if (__builtin_add_overflow(total, part.size, &total) || total > limits.max_inflated_bytes) {
      return unexpected(PackageError{PackageErrorKind::InflatedSize, {}, {}});
    }
  }
  return {};
}

Result<void, PackageError> validate_package_entries(std::span<const PartView> parts,
                                                    const PackageLimits& limits) {
  if (parts.size() > limits.max_entries) return unexpected(PackageError{PackageErrorKind::EntryCount, {}, {}});
  std::vector<PartEntry> entries;
  entries.reserve(parts.size());
  for (const PartView& part : parts) entries.push_back(PartEntry{part.name, part.bytes.size()});
  return validate_package_entries(std::span<const PartEntry>(entries), limits);
}

Result<void, PackageError> validate_package_entries(std::span<const PackagePart> parts,
                                                    const PackageLimits& limits) {
  if (parts.size() > limits.max_entries) return unexpected(PackageError{PackageErrorKind::EntryCount, {}, {}});
  std::vector<PartEntry> entries;
  entries.reserve(parts.size());
  for (const PackagePart& part : parts) {
    // A sealed part counts at its declared size, which reading it checks.
    entries.push_back(PartEntry{part.name, part.sealed ? part.sealed->declared_size() : part.bytes.size()});
  }
  return validate_package_entries(std::span<const PartEntry>(entries), limits);
}

std::optional<std::string_view> find_package_part(std::span<const PackagePart> parts,
                                                  std::string_view name) {
  const std::string_view wanted = strip_leading_slashes(name);
  const std::string wanted_key = part_name_key(name);
  std::optional<std::string_view> folded;
  for (const PackagePart& part : parts) {
    const std::string_view have = strip_leading_slashes(part.name);
    if (have == wanted) return part_bytes(part);
    // Part names match as their keys do; an exact spelling wins.
    if (!folded && part_name_key(have) == wanted_key) folded = part_bytes(part);
  }
  return folded;
}

PartIndex::PartIndex(std::span<const PackagePart> parts) : parts_(parts) {
  by_name_.reserve(parts.size());
  by_key_.reserve(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    by_name_.emplace(strip_leading_slashes(parts[i].name), i);
    by_key_.emplace(part_name_key(parts[i].name), i);
  }
}

std::optional<size_t> PartIndex::position(std::string_view name) const {
  const auto found = by_name_.find(strip_leading_slashes(name));
  if (found != by_name_.end()) return found->second;
  const auto folded = by_key_.find(part_name_key(name));
  if (folded == by_key_.end()) return std::nullopt;
  return folded->second;
}

std::optional<std::string_view> PartIndex::find(std::string_view name) const {
  const std::optional<size_t> at = position(name);
  if (!at) return std::nullopt;
  return part_bytes(parts_[*at]);
}

}  // namespace cmx::opc
