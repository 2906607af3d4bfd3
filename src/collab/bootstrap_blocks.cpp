// The bootstrap's blocks built straight from the workbook and integrated into a replica as they are made.
#include "collab/bootstrap_blocks.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/number_text.h"
#include "base/unicode.h"
#include "collab/cell_formats.h"
#include "collab/content_cells.h"
#include "collab/layout.h"
#include "json/sheet_records.h"

namespace cmx::collab {
namespace {

using crdt::Any;
using crdt::Block;

// Blocks of the bootstrap client in clock order, handed to the replica's
// transaction every few thousand so that they never all wait at once. Each
// one is what the decoder reads for an item without neighbours: its parent
// (a root by name, a nested map by the id of its item), its key in a map,
// and its content.
class BlockSink {
 public:
  BlockSink(crdt::Transaction& txn, uint64_t client) : txn_(&txn), client_(client) {}
  // Integrates nothing: only adds up the length of the blocks' encoding.
  explicit BlockSink(uint64_t client) : client_(client) {}

  uint64_t encoded_bytes() const { return encoded_; }
  uint64_t blocks() const { return blocks_; }

  // False once a block failed to fit the clocks or to integrate.
  bool ok() const { return ok_; }

  uint32_t root_entry(std::string_view root, std::string key, Any value) {
    Block& block = next(1);
    block.parent_name = std::string(root);
    block.parent_sub = std::move(key);
    block.content = crdt::ContentKind::kAny;
    block.values.push_back(std::move(value));
    return block.id.clock;
  }

  // Only adds up lengths: entries may then come in any order.
  bool measuring() const { return txn_ == nullptr; }

  // A map entry of `parent` counted from its key's and value's encoded
  // lengths, when measuring.
  void count_entry(uint32_t parent, size_t key_bytes, size_t value_bytes) {
    if (uint64_t{clock_} + 1 > crdt::kMaxClock) ok_ = false;
    encoded_ += crdt::encoded_map_entry_size(crdt::ID{client_, parent}, key_bytes, value_bytes);
    ++blocks_;
    clock_ += ok_ ? 1 : 0;
  }

  uint32_t entry(uint32_t parent, std::string key, Any value) {
    // Counted without a block: a sheet's cells are most of the bootstrap.
    if (measuring()) {
      const uint32_t clock = clock_;
      count_entry(parent, key.size(), crdt::encoded_any_size(value));
      return clock;
    }
    Block& block = next(1);
    block.parent_id = crdt::ID{client_, parent};
    block.parent_sub = std::move(key);
    block.content = crdt::ContentKind::kAny;
    block.values.push_back(std::move(value));
    return block.id.clock;
  }

  uint32_t root_map(std::string_view root, std::string key) {
    Block& block = next(1);
    block.parent_name = std::string(root);
    block.parent_sub = std::move(key);
    block.content = crdt::ContentKind::kType;
    block.type_ref = crdt::TypeRef::kMap;
    return block.id.clock;
  }

  uint32_t map(uint32_t parent, std::string key) {
    Block& block = next(1);
    block.parent_id = crdt::ID{client_, parent};
    block.parent_sub = std::move(key);
    block.content = crdt::ContentKind::kType;
    block.type_ref = crdt::TypeRef::kMap;
    return block.id.clock;
  }

