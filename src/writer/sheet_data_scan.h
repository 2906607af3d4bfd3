// The sheetData patch's reading of its source element: where each row,
// cell and formula stands, by byte offset, for the patch to copy around,
// whether the element is held whole or read as a stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_source.h"
#include "base/result.h"
#include "model/address.h"
#include "opc/attribute_pair.h"
#include "writer/patch_text.h"
#include "writer/source_rewrites.h"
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

// A cell's formula markup, which few cells carry: kept beside the cells.
struct SourceFormula {
  FormulaAttributes attributes;
  // The cached result's `v` element and the end of the `f` element; zero
  // when the cell has none.
  size_t v_start = 0;
  size_t v_end = 0;
  size_t f_end = 0;
};

inline constexpr uint32_t kNoFormula = UINT32_MAX;

// A scan holds one of these per source cell and row, so they stay small: a
// sheet of a million rows is patched with a hundred bytes or so of each.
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
};

struct SourceRow {
  size_t gap_start = 0;
  size_t start = 0;
  size_t end = 0;
  size_t tag_end = 0;
  size_t first_cell = 0;  // into Scan::cells
  uint32_t cell_count = 0;
  uint32_t row = 0;
  bool self_closing = false;
};

inline std::optional<uint32_t> read_row_index(const opc::AttributeList& attributes, const SourceRow* previous) {
  const opc::AttributePair* r = first_with_local_name(attributes, "r");
  if (r == nullptr) return std::nullopt;
  const std::optional<uint32_t> value = xml::parse_u32_attribute(trimmed(r->value));
  if (!value || *value < 1 || *value > model::MAX_ROWS) return std::nullopt;
  if (previous != nullptr && *value - 1 <= previous->row) return std::nullopt;
  return *value - 1;
}

