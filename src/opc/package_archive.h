// The package's entry rule over the ZIP reader: the part list of an archive,
// the safe-name normalisation shared with the writer, and part lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_source.h"
#include "base/hash_tables.h"
#include "base/result.h"
#include "opc/zip_reader.h"

namespace cmx::opc {

inline constexpr uint64_t MAX_PACKAGE_ENTRIES = 5000;
inline constexpr uint64_t MAX_INFLATED_BYTES = uint64_t{1} << 29;

class SealedPart;

// One file entry: the name exactly as listed and its whole inflated content,
// unless the archive step left it sealed (see ArchiveOptions); part_bytes()
// answers for both.
struct PackagePart {
  std::string name;
  std::string bytes;
  std::shared_ptr<SealedPart> sealed;
  friend bool operator==(const PackagePart&, const PackagePart&) = default;
};

enum class PackageErrorKind : uint8_t {
  BadZip,            // the ZIP reader refused the archive
  EntryCount,        // more entries (or parts) than MAX_PACKAGE_ENTRIES
  BadEntry,          // the ZIP reader refused to open an entry
  UnsafePath,        // the name fails normalisation
  DuplicatePath,     // two names normalise alike; the later one is named
  ReadFailed,        // reading an entry's content failed
  InflatedSize,      // the content of all parts exceeds the byte limit
  CompoundFile,      // no zip but an OLE compound file: a legacy workbook or an encrypted package
  OpenDocument,      // a zip of another format family; `detail` holds its media type
  OtherOffice,       // a package of another document kind; `detail` holds its main content type
};

struct PackageError {
  PackageErrorKind kind;
  std::string name;      // the entry named by UnsafePath, DuplicatePath, ReadFailed
  std::string detail;    // the ZIP reader's message for BadZip, BadEntry, ReadFailed
  // ReadFailed only because the content's buffer could not grow: bytes that
  // read once fail again this way under memory pressure, and only this way.
  bool out_of_memory = false;
  // BadZip only: what the bytes look like instead, and what to do.
  std::string hint = {};
};
std::string package_error_message(const PackageError& error);

// The limits of the entry rule; only tests and fuzzers lower them.
struct PackageLimits {
  uint64_t max_entries = MAX_PACKAGE_ENTRIES;
  uint64_t max_inflated_bytes = MAX_INFLATED_BYTES;
};

// The comparison key of an entry name: "\" read as "/", empty and "."
// segments dropped, lower-cased with full Unicode mapping. Absent for an
// absolute name, a drive prefix, any ".." segment, or nothing left.
std::optional<std::string> normalize_entry_path(std::string_view name);

// Deflated worksheets of at least `seal_worksheets_from` declared bytes
// (0: none) are left sealed: their reader inflates them through a window,
// which for a big sheet costs far less than a buffer of the whole part.
// Deflated entries of any name of at least `seal_from` bytes (0: none) are
// left sealed too, for a caller that keeps the archive bytes alive: what no
// reader asks for is never inflated, and a save copies it raw.
inline constexpr uint64_t kSealWorksheetsFrom = uint64_t{1} << 20;
inline constexpr uint64_t kSealPartsFrom = uint64_t{1} << 16;
struct ArchiveOptions {
  uint64_t seal_worksheets_from = 0;
  uint64_t seal_from = 0;
};

// A package of the OpenDocument family (a "mimetype" entry naming an
// application/vnd.oasis.opendocument type, and no "[Content_Types].xml"):
// the OpenDocument error naming it; none for anything else.
std::optional<PackageError> open_document_package(std::span<const PackagePart> parts);
// A package of the same family whose main part is not a workbook (a
// word-processing document, a presentation).
std::optional<PackageError> other_office_package(std::span<const PackagePart> parts);

// The refusal of bytes the ZIP reader refused (`refusal`): what they are
// instead where their start shows it. Only their first kNonArchiveHead bytes
// are read, so a reader of a file may pass just those.
inline constexpr size_t kNonArchiveHead = 4096;
PackageError non_archive_error(std::span<const uint8_t> head, const ZipError& refusal);

// Every file entry in central-directory order; directories (a name ending in
// "/" or "\") count toward the entry limit but yield no part. Sealed parts
// borrow `bytes`, which must outlive them; when one turns out broken, its
// error (first_sealed_failure) is the one this would have returned.
Result<std::vector<PackagePart>, PackageError> read_package_archive(
    std::span<const uint8_t> bytes, const PackageLimits& limits = {}, const ArchiveOptions& options = {});
inline Result<std::vector<PackagePart>, PackageError> read_package_archive(std::string_view bytes,
                                                                           const ArchiveOptions& options = {}) {
  return read_package_archive(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), {}, options);
}

