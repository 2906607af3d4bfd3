// A worksheet's rows read in blocks on several threads, and the blocks joined in order as one pass would read them.
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reader/sheet_blocks.h"
#include "reader/sheet_reader.h"

namespace cmx::reader::sheet_reading {

// Reads the sheetData rows as blocks on several threads, each with a SheetReader of its own, and
// folds the results into this reader in file order. read_row_blocks supplies the three steps: cut
// copies out the next run of rows, parse fills a slot with that block's model and side records,
// and join_block merges the slot here. Limits and shared formulas span the whole sheet, so they
// are settled at the join. A false result makes the caller read the part again in one pass.
void SheetReader::use_row_blocks(unsigned threads, size_t block_bytes) {
  block_threads_ = threads;
  block_bytes_ = block_bytes;
}

// Puts a fresh reader where its block begins. Block 0 continues from the parent's position; later
// blocks cannot know how many rows came before them, so their first row must carry its own index.
void SheetReader::start_block(const BlockStart& start) {
  in_block_ = true;
  row_base_known_ = start.first;
  current_row_ = start.current_row;
  seen_row_ = start.seen_row;
  in_row_ = start.in_row;
  next_col_ = start.next_col;
}

bool SheetReader::read_row_blocks() {
  // Copied before any parsing, because join_block moves these fields of this reader on while other
  // blocks are still being parsed.
  const BlockStart first{true, current_row_, seen_row_, in_row_, next_col_};
  const size_t slots = size_t{block_threads_} + 2;
  std::vector<BlockRead> blocks(slots);
  RowBlockCutter cutter(stream_, block_bytes_);
  // A run of rows has no single root, so two wrapping elements make it well-formed and put the
  // rows as deep as they sit below the root and sheetData.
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
    // The lists of the slot's previous reader are taken over before that reader goes, so their
    // storage can serve again.
    BlockLists lists;
    if (block.reader) {
      lists = std::move(block.reader->block_);
      lists.clear();
    }
    // The old reader refers to the slot's side records, so it goes before they are emptied for the
    // next block.
    block.reader.reset();
    block.sheet.reset();
    block.string_cells.clear();
    block.dimensions = {};
    block.notes = {};
    block.reader = std::make_unique<SheetReader>(std::string_view(), strings_, rels_, block.string_cells,
                                                 block.dimensions, block.notes, date_system_, false,
                                                 std::string_view(bytes));
    SheetReader& reader = *block.reader;
    reader.block_ = std::move(lists);
    // Each block alone may reach the whole sheet's cell limit; join_block checks the sum.
    reader.limit_cells(max_cells_);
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

bool SheetReader::join_block(BlockRead& block) {
  SheetReader& from = *block.reader;
  model::SheetModel& part = *block.sheet;
  // Two blocks with 40,000 hyperlinks each pass on their own, but their sum of 80,000 exceeds
  // 65,536 and fails here.
  cell_count_ += from.cell_count_;
  hyperlink_count_ += from.hyperlink_count_;
  column_entries_ += from.column_entries_;
  if (cell_count_ > max_cells_ || hyperlink_count_ > MAX_SHEET_HYPERLINKS ||
      column_entries_ > MAX_COLUMN_STYLES)
    return false;
  // Replays the formula steps in recorded order against the sheet-wide table, so a dependent can
  // find a master from an earlier block. Each Master step takes the next entry of master_texts, so
  // the two lists must stay in step.
  size_t master = 0;
  for (const FormulaStep& step : from.block_.formula_steps) {
    if (step.kind == FormulaStep::Remove) {
      if (!formulas_.dependents.empty()) remove_shared_dependent(formulas_, step.pos.row, step.pos.col);
      continue;
    }
    std::optional<std::string_view> ref;
    std::string_view text;
    if (step.kind == FormulaStep::Master) {
      const auto& [master_text, master_ref] = from.block_.master_texts[master++];
      text = master_text;
      ref = master_ref;
    }
    if (!register_shared_formula(formulas_, step.pos.row, step.pos.col, text, step.group, ref).has_value())
      return false;
  }
  for (auto& [pos, cell] : from.block_.cells) store_cell(pos, std::move(cell));
  // Blocks arrive in file order, so the end is usually the right insertion hint; rows out of order
  // only cost time.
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
  // The first pane found is kept, whereas a later sheet format replaces an earlier one, and only
  // if its block really had one, lest defaults overwrite it.
  if (!sheet_.freeze_pane) sheet_.freeze_pane = part.freeze_pane;
  if (from.sheet_format_seen_) {
    sheet_format_seen_ = true;
    sheet_.default_row_height = part.default_row_height;
    sheet_.custom_height = part.custom_height;
    sheet_.zero_height = part.zero_height;
  }
  // A block without rows must not reset the row position reached so far.
  if (from.seen_row_) current_row_ = from.current_row_;
  seen_row_ = seen_row_ || from.seen_row_;
  in_row_ = from.in_row_;
  next_col_ = from.next_col_;
  blocks_declared_ = blocks_declared_ || from.stream_.declaring_tags() > 0;
  return true;
}

}  // namespace cmx::reader::sheet_reading
