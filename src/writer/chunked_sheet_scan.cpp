// A long sheetData's first read cut at row ends into pieces read side by side, then joined in order.
#include "writer/chunked_sheet_scan.h"

#include <string.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <system_error>
#include <string>
#include <string_view>
#include <utility>

#include "base/parallel_jobs.h"
#include "base/thread_heaps.h"

namespace cmx::writer {

namespace {

constexpr std::string_view kRowEnd = "</row>";

bool white(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; });
}

// Markup a piece read alone reads as it would in order: no comment,
// instruction or CDATA (which may hold a row's end tag), and no sheetData or
// cols but the element's own end tag, which a read in order refuses nested.
bool plain_markup(std::string_view bytes) {
  // memmem rather than find, which stops at every '<'.
  const auto found = [&](std::string_view word, size_t from) -> size_t {
    if (from >= bytes.size()) return std::string_view::npos;
    const void* at = memmem(bytes.data() + from, bytes.size() - from, word.data(), word.size());
    return at == nullptr ? std::string_view::npos : static_cast<const char*>(at) - bytes.data();
  };
  if (found("<!", 0) != std::string_view::npos || found("<?", 0) != std::string_view::npos) return false;
  if (found("cols", 0) != std::string_view::npos) return false;
  for (size_t at = found("sheetData", 0); at != std::string_view::npos; at = found("sheetData", at + 1)) {
    if (at < 2 || bytes.substr(at - 2, 2) != "</") return false;
  }
  return true;
}

// The element's bytes in pieces that end at a row's end tag (or take in
// nothing but white space), the last at the element's end.
class PieceCutter {
 public:
  enum class Cut { Piece, End, Fail };

  PieceCutter(ByteSource& in, size_t piece_bytes) : in_(in), piece_bytes_(std::max<size_t>(piece_bytes, 1)) {}

  Cut next(std::string& piece, uint64_t& at) {
    while (true) {
      if (at_end_) {
        if (carry_.empty()) return Cut::End;
        return take(carry_.size(), piece, at);
      }
      if (carry_.size() >= piece_bytes_) {
        const size_t row_end = carry_.rfind(kRowEnd);
        if (row_end != std::string::npos) return take(row_end + kRowEnd.size(), piece, at);
        // Long white space between rows goes as it comes.
        if (carry_at_ != 0 && white(carry_)) return take(carry_.size(), piece, at);
        if (carry_.size() >= 8 * piece_bytes_) return Cut::Fail;
      }
      const size_t had = carry_.size();
      carry_.resize(had + piece_bytes_);
      size_t got = 0;
      while (got < piece_bytes_) {
        const size_t read = in_.read(carry_.data() + had + got, piece_bytes_ - got);
        if (read == 0) break;
        got += read;
      }
      carry_.resize(had + got);
      if (got < piece_bytes_) at_end_ = true;
    }
  }

  // What each piece from now on starts with.
  void prefix_pieces(std::string prefix) { prefix_ = std::move(prefix); }

 private:
  Cut take(size_t length, std::string& piece, uint64_t& at) {
    piece.reserve(prefix_.size() + length);
    piece.assign(prefix_);
    piece.append(carry_, 0, length);
    carry_.erase(0, length);
    at = carry_at_;
    carry_at_ += length;
    return Cut::Piece;
  }

  ByteSource& in_;
  size_t piece_bytes_;
  std::string prefix_;
  std::string carry_;
  uint64_t carry_at_ = 0;
  bool at_end_ = false;
};

// A piece's rows the index may take (its first, and those it would note),
// and its last.
struct PieceRead {
  Result<std::optional<Scan>, SpreadsheetParseError> scan = std::optional<Scan>();
  std::vector<RowIndexer::Summary> rows;
  std::optional<RowIndexer::Summary> last;
};

// `text` is the element's start tag, then a piece that stands `skipped`
// bytes further on in the element (none for the first piece, which holds
// the tag itself); its markup after the `prefix` bytes of the tag is
// checked first.
PieceRead read_piece(std::string_view text, size_t skipped, std::optional<size_t> prefix,
                     const std::vector<uint32_t>& touched) {
  PieceRead read;
  if (prefix && !plain_markup(text.substr(*prefix))) return read;
  // A row the index passes over (no formula, not rewritten, no touched row
  // since the one before it) is left out here too.
  const auto touches_up_to = [&](uint32_t row) {
    const uint32_t from = read.last ? read.last->row + 1 : 0;
    const auto at = std::lower_bound(touched.begin(), touched.end(), from);
    return at != touched.end() && *at <= row;
  };
  WholeEvents events(text);
  ScanFrom from;
  from.open_end = true;
  read.scan = scan_sheet_data(
      events,
      [&](const SourceRow& row, std::span<const SourceCell> cells) -> Result<void, SpreadsheetParseError> {
        const RowIndexer::Summary summary = RowIndexer::summarize(row, cells);
        if (!read.last || summary.formula_cells != 0 || summary.rewritten || touches_up_to(summary.row)) {
          read.rows.push_back(summary);
        }
        read.last = summary;
        return {};
      },
      true, skipped, from);
  return read;
}

