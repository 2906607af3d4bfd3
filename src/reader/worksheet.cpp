// The streamed worksheet reader of one sheet part: rows and cells, in one pass or in blocks (records: sheet_records.h).
#include "reader/worksheet.h"

#include <algorithm>
#include <array>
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
#include "reader/hyperlinks.h"
#include "reader/merges.h"
#include "reader/shared_formulas.h"
#include "reader/sheet_blocks.h"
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

using model::CellKey;
using model::CellRef;
using model::CellValue;
using model::MAX_COLS;
using model::MAX_ROWS;
using xml::ParseErrorKind;
using xml::PartStream;
using xml::XmlEvent;

using cell_reads::all_decimal_digits;
using cell_reads::apply_column_runs;
using cell_reads::CellType;
using cell_reads::classify_cell_type;
using cell_reads::ColumnRun;
using cell_reads::model_style_index;
using cell_reads::plain_cell_key;
using cell_reads::plain_decimal;
using cell_reads::plain_digits;

using Status = Result<void, SpreadsheetParseError>;

Unexpected<SpreadsheetParseError> malformed(std::string_view what, std::string_view payload) {
  std::string text(what);
  text.append(payload);
  return unexpected(SpreadsheetParseError::malformed(std::move(text)));
}

Unexpected<SpreadsheetParseError> fail(ParseErrorKind kind) {
  return unexpected(SpreadsheetParseError::of(kind));
}

class SheetReader {
 public:
  // `input` is the part's bytes, or a ByteSource and a window to read it in.
  template <typename... Input>
  SheetReader(std::string_view name, std::span<const SharedString> shared_strings, const opc::RelationshipMap& rels,
              SharedStringCells& string_cells, SourceDimensions& dimensions, CellTextNotes& notes,
              model::DateSystem date_system, bool windowed, Input&&... input)
      : stream_(std::forward<Input>(input)...),
        date_system_(date_system),
        windowed_(windowed),
        strings_(shared_strings),
        rels_(rels),
        string_cells_(string_cells),
        dimensions_(dimensions),
        notes_(notes) {
    sheet_.name = std::string(name);
  }

  Result<model::SheetModel, SpreadsheetParseError> run() {
    while (true) {
      CMX_ASSIGN_OR_RETURN(const bool read_whole_cell, read_plain_cell());
      if (read_whole_cell) continue;
      CMX_ASSIGN_OR_RETURN(const XmlEvent event, stream_.next());
      if (event == XmlEvent::StartTag) {
        if (stream_.depth() == 2 && !sheet_data_seen_ && stream_.local_name() == "sheetData") {
          sheet_data_seen_ = true;
          in_sheet_data_ = true;
          sheet_data_start_ = stream_.reader().offset_after();
          sheet_data_declarations_ = stream_.declaring_tags();
          stream_.hole_from(sheet_data_start_);
          if (block_threads_ > 1 && !pending_ && !read_row_blocks()) {
            unclean_ = true;
            return malformed("rows not read in blocks", "");
          }
        }
        CMX_TRY(on_start(stream_.local_name()));
      } else if (event == XmlEvent::EndTag) {
        if (in_sheet_data_ && stream_.depth() == 1) end_sheet_data();
        const std::string_view name = stream_.local_name();
        if (name == "c") {
          CMX_TRY(end_cell());
        } else if (name == "row") {
          in_row_ = false;
        }
      } else if (event == XmlEvent::Eof) {
        if (in_block_) return std::move(sheet_);
        CMX_TRY(finish());
        if (windowed_ && (!sheet_data_seen_ || dimensions_.sheet_data_content)) {
          dimensions_.part_outside_cells = stream_.take_kept();
          dimensions_.blank_dropped = stream_.blank_dropped();
          dimensions_.blank_dropped_before_cells = stream_.blank_dropped_before_hole();
        }
        return std::move(sheet_);
      }
    }
  }

  // Reads the rows of the first sheetData on `threads` threads, in blocks of
  // about `block_bytes`.
  void use_row_blocks(unsigned threads, size_t block_bytes) {
    block_threads_ = threads;
    block_bytes_ = block_bytes;
  }
  // Whether the rows could not be read in blocks as one pass reads them.
  bool unclean() const { return unclean_; }

