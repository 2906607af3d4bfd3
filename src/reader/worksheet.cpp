// The streamed worksheet reader of one sheet part in one pass: rows, cells and the records beside them (sheet_reader.h).
#include "reader/worksheet.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <numeric>
#include <memory>
#include <optional>
#include <vector>

#include "absl/strings/string_view.h"
#include "base/echoed_text.h"
#include "base/hash_tables.h"
#include "base/number_text.h"
#include "model/cell_limits.h"
#include "reader/hyperlinks.h"
#include "reader/merges.h"
#include "reader/shared_formulas.h"
#include "reader/sheet_reader.h"
#include "reader/sheet_records.h"
#include "reader/shared_strings.h"
#include "reader/tables.h"
#include "reader/text_rules.h"
#include "reader/worksheet_cell_reads.h"
#include "xml/attr_values.h"
#include "xml/cell_scan.h"
#include "xml/pull_reader.h"
#include "xml/start_tag.h"
#include "xml/streaming.h"

namespace cmx::reader {
namespace {

using model::CellRef;
using model::MAX_COLS;
using model::MAX_ROWS;
using xml::ParseErrorKind;
using xml::XmlEvent;

using cell_reads::all_decimal_digits;
using cell_reads::apply_column_runs;
using cell_reads::classify_cell_type;
using cell_reads::model_style_index;
using cell_reads::plain_cell_key;
using cell_reads::plain_decimal;
using cell_reads::plain_digits;

// The two strings are joined as they are, so a caller that wants a space before the payload ends
// `what` with one.
Unexpected<SpreadsheetParseError> malformed(std::string_view what, std::string_view payload) {
  std::string text(what);
  text.append(payload);
  return unexpected(SpreadsheetParseError::malformed(std::move(text)));
}

Unexpected<SpreadsheetParseError> fail(ParseErrorKind kind) {
  return unexpected(SpreadsheetParseError::of(kind));
}

}  // namespace

namespace sheet_reading {

// Each turn first tries to take a whole cell straight from the unread bytes, and asks the stream
// for one event only when that declines. A cell read by events passes through start_cell(), then
// read_value(), read_inline() or read_formula() for its children, then end_cell() at its end tag;
// both routes store through end_cell().
Result<model::SheetModel, SpreadsheetParseError> SheetReader::run() {
  while (true) {
    CMX_ASSIGN_OR_RETURN(const bool read_whole_cell, read_plain_cell());
    if (read_whole_cell) continue;
    CMX_ASSIGN_OR_RETURN(const XmlEvent event, stream_.next());
    if (event == XmlEvent::StartTag) {
      // Only the first `sheetData` directly under the root opens the cell section, so the offsets
      // and the hole below are set once per part.
      if (stream_.depth() == 2 && !sheet_data_seen_ && stream_.local_name() == "sheetData") {
        sheet_data_seen_ = true;
        in_sheet_data_ = true;
        sheet_data_start_ = stream_.reader().offset_after();
        // Kept for end_sheet_data(), which compares it with the count at the end tag to learn
        // whether a tag inside declared a namespace.
        sheet_data_declarations_ = stream_.declaring_tags();
        stream_.hole_from(sheet_data_start_);
        // When the rows cannot be read in blocks, the error returned here is only a way out of the
        // loop: `unclean_` makes read_worksheet_in_blocks() drop it and return nullopt, so its
        // text never reaches that caller.
        if (block_threads_ > 1 && !pending_ && !read_row_blocks()) {
          unclean_ = true;
          return malformed("rows not read in blocks", "");
        }
      }
      CMX_TRY(on_start(stream_.local_name()));
    } else if (event == XmlEvent::EndTag) {
      // At an end tag the depth no longer counts the element being closed, so depth 1 here means
      // `sheetData` itself has just ended, where its start tag was seen at depth 2.
      if (in_sheet_data_ && stream_.depth() == 1) end_sheet_data();
      const std::string_view name = stream_.local_name();
      if (name == "c") {
        CMX_TRY(end_cell());
      } else if (name == "row") {
        in_row_ = false;
      }
    } else if (event == XmlEvent::Eof) {
      // A block holds only some of the sheet's rows, so finish() must not run on it: a shared
      // formula's master may lie in another block. The formula steps gathered in `block_` carry
      // what is needed to settle them later.
      if (in_block_) return std::move(sheet_);
      CMX_TRY(finish());
      // The text around the cells is handed over only if there was no `sheetData` at all or its
      // content span was recorded. Without that span the kept text has a hole of unknown place, so
      // all three fields are left untouched.
      if (windowed_ && (!sheet_data_seen_ || dimensions_.sheet_data_content)) {
        dimensions_.part_outside_cells = stream_.take_kept();
        dimensions_.blank_dropped = stream_.blank_dropped();
        dimensions_.blank_dropped_before_cells = stream_.blank_dropped_before_hole();
      }
      return std::move(sheet_);
    }
  }
}

// Switching on the length first settles the frequent one-letter names with a single character
// comparison. Names are local, so a prefix makes no difference, and an element not listed is
// passed over without error while its children still arrive as events of their own.
Status SheetReader::on_start(std::string_view name) {
  switch (name.size()) {
    case 1:
      if (name[0] == 'c') return start_cell();
      if (name[0] == 'v') return read_value();
      if (name[0] == 'f') return read_formula();
      return {};
    case 2:
      return name == "is" ? read_inline() : Status();
    case 3:
      if (name == "row") return start_row();
      if (name == "col") return read_column_record(stream_, sheet_, column_runs_, column_entries_);
      return {};
    default:
      if (name == "pane") return read_pane_record(stream_, sheet_);
      if (name == "mergeCell") return read_merge_record(stream_, sheet_);
      if (name == "hyperlink") return read_hyperlink();
      if (name == "sheetFormatPr") {
        sheet_format_seen_ = true;
        return read_sheet_format_record(stream_, sheet_);
      }
      if (name == "autoFilter") return read_auto_filter_record(stream_, sheet_);
      return {};
  }
}

// Sets up the state of one cell from its attributes and leaves it pending; nothing is stored until
// end_cell(). A cell without `r` takes the column after the previous cell in its row.
Status SheetReader::start_cell() {
  // Counted before the test, so exactly `max_cells_` cells are accepted and the next one fails.
  // Cells that end up not stored count too.
  if (++cell_count_ > max_cells_) return fail(ParseErrorKind::TooManyCells);
  const xml::XmlAttribute* ref = nullptr;
  const xml::XmlAttribute* style = nullptr;
  const xml::XmlAttribute* type = nullptr;
  for (const xml::XmlAttribute& attr : stream_.reader().attributes()) {
    const std::string_view local = xml::local_name(attr.name);
    // The three attributes wanted all have one-letter names, so the length test drops the rest
    // cheaply. The first attribute of each name wins, whatever its prefix.
    if (local.size() != 1) continue;
    if (local[0] == 'r' && !ref) ref = &attr;
    if (local[0] == 's' && !style) style = &attr;
    if (local[0] == 't' && !type) type = &attr;
  }
  // Positions are zero-based: "C5" gives row 4 and column 2. end_cell() then moves `next_col_` to
  // 3, so a following cell without a reference lands in D5.
  if (ref) {
    const std::string_view text = xml::XmlPullReader::attribute_value(*ref, scratch_);
    auto cell = model::parse_cell_ref(text);
    if (!cell.has_value()) {
      // Checked before the text goes into a message, so that bytes which are not UTF-8 are
      // reported as such and not copied into the error.
      CMX_TRY(xml::check_utf8(text));
      return malformed("bad cell ref ", text);
    }
    pos_ = CellKey{cell->row, cell->col};
    next_col_ = cell->col;
  } else {
    pos_ = CellKey{in_row_ ? current_row_ : 0, next_col_};
    // Counting past column XFD would put the cell outside the grid.
    if (pos_.col >= MAX_COLS)
      return malformed("index out of range ", model::format_cell_ref(CellRef{pos_.row, pos_.col}));
  }
  has_style_ = false;
  if (style) {
    const std::string_view text = xml::XmlPullReader::attribute_value(*style, scratch_);
    std::optional<uint32_t> index = xml::parse_u32_attribute(text);
    // An index too large for 32 bits names no style either; read as the
    // largest, it is refused on open as an invalid index rather than
    // ignored here and written back by a save.
    if (!index && all_decimal_digits(trim_white_space(text))) index = UINT32_MAX;
    // A style that is not a number is ignored rather than refused, but its bytes must still be
    // valid UTF-8. The cell then counts as having no style, and the 0 put in `style_` is not used.
    if (!index) CMX_TRY(xml::check_utf8(text));
    has_style_ = index.has_value();
    style_ = model_style_index(index.value_or(0));
  }
  type_ = CellType::Number;
  if (type) {
    const std::string_view text = xml::XmlPullReader::attribute_value(*type, scratch_);
    type_ = classify_cell_type(text);
    if (type_ == CellType::Number) CMX_TRY(xml::check_utf8(text));
  }
  // From here the child elements belong to this cell. The flags must all be cleared because
  // `value_`, `inline_` and `formula_` still view the previous cell's text, and only the flags
  // tell whether they apply.
  pending_ = true;
  has_value_text_ = false;
  has_inline_ = false;
  inline_rich_ = false;
  has_formula_ = false;
  return {};
}

// Reads a complete simple cell without going through events. A false return consumes nothing and
// leaves the pending cell's state alone, so run() reads the same bytes again by events, and that
// route decides whether they are an error.
Result<bool, SpreadsheetParseError> SheetReader::read_plain_cell() {
  xml::PlainCell& plain = plain_;
  if (!xml::scan_plain_cell_wide(stream_.unread(), plain)) return false;
  // A cell that would nest past the stream's limit is left to the event route instead of being
  // taken here unchecked.
  if (stream_.depth() + plain.depth > xml::MAX_STREAM_DEPTH) return false;
  if (!plain.has_ref) return false;
  CellKey key;
  if (!plain_cell_key(plain.ref, key)) {
    const auto cell = model::parse_cell_ref(plain.ref);
    if (!cell.has_value()) return false;
    key = CellKey{cell->row, cell->col};
  }
  uint32_t style_index = 0;
  if (plain.has_style) {
    const std::optional<uint64_t> parsed = plain_digits(plain.style);
    // A larger index goes to start_cell(), which reads it as UINT32_MAX; cutting it to 32 bits
    // here would name a different style.
    if (!parsed || *parsed > UINT32_MAX) return false;
    style_index = model_style_index(static_cast<uint32_t>(*parsed));
  }

  // Every check that can decline the cell must stay above this line. A false return after the
  // count is raised would have start_cell() count the same cell twice.
  if (++cell_count_ > max_cells_) return fail(ParseErrorKind::TooManyCells);
  pos_ = key;
  next_col_ = key.col;
  has_style_ = plain.has_style;
  style_ = style_index;
  type_ = plain.has_type ? classify_cell_type(plain.type) : CellType::Number;
  pending_ = true;
  has_value_text_ = plain.has_value;
  // Text without escapes is viewed in place in the unread bytes; only escaped text is copied, into
  // a buffer of the reader.
  value_ = plain.has_value && plain.value_escaped ? unescaped(plain.value, value_text_) : plain.value;
  has_inline_ = plain.has_inline;
  inline_rich_ = false;
  if (plain.has_inline) {
    inline_ = plain.inline_escaped ? unescaped(plain.inline_text, inline_text_) : plain.inline_text;
    // Characters XML cannot carry travel as "_xHHHH_" in string items.
    if (inline_.find('_') != std::string_view::npos) {
      inline_text_ = unescape_cell_text(inline_);
      inline_ = inline_text_;
    }
  }
  has_formula_ = plain.has_formula;
  if (plain.has_formula) {
    // A formula of its own replaces a shared one registered earlier for the same position; left in
    // the list, the old entry would still be expanded by finish(). The empty test merely saves the
    // call for sheets without shared formulas.
    if (!formulas_.dependents.empty()) remove_shared_dependent(formulas_, pos_.row, pos_.col);
    // Recorded even if this block has no dependents, since its own list cannot show what an
    // earlier block registered for the position.
    if (in_block_) block_.formula_steps.emplace_back(pos_, 0u, FormulaStep::Remove);
    formula_ = plain.formula_escaped ? unescaped(plain.formula, formula_text_) : plain.formula;
  }
  // The cell is stored before the stream moves, because `value_`, `inline_` and `formula_` may
  // still view the bytes about to be skipped.
  CMX_TRY(end_cell());
  stream_.skip_balanced(plain.length);
  return true;
}

// The result views `buffer`, so it holds only until that buffer is next written; each kind of text
// therefore has its own buffer.
std::string_view SheetReader::unescaped(std::string_view raw, std::string& buffer) {
  buffer.clear();
  xml::append_unescaped(raw, buffer);
  return buffer;
}

// Closes the hole in the kept text and records where the cell text lies, as a start and a length:
// a start of 400 and an end of 9000 give {400, 8600}. No span is recorded if a tag inside declared
// a namespace, here or in a block. The test of `end` against the start keeps the unsigned
// subtraction from wrapping.
void SheetReader::end_sheet_data() {
  in_sheet_data_ = false;
  const size_t end = stream_.reader().offset_before();
  stream_.hole_to(end);
  if (stream_.declaring_tags() == sheet_data_declarations_ && !blocks_declared_ && end >= sheet_data_start_) {
    dimensions_.sheet_data_content = xml::PartTextSpan{sheet_data_start_, end - sheet_data_start_};
  }
}

// A `v` outside a cell is still read, into `scratch_`, and dropped. Inside one, even an empty
// `<v/>` sets `has_value_text_`, which is how cell_value() tells an empty value from a missing
// one.
Status SheetReader::read_value() {
  CMX_TRY(xml::read_element_text_into(stream_, pending_ ? value_text_ : scratch_));
  has_value_text_ = pending_;
  if (pending_) value_ = value_text_;
  return {};
}

// The rich flag is kept apart from the text so that end_cell() can note the cells whose inline
// string had formatting; the value itself is the text alone.
Status SheetReader::read_inline() {
  CMX_ASSIGN_OR_RETURN(const bool rich,
                       read_string_item_text(stream_, pending_ ? inline_text_ : scratch_));
  if (pending_) {
    inline_rich_ = rich;
    has_inline_ = true;
    inline_ = inline_text_;
  }
  return {};
}

// All attributes are read before the element text, since reading the text moves the stream off the
// start tag. A shared or array formula with no pending cell is not registered.
Status SheetReader::read_formula() {
  enum class FormulaKind : uint8_t { Normal, Shared, Array };
  FormulaKind kind = FormulaKind::Normal;
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> type, stream_.attribute("t"));
  if (type == "shared") kind = FormulaKind::Shared;
  if (type == "array") kind = FormulaKind::Array;
  if (pending_) {
    CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> calculate, stream_.attribute("ca"));
    // The mark is taken from any kind of formula, and is kept in the notes rather than on the
    // cell.
    if (xml::attr_bool(calculate)) notes_.calculation_marked_cells.insert(pos_);
  }
  std::optional<std::string_view> ref;
  std::optional<std::string_view> si;
  if (kind != FormulaKind::Normal && pending_) {
    CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> ref_view, stream_.attribute("ref"));
    // Copied because an attribute's view lasts only until the next one is read; `ref` and `si` are
    // both needed after the text.
    if (ref_view) ref = formula_ref_.assign(*ref_view);
    CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> si_view, stream_.attribute("si"));
    if (si_view) si = formula_si_.assign(*si_view);
  }
  if (!pending_) return xml::read_element_text_into(stream_, scratch_);
  CMX_TRY(xml::read_element_text_into(stream_, formula_text_));
  formula_ = formula_text_;

  if (kind == FormulaKind::Shared) {
    CMX_TRY(register_shared_formula(formulas_, pos_.row, pos_.col, formula_text_, si, ref));
    if (in_block_) {
      // Registered above, so the index reads.
      const uint32_t group = parse_group_index(*si).value_or(0);
      // A `ref` makes this cell the master of its group; without one it is a dependent. For a
      // master the text and range are also kept, in the same order as the Master steps.
      block_.formula_steps.emplace_back(pos_, group, ref ? FormulaStep::Master : FormulaStep::Dependent);
      if (ref) block_.master_texts.emplace_back(formula_text_, *ref);
    }
  } else {
    // A normal or array formula cancels a shared one registered earlier for this position, as in
    // read_plain_cell().
    remove_shared_dependent(formulas_, pos_.row, pos_.col);
    if (in_block_) block_.formula_steps.emplace_back(pos_, 0u, FormulaStep::Remove);
  }
  if (kind == FormulaKind::Array && ref) {
    auto range = model::parse_range(*ref);
    if (range.has_value()) {
      // Widened to 64 bits before multiplying, so a huge range cannot wrap to a small count. B2:C4
      // gives 3 rows by 2 columns, 6 cells. A range that is too large or does not contain this
      // cell is not recorded, and the formula is kept without it.
      const uint64_t cells = uint64_t{range->end.row - range->start.row + 1} *
                             (range->end.col - range->start.col + 1);
      if (cells <= MAX_ARRAY_FORMULA_CELLS && range->start.row <= pos_.row &&
          pos_.row <= range->end.row && range->start.col <= pos_.col &&
          pos_.col <= range->end.col)
        sheet_.array_ranges.insert_or_assign(pos_, *range);
    }
  }
  has_formula_ = true;
  return {};
}