// The refusal read_package_archive gives an archive of these directory
// entries from the entries alone (an entry's record, an unsafe or repeated
// name, more entries than a package holds, a declared size past what the
// budget can still take), for a reader of a large file before it reads the
// rest: whenever this refuses, reading the archive refuses too, with this
// error unless an earlier entry's content fails first.
Result<void, PackageError> check_package_directory(std::span<const ZipEntry> entries,
                                                   const PackageLimits& limits = {});

// A deflated entry whose content is inflated only when something reads it:
// whole through bytes(), or through a window with open_stream(). The size
// and CRC-32 are checked either way; a failure is reproduced by the archive
// step's own reading, so its error is exactly the one reading the entry
// whole reports. One thread at a time.
class SealedPart {
 public:
  SealedPart(std::span<const uint8_t> archive, size_t entry_index, const ZipEntry& entry,
             std::span<const uint8_t> data, uint64_t budget);
  ~SealedPart();

  uint64_t declared_size() const { return declared_size_; }
  // The archive and the entry the content lies in, for a raw copy.
  std::span<const uint8_t> archive() const { return archive_; }
  size_t entry_index() const { return entry_index_; }
  // The entry's raw deflate stream as the archive holds it.
  std::span<const uint8_t> deflated() const { return data_; }
  // The whole content, inflated on first use; empty when the entry is broken.
  const std::string& bytes();
  // Lets the inflated content go (what bytes() gave no longer lives); the
  // next bytes() inflates it again.
  void release_bytes();
  // The whole content handed over rather than copied, as bytes() gives it
  // (empty when the entry is broken); the next bytes() inflates it again.
  std::string take_bytes();
  // The content from its start: the bytes as stored, or fewer when the entry
  // is broken, which failure() then reports. Reading it to the end checks
  // the entry.
  std::unique_ptr<ByteSource> open_stream();
  // The entry's error, checking it first when nothing has read it whole:
  // through a window, so that a sound entry is not held whole for it.
  const std::optional<PackageError>& failure();
  // Whether a stream ended before the content's end for want of sound data.
  bool stream_broke() const { return stream_broke_; }

 private:
  friend class SealedStream;
  void read_whole();

  std::span<const uint8_t> archive_;
  size_t entry_index_;
  std::string name_;
  std::span<const uint8_t> data_;
  uint64_t declared_size_;
  uint32_t crc32_;
  uint64_t budget_;
  bool checked_ = false;
  bool stream_broke_ = false;
  bool materialized_ = false;
  std::optional<PackageError> error_;
  std::string bytes_;
};

// The content of a part, sealed or not.
inline std::string_view part_bytes(const PackagePart& part) {
  return part.sealed ? std::string_view(part.sealed->bytes()) : std::string_view(part.bytes);
}

// The error of the first broken sealed part, in order, checking each; none
// when every one is sound.
std::optional<PackageError> first_sealed_failure(std::span<const std::shared_ptr<SealedPart>> sealed);
std::optional<PackageError> first_sealed_failure(std::span<const PackagePart> parts);

// A part whose name and bytes live elsewhere.
struct PartView {
  std::string_view name;
  std::string_view bytes;
};

// A part about to be written, by name and content size.
struct PartEntry {
  std::string_view name;
  uint64_t size = 0;
};

// The same rule on a list of parts about to be written.
Result<void, PackageError> validate_package_entries(std::span<const PartEntry> parts,
                                                    const PackageLimits& limits = {});
Result<void, PackageError> validate_package_entries(std::span<const PartView> parts,
                                                    const PackageLimits& limits = {});
Result<void, PackageError> validate_package_entries(std::span<const PackagePart> parts,
                                                    const PackageLimits& limits = {});

// Lookup ignoring leading "/" on both sides: an exact spelling first, else
// the first name with the same part_name_key (ASCII case and "\" folded).
std::optional<std::string_view> find_package_part(std::span<const PackagePart> parts,
                                                  std::string_view name);

// The same lookup through a hash index built once over a part list, so that
// a package of thousands of parts opens without a scan per lookup. The list
// must outlive the index and stay unchanged.
class PartIndex {
 public:
  explicit PartIndex(std::span<const PackagePart> parts);

  std::span<const PackagePart> parts() const { return parts_; }
  // The position of the first part of this name (leading "/" ignored on both
  // sides; an exact spelling first, else one of the same part_name_key), or
  // none.
  std::optional<size_t> position(std::string_view name) const;
  std::optional<std::string_view> find(std::string_view name) const;

 private:
  std::span<const PackagePart> parts_;
  cmx::FlatHashMap<std::string_view, size_t> by_name_;
  cmx::FlatHashMap<std::string, size_t> by_key_;  // by part_name_key
};

}  // namespace cmx::opc