 private:
  // The state a block's reader starts from: a block starts at a row start
  // tag, except the first, which starts where the sheetData content does.
  struct BlockStart {
    bool first = false;
    uint32_t current_row = 0;
    bool seen_row = false;
    bool in_row = false;
    uint32_t next_col = 0;
  };

  // What a block's reader gave, its side records and the reader itself.
  struct BlockRead {
    SharedStringCells string_cells;
    SourceDimensions dimensions;
    CellTextNotes notes;
    std::unique_ptr<SheetReader> reader;
    std::optional<model::SheetModel> sheet;
  };

  // A shared-formula step of a block, replayed on the sheet's table at the
  // join in reading order: a registration (a dependent, or a master with its
  // text and range), or a removal.
  struct FormulaStep {
    CellKey pos;
    uint32_t group = 0;
    enum Kind : uint8_t { Remove, Dependent, Master } kind = Remove;
  };

  void start_block(const BlockStart& start) {
    in_block_ = true;
    row_base_known_ = start.first;
    current_row_ = start.current_row;
    seen_row_ = start.seen_row;
    in_row_ = start.in_row;
    next_col_ = start.next_col;
  }

  bool read_row_blocks() {
    const BlockStart first{true, current_row_, seen_row_, in_row_, next_col_};
    const size_t slots = size_t{block_threads_} + 2;
    std::vector<BlockRead> blocks(slots);
    RowBlockCutter cutter(stream_, block_bytes_);
    static constexpr std::string_view kOpen = "<w><d>";
    static constexpr std::string_view kClose = "</d></w>";
    auto cut = [&](std::string& bytes) {
      bytes.assign(kOpen);
      if (!cutter.next(bytes)) return false;
      bytes.append(kClose);
      return true;
    };
    auto parse = [&](size_t index, size_t slot, std::string& bytes) {
      BlockRead& block = blocks[slot];
      block.reader.reset();
      block.sheet.reset();
      block.string_cells.clear();
      block.dimensions = {};
      block.notes = {};
      block.reader = std::make_unique<SheetReader>(std::string_view(), strings_, rels_, block.string_cells,
                                                   block.dimensions, block.notes, date_system_, false,
                                                   std::string_view(bytes));
      SheetReader& reader = *block.reader;
      reader.start_block(index == 0 ? first : BlockStart{});
      auto read = reader.run();
      if (read.has_value()) block.sheet = std::move(*read);
    };
    // What a join leaves of a block is dropped by the thread that parses
    // the slot next, not by the one thread that cuts and joins.
    auto join = [&](size_t slot) {
      BlockRead& block = blocks[slot];
      return block.sheet.has_value() && join_block(block);
    };
    return run_row_blocks(block_threads_, slots, cut, parse, join);
  }

