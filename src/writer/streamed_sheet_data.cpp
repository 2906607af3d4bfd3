// The sheetData patch of a large worksheet read as a stream from its sealed part, in windows rather than whole.
#include <future>
#include <memory>
#include <new>
#include <string>
#include <system_error>

#include "base/parallel_jobs.h"
#include "base/thread_heaps.h"
#include "base/read_ahead.h"
#include "opc/deflate_splice.h"
#include "writer/chunked_sheet_scan.h"
#include "writer/sheet_data_scan.h"
#include "writer/touched_rows.h"

namespace cmx::writer {

namespace {

// A stretch of a part's stream: the bytes from `skip` on, `size` of them.
class SliceSource final : public ByteSource {
 public:
  SliceSource(ByteSource& inner, uint64_t skip, uint64_t size) : inner_(inner), skip_(skip), left_(size) {}

  size_t read(char* out, size_t max) override {
    while (skip_ > 0) {
      const size_t got = inner_.read(out, static_cast<size_t>(std::min<uint64_t>(skip_, max)));
      if (got == 0) return 0;
      skip_ -= got;
    }
    if (left_ == 0 || max == 0) return 0;
    const size_t got = inner_.read(out, static_cast<size_t>(std::min<uint64_t>(left_, max)));
    left_ -= got;
    return got;
  }

  // Reads the part on to its end, which checks it.
  void drain() {
    std::string scratch(size_t{1} << 16, '\0');
    while (inner_.read(scratch.data(), scratch.size()) > 0) {
    }
  }

 private:
  ByteSource& inner_;
  uint64_t skip_;
  uint64_t left_;
};

// A stream with a stretch left out: `keep` bytes, then `skip` bytes
// dropped, then the rest.
class GapSource final : public ByteSource {
 public:
  GapSource(ByteSource& inner, uint64_t keep, uint64_t skip) : inner_(inner), keep_(keep), skip_(skip) {}

  size_t read(char* out, size_t max) override {
    if (max == 0) return 0;
    if (keep_ > 0) {
      const size_t got = inner_.read(out, static_cast<size_t>(std::min<uint64_t>(keep_, max)));
      keep_ -= got;
      return got;
    }
    while (skip_ > 0) {
      const size_t got = inner_.read(out, static_cast<size_t>(std::min<uint64_t>(skip_, max)));
      if (got == 0) return 0;
      skip_ -= got;
    }
    return inner_.read(out, max);
  }

 private:
  ByteSource& inner_;
  uint64_t keep_;
  uint64_t skip_;
};

// A PartStream's events, noting whether the element holds a sheetData or
// cols below its own tag.
class NestingWatch {
 public:
  explicit NestingWatch(xml::PartStream& stream) : stream_(stream) {}
  Result<xml::XmlEvent, SpreadsheetParseError> next() {
    Result<xml::XmlEvent, SpreadsheetParseError> event = stream_.next();
    if (!event) {
      failed_ = true;
      return event;
    }
    const xml::XmlEvent kind = *event;
    if (kind == xml::XmlEvent::StartTag || kind == xml::XmlEvent::EmptyTag) {
      const std::string_view local = xml::local_name(stream_.reader().name());
      if (outer_seen_ && (local == "sheetData" || local == "cols")) nested_ = true;
      outer_seen_ = true;
    }
    return kind;
  }
  const xml::XmlPullReader& reader() const { return stream_.reader(); }
  std::string_view unread() { return stream_.unread(); }
  void skip_balanced(size_t bytes) { stream_.skip_balanced(bytes); }
  bool nested() const { return nested_; }
  // Whether the markup stopped reading.
  bool failed() const { return failed_; }

 private:
  xml::PartStream& stream_;
  bool failed_ = false;
  bool outer_seen_ = false;
  bool nested_ = false;
};

// A PartStream's events, noting whether they stopped short: an error or the
// part's end before the element's.
class ShortWatch {
 public:
  explicit ShortWatch(xml::PartStream& stream) : stream_(stream) {}
  Result<xml::XmlEvent, SpreadsheetParseError> next() {
    Result<xml::XmlEvent, SpreadsheetParseError> event = stream_.next();
    if (!event || *event == xml::XmlEvent::Eof) short_ = true;
    return event;
  }
  const xml::XmlPullReader& reader() const { return stream_.reader(); }
  std::string_view unread() { return stream_.unread(); }
  void skip_balanced(size_t bytes) { stream_.skip_balanced(bytes); }
  bool stopped_short() const { return short_; }

 private:
  xml::PartStream& stream_;
  bool short_ = false;
};

// Passes a sheetData's bytes on, its source's own at their offsets in the
// part rather than in the element.
class InPart final : public opc::EntrySink {
 public:
  InPart(opc::EntrySink& out, uint64_t element_at) : out_(out), element_at_(element_at) {}
  void write(std::string_view bytes) override { out_.write(bytes); }
  void write_source(std::string_view bytes, uint64_t at) override { out_.write_source(bytes, element_at_ + at); }