// Turns the pending text into a value for the types that are not numeric. end_cell() handles
// Number and Date itself, so those cases only fall through to the empty value.
Result<CellValue, SpreadsheetParseError> SheetReader::cell_value() {
  switch (type_) {
    case CellType::Bool: {
      if (!has_value_text_) return CellValue::boolean(false);
      const std::string_view flag = trim_white_space(value_);
      // An empty value (<v/>) is no value, as for a shared string.
      if (flag.empty()) return CellValue();
      if (flag == "1" || flag == "true") return CellValue::boolean(true);
      if (flag == "0" || flag == "false") return CellValue::boolean(false);
      return malformed("bad boolean ", echoed_text(value_));
    }
    case CellType::Error: {
      if (!has_value_text_) return CellValue::text(SharedString());
      auto code = xml::parse_error_literal(value_);
      // An error literal that is not recognised is kept as text instead of failing the sheet.
      return code ? CellValue::error(*code) : CellValue::text(texts_.make(value_));
    }
    case CellType::SharedText: {
      if (!has_value_text_) return CellValue();
      // An empty index (<v></v>) reads as no value, as other readers read it.
      if (trim_white_space(value_).empty()) return CellValue();
      // Plain digits are tried first as the common form; the second attempt allows for white space
      // around the index. With 10 shared strings, index 9 is the last accepted and 10 is an error.
      std::optional<uint64_t> index = plain_digits(value_);
      if (!index) index = parse_plus_digits(trim_white_space(value_), UINT64_MAX);
      if (!index || *index >= strings_.size()) {
        return malformed("shared string index out of range in cell ",
                         model::format_cell_ref(CellRef{pos_.row, pos_.col}) + ": " + echoed_text(value_));
      }
      // The index is kept beside the text for each cell. The end hint suits cells that arrive in
      // sheet order.
      string_cells_.insert_or_assign(string_cells_.end(), pos_, *index);
      return CellValue::text(strings_[*index]);
    }
    case CellType::Text:
      if (!has_value_text_) return CellValue::text(SharedString());
      // A cached text result carries the escapes cell text does.
      if (value_.find('_') != std::string_view::npos) return CellValue::text(intern(unescape_cell_text(value_)));
      return CellValue::text(intern(value_));
    case CellType::Inline:
      return has_inline_ ? CellValue::text(intern(inline_)) : CellValue();
    case CellType::Number:
    case CellType::Date:
      break;
  }
  return CellValue();
}