  // Takes a block's reading into the sheet's, as though this reader had
  // read its bytes; false when a limit or a shared formula of the whole
  // sheet refuses it, which one pass then reports in its place.
  bool join_block(BlockRead& block) {
    SheetReader& from = *block.reader;
    model::SheetModel& part = *block.sheet;
    cell_count_ += from.cell_count_;
    hyperlink_count_ += from.hyperlink_count_;
    column_entries_ += from.column_entries_;
    if (cell_count_ > MAX_SHEET_CELLS || hyperlink_count_ > MAX_SHEET_HYPERLINKS ||
        column_entries_ > MAX_COLUMN_STYLES)
      return false;
    size_t master = 0;
    for (const FormulaStep& step : from.formula_steps_) {
      if (step.kind == FormulaStep::Remove) {
        if (!formulas_.dependents.empty()) remove_shared_dependent(formulas_, step.pos.row, step.pos.col);
        continue;
      }
      std::optional<std::string_view> ref;
      std::string_view text;
      if (step.kind == FormulaStep::Master) {
        const auto& [master_text, master_ref] = from.master_texts_[master++];
        text = master_text;
        ref = master_ref;
      }
      if (!register_shared_formula(formulas_, step.pos.row, step.pos.col, text, step.group, ref).has_value())
        return false;
    }
    for (auto& [pos, cell] : from.block_cells_) store_cell(pos, std::move(cell));
    for (const auto& [pos, index] : block.string_cells) string_cells_.insert_or_assign(string_cells_.end(), pos, index);
    notes_.uncached_formula_cells.insert(block.notes.uncached_formula_cells.begin(),
                                         block.notes.uncached_formula_cells.end());
    notes_.calculation_marked_cells.insert(block.notes.calculation_marked_cells.begin(),
                                           block.notes.calculation_marked_cells.end());
    for (auto& [pos, text] : block.notes.rich_inline_strings)
      notes_.rich_inline_strings.insert_or_assign(pos, std::move(text));
    for (const auto& [row, height] : block.dimensions.row_heights)
      dimensions_.row_heights.insert_or_assign(dimensions_.row_heights.end(), row, height);
    for (const auto& [row, height] : part.row_heights) sheet_.row_heights.insert_or_assign(sheet_.row_heights.end(), row, height);
    for (const auto& [row, style] : part.row_styles) sheet_.row_styles.insert_or_assign(sheet_.row_styles.end(), row, style);
    for (const auto& [pos, range] : part.array_ranges) sheet_.array_ranges.insert_or_assign(pos, range);
    sheet_.merges.insert(sheet_.merges.end(), part.merges.begin(), part.merges.end());
    std::move(part.hyperlinks.begin(), part.hyperlinks.end(), std::back_inserter(sheet_.hyperlinks));
    sheet_.column_styles.insert(sheet_.column_styles.end(), part.column_styles.begin(), part.column_styles.end());
    column_runs_.insert(column_runs_.end(), from.column_runs_.begin(), from.column_runs_.end());
    if (!sheet_.freeze_pane) sheet_.freeze_pane = part.freeze_pane;
    if (from.sheet_format_seen_) {
      sheet_format_seen_ = true;
      sheet_.default_row_height = part.default_row_height;
      sheet_.custom_height = part.custom_height;
      sheet_.zero_height = part.zero_height;
    }
    if (from.seen_row_) current_row_ = from.current_row_;
    seen_row_ = seen_row_ || from.seen_row_;
    in_row_ = from.in_row_;
    next_col_ = from.next_col_;
    blocks_declared_ = blocks_declared_ || from.stream_.declaring_tags() > 0;
    return true;
  }