 private:
  opc::EntrySink& out_;
  uint64_t element_at_;
};

}  // namespace

struct StreamedSheetData::Scanned {
  std::optional<Scan> scan;
  std::optional<SpreadsheetParseError> error;
  std::optional<RowIndex> index;
  std::future<std::optional<opc::DeflateBlockMap>> mapping;
  std::optional<opc::DeflateBlockMap> blocks;
};

StreamedSheetData::StreamedSheetData(StreamedSheetData&&) noexcept = default;
StreamedSheetData& StreamedSheetData::operator=(StreamedSheetData&&) noexcept = default;
StreamedSheetData::~StreamedSheetData() = default;

StreamedSheetData StreamedSheetData::read(PartOpener open, xml::PartTextSpan span, std::string part_name,
                                          size_t window, std::optional<std::vector<uint32_t>> touched,
                                          const ChunkedScanOptions& pieces, std::optional<DeflatedPart> deflated) {
  StreamedSheetData data;
  data.open_ = std::move(open);
  data.span_ = span;
  data.part_name_ = std::move(part_name);
  data.window_ = window;
  data.scanned_ = std::make_unique<Scanned>();
  if (touched && deflated) {
    // Mapped beside the reads of the part; on one thread, when first asked.
    const auto map = [deflated = *deflated] { return opc::map_deflate_blocks(deflated.deflated, deflated.size); };
    std::future<std::optional<opc::DeflateBlockMap>>& mapping = data.scanned_->mapping;
    if (base::worker_threads() > 1) {
      try {
        mapping = base::engine_async(map);
      } catch (const std::system_error&) {
      }
    }
    if (!mapping.valid()) mapping = std::async(std::launch::deferred, map);
  }
  // A long element read in pieces side by side; a piece that cannot stand
  // alone sends the read back to the start, in order.
  const unsigned threads = pieces.threads != 0 ? pieces.threads : base::worker_threads();
  if (touched && threads > 1 && span.size >= 4 * pieces.piece_bytes) {
    const std::unique_ptr<ByteSource> stream = data.open_();
    SliceSource slice(*stream, span.offset, span.size);
    std::optional<IndexedScan> read;
    {
      // Inflated on a thread of its own while the pieces are cut here.
      base::ReadAheadSource ahead(slice);
      read = scan_in_chunks(ahead, *touched, pieces);
    }
    if (read) {
      data.scanned_->scan = std::move(read->scan);
      data.scanned_->index = std::move(read->index);
      slice.drain();
      return data;
    }
  }
  const std::unique_ptr<ByteSource> stream = data.open_();
  SliceSource slice(*stream, span.offset, span.size);
  {
    xml::PartStream events(slice, window, xml::XmlReaderOptions{});
    // Nothing of the element is kept: the second read inflates it again.
    events.hole_from(0);
    NestingWatch watch(events);
    Result<std::optional<Scan>, SpreadsheetParseError> scanned = std::optional<Scan>();
    if (touched) {
      RowIndexer indexer(std::move(*touched));
      scanned = scan_sheet_data(watch, indexer);
      data.scanned_->index = std::move(indexer).finish();
    } else {
      scanned = scan_sheet_data(watch);
    }
    if (scanned) {
      data.scanned_->scan = std::move(*scanned);
    } else {
      data.scanned_->error = std::move(scanned).error();
    }
    // A nested sheetData or cols anywhere in the readable markup is refused
    // before any other fault, so the whole of it is looked through.
    while (!watch.failed()) {
      Result<xml::XmlEvent, SpreadsheetParseError> event = watch.next();
      if (!event || *event == xml::XmlEvent::Eof) break;
    }
    data.nested_ = watch.nested();
  }
  slice.drain();
  return data;
}

Result<bool, SpreadsheetParseError> StreamedSheetData::followable() const {
  if (scanned_->error) return unexpected(*scanned_->error);
  return scanned_->scan.has_value();
}

Result<void, SpreadsheetParseError> StreamedSheetData::write(const SheetPatchContext& context,
                                                             opc::EntrySink& sink) const {
  if (!scanned_->scan) fail_invariant("a sheetData whose shape cannot be followed was streamed");
  const std::unique_ptr<ByteSource> stream = open_();
  SliceSource slice(*stream, span_.offset, span_.size);
  // With an index only this stream reads the part: it is inflated on a
  // thread of its own while the patch copies and deflates what is ready.
  std::optional<base::ReadAheadSource> ahead;
  if (scanned_->index && base::worker_threads() > 1) ahead.emplace(slice);
  PatchSource source(ahead ? static_cast<ByteSource&>(*ahead) : slice, span_.size, part_name_);
  // The rows come from a read of their own, a row at a time, ahead of the
  // bytes the patch copies; it steps over what lies before the first row
  // unparsed, which may be long white space.
  const Scan& scan = *scanned_->scan;
  const SourceRows rows = [&](const RowVisitor& visit) -> Result<void, SpreadsheetParseError> {
    const std::unique_ptr<ByteSource> again = open_();
    SliceSource again_slice(*again, span_.offset, span_.size);
    const size_t skipped = scan.rows_start - scan.prefix_end;
    GapSource gap(again_slice, scan.prefix_end, skipped);
    xml::PartStream events(gap, window_, xml::XmlReaderOptions{});
    events.hole_from(0);
    ShortWatch watch(events);
    Result<std::optional<Scan>, SpreadsheetParseError> scanned = scan_sheet_data(watch, visit, false, skipped);
    // The part read soundly once; a read that now ends early or differs
    // means it is gone.
    if (watch.stopped_short() || (scanned && !*scanned)) {
      return unexpected(SpreadsheetParseError::missing_part(part_name_));
    }
    if (!scanned) return unexpected(std::move(scanned).error());
    return {};
  };
  const RowIndex* index = scanned_->index ? &*scanned_->index : nullptr;
  InPart in_part(sink, span_.offset);
  CMX_TRY(write_patched_sheet_data(context, source, scan, rows, &in_part, index));
  return {};
}

const opc::DeflateBlockMap* StreamedSheetData::source_blocks() {
  if (scanned_->mapping.valid()) {
    try {
      scanned_->blocks = scanned_->mapping.get();
    } catch (const std::bad_alloc&) {
      // Without the map every byte is deflated, as it would be anyway.
      scanned_->blocks.reset();
    }
  }
  return scanned_->blocks ? &*scanned_->blocks : nullptr;
}

}  // namespace cmx::writer