// Gives equal short texts one shared string. Long texts bypass the table, and once it is full
// interning stops altogether, so even a text already in the table is then made anew.
SharedString SheetReader::intern(std::string_view text) {
  if (interning_off_ || text.size() > kMaxInternedText) return texts_.make(text);
  const auto found = interned_.find(absl::string_view(text.data(), text.size()));
  if (found != interned_.end()) return found->second;
  SharedString made = texts_.make(text);
  if (interned_.size() >= kMaxInternedTexts) {
    interning_off_ = true;
    return made;
  }
  // The key must view the made string and not `text`, whose buffer the next cell reuses. This
  // relies on copies of a SharedString sharing characters that do not move.
  interned_.emplace(absl::string_view(made.data(), made.size()), made);
  return made;
}

Status SheetReader::end_cell() {
  if (pending_) {
    pending_ = false;
    if (type_ == CellType::Inline && has_inline_ && inline_rich_)
      notes_.rich_inline_strings.insert_or_assign(pos_, std::string(inline_));
    // Most values are short decimals: made in place, without the parser
    // and its result.
    const std::optional<double> plain =
        type_ == CellType::Number && has_value_text_ ? plain_decimal(value_) : std::nullopt;
    CellValue value = plain ? CellValue::number(*plain) : CellValue();
    if (!plain) {
      if (type_ == CellType::Number) {
        CMX_ASSIGN_OR_RETURN(value, number_cell_value(has_value_text_, value_));
      } else if (type_ == CellType::Date) {
        CMX_ASSIGN_OR_RETURN(value, date_cell_value(has_value_text_, value_, date_system_));
      } else {
        CMX_ASSIGN_OR_RETURN(value, cell_value());
      }
    }
    // A `v` that holds nothing the cell's type can read (`<v/>`, as some
    // writers leave a formula they did not calculate) stores no result
    // either.
    if (has_formula_ && ((!has_value_text_ && !has_inline_) || value.is_empty())) {
      notes_.uncached_formula_cells.insert(pos_);
    }
    // A style alone is enough to keep a cell, and so is a formula without a result. Shared
    // dependents must be stored too, since finish() expands their formulas over the stored cells.
    if (!value.is_empty() || has_formula_ || has_style_) {
      OptionalSharedString formula;
      if (has_formula_) formula.emplace(formula_texts_.make(formula_));
      const model::OptionalStyleIndex style = has_style_ ? model::OptionalStyleIndex(style_) : std::nullopt;
      store_cell(pos_, std::move(value), std::move(formula), style);
    }
  }
  ++next_col_;
  return {};
}