  Status on_start(std::string_view name) {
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

  // Cells are most of a sheet, so their three attributes are found in one
  // pass over the tag, and UTF-8 is checked only for a value that does not
  // parse (an ASCII value that parses is valid UTF-8).
  Status start_cell() {
    if (++cell_count_ > MAX_SHEET_CELLS) return fail(ParseErrorKind::TooManyCells);
    const xml::XmlAttribute* ref = nullptr;
    const xml::XmlAttribute* style = nullptr;
    const xml::XmlAttribute* type = nullptr;
    for (const xml::XmlAttribute& attr : stream_.reader().attributes()) {
      const std::string_view local = xml::local_name(attr.name);
      if (local.size() != 1) continue;
      if (local[0] == 'r' && !ref) ref = &attr;
      if (local[0] == 's' && !style) style = &attr;
      if (local[0] == 't' && !type) type = &attr;
    }
    if (ref) {
      const std::string_view text = xml::XmlPullReader::attribute_value(*ref, scratch_);
      auto cell = model::parse_cell_ref(text);
      if (!cell.has_value()) {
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
    pending_ = true;
    has_value_text_ = false;
    has_inline_ = false;
    inline_rich_ = false;
    has_formula_ = false;
    return {};
  }

  // The common cell shapes (xml/cell_scan.h) are recognised straight from the
  // bytes and fed through the same steps as the event path. Anything else
  // (other attributes or spacing, references, a formula with attributes, a
  // value that does not parse) leaves the input untouched for the event path,
  // so results and errors are the same either way. Returns whether it read a
  // cell.
  Result<bool, SpreadsheetParseError> read_plain_cell() {
    xml::PlainCell& plain = plain_;
    if (!xml::scan_plain_cell_wide(stream_.unread(), plain)) return false;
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
      if (!parsed || *parsed > UINT32_MAX) return false;
      style_index = model_style_index(static_cast<uint32_t>(*parsed));
    }

    if (++cell_count_ > MAX_SHEET_CELLS) return fail(ParseErrorKind::TooManyCells);
    pos_ = key;
    next_col_ = key.col;
    has_style_ = plain.has_style;
    style_ = style_index;
    type_ = plain.has_type ? classify_cell_type(plain.type) : CellType::Number;
    pending_ = true;
    has_value_text_ = plain.has_value;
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
      if (!formulas_.dependents.empty()) remove_shared_dependent(formulas_, pos_.row, pos_.col);
      if (in_block_) formula_steps_.push_back(FormulaStep{pos_, 0, FormulaStep::Remove});
      formula_ = plain.formula_escaped ? unescaped(plain.formula, formula_text_) : plain.formula;
    }
    CMX_TRY(end_cell());
    stream_.skip_balanced(plain.length);
    return true;
  }

  // A text the direct path read with references, as the event path reads
  // it, in `buffer`.
  static std::string_view unescaped(std::string_view raw, std::string& buffer) {
    buffer.clear();
    xml::append_unescaped(raw, buffer);
    return buffer;
  }

  void end_sheet_data() {
    in_sheet_data_ = false;
    const size_t end = stream_.reader().offset_before();
    stream_.hole_to(end);
    if (stream_.declaring_tags() == sheet_data_declarations_ && !blocks_declared_ && end >= sheet_data_start_) {
      dimensions_.sheet_data_content = xml::PartTextSpan{sheet_data_start_, end - sheet_data_start_};
    }
  }

  // `v`, `is` and `f` outside a cell are read and dropped.
  Status read_value() {
    CMX_TRY(xml::read_element_text_into(stream_, pending_ ? value_text_ : scratch_));
    has_value_text_ = pending_;
    if (pending_) value_ = value_text_;
    return {};
  }

  Status read_inline() {
    CMX_ASSIGN_OR_RETURN(const bool rich,
                         read_string_item_text(stream_, pending_ ? inline_text_ : scratch_));
    if (pending_) {
      inline_rich_ = rich;
      has_inline_ = true;
      inline_ = inline_text_;
    }
    return {};
  }

  Status read_formula() {
    enum class FormulaKind : uint8_t { Normal, Shared, Array };
    FormulaKind kind = FormulaKind::Normal;
    CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> type, stream_.attribute("t"));
    if (type == "shared") kind = FormulaKind::Shared;
    if (type == "array") kind = FormulaKind::Array;
    if (pending_) {
      CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> calculate, stream_.attribute("ca"));
      if (xml::attr_bool(calculate)) notes_.calculation_marked_cells.insert(pos_);
    }
    std::optional<std::string_view> ref;
    std::optional<std::string_view> si;
    if (kind != FormulaKind::Normal && pending_) {
      CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> ref_view, stream_.attribute("ref"));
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
        formula_steps_.push_back(FormulaStep{pos_, group, ref ? FormulaStep::Master : FormulaStep::Dependent});
        if (ref) master_texts_.emplace_back(formula_text_, *ref);
      }
    } else {
      remove_shared_dependent(formulas_, pos_.row, pos_.col);
      if (in_block_) formula_steps_.push_back(FormulaStep{pos_, 0, FormulaStep::Remove});
    }
    if (kind == FormulaKind::Array && ref) {
      auto range = model::parse_range(*ref);
      if (range.has_value()) {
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

  // The cached value of the pending cell; Empty when nothing usable.
  // Malformed for a boolean other than 1, 0, true, false or empty, and for a
  // shared-string index that names no string: other readers refuse both.
  Result<CellValue, SpreadsheetParseError> cell_value() {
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
        return code ? CellValue::error(*code) : CellValue::text(texts_.make(value_));
      }
      case CellType::SharedText: {
        if (!has_value_text_) return CellValue();
        // An empty index (<v></v>) reads as no value, as other readers read it.
        if (trim_white_space(value_).empty()) return CellValue();
        std::optional<uint64_t> index = plain_digits(value_);
        if (!index) index = parse_plus_digits(trim_white_space(value_), UINT64_MAX);
        if (!index || *index >= strings_.size()) {
          return malformed("shared string index out of range in cell ",
                           model::format_cell_ref(CellRef{pos_.row, pos_.col}) + ": " + echoed_text(value_));
        }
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

  // Texts written in the cells themselves repeat as often as shared strings
  // do; equal ones share one allocation. The table is bounded, so a sheet of
  // distinct texts stops paying for lookups once it is full.
  SharedString intern(std::string_view text) {
    if (interning_off_ || text.size() > kMaxInternedText) return texts_.make(text);
    const auto found = interned_.find(absl::string_view(text.data(), text.size()));
    if (found != interned_.end()) return found->second;
    SharedString made = texts_.make(text);
    if (interned_.size() >= kMaxInternedTexts) {
      interning_off_ = true;
      return made;
    }
    interned_.emplace(absl::string_view(made.data(), made.size()), made);
    return made;
  }

  Status end_cell() {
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
      if (!value.is_empty() || has_formula_ || has_style_) {
        OptionalSharedString formula;
        if (has_formula_) formula.emplace(texts_.make(formula_));
        const model::OptionalStyleIndex style = has_style_ ? model::OptionalStyleIndex(style_) : std::nullopt;
        store_cell(pos_, model::SheetCell{std::move(value), std::move(formula), style});
      }
    }
    ++next_col_;
    return {};
  }

  // Cells mostly arrive in order: one past the last goes straight to the end
  // without a lookup; any other replaces or joins as usual.
  // A block's reader lists its cells in reading order instead: the join
  // stores them as this reader would have, and no map is built twice.
  void store_cell(CellKey pos, model::SheetCell&& cell) {
    if (in_block_) {
      block_cells_.emplace_back(pos, std::move(cell));
      return;
    }
    if (!stored_any_ || last_stored_ < pos) {
      sheet_.cells.emplace_hint(sheet_.cells.end(), pos, std::move(cell));
      stored_any_ = true;
      last_stored_ = pos;
    } else {
      sheet_.cells.insert_or_assign(pos, std::move(cell));
    }
  }

  Status start_row() {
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
    const std::optional<double> height = xml::attr_float(height_text);
    if (height) dimensions_.row_heights.insert_or_assign(current_row_, *height);
    CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> hidden, stream_.attribute(hidden_attr));
    if (xml::attr_bool(hidden)) {
      sheet_.row_heights.insert_or_assign(current_row_, 0.0);
    } else if (height) {
      sheet_.row_heights.insert_or_assign(current_row_, *height);
    }
    CMX_ASSIGN_OR_RETURN(std::optional<std::string_view> custom_format, stream_.attribute(custom_attr));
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

  Status read_hyperlink() {
    if (++hyperlink_count_ > MAX_SHEET_HYPERLINKS) return fail(ParseErrorKind::TooManyHyperlinks);
    CMX_ASSIGN_OR_RETURN(std::optional<model::SheetHyperlink> link,
                         read_sheet_hyperlink(stream_, rels_));
    if (link) sheet_.hyperlinks.push_back(std::move(*link));
    return {};
  }

  Status finish() {
    CMX_TRY(expand_shared_formulas(formulas_, sheet_.cells, texts_));
    sheet_.merges = drop_overlapping_merges(sheet_.merges);
    if (!column_runs_.empty()) {
      apply_column_runs(column_runs_, &ColumnRun::model_width, sheet_.col_widths);
      apply_column_runs(column_runs_, &ColumnRun::source_width, dimensions_.column_widths);
    }
    pending_ = false;
    return {};
  }

  PartStream stream_;
  model::DateSystem date_system_;
  bool windowed_;
  std::span<const SharedString> strings_;
  const opc::RelationshipMap& rels_;
  SharedStringCells& string_cells_;
  SourceDimensions& dimensions_;
  CellTextNotes& notes_;
  model::SheetModel sheet_;

  // The first sheetData under the root: where its content starts, and the
  // declaring tags met before it.
  bool sheet_data_seen_ = false;
  bool in_sheet_data_ = false;
  size_t sheet_data_start_ = 0;
  uint64_t sheet_data_declarations_ = 0;

  uint64_t cell_count_ = 0;
  uint64_t hyperlink_count_ = 0;
  uint64_t column_entries_ = 0;
  uint32_t current_row_ = 0;
  bool seen_row_ = false;
  bool in_row_ = false;
  uint32_t next_col_ = 0;

  // The pending cell, from its `c` start tag to its end tag. The text
  // buffers keep their capacity from cell to cell.
  bool pending_ = false;
  CellKey pos_;
  // The greatest key stored so far.
  bool stored_any_ = false;
  CellKey last_stored_;
  // The style apart from its flag: an optional member written in two parts
  // and read back whole stalled store forwarding once per cell.
  uint32_t style_ = 0;
  bool has_style_ = false;
  CellType type_ = CellType::Number;
  bool has_value_text_ = false;
  bool has_inline_ = false;
  bool inline_rich_ = false;
  bool has_formula_ = false;
  std::string value_text_;
  // The pending cell's value text: value_text_, or the bytes of the part
  // itself for a cell read directly.
  std::string_view value_;
  std::string inline_text_;
  std::string formula_text_;
  // The pending cell's inline text and formula, in the buffers above or in
  // the part itself.
  std::string_view inline_;
  std::string_view formula_;
  std::string formula_ref_;
  std::string formula_si_;
  std::string scratch_;

  SharedFormulaTable formulas_;
  std::vector<ColumnRun> column_runs_;
  bool sheet_format_seen_ = false;

  // Rows read in blocks: by this reader's threads, or this reader being one
  // block's.
  unsigned block_threads_ = 1;
  size_t block_bytes_ = kSheetBlockBytes;
  bool unclean_ = false;
  bool blocks_declared_ = false;
  bool in_block_ = false;
  bool row_base_known_ = true;
  std::vector<FormulaStep> formula_steps_;
  std::vector<std::pair<CellKey, model::SheetCell>> block_cells_;
  std::vector<std::pair<std::string, std::string>> master_texts_;
  xml::PlainCell plain_;

  static constexpr size_t kMaxInternedText = 64;
  static constexpr size_t kMaxInternedTexts = 65536;
  // Keys view the storage of their values, which never moves. Their own view
  // type hashes short texts inline.
  cmx::FlatHashMap<absl::string_view, SharedString> interned_;
  // The sheet's own texts (formulas, texts in cells), made in bulk.
  TextArena texts_;
  bool interning_off_ = false;
};

}  // namespace