// The pieces' reads joined in order into what one read gives.
class Joiner {
 public:
  Joiner(const std::vector<uint32_t>& touched, size_t prefix_end) : indexer_(touched) {
    out_.scan.prefix_end = prefix_end;
  }

  bool join(PieceRead& read, bool first) {
    if (ended_ || !read.scan || !*read.scan) return false;
    Scan& scan = **read.scan;
    if (!read.rows.empty()) {
      RowIndexer::Summary& head = read.rows.front();
      // Without `r` a row is numbered from the one before it, which the
      // piece did not see; rows go down the sheet, as a read in order checks.
      if (!first && !head.has_ref) return false;
      if (last_ && head.row <= last_->row) return false;
      head.gap_start = last_ ? last_->end : out_.scan.prefix_end;
      if (!rows_start_) rows_start_ = head.start;
      for (const RowIndexer::Summary& row : read.rows) indexer_.add(row);
      last_ = read.last;
    }
    for (SourceFormula& formula : scan.formulas) out_.scan.formulas.push_back(std::move(formula));
    if (scan.tail_end != 0) {
      ended_ = true;
      out_.scan.tail_end = scan.tail_end;
      out_.scan.suffix_from = scan.suffix_from;
    }
    return true;
  }

  std::optional<IndexedScan> finish() && {
    if (!ended_) return std::nullopt;
    out_.scan.rows_start = rows_start_.value_or(out_.scan.tail_end);
    out_.scan.rows_end = last_ ? last_->end : out_.scan.prefix_end;
    out_.index = std::move(indexer_).finish();
    return std::move(out_);
  }

 private:
  RowIndexer indexer_;
  IndexedScan out_;
  std::optional<RowIndexer::Summary> last_;
  std::optional<size_t> rows_start_;
  bool ended_ = false;
};

}  // namespace

std::optional<IndexedScan> scan_in_chunks(ByteSource& element, const std::vector<uint32_t>& touched,
                                          const ChunkedScanOptions& options) {
  const unsigned threads = options.threads != 0 ? options.threads : std::max(1u, base::worker_threads());
  PieceCutter cutter(element, options.piece_bytes);
  std::string first;
  uint64_t first_at = 0;
  if (cutter.next(first, first_at) != PieceCutter::Cut::Piece) return std::nullopt;
  // The first piece is read alone: its start tag opens every other one.
  PieceRead head = read_piece(first, 0, std::nullopt, touched);
  if (!head.scan || !*head.scan) return std::nullopt;
  const size_t prefix_end = (*head.scan)->prefix_end;
  if (!(*head.scan)->name_prefix.empty() || (*head.scan)->empty_root || prefix_end > first.size()) return std::nullopt;
  if (!plain_markup(std::string_view(first).substr(prefix_end))) return std::nullopt;
  cutter.prefix_pieces(first.substr(0, prefix_end));
  Joiner joiner(touched, prefix_end);
  if (!joiner.join(head, true)) return std::nullopt;

  // A batch of pieces is read while the next one is inflated and cut.
  struct Batch {
    std::vector<std::string> texts;
    std::vector<size_t> skips;
    bool last = false;
    bool failed = false;
  };
  const auto cut_batch = [&] {
    Batch batch;
    while (batch.texts.size() < threads) {
      std::string text;
      uint64_t at = 0;
      const PieceCutter::Cut cut = cutter.next(text, at);
      batch.failed = cut == PieceCutter::Cut::Fail;
      batch.last = cut != PieceCutter::Cut::Piece;
      if (batch.last) break;
      batch.texts.push_back(std::move(text));
      batch.skips.push_back(static_cast<size_t>(at) - prefix_end);
    }
    return batch;
  };
  const auto read_batch = [&](const Batch& batch) {
    std::vector<PieceRead> reads(batch.texts.size());
    base::run_jobs(batch.texts.size(), threads,
                   [&](size_t at) { reads[at] = read_piece(batch.texts[at], batch.skips[at], prefix_end, touched); });
    return reads;
  };
  Batch batch = cut_batch();
  while (!batch.failed && !batch.texts.empty()) {
    std::future<std::vector<PieceRead>> reading;
    try {
      reading = base::engine_async([&read_batch, &batch] { return read_batch(batch); });
    } catch (const std::system_error&) {
      // No thread to be had: the batch is read here, then the next cut.
      reading = std::async(std::launch::deferred, read_batch, std::cref(batch));
    }
    Batch next;
    if (reading.wait_for(std::chrono::seconds(0)) == std::future_status::deferred) reading.wait();
    if (!batch.last) next = cut_batch();
    std::vector<PieceRead> reads = reading.get();
    for (PieceRead& read : reads) {
      if (!joiner.join(read, false)) return std::nullopt;
    }
    if (batch.last) break;
    batch = std::move(next);
  }
  if (batch.failed) return std::nullopt;
  return std::move(joiner).finish();
}

}  // namespace cmx::writer
