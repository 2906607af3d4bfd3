// The ZIP output of a save: unchanged parts copied raw from their archive, rewritten ones deflated afresh.
#include <cstring>

#include "base/hash_tables.h"

#include "writer/control_escapes.h"
#include "writer/new_package.h"
#include "writer/save_plan.h"

namespace cmx::writer {

namespace {
// Turns a list of parts into the bytes of a ZIP archive. The public overloads convert their part
// types to ArchivePart, and the list is checked before anything is written. Without a usable
// source archive the parts are deflated afresh; with one, each part is matched to a source entry
// and either copied raw or written anew, with the source's folder entries carried along in their
// places. When the walk shows that nothing changed, the source's own bytes are returned instead of
// the new archive. Failures come back as text that names the step, and mostly the entry.
constexpr size_t kCompareChunk = 65536;
// 65535 bytes is the longest name an entry header can hold; the functions that write a part afresh
// refuse a longer one before they start the entry.
constexpr size_t kMaxEntryName = 0xFFFF;  // the header's 16-bit length field

std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A part to write: its bytes, or a part that still lies in an archive.
// `untouched`: the source archive's entry of that name as it stands.
struct ArchivePart {
  // The views and pointers are borrowed from the caller's parts, which must stay alive until the
  // archive is finished.
  std::string_view name;
  std::string_view bytes;
  opc::SealedPart* sealed = nullptr;
  StreamedPart* streamed = nullptr;
  bool untouched = false;

  uint64_t size() const {
    // A streamed part has no bytes yet, so its hint stands in for the size; a sealed part answers
    // from its declared size, without its content being asked for.
    if (streamed != nullptr) return streamed->size_hint();
    return sealed != nullptr ? sealed->declared_size() : bytes.size();
  }
  // Does not cover streamed parts, for which it would give the plain `bytes`. Callers test
  // `streamed` first.
  std::string_view content() const { return sealed != nullptr ? std::string_view(sealed->bytes()) : bytes; }
};

// Only the sealed pointer goes over; `streamed` and `untouched` keep their defaults, so parts from
// this list are copied raw by their seal or after a comparison.
std::vector<ArchivePart> archive_parts(std::span<const opc::PackagePart> parts) {
  std::vector<ArchivePart> out;
  out.reserve(parts.size());
  for (const opc::PackagePart& part : parts) out.push_back(ArchivePart{part.name, part.bytes, part.sealed.get()});
  return out;
}

std::vector<ArchivePart> archive_parts(std::span<const opc::PartView> parts) {
  std::vector<ArchivePart> out;
  out.reserve(parts.size());
  for (const opc::PartView& part : parts) out.push_back(ArchivePart{part.name, part.bytes});
  return out;
}

// The package entry rule (opc::validate_package_entries), as its message.
Result<void, std::string> check_entries(std::span<const ArchivePart> parts) {
  // Sizes come from ArchivePart::size, so the check runs on hints and declared sizes and no part
  // has to be produced for it.
  std::vector<opc::PartEntry> entries;
  entries.reserve(parts.size());
  for (const ArchivePart& part : parts) entries.push_back(opc::PartEntry{part.name, part.size()});
  Result<void, opc::PackageError> checked = opc::validate_package_entries(std::span<const opc::PartEntry>(entries));
  if (!checked) return unexpected(opc::package_error_message(checked.error()));
  return {};
}

// Whether a sealed part lies in this very archive, so that its entry can be
// copied as it stands.
bool lies_in(const opc::SealedPart& part, std::string_view archive) {
  // Compares the address and length of the buffer, not its content. An equal archive held in
  // another buffer answers false, which merely sends the part through the name lookup and byte
  // comparison. The seal's entry index means something only in the archive it was taken from.
  const std::span<const uint8_t> bytes = part.archive();
  return reinterpret_cast<const char*>(bytes.data()) == archive.data() && bytes.size() == archive.size();
}

}  // namespace

Result<void, std::string> write_package_part(opc::ZipWriter& writer, std::string_view name,
                                             std::string_view bytes) {
  if (name.size() > kMaxEntryName) return unexpected("start_file " + std::string(name) + ": name too long");
  Result<void, std::string> added = writer.add_deflated(name, bytes);
  if (!added) return unexpected("write " + std::string(name) + ": " + added.error());
  return {};
}

namespace {

Result<void, std::string> write_streamed_part(opc::ZipWriter& writer, std::string_view name, StreamedPart& part) {
  if (name.size() > kMaxEntryName) return unexpected("start_file " + std::string(name) + ": name too long");
  Result<void, std::string> added =
      writer.add_deflated_stream(name, [&](opc::EntrySink& sink) -> Result<void, std::string> {
        EscapingSink escaping(sink);
        Result<void, SpreadsheetParseError> written = part.write(escaping);
        if (!written) return unexpected(xml::parse_error_message(written.error()));
        escaping.finish();
        return {};
      }, part.source_blocks());
  if (!added) return unexpected("write " + std::string(name) + ": " + added.error());
  return {};
}

// A part as its kind is written afresh.
Result<void, std::string> write_part_afresh(opc::ZipWriter& writer, const ArchivePart& part) {
  // Must come first, because content() ignores `streamed`.
  if (part.streamed != nullptr) return write_streamed_part(writer, part.name, *part.streamed);
  return write_package_part(writer, part.name, part.content());
}

// The first entry of each stored name.
cmx::FlatHashMap<std::string_view, size_t> index_entries(const opc::ZipArchive& source) {
  cmx::FlatHashMap<std::string_view, size_t> index;
  index.reserve(source.entry_count());
  // With duplicate names the first entry wins, as in copy_unchanged_part. The keys are views into
  // the archive, which must outlive the map.
  for (size_t i = 0; i < source.entry_count(); ++i) index.try_emplace(source.entry(i).raw_name, i);
  return index;
}

// The first entry from `from` on that is a file, or the entry count.
size_t next_file_entry(const opc::ZipArchive& source, size_t from) {
  while (from < source.entry_count() && source.entry(from).is_directory()) ++from;
  return from;
}

// The source's folder entries, which name no part, go over in their places
// among the parts: a save keeps the package's layout. One whose name would
// lead outside the package is left behind, as reading passed over it.
class FolderEntries {
 public:
  // Keeps a reference, so the archive must outlive this object.
  explicit FolderEntries(const opc::ZipArchive& source) : source_(source) {}