Result<model::SheetModel, SpreadsheetParseError> read_worksheet(
    std::string_view name, std::string_view bytes, std::span<const SharedString> shared_strings,
    const opc::RelationshipMap& rels, SharedStringCells& string_cells, SourceDimensions& dimensions,
    CellTextNotes& notes, model::DateSystem date_system) {
  SheetReader reader(name, shared_strings, rels, string_cells, dimensions, notes, date_system, false, bytes);
  return reader.run();
}

Result<model::SheetModel, SpreadsheetParseError> read_worksheet(
    std::string_view name, ByteSource& source, std::span<const SharedString> shared_strings,
    const opc::RelationshipMap& rels, SharedStringCells& string_cells, SourceDimensions& dimensions,
    CellTextNotes& notes, size_t window, model::DateSystem date_system) {
  SheetReader reader(name, shared_strings, rels, string_cells, dimensions, notes, date_system, true, source, window);
  return reader.run();
}

std::optional<Result<model::SheetModel, SpreadsheetParseError>> read_worksheet_in_blocks(
    std::string_view name, std::string_view bytes, std::span<const SharedString> shared_strings,
    const opc::RelationshipMap& rels, SharedStringCells& string_cells, SourceDimensions& dimensions,
    CellTextNotes& notes, RowBlocks blocks, model::DateSystem date_system) {
  SheetReader reader(name, shared_strings, rels, string_cells, dimensions, notes, date_system, false, bytes);
  reader.use_row_blocks(blocks.threads, blocks.bytes);
  auto read = reader.run();
  if (reader.unclean()) return std::nullopt;
  return read;
}

std::optional<Result<model::SheetModel, SpreadsheetParseError>> read_worksheet_in_blocks(
    std::string_view name, ByteSource& source, std::span<const SharedString> shared_strings,
    const opc::RelationshipMap& rels, SharedStringCells& string_cells, SourceDimensions& dimensions,
    CellTextNotes& notes, RowBlocks blocks, size_t window, model::DateSystem date_system) {
  SheetReader reader(name, shared_strings, rels, string_cells, dimensions, notes, date_system, true, source, window);
  reader.use_row_blocks(blocks.threads, blocks.bytes);
  auto read = reader.run();
  if (reader.unclean()) return std::nullopt;
  return read;
}

}  // namespace cmx::reader