// Sets the current row and its height, visibility and style, then restarts the column count for
// cells without a reference.
Status SheetReader::start_row() {
  // Every row tag is read, so its attributes are found in one pass; each
  // value is read in turn, as the view of one lives until the next.
  const xml::XmlAttribute* r_attr = nullptr;
  const xml::XmlAttribute* ht_attr = nullptr;
  const xml::XmlAttribute* hidden_attr = nullptr;
  const xml::XmlAttribute* custom_attr = nullptr;
  const xml::XmlAttribute* s_attr = nullptr;
  for (const xml::XmlAttribute& attr : stream_.reader().attributes()) {
    const std::string_view local = xml::local_name(attr.name);
    const xml::XmlAttribute** slot = local == "r"              ? &r_attr
                                     : local == "ht"           ? &ht_attr
                                     : local == "hidden"       ? &hidden_attr
                                     : local == "customFormat" ? &custom_attr
                                     : local == "s"            ? &s_attr
                                                               : nullptr;
    if (slot != nullptr && *slot == nullptr) *slot = &attr;
  }
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> ref, stream_.attribute(r_attr));
  if (ref) {
    const std::optional<uint32_t> index = xml::parse_u32_attribute(*ref);
    if (!index) return malformed("bad index ", *ref);
    // Row indexes are written from 1 and kept from 0: r="5" makes `current_row_` 4. Zero is
    // refused before the subtraction, which would otherwise wrap.
    if (*index == 0 || *index > MAX_ROWS) return malformed("index out of range ", *ref);
    current_row_ = *index - 1;
  } else if (seen_row_) {
    // Counting past the last row would put the row outside the grid.
    if (current_row_ + 1 >= MAX_ROWS)
      return malformed("index out of range ", format_u64(uint64_t{current_row_} + 2));
    ++current_row_;
  } else {
    // A block's rows are numbered from its first row's index.
    if (!row_base_known_) return malformed("row without index at a block's start", "");
    current_row_ = 0;
  }
  seen_row_ = true;
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> height_text, stream_.attribute(ht_attr));
  std::optional<double> height = xml::attr_float(height_text);
  // A height past what a row can show reads as the tallest row, as other
  // readers take it, rather than refusing the file; NaN says nothing. What
  // lies below stays as written, for the model's own rules to read.
  if (height && std::isnan(*height)) height.reset();
  if (height && *height > model::kMaxRowHeight) height = model::kMaxRowHeight;
  // The height is recorded here before `hidden` is looked at. A row with ht="20" and hidden="1"
  // thus has 20 in `dimensions_` and 0 in the model, so the height under the hiding is not lost.
  if (height) dimensions_.row_heights.insert_or_assign(current_row_, *height);
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> hidden, stream_.attribute(hidden_attr));
  if (xml::attr_bool(hidden)) {
    sheet_.row_heights.insert_or_assign(current_row_, 0.0);
  } else if (height) {
    sheet_.row_heights.insert_or_assign(current_row_, *height);
  }
  CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> custom_format, stream_.attribute(custom_attr));
  // The row's `s` counts only when `customFormat` is true, and one that is not a number is
  // ignored.
  if (xml::attr_bool(custom_format)) {
    CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> style_text, stream_.attribute(s_attr));
    if (const std::optional<uint32_t> style = style_text ? xml::parse_u32_attribute(*style_text) : std::nullopt) {
      sheet_.row_styles.insert_or_assign(current_row_, *style);
    }
  }
  in_row_ = true;
  next_col_ = 0;
  return {};
}

