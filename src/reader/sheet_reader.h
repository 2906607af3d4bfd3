// The streamed reader of one worksheet part, shared by the files that
// implement it: worksheet.cpp reads a part in one pass (rows, cells, the
// records beside them) and worksheet_blocks.cpp has threads read its rows
// in blocks and joins them. Its users call worksheet.h; the limit tests
// call it to read with the cell limit lowered.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"
#include "base/hash_tables.h"
#include "base/shared_string.h"
#include "reader/shared_formulas.h"
#include "reader/worksheet.h"
#include "reader/worksheet_cell_reads.h"
#include "xml/cell_scan.h"
#include "xml/streaming.h"

namespace cmx::reader::sheet_reading {

using model::CellKey;
using model::CellValue;
using cell_reads::CellType;
using cell_reads::ColumnRun;
using xml::PartStream;
using Status = Result<void, SpreadsheetParseError>;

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

  Result<model::SheetModel, SpreadsheetParseError> run();

  // Reads the rows of the first sheetData on `threads` threads, in blocks of
  // about `block_bytes`.
  void use_row_blocks(unsigned threads, size_t block_bytes);
  // Whether the rows could not be read in blocks as one pass reads them.
  bool unclean() const { return unclean_; }
  // The most `c` elements the part may hold; MAX_SHEET_CELLS but in tests.
  void limit_cells(uint64_t max_cells) { max_cells_ = max_cells; }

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
    enum Kind : uint8_t { Remove, Dependent, Master };
    // Made in its list in place: one copied in from aside was read back
    // whole over the parts just written, a stall per formula cell.
    FormulaStep(CellKey at, uint32_t step_group, Kind step_kind) : pos(at), group(step_group), kind(step_kind) {}

    CellKey pos;
    uint32_t group = 0;
    Kind kind = Remove;
  };

  // What a block's reader lists for the join, in reading order. The lists
  // pass from one block's reader to the next of the same slot and keep
  // their capacity, so that a block neither grows them again nor touches
  // fresh pages.
  struct BlockLists {
    std::vector<std::pair<CellKey, model::SheetCell>> cells;
    std::vector<FormulaStep> formula_steps;
    std::vector<std::pair<std::string, std::string>> master_texts;

    void clear() {
      cells.clear();
      formula_steps.clear();
      master_texts.clear();
    }
  };

  void start_block(const BlockStart& start);

  bool read_row_blocks();

  // Takes a block's reading into the sheet's, as though this reader had
  // read its bytes; false when a limit or a shared formula of the whole
  // sheet refuses it, which one pass then reports in its place.
  bool join_block(BlockRead& block);

  Status on_start(std::string_view name);

  // Cells are most of a sheet, so their three attributes are found in one
  // pass over the tag, and UTF-8 is checked only for a value that does not
  // parse (an ASCII value that parses is valid UTF-8).
  Status start_cell();

  // The common cell shapes (xml/cell_scan.h) are recognised straight from the
  // bytes and fed through the same steps as the event path. Anything else
  // (other attributes or spacing, references, a formula with attributes, a
  // value that does not parse) leaves the input untouched for the event path,
  // so results and errors are the same either way. Returns whether it read a
  // cell.
  Result<bool, SpreadsheetParseError> read_plain_cell();

  // A text the direct path read with references, as the event path reads
  // it, in `buffer`.
  static std::string_view unescaped(std::string_view raw, std::string& buffer);

  void end_sheet_data();

  // `v`, `is` and `f` outside a cell are read and dropped.
  Status read_value();

  Status read_inline();

  Status read_formula();

  // The cached value of the pending cell; Empty when nothing usable.
  // Malformed for a boolean other than 1, 0, true, false or empty, and for a
  // shared-string index that names no string: other readers refuse both.
  Result<CellValue, SpreadsheetParseError> cell_value();

  // Texts written in the cells themselves repeat as often as shared strings
  // do; equal ones share one allocation. The table is bounded, so a sheet of
  // distinct texts stops paying for lookups once it is full.
  SharedString intern(std::string_view text);

  Status end_cell();

  // Cells mostly arrive in order: one past the last goes straight to the end
  // without a lookup; any other replaces or joins as usual.
  // A block's reader lists its cells in reading order instead: the join
  // stores them as this reader would have, and no map is built twice.
  // The cell is made where it is kept from `parts` (its value, formula and
  // style, or a cell): each move of a cell visits its value's variant, and
  // a map's emplace would make it aside first and move it in.
  template <typename... Parts>
  void store_cell(CellKey pos, Parts&&... parts) {
    if (in_block_) {
      block_.cells.emplace_back(std::piecewise_construct, std::forward_as_tuple(pos),
                                std::forward_as_tuple(std::forward<Parts>(parts)...));
      return;
    }
    if (!stored_any_ || last_stored_ < pos) {
      sheet_.cells.try_emplace(sheet_.cells.end(), pos, std::forward<Parts>(parts)...);
      stored_any_ = true;
      last_stored_ = pos;
    } else {
      sheet_.cells.insert_or_assign(pos, model::SheetCell(std::forward<Parts>(parts)...));
    }
  }

  Status start_row();

  Status read_hyperlink();

  Status finish();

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
  uint64_t max_cells_ = MAX_SHEET_CELLS;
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
  BlockLists block_;
  xml::PlainCell plain_;

  static constexpr size_t kMaxInternedText = 64;
  static constexpr size_t kMaxInternedTexts = 65536;
  // Keys view the storage of their values, which never moves. Their own view
  // type hashes short texts inline.
  cmx::FlatHashMap<absl::string_view, SharedString> interned_;
  // The sheet's own texts in cells, made in bulk.
  TextArena texts_;
  // Formula texts apart from values: most are dropped once their fills are
  // known, which frees their blocks only when no value shares them.
  TextArena formula_texts_;
  bool interning_off_ = false;
};

}  // namespace cmx::reader::sheet_reading
