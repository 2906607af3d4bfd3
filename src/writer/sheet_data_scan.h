// The sheetData patch's reading of its source element: where each row,
// cell and formula stands, by byte offset, for the patch to copy around,
// whether the element is held whole or read as a stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/byte_source.h"
#include "base/result.h"
#include "model/address.h"
#include "opc/attribute_pair.h"
#include "writer/patch_text.h"
#include "writer/source_rewrites.h"
#include "xml/cell_scan.h"
#include "xml/parse_error.h"
#include "xml/pull_reader.h"
#include "xml/start_tag.h"
#include "xml/streaming.h"

namespace cmx::writer {

using opc::first_with_local_name;

enum class FormulaKind : uint8_t { None, Shared, Other };

struct FormulaAttributes {
  FormulaKind kind = FormulaKind::None;
  uint32_t si = 0;
  std::optional<model::CellRange> ref;
  size_t tag_start = 0;
  size_t tag_end = 0;
  bool self_closing = false;
  bool opaque = false;
};

// A cell's formula markup, which few cells carry: the scan keeps these for
// the whole element, in cell order, and nothing else per cell.
struct SourceFormula {
  FormulaAttributes attributes;
  // The cached result's `v` element and the end of the `f` element; zero
  // when the cell has none.
  size_t v_start = 0;
  size_t v_end = 0;
  size_t f_end = 0;
  uint32_t row = 0;  // the cell's
  uint32_t col = 0;
};

inline constexpr uint32_t kNoFormula = UINT32_MAX;

// A source cell or row, as the scan hands them over a row at a time.
struct SourceCell {
  size_t gap_start = 0;
  size_t start = 0;
  size_t end = 0;
  size_t tag_end = 0;
  uint32_t row = 0;
  uint32_t col = 0;
  uint32_t formula = kNoFormula;  // into Scan::formulas
  bool abs_row = false;
  bool abs_col = false;
  bool self_closing = false;
  bool shared_string = false;
  // Written with its `r`; one without is where the cell before it in the
  // row (or column A) leaves it, so its place follows its neighbours.
  bool has_ref = true;
};

struct SourceRow {
  size_t gap_start = 0;
  size_t start = 0;
  size_t end = 0;
  size_t tag_end = 0;
  uint32_t row = 0;
  bool self_closing = false;
  // As for a cell: one without `r` follows the row before it.
  bool has_ref = true;
  // Its `spans` (one-based columns), when it reads as two numbers.
  bool has_spans = false;
  uint32_t spans_first = 0;
  uint32_t spans_last = 0;
};

// The start-tag attributes the scan reads: `r`, `t` and `spans` by local
// name, values as parse_start_tag gives them.
class ScanTag {
 public:
  // Read from the reader's tag: straight from its views when every
  // attribute is plain printable ASCII without references (nearly every
  // tag), else through parse_start_tag, which also gives its errors.
  Result<void, SpreadsheetParseError> read(const xml::XmlPullReader& reader) {
    r_.reset();
    t_.reset();
    spans_.reset();
    bool plain = true;
    for (const xml::XmlAttribute& attr : reader.attributes()) {
      if (attr.has_references || !printable(attr.name) || !printable(attr.value)) {
        plain = false;
        break;
      }
    }
    if (plain) {
      for (const xml::XmlAttribute& attr : reader.attributes()) note(opc::attribute_local_name(attr.name), attr.value);
      return {};
    }
    CMX_ASSIGN_OR_RETURN(owned_, xml::parse_start_tag(reader));
    for (const opc::AttributePair& pair : owned_) note(opc::attribute_local_name(pair.name), pair.value);
    return {};
  }
  const std::optional<std::string_view>& r() const { return r_; }
  const std::optional<std::string_view>& t() const { return t_; }
  const std::optional<std::string_view>& spans() const { return spans_; }