Status SheetReader::read_hyperlink() {
  // Counts every `hyperlink` element, including those for which the reader returns no link and
  // nothing is stored.
  if (++hyperlink_count_ > MAX_SHEET_HYPERLINKS) return fail(ParseErrorKind::TooManyHyperlinks);
  CMX_ASSIGN_OR_RETURN(std::optional<model::SheetHyperlink> link,
                       read_sheet_hyperlink(stream_, rels_));
  if (link) sheet_.hyperlinks.push_back(std::move(*link));
  return {};
}

// Work that needs the whole sheet, done once at the end of the part. Shared formulas are expanded
// only now because every cell must be stored and every later replacement of a dependent known.
Status SheetReader::finish() {
  CMX_TRY(expand_shared_formulas(formulas_, sheet_.cells, formula_texts_));
  sheet_.merges = drop_overlapping_merges(sheet_.merges);
  if (!column_runs_.empty()) {
    // The same runs are applied twice, once for the widths the model uses and once for the source
    // widths kept beside it.
    apply_column_runs(column_runs_, &ColumnRun::model_width, sheet_.col_widths);
    apply_column_runs(column_runs_, &ColumnRun::source_width, dimensions_.column_widths);
  }
  pending_ = false;
  return {};
}

}  // namespace sheet_reading