  void root_list(std::string_view root, std::vector<Any> values) {
    Block& block = next(static_cast<uint32_t>(values.size()));
    block.parent_name = std::string(root);
    block.content = crdt::ContentKind::kAny;
    block.values.assign(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  }

  // Room for `count` keys in the map of the block at `parent`, made before
  // its entries come: grown step by step, the map would find every key
  // again at each step, through its item.
  void reserve_keys(uint32_t parent, size_t count) {
    if (txn_ == nullptr || count < kChunk) return;
    flush();
    if (!ok_) return;
    crdt::Item* holder = txn_->doc().store().find(crdt::ID{client_, parent});
    if (holder != nullptr && holder->kind == crdt::StructKind::kItem &&
        holder->content.kind == crdt::ContentKind::kType) {
      holder->content.type->map.reserve(count);
    }
  }

  // Hands over what is left.
  void flush() {
    if (pending_.empty() || !ok_) return;
    blocks_ += pending_.size();
    if (txn_ == nullptr) {
      for (const Block& block : pending_) crdt::write_block(encoder_, block, 0);
      encoded_ += encoder_.size();
      encoder_.clear();
      pending_.clear();
      return;
    }
    crdt::Update update;
    update.clients.emplace(client_, std::move(pending_));
    pending_ = {};
    pending_.reserve(kChunk);
    ok_ = txn_->apply_update(std::move(update)).has_value();
  }

 private:
  static constexpr size_t kChunk = 8192;

  Block& next(uint32_t length) {
    if (pending_.size() >= kChunk) flush();
    // A clock a block cannot have: the document's own writer would have
    // stopped here; the encoded route says how.
    if (length == 0 || uint64_t{clock_} + length > crdt::kMaxClock) ok_ = false;
    Block& block = pending_.emplace_back();
    block.id = crdt::ID{client_, clock_};
    block.length = length;
    block.kind = crdt::StructKind::kItem;
    clock_ += ok_ ? length : 0;
    return block;
  }

  crdt::Transaction* txn_ = nullptr;
  uint64_t client_;
  uint32_t clock_ = 0;
  bool ok_ = true;
  std::vector<Block> pending_;
  crdt::Encoder encoder_;
  uint64_t encoded_ = 0;
  uint64_t blocks_ = 0;
};

bool utf8(std::string_view text) { return unicode::is_valid_utf8(text); }

bool cell_text_ok(const model::SheetCell& cell) {
  if (cell.value.is_text() && !utf8(cell.value.as_text())) return false;
  return !cell.formula || utf8(cell.formula->view());
}

bool write_sheet(BlockSink& sink, uint32_t sheet_map, const model::SheetModel& sheet,
                 const model::StyleSheet& styles) {
  const uint32_t widths = sink.map(sheet_map, std::string(kColWidthsKey));
  const uint32_t contents = sink.map(sheet_map, std::string(kContentsKey));
  sink.entry(sheet_map, std::string(kFreezePaneKey), encode_freeze_pane(sheet.freeze_pane));
  std::string hyperlinks = json::sheet_hyperlinks_to_json(sheet.hyperlinks);
  std::string charts = json::sheet_charts_to_json(sheet.charts);
  if (!utf8(hyperlinks) || !utf8(charts) || !utf8(sheet.name)) return false;
  sink.entry(sheet_map, std::string(kHyperlinksKey), Any::string(std::move(hyperlinks)));
  sink.entry(sheet_map, std::string(kChartsKey), Any::string(std::move(charts)));
  sink.entry(sheet_map, std::string(kMergesKey), encode_merges(sheet.merges));
  sink.entry(sheet_map, std::string(kNameKey), Any::string(sheet.name));
  const uint32_t heights = sink.map(sheet_map, std::string(kRowHeightsKey));
  const uint32_t style_map = sink.map(sheet_map, std::string(kStylesKey));

  for (const auto& [index, width] : sheet.col_widths) sink.entry(widths, format_u64(index), Any::number(width));
  {
    const ContentCells content(sheet);
    if (sink.measuring()) {
      // Counted as the sheet holds them: neither keys nor values are made.
      for (const auto& [key, cell] : sheet.cells) {
        if (!content.holds(key, cell)) continue;
        if (!cell_text_ok(cell)) return false;
        sink.count_entry(contents, cell_key_size(key.row, key.col), encoded_cell_content_size(cell));
      }
    } else {
      const std::vector<const CellEntry*> held = cells_in_key_order(
          sheet.cells, [&](model::CellKey key, const model::SheetCell& cell) { return content.holds(key, cell); });
      sink.reserve_keys(contents, held.size());
      for (const CellEntry* keyed : held) {
        if (!cell_text_ok(keyed->second)) return false;
        sink.entry(contents, format_cell_key(keyed->first.row, keyed->first.col), *encode_cell_content(keyed->second));
      }
    }
  }
  for (const auto& [index, height] : sheet.row_heights) sink.entry(heights, format_u64(index), Any::number(height));
  // Many cells share a few styles: each id is made once.
  std::map<uint32_t, Any> ids;
  auto id_of = [&](uint32_t style) -> const Any* {
    auto id = ids.find(style);
    if (id == ids.end()) {
      auto text = cell_format_id_of_style(styles, style);
      if (!text) return nullptr;
      id = ids.emplace(style, Any::string(std::move(*text))).first;
    }
    return &id->second;
  };
  if (sink.measuring()) {
    for (const auto& [key, cell] : sheet.cells) {
      if (!cell.style) continue;
      const Any* id = id_of(*cell.style);
      if (id == nullptr) return false;
      sink.count_entry(style_map, cell_key_size(key.row, key.col), crdt::encoded_any_size(*id));
    }
    return sink.ok();
  }
  const std::vector<const CellEntry*> styled = cells_in_key_order(
      sheet.cells, [](model::CellKey, const model::SheetCell& cell) { return cell.style.has_value(); });
  sink.reserve_keys(style_map, styled.size());
  for (const CellEntry* keyed : styled) {
    const Any* id = id_of(*keyed->second.style);
    if (id == nullptr) return false;
    sink.entry(style_map, format_cell_key(keyed->first.row, keyed->first.col), *id);
  }
  return sink.ok();
}

// Every block of the bootstrap, in clock order.
bool write_bootstrap(BlockSink& sink, const model::WorkbookModel& workbook, const AuthoredBase& base) {

  // The catalog: the default format, then each cell format once per id.
  std::map<CellFormatId, bool> written;
  auto catalog_entry = [&](EncodedCellFormat encoded) {
    if (!written.emplace(encoded.id, true).second) return true;
    if (!utf8(encoded.text)) return false;
    sink.root_entry(kCellFormatsRoot, std::move(encoded.id), Any::string(std::move(encoded.text)));
    return true;
  };
  if (!catalog_entry(encode_cell_format(default_cell_format()))) return false;
  const model::StyleSheet& styles = workbook.styles;
  for (size_t i = 0; i < styles.cell_xfs.size(); ++i) {
    if (i > std::numeric_limits<uint32_t>::max()) return false;
    if (!catalog_entry(encode_cell_format(model::resolve_cell_format(styles, static_cast<uint32_t>(i))))) {
      return false;
    }
  }

  sink.root_entry(kMetadataRoot, std::string(kBaseFingerprintKey), Any::string(base.base_fingerprint));
  sink.root_entry(kMetadataRoot, std::string(kSchemaVersionKey), Any::number(static_cast<double>(kSchemaVersion)));
  sink.root_entry(kMetadataRoot, std::string(kStructureGenerationKey), encode_structure_generation(0));

  const std::vector<std::string> keys = sheet_key_list(workbook.sheets.size());
  if (!keys.empty()) {
    std::vector<Any> values;
    values.reserve(keys.size());
    for (const std::string& key : keys) values.push_back(Any::string(key));
    sink.root_list(kSheetOrderRoot, std::move(values));
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const uint32_t sheet_map = sink.root_map(kSheetsRoot, keys[i]);
    if (!write_sheet(sink, sheet_map, workbook.sheets[i], styles)) return false;
  }
  sink.flush();
  return sink.ok();
}

}  // namespace

bool hydrate_bootstrap(crdt::Doc& replica, const model::WorkbookModel& workbook, const AuthoredBase& base) {
  crdt::Transaction txn(replica, std::string(kHydrateOrigin));
  BlockSink sink(txn, base.bootstrap_client_id);
  return write_bootstrap(sink, workbook, base);
}

std::optional<uint64_t> bootstrap_state_bytes(const model::WorkbookModel& workbook, const AuthoredBase& base) {
  BlockSink sink(base.bootstrap_client_id);
  if (!write_bootstrap(sink, workbook, base)) return std::nullopt;
  // One client's group (struct count, client, first clock 0) and an empty
  // delete set around the blocks.
  crdt::Encoder frame;
  frame.write_var_uint(1);
  frame.write_var_uint(sink.blocks());
  frame.write_var_uint(base.bootstrap_client_id);
  frame.write_var_uint(0);
  frame.write_var_uint(0);
  return sink.encoded_bytes() + frame.size();
}

}  // namespace cmx::collab