// `last` is the row's last cell so far, if any.
inline std::optional<model::CellRef> read_cell_position(const opc::AttributeList& attributes, const SourceRow& row,
                                                 const SourceCell* last) {
  const opc::AttributePair* r = first_with_local_name(attributes, "r");
  if (r == nullptr) return std::nullopt;
  const auto ref = model::parse_cell_ref(r->value);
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

// Reads the source element. None when its shape cannot be followed.
struct Scan {
  // The element's namespace prefix, which the rows and cells written into
  // it take too; empty when it has none.
  std::string name_prefix;
  size_t prefix_end = 0;
  size_t tail_end = 0;
  // Where the bytes after the last row's place start: the end tag, or for
  // an empty element what follows its tag.
  size_t suffix_from = 0;
  // The element was an empty tag, which the patch opens up.
  bool empty_root = false;
  // In blocks rather than one array: a sheet of a million cells never holds
  // the list twice while it grows.
  std::deque<SourceRow> rows;
  std::deque<SourceCell> cells;  // row by row
  std::deque<SourceFormula> formulas;

  // A plain pair of iterators: some compilers' ranges reject a deque's.
  struct CellRun {
    std::deque<SourceCell>::const_iterator first, last;
    auto begin() const { return first; }
    auto end() const { return last; }
    bool empty() const { return first == last; }
    const SourceCell& back() const { return *(last - 1); }
  };
  CellRun cells_of(const SourceRow& row) const {
    const auto first = cells.begin() + static_cast<std::ptrdiff_t>(row.first_cell);
    return CellRun{first, first + static_cast<std::ptrdiff_t>(row.cell_count)};
  }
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

 private:
  xml::XmlPullReader reader_;
};

// Reads the rows and cells of the element. None when its shape cannot be
// followed; `events` is then left where the scan stopped.
template <class Events>
Result<std::optional<Scan>, SpreadsheetParseError> scan_sheet_data(Events& events) {
  Scan scan;
  const xml::XmlPullReader& reader = events.reader();
  size_t depth = 0;
  bool row_open = false;
  bool cell_open = false;
  std::string_view child_open;  // the cell's child element open, by local name
  // The open cell's `v` and `f` ends, which only a formula cell keeps.
  SourceFormula children;
  while (true) {
    CMX_ASSIGN_OR_RETURN(const xml::XmlEvent kind, events.next());
    if (kind == xml::XmlEvent::Eof) return unexpected(SpreadsheetParseError::malformed("sheetData is not closed"));
    if (kind == xml::XmlEvent::StartTag || kind == xml::XmlEvent::EmptyTag) {
      const bool empty = kind == xml::XmlEvent::EmptyTag;
      if (depth + 1 > xml::MAX_STREAM_DEPTH) {
        return unexpected(SpreadsheetParseError::of(xml::ParseErrorKind::DepthExceeded));
      }
      const std::string_view local = opc::attribute_local_name(reader.name());
      if (depth == 0) {
        scan.prefix_end = reader.offset_after();
        const size_t colon = reader.name().rfind(':');
        if (colon != std::string_view::npos) scan.name_prefix = std::string(reader.name().substr(0, colon));
        if (empty) {
          scan.empty_root = true;
          scan.tail_end = scan.prefix_end;
          scan.suffix_from = scan.prefix_end;
          return std::optional<Scan>(std::move(scan));
        }
      } else if (depth == 1 && local == "row") {
        CMX_ASSIGN_OR_RETURN(opc::AttributeList attributes, xml::parse_start_tag(reader));
        const std::optional<uint32_t> index =
            read_row_index(attributes, scan.rows.empty() ? nullptr : &scan.rows.back());
        if (!index) return std::optional<Scan>();
        SourceRow row;
        row.gap_start = scan.rows.empty() ? scan.prefix_end : scan.rows.back().end;
        row.start = reader.offset_before();
        row.tag_end = reader.offset_after();
        row.row = *index;
        row.self_closing = empty;
        row.first_cell = scan.cells.size();
        if (empty) row.end = reader.offset_after();
        scan.rows.push_back(row);
        row_open = !empty;
      } else if (depth == 2 && row_open && local == "c") {
        SourceRow& row = scan.rows.back();
        CMX_ASSIGN_OR_RETURN(opc::AttributeList attributes, xml::parse_start_tag(reader));
        const SourceCell* last = row.cell_count == 0 ? nullptr : &scan.cells.back();
        const std::optional<model::CellRef> ref = read_cell_position(attributes, row, last);
        if (!ref) return std::optional<Scan>();
        SourceCell cell;
        cell.gap_start = last == nullptr ? row.tag_end : last->end;
        cell.start = reader.offset_before();
        cell.tag_end = reader.offset_after();
        cell.row = ref->row;
        cell.col = ref->col;
        cell.abs_row = ref->abs_row;
        cell.abs_col = ref->abs_col;
        cell.self_closing = empty;
        const opc::AttributePair* t = first_with_local_name(attributes, "t");
        cell.shared_string = t != nullptr && t->value == "s";
        if (empty) cell.end = reader.offset_after();
        scan.cells.push_back(cell);
        ++row.cell_count;
        children = SourceFormula();
        cell_open = !empty;
      } else if (depth == 3 && cell_open && local == "f") {
        CMX_ASSIGN_OR_RETURN(opc::AttributeList attributes, xml::parse_start_tag(reader));
        SourceCell& cell = scan.cells.back();
        if (cell.formula == kNoFormula) {
          cell.formula = static_cast<uint32_t>(scan.formulas.size());
          scan.formulas.emplace_back();
        }
        scan.formulas[cell.formula].attributes =
            read_formula_attributes(attributes, reader.offset_before(), reader.offset_after(), empty);
        children.f_end = empty ? reader.offset_after() : 0;
        if (!empty) child_open = "f";
      } else if (depth == 3 && cell_open && local == "v") {
        children.v_start = reader.offset_before();
        children.v_end = empty ? reader.offset_after() : 0;
        if (!empty) child_open = "v";
      } else if (local == "c" || local == "row") {
        // A cell outside a row, or a row anywhere else, is read yet would be
        // copied past the patch unchanged: the whole sheetData is written.
        return std::optional<Scan>();
      }
      if (!empty) ++depth;
      continue;
    }
    if (kind == xml::XmlEvent::EndTag) {
      --depth;
      if (depth == 3 && cell_open && !child_open.empty()) {
        (child_open == "f" ? children.f_end : children.v_end) = reader.offset_after();
        child_open = {};
      } else if (depth == 2 && cell_open) {
        SourceCell& cell = scan.cells.back();
        cell.end = reader.offset_after();
        if (cell.formula != kNoFormula) {
          SourceFormula& formula = scan.formulas[cell.formula];
          formula.v_start = children.v_start;
          formula.v_end = children.v_end;
          formula.f_end = children.f_end;
        }
        cell_open = false;
      } else if (depth == 1 && row_open) {
        scan.rows.back().end = reader.offset_after();
        row_open = false;
      } else if (depth == 0) {
        scan.tail_end = reader.offset_before();
        scan.suffix_from = reader.offset_before();
        return std::optional<Scan>(std::move(scan));
      }
    }
  }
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
    while (held_base_ + held_.size() < end) CMX_TRY(read_more());
    return {};
  }

  // Bytes within what hold() keeps; a view that lives until the next hold()
  // or pass().
  std::string_view at(uint64_t begin, uint64_t length) const {
    if (stream_ == nullptr) return whole_.substr(begin, length);
    if (begin < held_base_ || begin + length > held_base_ + held_.size()) {
      fail_invariant("a streamed sheetData patch read bytes it does not hold");
    }
    return std::string_view(held_).substr(begin - held_base_, length);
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
      if (held_.empty()) CMX_TRY(read_more());
      const size_t take = static_cast<size_t>(std::min<uint64_t>(end - held_base_, held_.size()));
      out(std::string_view(held_).substr(0, take));
      held_.erase(0, take);
      held_base_ += take;
    }
    return {};
  }

 private:
  static constexpr size_t kPiece = size_t{1} << 16;

  Result<void, SpreadsheetParseError> drop_before(uint64_t begin) {
    if (begin < held_base_) fail_invariant("a streamed sheetData patch went back in its source");
    const uint64_t drop = begin - held_base_;
    if (drop <= held_.size()) {
      held_.erase(0, static_cast<size_t>(drop));
      held_base_ = begin;
      return {};
    }
    held_base_ += held_.size();
    held_.clear();
    while (held_base_ < begin) {
      CMX_TRY(read_more());
      const size_t take = static_cast<size_t>(std::min<uint64_t>(begin - held_base_, held_.size()));
      held_.erase(0, take);
      held_base_ += take;
    }
    return {};
  }

  Result<void, SpreadsheetParseError> read_more() {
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
  uint64_t held_base_ = 0;
};

// Writes the patched element: into `sink` as it is made, answering nothing
// more, or, with none, as the answer.
Result<std::string, SpreadsheetParseError> write_patched_sheet_data(const SheetPatchContext& context,
                                                                   PatchSource& source, const Scan& scan,
                                                                   opc::EntrySink* sink);

}  // namespace cmx::writer