// Reads a part held whole in memory. The three record arguments are filled while reading, so after
// an error they may hold entries for the cells read before it.
Result<model::SheetModel, SpreadsheetParseError> read_worksheet(
    std::string_view name, std::string_view bytes, std::span<const SharedString> shared_strings,
    const opc::RelationshipMap& rels, SharedStringCells& string_cells, SourceDimensions& dimensions,
    CellTextNotes& notes, model::DateSystem date_system) {
  sheet_reading::SheetReader reader(name, shared_strings, rels, string_cells, dimensions, notes, date_system, false, bytes);
  return reader.run();
}

// Reads the part from a source through a window instead of from one block of memory; the result is
// reached by the same run().
Result<model::SheetModel, SpreadsheetParseError> read_worksheet(
    std::string_view name, ByteSource& source, std::span<const SharedString> shared_strings,
    const opc::RelationshipMap& rels, SharedStringCells& string_cells, SourceDimensions& dimensions,
    CellTextNotes& notes, size_t window, model::DateSystem date_system) {
  sheet_reading::SheetReader reader(name, shared_strings, rels, string_cells, dimensions, notes, date_system, true, source, window);
  return reader.run();
}

// As read_worksheet(), with the rows split into blocks. nullopt is neither a sheet nor an error in
// it: it means the blocks could not be used, and the caller has to read the sheet without them.
std::optional<Result<model::SheetModel, SpreadsheetParseError>> read_worksheet_in_blocks(
    std::string_view name, std::string_view bytes, std::span<const SharedString> shared_strings,
    const opc::RelationshipMap& rels, SharedStringCells& string_cells, SourceDimensions& dimensions,
    CellTextNotes& notes, RowBlocks blocks, model::DateSystem date_system) {
  sheet_reading::SheetReader reader(name, shared_strings, rels, string_cells, dimensions, notes, date_system, false, bytes);
  // Must come before run(), which looks at the thread count when `sheetData` opens.
  reader.use_row_blocks(blocks.threads, blocks.bytes);
  auto read = reader.run();
  // Tested before `read` is used, because in this case it holds the stand-by error from run() and
  // not a finding about the sheet.
  if (reader.unclean()) return std::nullopt;
  return read;
}

// When this returns nullopt the source may already have been read past its beginning, so reading
// the sheet again needs one that starts from the first byte.
std::optional<Result<model::SheetModel, SpreadsheetParseError>> read_worksheet_in_blocks(
    std::string_view name, ByteSource& source, std::span<const SharedString> shared_strings,
    const opc::RelationshipMap& rels, SharedStringCells& string_cells, SourceDimensions& dimensions,
    CellTextNotes& notes, RowBlocks blocks, size_t window, model::DateSystem date_system) {
  sheet_reading::SheetReader reader(name, shared_strings, rels, string_cells, dimensions, notes, date_system, true, source, window);
  reader.use_row_blocks(blocks.threads, blocks.bytes);
  auto read = reader.run();
  if (reader.unclean()) return std::nullopt;
  return read;
}

}  // namespace cmx::reader