  // Those before entry `until` (all that are left: none given).
  Result<void, std::string> copy_before(opc::ZipWriter& writer, std::optional<size_t> until) {
    // The position only moves forward, so a folder is copied at most once, and a call with an
    // earlier `until` does nothing. For entries "xl/", "xl/workbook.xml", "xl/worksheets/",
    // "xl/worksheets/sheet1.xml", a call with 1 copies the first folder, a call with 3 steps over
    // the workbook and copies the second.
    const size_t end = until.value_or(source_.entry_count());
    for (; next_ < end && next_ < source_.entry_count(); ++next_) {
      const opc::ZipEntry& entry = source_.entry(next_);
      if (!entry.is_directory() || !opc::normalize_entry_path(entry.name)) continue;
      Result<void, std::string> copied = writer.copy_raw(source_, next_, entry.name);
      if (!copied) return unexpected("copy " + entry.name + ": " + copied.error());
    }
    return {};
  }

 private:
  const opc::ZipArchive& source_;
  size_t next_ = 0;
};

// Answers false when there is no entry, the content differs or the entry cannot be read, and the
// caller then writes the part afresh. Nothing reaches the writer before the whole content has
// matched.
Result<bool, std::string> copy_if_unchanged(const opc::ZipArchive& source, std::optional<size_t> index,
                                            opc::ZipWriter& writer, std::string_view name,
                                            std::string_view bytes) {
  if (!index) return false;
  const opc::ZipEntry& entry = source.entry(*index);
  // The declared size rules out most changed parts without inflating anything.
  if (entry.is_directory() || entry.uncompressed_size != bytes.size()) return false;
  {
    Result<opc::ZipEntryReader, opc::ZipError> reader = source.open_entry(*index);
    if (!reader) return false;
    std::string chunk;
    size_t compared = 0;
    while (true) {
      chunk.clear();
      // A read failure is not an error here: the new bytes are at hand, so a damaged source entry
      // is simply replaced.
      if (!reader->read_to_end(chunk, kCompareChunk)) return false;
      // Keeps the memcmp below within `bytes`. The subtraction cannot wrap, since `compared` never
      // passes bytes.size(). If each read fills its limit, 150000 bytes are compared as 65536,
      // 65536 and 18928.
      if (chunk.size() > bytes.size() - compared) return false;
      if (std::memcmp(chunk.data(), bytes.data() + compared, chunk.size()) != 0) return false;
      compared += chunk.size();
      if (reader->finished()) break;
      // An empty chunk from an unfinished reader would otherwise repeat forever. The finished test
      // stands before it because the last read, or that of an empty part, may bring nothing.
      if (chunk.empty()) return false;
    }
    if (compared != bytes.size()) return false;
  }
  // From here on the content is known to match, so a failure is reported as an error and no longer
  // answered with false.
  Result<opc::ZipEntryReader, opc::ZipError> reopened = source.open_entry(*index);
  if (!reopened) {
    return unexpected("reopen " + std::string(name) + ": " + opc::zip_error_message(reopened.error()));
  }
  Result<void, std::string> copied = writer.copy_raw(source, *index, name);
  if (!copied) return unexpected("copy " + std::string(name) + ": " + copied.error());
  return true;
}

}  // namespace

Result<bool, std::string> copy_unchanged_part(const opc::ZipArchive& source, opc::ZipWriter& writer,
                                              std::string_view name, std::string_view bytes) {
  std::optional<size_t> index;
  // Scans the entries on each call, stopping at the first match; write_archive builds an index
  // once instead, as it looks up many names.
  for (size_t i = 0; i < source.entry_count() && !index; ++i) {
    if (source.entry(i).raw_name == name) index = i;
  }
  return copy_if_unchanged(source, index, writer, name, bytes);
}

namespace {
Result<std::string, std::string> finish_archive(opc::ZipWriter& writer) {
  Result<std::string, std::string> bytes = writer.finish();
  if (!bytes) return unexpected("finish: " + bytes.error());
  return bytes;
}
}  // namespace

namespace {

Result<std::string, std::string> write_fresh_zip(std::span<const ArchivePart> parts) {
  // Checked before the writer exists, so a rejected list produces no output.
  CMX_TRY(check_entries(parts));
  opc::ZipWriter writer;
  for (const ArchivePart& part : parts) CMX_TRY(write_part_afresh(writer, part));
  return finish_archive(writer);
}

// Decides for each part between a raw copy and fresh writing, while tracking whether the result
// would merely repeat the source.
Result<std::string, std::string> write_archive(std::span<const ArchivePart> parts,
                                               std::optional<std::string_view> source_archive) {
  if (!source_archive) return write_fresh_zip(parts);
  CMX_TRY(check_entries(parts));
  Result<opc::ZipArchive, opc::ZipError> source = opc::ZipArchive::open(as_bytes(*source_archive));
  // A source that does not open or has too many entries is no failure of the save: the parts are
  // all written afresh.
  if (!source || source->entry_count() > opc::MAX_PACKAGE_ENTRIES) return write_fresh_zip(parts);
  const cmx::FlatHashMap<std::string_view, size_t> index = index_entries(*source);
  opc::ZipWriter writer;
  FolderEntries folders(*source);
  // Whether every part so far is the source's next file entry, unchanged.
  bool verbatim = true;
  size_t next_file = next_file_entry(*source, 0);
  for (const ArchivePart& part : parts) {
    // A part sealed in this archive is found by its own entry index, not by name, so it gets the
    // right entry even among duplicate names.
    const bool sealed_here = part.sealed != nullptr && lies_in(*part.sealed, *source_archive);
    std::optional<size_t> entry;
    if (sealed_here) {
      entry = part.sealed->entry_index();
    } else if (const auto found = index.find(part.name); found != index.end()) {
      entry = found->second;
    }
    // Folders that precede the matched entry go first, so they stay ahead of it. A part without an
    // entry moves no folders.
    if (entry) CMX_TRY(folders.copy_before(writer, entry));
    bool copied = false;
    // `untouched` counts only if an entry of that name was found; otherwise the part falls through
    // to the branches below.
    if (entry && (sealed_here || part.untouched)) {
      // Untouched (never inflated, or decoded from another encoding as it
      // was read): the entry goes over as it stands.
      Result<void, std::string> raw = writer.copy_raw(*source, *entry, part.name);
      if (!raw) return unexpected("copy " + std::string(part.name) + ": " + raw.error());
      copied = true;
    } else if (part.streamed != nullptr) {
      // Written without comparing, since its bytes exist only while it is streamed. `copied` stays
      // false, so the result is no longer verbatim.
      CMX_TRY(write_streamed_part(writer, part.name, *part.streamed));
    } else {
      // With no matching entry this answers false at once, and the part is deflated.
      CMX_ASSIGN_OR_RETURN(copied, copy_if_unchanged(*source, entry, writer, part.name, part.content()));
      if (!copied) CMX_TRY(write_package_part(writer, part.name, part.content()));
    }
    // A missing entry never equals `next_file`, so a new part ends the verbatim run, as does a
    // reordered one. For entries "xl/", "a.xml", "b.xml", `next_file` goes 1, 2, 3, and 3 is the
    // entry count. If b.xml were left out it would stop at 2, and the new archive would be
    // returned.
    verbatim = verbatim && copied && entry == next_file;
    if (verbatim) next_file = next_file_entry(*source, next_file + 1);
  }
  // Folders after the last matched entry are still owed.
  CMX_TRY(folders.copy_before(writer, std::nullopt));
  // A save that changed nothing gives back the source itself, byte for byte:
  // its directory entries, attributes and layout are the file's, not ours.
  if (verbatim && next_file == source->entry_count()) return std::string(*source_archive);
  return finish_archive(writer);
}

}  // namespace

std::optional<std::string> source_archive_as_read(std::span<const opc::PackagePart> parts,
                                                  std::string_view source_archive) {
  // Compares names and order only and never looks at content, so the answer is right only for
  // parts the caller has not changed.
  Result<opc::ZipArchive, opc::ZipError> source = opc::ZipArchive::open(as_bytes(source_archive));
  if (!source || source->entry_count() > opc::MAX_PACKAGE_ENTRIES) return std::nullopt;
  size_t next_file = next_file_entry(*source, 0);
  for (const opc::PackagePart& part : parts) {
    // The end test comes first: with more parts than file entries there is no entry to look at.
    if (next_file == source->entry_count() || source->entry(next_file).raw_name != part.name) return std::nullopt;
    next_file = next_file_entry(*source, next_file + 1);
  }
  // File entries left over mean that the list lacks some of the source's parts.
  if (next_file != source->entry_count()) return std::nullopt;
  return std::string(source_archive);
}

Result<std::string, std::string> write_package_zip(std::span<const opc::PartView> parts) {
  return write_fresh_zip(archive_parts(parts));
}

Result<std::string, std::string> write_package_zip(std::span<const opc::PackagePart> parts) {
  return write_fresh_zip(archive_parts(parts));
}

Result<std::string, std::string> write_package_archive(std::span<const opc::PartView> parts,
                                                       std::optional<std::string_view> source_archive) {
  return write_archive(archive_parts(parts), source_archive);
}

Result<std::string, std::string> write_package_archive(std::span<const opc::PackagePart> parts,
                                                       std::optional<std::string_view> source_archive) {
  return write_archive(archive_parts(parts), source_archive);
}

Result<std::string, std::string> write_package_archive(std::span<const SavedPart> parts,
                                                       std::optional<std::string_view> source_archive) {
  std::vector<ArchivePart> list;
  list.reserve(parts.size());
  for (const SavedPart& part : parts) {
    // The values are positional and must follow the member order of ArchivePart. This is the one
    // conversion that sets `streamed` and `untouched`.
    list.push_back(ArchivePart{part.name, part.bytes, part.sealed.get(), part.streamed.get(), part.untouched});
  }
  return write_archive(list, source_archive);
}

}  // namespace cmx::writer