 private:
  static bool printable(std::string_view text) {
    for (const char ch : text) {
      if (ch < 0x20 || ch > 0x7E) return false;
    }
    return true;
  }
  // The first of each name counts, as first_with_local_name finds it.
  void note(std::string_view local, std::string_view value) {
    if (local == "r" && !r_) r_ = value;
    if (local == "t" && !t_) t_ = value;
    if (local == "spans" && !spans_) spans_ = value;
  }
  std::optional<std::string_view> r_;
  std::optional<std::string_view> t_;
  std::optional<std::string_view> spans_;
  opc::AttributeList owned_;
};

// A row without `r` is the one after the row before it, as the reader takes it.
inline std::optional<uint32_t> read_row_index(const std::optional<std::string_view>& r, const SourceRow* previous) {
  if (!r) {
    const uint32_t next = previous != nullptr ? previous->row + 1 : 0;
    if (next >= model::MAX_ROWS) return std::nullopt;
    return next;
  }
  const std::optional<uint32_t> value = xml::parse_u32_attribute(trimmed(*r));
  if (!value || *value < 1 || *value > model::MAX_ROWS) return std::nullopt;
  if (previous != nullptr && *value - 1 <= previous->row) return std::nullopt;
  return *value - 1;
}

// Both numbers of a row's `spans`, one-based.
inline std::optional<std::pair<uint32_t, uint32_t>> read_spans(std::string_view spans) {
  const std::string_view value = trimmed(spans);
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto left = xml::parse_u32_attribute(value.substr(0, colon));
  const auto right = xml::parse_u32_attribute(value.substr(colon + 1));
  if (!left || !right) return std::nullopt;
  return std::make_pair(*left, *right);
}

// `last` is the row's last cell so far, if any. A cell without `r` is the
// one after it, as the reader takes it.
inline std::optional<model::CellRef> read_cell_position(const std::optional<std::string_view>& r,
                                                        const SourceRow& row, const SourceCell* last) {
  if (!r) {
    const uint32_t next = last != nullptr ? last->col + 1 : 0;
    if (next >= model::MAX_COLS) return std::nullopt;
    return model::CellRef{row.row, next, false, false};
  }
  const auto ref = model::parse_cell_ref(*r);
  if (!ref || ref->row != row.row) return std::nullopt;
  if (last != nullptr && last->col >= ref->col) return std::nullopt;
  return *ref;
}

inline FormulaAttributes read_formula_attributes(const opc::AttributeList& attributes, size_t start, size_t end,
                                          bool self_closing) {
  FormulaAttributes f;
  f.tag_start = start;
  f.tag_end = end;
  f.self_closing = self_closing;
  const opc::AttributePair* t = first_with_local_name(attributes, "t");
  const bool shared = t != nullptr && t->value == "shared";
  std::optional<uint32_t> si;
  if (shared) {
    if (const opc::AttributePair* si_attr = first_with_local_name(attributes, "si")) {
      si = xml::parse_u32_attribute(trimmed(si_attr->value));
    }
  }
  bool bad_ref = false;
  if (const opc::AttributePair* ref = first_with_local_name(attributes, "ref")) {
    const auto range = model::parse_range(ref->value);
    if (range) {
      f.ref = *range;
    } else {
      bad_ref = true;
    }
  }
  f.kind = shared && si ? FormulaKind::Shared : FormulaKind::Other;
  if (f.kind == FormulaKind::Shared) f.si = *si;
  f.opaque = first_with_local_name(attributes, "r1") != nullptr || first_with_local_name(attributes, "r2") != nullptr ||
             (shared && !si) || bad_ref;
  return f;
}

// The end of a cell's start tag within `markup`, which begins with it: past
// its `>`, quoted values stepped over.
inline size_t start_tag_length(std::string_view markup) {
  char quote = 0;
  for (size_t at = 1; at < markup.size(); ++at) {
    const char ch = markup[at];
    if (quote != 0) {
      if (ch == quote) quote = 0;
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (ch == '>') {
      return at + 1;
    }
  }
  return markup.size();
}

// What a first read of the source element keeps: its frame and its formula
// cells. Rows and cells are read again, a row at a time, as the patch goes,
// so that a sheet of a million rows is not held as a million records.
struct Scan {
  // The element's namespace prefix, which the rows and cells written into
  // it take too; empty when it has none.
  std::string name_prefix;
  size_t prefix_end = 0;
  size_t tail_end = 0;
  // Where the bytes after the last row's place start: the end tag, or for
  // an empty element what follows its tag.
  size_t suffix_from = 0;
  // Where the first row starts, or the end tag when there is none; where
  // the last row ends, or `prefix_end` when there is none.
  size_t rows_start = 0;
  size_t rows_end = 0;
  // The element was an empty tag, which the patch opens up.
  bool empty_root = false;
  std::deque<SourceFormula> formulas;

  const FormulaAttributes& formula_of(const SourceCell& cell) const {
    static const FormulaAttributes kNone;
    return cell.formula == kNoFormula ? kNone : formulas[cell.formula].attributes;
  }
};

// The events of the element held whole, as a PartStream gives those of a
// streamed one.
class WholeEvents {
 public:
  explicit WholeEvents(std::string_view src) : reader_(src) {}
  Result<xml::XmlEvent, SpreadsheetParseError> next() {
    auto event = reader_.next();
    if (!event) return unexpected(reader_error(event.error()));
    return *event;
  }
  const xml::XmlPullReader& reader() const { return reader_; }
  std::string_view unread() { return reader_.unread(); }
  void skip_balanced(size_t bytes) { reader_.skip_balanced(bytes); }

 private:
  xml::XmlPullReader reader_;
};

// A scan's row visitor for a read that only looks the element through.
struct NoRowVisit {
  Result<void, SpreadsheetParseError> operator()(const SourceRow&, std::span<const SourceCell>) const { return {}; }
};

// Where a scan starts: at the element's start tag, or inside it at a row cut
// from it (`fragment`): then the events hold rows alone, the row before them
// is `previous` (none for the first), the formula cells before them number
// `formulas_before`, and the scan ends where the events do.
struct ScanFrom {
  bool fragment = false;
  std::optional<SourceRow> previous;
  uint32_t formulas_before = 0;
  // Starting at the element's start tag, the events may end after any row
  // (a piece cut from it at a row's end): the scan then ends there too.
  bool open_end = false;
};

// The state and steps of scan_sheet_data: where it is in the element (what
// is open, the row being read and its cells so far) and what each event
// does to that.
template <class Events, class OnRow>
class SheetDataScanner {
 public:
  SheetDataScanner(Events& events, OnRow& on_row, bool keep_formulas, size_t skipped, const ScanFrom& from)
      : events_(events),
        reader_(events.reader()),
        on_row_(on_row),
        keep_formulas_(keep_formulas),
        skipped_(skipped),
        from_(from),
        depth_(from.fragment ? 1 : 0),
        last_row_(from.previous),
        formula_count_(from.formulas_before) {}

  Result<std::optional<Scan>, SpreadsheetParseError> run() {
    while (true) {
      if (row_open_ && !cell_open_ && depth_ == 2) {
        const Step plain = take_plain_cell();
        if (plain == Step::Unfollowable) return std::optional<Scan>();
        if (plain == Step::Next) continue;
      }
      CMX_ASSIGN_OR_RETURN(const xml::XmlEvent kind, events_.next());
      Step step = Step::Next;
      if (kind == xml::XmlEvent::Eof) {
        CMX_ASSIGN_OR_RETURN(step, end_of_events());
      } else if (kind == xml::XmlEvent::StartTag || kind == xml::XmlEvent::EmptyTag) {
        CMX_ASSIGN_OR_RETURN(step, open_element(kind == xml::XmlEvent::EmptyTag));
      } else if (kind == xml::XmlEvent::EndTag) {
        CMX_ASSIGN_OR_RETURN(step, close_element());
      }
      if (step == Step::Unfollowable) return std::optional<Scan>();
      if (step == Step::Done) return std::optional<Scan>(std::move(scan_));
    }
  }

 private:
  // Next: read on; Done: the scan is whole; Unfollowable: the element's
  // shape cannot be followed. Skipped: no plain cell was taken.
  enum class Step : uint8_t { Next, Done, Unfollowable, Skipped };

  size_t before() const { return reader_.offset_before() + skipped_; }
  size_t after() const { return reader_.offset_after() + skipped_; }

  // A cell of the common shape, read from the bytes: what the events would
  // give of it, found without them.
  Step take_plain_cell() {
    const std::string_view unread = events_.unread();
    if (unread.size() <= 2 || unread[0] != '<' || unread[1] != 'c' || !xml::scan_plain_cell_wide(unread, plain_) ||
        plain_.has_formula || depth_ + plain_.depth > xml::MAX_STREAM_DEPTH) {
      return Step::Skipped;
    }
    const SourceCell* last = cells_.empty() ? nullptr : &cells_.back();
    const std::optional<std::string_view> r =
        plain_.has_ref ? std::optional<std::string_view>(plain_.ref) : std::nullopt;
    const std::optional<model::CellRef> ref = read_cell_position(r, row_, last);
    if (!ref) return Step::Unfollowable;
    SourceCell cell;
    cell.gap_start = last == nullptr ? row_.tag_end : last->end;
    cell.start = after();
    const size_t tag_length = start_tag_length(unread);
    cell.tag_end = cell.start + tag_length;
    cell.end = cell.start + plain_.length;
    cell.row = ref->row;
    cell.col = ref->col;
    cell.abs_row = ref->abs_row;
    cell.abs_col = ref->abs_col;
    cell.self_closing = tag_length == plain_.length && tag_length >= 2 && unread[tag_length - 2] == '/';
    cell.shared_string = plain_.has_type && plain_.type == "s";
    cell.has_ref = plain_.has_ref;
    cells_.push_back(cell);
    events_.skip_balanced(plain_.length);
    return Step::Next;
  }

  Result<Step, SpreadsheetParseError> end_of_events() {
    if ((from_.fragment || from_.open_end) && depth_ == 1) {
      scan_.rows_end = last_row_ ? last_row_->end : 0;
      return Step::Done;
    }
    return unexpected(SpreadsheetParseError::malformed("sheetData is not closed"));
  }

  Result<Step, SpreadsheetParseError> open_element(bool empty) {
    if (depth_ + 1 > xml::MAX_STREAM_DEPTH) {
      return unexpected(SpreadsheetParseError::of(xml::ParseErrorKind::DepthExceeded));
    }
    const std::string_view local = opc::attribute_local_name(reader_.name());
    Step step = Step::Next;
    if (depth_ == 0) {
      if (open_root(empty)) return Step::Done;
    } else if (depth_ == 1 && local == "row") {
      CMX_ASSIGN_OR_RETURN(step, open_row(empty));
    } else if (depth_ == 2 && row_open_ && local == "c") {
      CMX_ASSIGN_OR_RETURN(step, open_cell(empty));
    } else if (depth_ == 3 && cell_open_ && local == "f") {
      CMX_TRY(open_formula(empty));
    } else if (depth_ == 3 && cell_open_ && local == "v") {
      children_.v_start = before();
      children_.v_end = empty ? after() : 0;
      if (!empty) child_open_ = "v";
    } else if (local == "c" || local == "row") {
      // A cell outside a row, or a row anywhere else, is read yet would be
      // copied past the patch unchanged: the whole sheetData is written.
      return Step::Unfollowable;
    }
    if (!empty) ++depth_;
    return step;
  }

  // The element's own tag; true when it is empty, which ends the scan.
  bool open_root(bool empty) {
    scan_.prefix_end = reader_.offset_after();
    const size_t colon = reader_.name().rfind(':');
    if (colon != std::string_view::npos) scan_.name_prefix = std::string(reader_.name().substr(0, colon));
    if (!empty) return false;
    scan_.empty_root = true;
    scan_.tail_end = scan_.prefix_end;
    scan_.suffix_from = scan_.prefix_end;
    scan_.rows_start = scan_.prefix_end;
    scan_.rows_end = scan_.prefix_end;
    return true;
  }

  Result<Step, SpreadsheetParseError> open_row(bool empty) {
    CMX_TRY(tag_.read(reader_));
    const std::optional<uint32_t> index = read_row_index(tag_.r(), last_row_ ? &*last_row_ : nullptr);
    if (!index) return Step::Unfollowable;
    row_ = SourceRow();
    row_.gap_start = last_row_ ? last_row_->end : scan_.prefix_end;
    row_.start = before();
    if (!last_row_) scan_.rows_start = row_.start;
    row_.tag_end = after();
    row_.row = *index;
    row_.self_closing = empty;
    row_.has_ref = tag_.r().has_value();
    if (tag_.spans()) {
      if (const auto spans = read_spans(*tag_.spans())) {
        row_.has_spans = true;
        row_.spans_first = spans->first;
        row_.spans_last = spans->second;
      }
    }
    cells_.clear();
    if (empty) {
      row_.end = after();
      CMX_TRY(on_row_(row_, std::span<const SourceCell>()));
      last_row_ = row_;
    }
    row_open_ = !empty;
    return Step::Next;
  }

  Result<Step, SpreadsheetParseError> open_cell(bool empty) {
    CMX_TRY(tag_.read(reader_));
    const SourceCell* last = cells_.empty() ? nullptr : &cells_.back();
    const std::optional<model::CellRef> ref = read_cell_position(tag_.r(), row_, last);
    if (!ref) return Step::Unfollowable;
    SourceCell cell;
    cell.gap_start = last == nullptr ? row_.tag_end : last->end;
    cell.start = before();
    cell.tag_end = after();
    cell.row = ref->row;
    cell.col = ref->col;
    cell.abs_row = ref->abs_row;
    cell.abs_col = ref->abs_col;
    cell.self_closing = empty;
    cell.has_ref = tag_.r().has_value();
    cell.shared_string = tag_.t() == "s";
    if (empty) cell.end = after();
    cells_.push_back(cell);
    children_ = SourceFormula();
    cell_open_ = !empty;
    return Step::Next;
  }

  Result<void, SpreadsheetParseError> open_formula(bool empty) {
    CMX_ASSIGN_OR_RETURN(opc::AttributeList attributes, xml::parse_start_tag(reader_));
    SourceCell& cell = cells_.back();
    if (cell.formula == kNoFormula) {
      cell.formula = formula_count_++;
      if (keep_formulas_) scan_.formulas.emplace_back();
    }
    if (keep_formulas_) {
      scan_.formulas[cell.formula - from_.formulas_before].attributes =
          read_formula_attributes(attributes, before(), after(), empty);
    }
    children_.f_end = empty ? after() : 0;
    if (!empty) child_open_ = "f";
    return {};
  }

  Result<Step, SpreadsheetParseError> close_element() {
    if (depth_ == 0) return unexpected(SpreadsheetParseError::malformed("sheetData is not closed"));
    --depth_;
    if (depth_ == 3 && cell_open_ && !child_open_.empty()) {
      (child_open_ == "f" ? children_.f_end : children_.v_end) = after();
      child_open_ = {};
    } else if (depth_ == 2 && cell_open_) {
      close_cell();
    } else if (depth_ == 1 && row_open_) {
      row_.end = after();
      CMX_TRY(on_row_(row_, std::span<const SourceCell>(cells_)));
      last_row_ = row_;
      row_open_ = false;
    } else if (depth_ == 0) {
      scan_.rows_end = last_row_ ? last_row_->end : scan_.prefix_end;
      if (!last_row_) scan_.rows_start = before();
      scan_.tail_end = before();
      scan_.suffix_from = before();
      return Step::Done;
    }
    return Step::Next;
  }

  void close_cell() {
    SourceCell& cell = cells_.back();
    cell.end = after();
    if (cell.formula != kNoFormula && keep_formulas_) {
      SourceFormula& formula = scan_.formulas[cell.formula - from_.formulas_before];
      formula.v_start = children_.v_start;
      formula.v_end = children_.v_end;
      formula.f_end = children_.f_end;
      formula.row = cell.row;
      formula.col = cell.col;
    }
    cell_open_ = false;
  }

  Events& events_;
  const xml::XmlPullReader& reader_;
  OnRow& on_row_;
  const bool keep_formulas_;
  const size_t skipped_;
  const ScanFrom& from_;
  Scan scan_;
  size_t depth_;
  bool row_open_ = false;
  bool cell_open_ = false;
  std::string_view child_open_;  // the cell's child element open, by local name
  // The open cell's `v` and `f` ends, which only a formula cell keeps.
  SourceFormula children_;
  std::optional<SourceRow> last_row_;
  SourceRow row_;
  std::vector<SourceCell> cells_;  // the open row's
  uint32_t formula_count_;
  ScanTag tag_;
  xml::PlainCell plain_;
};

// Reads the rows and cells of the element. None when its shape cannot be
// followed; `events` is then left where the scan stopped. Each row, with its
// cells, goes to `on_row` as it ends (`Result<void, SpreadsheetParseError>(
// const SourceRow&, std::span<const SourceCell>)`; its error ends the scan).
// With `keep_formulas` the scan records the formula cells; without, it
// numbers them as a scan that did. `skipped` bytes were left out of the
// events after the element's start tag: a read again may step over what
// lies before the first row, which says nothing to it. A cell of the common
// shape without a formula is taken from the bytes whole (xml/cell_scan.h)
// rather than event by event.
template <class Events, class OnRow = NoRowVisit>
Result<std::optional<Scan>, SpreadsheetParseError> scan_sheet_data(Events& events, OnRow&& on_row = {},
                                                                   bool keep_formulas = true, size_t skipped = 0,
                                                                   const ScanFrom& from = {}) {
  return SheetDataScanner<Events, std::remove_reference_t<OnRow>>(events, on_row, keep_formulas, skipped, from).run();
}

// The source element's bytes as the patch reads them: at hand whole, or
// inflated again from the part in order, holding no more than the row being
// patched. Offsets are the element's.
class PatchSource {
 public:
  explicit PatchSource(std::string_view whole) : whole_(whole), size_(whole.size()) {}
  PatchSource(ByteSource& stream, uint64_t size, std::string_view part_name)
      : stream_(&stream), size_(size), part_name_(part_name) {}

  uint64_t size() const { return size_; }

  // Keeps [begin, end) at hand for at(); what lies before `begin` is let go.
  Result<void, SpreadsheetParseError> hold(uint64_t begin, uint64_t end) {
    if (stream_ == nullptr) return {};
    CMX_TRY(drop_before(begin));
    while (held_base_ + live() < end) CMX_TRY(read_more());
    return {};
  }

  // Bytes within what hold() keeps; a view that lives until the next hold()
  // or pass().
  std::string_view at(uint64_t begin, uint64_t length) const {
    if (stream_ == nullptr) return whole_.substr(begin, length);
    if (begin < held_base_ || begin + length > held_base_ + live()) {
      fail_invariant("a streamed sheetData patch read bytes it does not hold");
    }
    return std::string_view(held_).substr(skip_ + (begin - held_base_), length);
  }

  // Hands [begin, end) to `out` in pieces and lets it go.
  template <class Out>
  Result<void, SpreadsheetParseError> pass(uint64_t begin, uint64_t end, Out&& out) {
    if (begin >= end) return {};
    if (stream_ == nullptr) {
      out(whole_.substr(begin, end - begin));
      return {};
    }
    CMX_TRY(drop_before(begin));
    while (held_base_ < end) {
      if (live() == 0) CMX_TRY(read_more());
      const size_t take = static_cast<size_t>(std::min<uint64_t>(end - held_base_, live()));
      out(std::string_view(held_).substr(skip_, take));
      let_go(take);
    }
    return {};
  }

  // What a read again that finds other bytes than the first tells.
  SpreadsheetParseError gone() const { return SpreadsheetParseError::missing_part(std::string(part_name_)); }

 private:
  static constexpr size_t kPiece = size_t{1} << 16;

  Result<void, SpreadsheetParseError> drop_before(uint64_t begin) {
    if (begin < held_base_) fail_invariant("a streamed sheetData patch went back in its source");
    const uint64_t drop = begin - held_base_;
    if (drop <= live()) {
      let_go(static_cast<size_t>(drop));
      return {};
    }
    let_go(live());
    while (held_base_ < begin) {
      CMX_TRY(read_more());
      let_go(static_cast<size_t>(std::min<uint64_t>(begin - held_base_, live())));
    }
    return {};
  }

  size_t live() const { return held_.size() - skip_; }

  // Bytes let go stay in front of the held ones until they outweigh them, so
  // that a row at a time moves the buffer only now and then.
  void let_go(size_t count) {
    skip_ += count;
    held_base_ += count;
    if (skip_ == held_.size()) {
      held_.clear();
      skip_ = 0;
    }
  }

  Result<void, SpreadsheetParseError> read_more() {
    if (skip_ > 0 && skip_ >= live()) {
      held_.erase(0, skip_);
      skip_ = 0;
    }
    const size_t at = held_.size();
    held_.resize(at + kPiece);
    const size_t got = stream_->read(held_.data() + at, kPiece);
    held_.resize(at + got);
    // The part read soundly once; ending early now means it is gone.
    if (got == 0) return unexpected(SpreadsheetParseError::missing_part(std::string(part_name_)));
    return {};
  }

  std::string_view whole_;
  ByteSource* stream_ = nullptr;
  uint64_t size_ = 0;
  std::string_view part_name_;
  std::string held_;
  size_t skip_ = 0;  // the front of held_ already let go
  uint64_t held_base_ = 0;  // the offset of held_[skip_]
};

// Reads the source element's rows again for the patch, handing each to the
// visitor as the scan does; the visitor's error ends it.
using RowVisitor = std::function<Result<void, SpreadsheetParseError>(const SourceRow&, std::span<const SourceCell>)>;
using SourceRows = std::function<Result<void, SpreadsheetParseError>(const RowVisitor&)>;

struct RowIndex;

// Writes the patched element: into `sink` as it is made, answering nothing
// more, or, with none, as the answer. `rows` gives the rows of the element
// `scan` read; with `index` (from the same read, touched_rows.h) only the
// rows it names are read again, and `rows` is not called.
Result<std::string, SpreadsheetParseError> write_patched_sheet_data(const SheetPatchContext& context,
                                                                   PatchSource& source, const Scan& scan,
                                                                   const SourceRows& rows, opc::EntrySink* sink,
                                                                   const RowIndex* index = nullptr);

}  // namespace cmx::writer
