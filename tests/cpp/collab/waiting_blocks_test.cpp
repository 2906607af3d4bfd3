// Updates waiting for their predecessors: what is checked of them before those arrive.
#include "collab/waiting_blocks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "collab/cell_formats.h"
#include "collab/layout.h"
#include "crdt/crdt.h"

namespace cmx::collab {
namespace {

using crdt::Any;
using crdt::Block;
using crdt::ID;

// A document holding one sheet map with a name, a contents and a styles map, as a
// replica's would, and blocks of a peer (client 7) that wait for its clocks
// 0 to 2.
struct Workbook {
  // The transaction is a local of the constructor body, so it has ended by the time a test takes
  // read_lock() on the document. A test must build the Workbook first and lock afterwards.
  Workbook() : doc(cant_fail(crdt::Doc::create(1))) {
    crdt::MapRef sheets = cant_fail(doc->get_or_create_map(kSheetsRoot));
    crdt::Transaction txn(*doc, "test");
    crdt::MapRef sheet = cant_fail(sheets.insert_map(txn, "sheet:0"));
    // EXPECT rather than ASSERT, because googletest's ASSERT macros return from the enclosing
    // function and cannot be used in a constructor. A failure here is recorded and the setup
    // carries on.
    EXPECT_TRUE(sheet.set(txn, kNameKey, Any::string("Data")).has_value());
    // A nested map is itself the content of an item, and a block names its parent map by that
    // item's id. These ids are kept so that the cases can aim a block at a particular map of the
    // sheet.
    contents = *cant_fail(sheet.insert_map(txn, kContentsKey)).branch()->item_id;
    styles = *cant_fail(sheet.insert_map(txn, kStylesKey)).branch()->item_id;
    widths = *cant_fail(sheet.insert_map(txn, kColWidthsKey)).branch()->item_id;
    // This is the id of the entry holding the string "Data", not of a map. A block that names it
    // as parent has a parent that exists but can hold no children. The lookup relies on the entry
    // set above, as its result is not tested.
    name = sheet.branch()->map.find(kNameKey)->second->id;
    // The file's own fonts include one of half a point, which no style edit makes.
    base.fonts.push_back(model::Font{std::nullopt, 0.5});
  }
  std::unique_ptr<crdt::Doc> doc;
  // Handed to the checks beside the document. It is why a format of 0.5 points is accepted in the
  // cases below, though the limits quoted for -5 points are 1 to 400.
  model::StyleSheet base;
  ID contents;
  ID styles;
  ID widths;
  ID name;
};

// The stored form is nested: cell(2) gives [0, [1, 2]]. The outer 0 marks a literal, against the 1
// in formula_cell(), and the first number of the inner array tells the kind of value: 0 for empty,
// 1 for a number, 2 for text.
Any cell(double value) { return Any::array({Any::integer(0), Any::array({Any::integer(1), Any::number(value)})}); }
Any empty_literal() { return Any::array({Any::integer(0), Any::array({Any::integer(0)})}); }
Any text_cell(size_t length) {
  return Any::array({Any::integer(0), Any::array({Any::integer(2), Any::string(std::string(length, 'x'))})});
}
// The text is the digit 1 padded with spaces, so its size is exactly `length`: 32769 gives one
// digit and 32768 spaces. `length` must be at least 1, since 0 would wrap around in the
// subtraction.
Any formula_cell(size_t length) {
  return Any::array({Any::integer(1), Any::string("1" + std::string(length - 1, ' ')), Any::array({Any::integer(0)})});
}

// Gives a block an id and one value but no place. The helpers below, or the case itself, add
// either a parent and key or an origin. `length` has to agree with the number of values, as a
// block takes up one clock per value.
Block entry(uint32_t clock, Any value) {
  Block block;
  block.id = ID{7, clock};
  block.length = 1;
  block.content = crdt::ContentKind::kAny;
  block.values.push_back(std::move(value));
  return block;
}
Block under(uint32_t clock, ID parent, const char* key, Any value) {
  Block block = entry(clock, std::move(value));
  block.parent_id = parent;
  block.parent_sub = std::string(key);
  return block;
}
// under() fills in the id, parent and key using the first value, then the length and values are
// replaced by those of the whole run. The list must not be empty. A run of two values at clock 3
// covers clocks 3 and 4.
Block run_under(uint32_t clock, ID parent, const char* key, std::vector<Any> values) {
  Block block = under(clock, parent, key, values.front());
  block.length = static_cast<uint32_t>(values.size());
  block.values.assign(values.begin(), values.end());
  return block;
}
// Names no parent and no key, so the block's place can be told only through the entry it follows.
// When that entry is unknown, the place is unknown too, which is what the cases with ID{9, 0} rely
// on.
Block after(uint32_t clock, ID origin, Any value) {
  Block block = entry(clock, std::move(value));
  block.origin = origin;
  return block;
}

// A catalog entry, as a peer that wrote `format` would store it (or with
// another text under its id).
Block catalog_entry(uint32_t clock, const model::CellFormat& format, const char* text = nullptr) {
  // The key is the id of `format` even when `text` replaces the stored value. That lets a case
  // build an entry whose text does not belong to its id.
  const EncodedCellFormat encoded = encode_cell_format(format);
  Block block = entry(clock, Any::string(text != nullptr ? std::string(text) : encoded.text));
  block.parent_name = std::string(kCellFormatsRoot);
  block.parent_sub = encoded.id;
  return block;
}
template <typename Change>
model::CellFormat format_with(Change change) {
  model::CellFormat format;
  change(format);
  return format;
}

// The pointers refer to the elements of `blocks`, so that vector must outlive the result and must
// not be resized meanwhile. The tests keep it in a local for this reason.
std::vector<const Block*> pointers(const std::vector<Block>& blocks) {
  std::vector<const Block*> out;
  for (const Block& block : blocks) out.push_back(&block);
  return out;
}

TEST(WaitingBlocks, WhatCanBeToldIsCheckedBeforePredecessorsArrive) {
  struct Case {
    const char* name;
    // The waiting blocks, given the workbook; the last one is checked.
    std::vector<Block> (*blocks)(const Workbook&);
    bool accepted;
    bool invalid_parent;
    // A part of the expected message, searched for as a substring. Accepted cases leave it empty,
    // and it is not read for them.
    const char* text;
  };
  const Case cases[] = {
      {"a number cell", [](const Workbook& w) { return std::vector{under(3, w.contents, "1:1", cell(2))}; }, true, false,
       ""},
      {"an empty literal", [](const Workbook& w) { return std::vector{under(3, w.contents, "1:1", empty_literal())}; },
       false, false, "empty literal cell content must be omitted"},
      {"a key that is no cell", [](const Workbook& w) { return std::vector{under(3, w.contents, "A1", cell(2))}; },
       false, false, "invalid cell key A1"},
      {"a plain value as parent", [](const Workbook& w) { return std::vector{under(3, w.name, "k", cell(2))}; },
       false, true, "must be deleted or shared ref type"},
      {"a style naming a format id to come",
       [](const Workbook& w) { return std::vector{under(3, w.styles, "1:1", Any::string(std::string(64, '0')))}; },
       true, false, ""},
      {"a style naming no format id",
       [](const Workbook& w) { return std::vector{under(3, w.styles, "1:1", Any::string("nope"))}; }, false, false,
       "cell style 1:1 references an unknown format"},
      {"an empty literal after a waiting entry of its own update",
       [](const Workbook& w) {
         // The second block carries no key of its own. It follows clock 3 of the same list, so it
         // is judged as an entry of cell 1:1 and refused with the message a direct entry there
         // would get.
         return std::vector{under(3, w.contents, "1:1", cell(2)), after(4, ID{7, 3}, empty_literal())};
       },
       false, false, "empty literal cell content must be omitted"},
      {"an overwrite after an unknown entry, with a value some entry takes",
       [](const Workbook&) { return std::vector{after(4, ID{9, 0}, Any::string("text"))}; }, true, false, ""},
      {"an overwrite after an unknown entry, with a value no entry takes",
       [](const Workbook&) { return std::vector{after(4, ID{9, 0}, empty_literal())}; }, false, false,
       "value no entry of a workbook takes"},
      {"an entry under an unknown root",
       [](const Workbook&) {
         // The parent is given by root name instead of by id, so this block's place is known
         // without looking up any item.
         Block block = entry(3, cell(2));
         block.parent_name = std::string("elsewhere");
         block.parent_sub = std::string("k");
         return std::vector{block};
       },
       false, false, "unknown root elsewhere"},
      {"a text of 32,767 characters",
       [](const Workbook& w) { return std::vector{under(3, w.contents, "1:1", text_cell(32767))}; }, true, false, ""},
      {"a text of 32,768 characters",
       [](const Workbook& w) { return std::vector{under(3, w.contents, "1:1", text_cell(32768))}; }, false, false,
       "workbook contains cell text above the 32,767-character length limit"},
      // Too long to parse, a peer's formula is the text it was typed as, which is too long as well.
      {"a formula of 32,769 bytes",
       [](const Workbook& w) { return std::vector{under(3, w.contents, "1:1", formula_cell(32769))}; }, false, false,
       "workbook contains cell text above the 32,767-character length limit"},
      {"an overwrite after an unknown entry, with a text no cell takes",
       [](const Workbook&) { return std::vector{after(4, ID{9, 0}, text_cell(40000))}; }, false, false,
       "value no entry of a workbook takes"},
      {"a width of 255", [](const Workbook& w) { return std::vector{under(3, w.widths, "2", Any::number(255))}; }, true,
       false, ""},
      {"a width of 256", [](const Workbook& w) { return std::vector{under(3, w.widths, "2", Any::number(256))}; }, false,
       false, "workbook contains an invalid column width"},
      {"a cell format of 11 points",
       [](const Workbook&) { return std::vector{catalog_entry(3, format_with([](auto& f) { f.font.size_pt = 11.0; }))}; },
       true, false, ""},
      {"a cell format of -5 points",
       [](const Workbook&) { return std::vector{catalog_entry(3, format_with([](auto& f) { f.font.size_pt = -5.0; }))}; },
       false, false, "font size must be between 1 and 400"},
      {"a cell format of half a point, as the file has",
       [](const Workbook&) { return std::vector{catalog_entry(3, format_with([](auto& f) { f.font.size_pt = 0.5; }))}; },
       true, false, ""},
      {"a cell format of built-in number format 9999",
       [](const Workbook&) {
         return std::vector{catalog_entry(3, format_with([](auto& f) { f.number_format = model::BuiltinNumFmt{9999}; }))};
       },
       false, false, "number format id 9999 is not a built-in format"},
      {"a cell format stored as another text",
       [](const Workbook&) { return std::vector{catalog_entry(3, model::CellFormat{}, "{}")}; }, false, false,
       "invalid cell format"},
      // An undo manager keeps what its client deleted; Yjs merges a key's
      // overwritten entries into one item of several values.
      {"a run of two cells under one key",
       [](const Workbook& w) { return std::vector{run_under(3, w.contents, "1:1", {cell(1), cell(2)})}; }, true,
       false, ""},
      {"a run under one key whose second entry no cell takes",
       [](const Workbook& w) { return std::vector{run_under(3, w.contents, "1:1", {cell(1), empty_literal()})}; },
       false, false, "empty literal cell content must be omitted"},
      {"a nested map where a cell entry stands",
       [](const Workbook& w) {
         // Starts as an ordinary cell entry and is turned into one that holds a map. The value is
         // dropped because the content is now a type, while the length stays 1 for the single
         // clock it uses.
         Block block = under(3, w.contents, "1:1", cell(2));
         block.values.clear();
         block.content = crdt::ContentKind::kType;
         block.type_ref = crdt::TypeRef::kMap;
         return std::vector{block};
       },
       false, false, "must not hold a nested type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new workbook for each case, so that the outcome of one cannot depend on another.
    Workbook workbook;
    const std::vector<Block> blocks = c.blocks(workbook);
    // Taken before the check reads the document and held to the end of the iteration. Being
    // declared after the workbook, the lock is released before the document is destroyed.
    auto lock = workbook.doc->read_lock();
    // The last argument is the set of clocks the update deletes. It is empty here, so each value
    // is checked.
    auto checked = check_waiting_blocks(*workbook.doc, workbook.base, pointers(blocks), {}, {});
    // ASSERT leaves the whole test on a mismatch, which keeps the lines below from asking a
    // successful result for its error.
    ASSERT_EQ(checked.has_value(), c.accepted);
    if (c.accepted) continue;
    EXPECT_EQ(checked.error().invalid_parent, c.invalid_parent);
    EXPECT_NE(checked.error().text.find(c.text), std::string::npos) << checked.error().text;
  }
}

// An entry its update deletes as it lands (typed and cleared, or overwritten,
// in one transaction) is read by no place, as when the update arrives in
// order; its place is still checked.
TEST(WaitingBlocks, WhatTheUpdateDeletesHoldsNoEntry) {
  struct Case {
    const char* name;
    std::vector<Block> (*blocks)(const Workbook&);
    // Clocks of client 7 the update deletes: [first, end).
    uint32_t first, end;
    bool accepted;
    const char* text;
  };
  const Case cases[] = {
      {"a value no cell takes, deleted",
       [](const Workbook& w) { return std::vector{under(3, w.contents, "1:1", Any::string("x"))}; }, 3, 4, true, ""},
      {"a width no column takes, overwritten",
       [](const Workbook& w) {
         // With clock 3 deleted, the string "wide" is passed over and the width 20 at clock 4 is
         // what remains. The second block still finds its place through the deleted one.
         return std::vector{under(3, w.widths, "2", Any::string("wide")), after(4, ID{7, 3}, Any::number(20))};
       },
       3, 4, true, ""},
      {"a run whose second value no cell takes, deleted in part",
       [](const Workbook& w) { return std::vector{run_under(3, w.contents, "1:1", {cell(1), empty_literal()})}; }, 3, 4,
       false, "empty literal cell content must be omitted"},
      {"a value no cell takes, another clock deleted",
       [](const Workbook& w) { return std::vector{under(3, w.contents, "1:1", Any::string("x"))}; }, 4, 5, false,
       "cell content is not an array"},
      {"a plain value as parent, deleted",
       [](const Workbook& w) { return std::vector{under(3, w.name, "k", cell(2))}; }, 3, 4, false,
       "must be deleted or shared ref type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workbook workbook;
    const std::vector<Block> blocks = c.blocks(workbook);
    crdt::DeleteSet deleted;
    // add() takes a start and a length, so the half-open range is converted: 3 to 4 becomes one
    // clock from 3. For the run at clocks 3 and 4 this removes just the first value, and the empty
    // literal at clock 4 is still refused.
    deleted.add(7, c.first, c.end - c.first);
    auto lock = workbook.doc->read_lock();
    auto checked = check_waiting_blocks(*workbook.doc, workbook.base, pointers(blocks), {}, deleted);
    ASSERT_EQ(checked.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_NE(checked.error().text.find(c.text), std::string::npos) << checked.error().text;
    }
  }
}

// What a replica may hand on of its waiting blocks: those whose place it can
// tell and that place takes; of the rest, those it cannot tell yet.
TEST(WaitingBlocks, WhatCanBeToldOfEachBlock) {
  struct Case {
    const char* name;
    std::vector<Block> (*blocks)(const Workbook&);
    // The answer expected for the last block of the list. Blocks before it serve to give it a
    // place.
    WaitingTold last;
  };
  const Case cases[] = {
      {"a cell under a known map", [](const Workbook& w) { return std::vector{under(3, w.contents, "1:1", cell(2))}; },
       WaitingTold::kYes},
      {"a wrong-typed cell under a known map",
       [](const Workbook& w) { return std::vector{under(3, w.contents, "1:1", Any::string("x"))}; },
       WaitingTold::kBad},
      {"an overwrite of a waiting entry it breaks",
       [](const Workbook& w) {
         // The string is refused because clock 3, though itself waiting, shows that the entry
         // belongs to a cell. The same string after ID{9, 0} is kUntold, since nothing there tells
         // which kind of entry it overwrites.
         return std::vector{under(3, w.contents, "1:1", cell(2)), after(4, ID{7, 3}, Any::string("x"))};
       },
       WaitingTold::kBad},
      {"an overwrite of a waiting entry it keeps",
       [](const Workbook& w) { return std::vector{under(3, w.contents, "1:1", cell(2)), after(4, ID{7, 3}, cell(5))}; },
       WaitingTold::kYes},
      {"an overwrite of an entry nobody here holds",
       [](const Workbook&) { return std::vector{after(4, ID{9, 0}, Any::string("x"))}; }, WaitingTold::kUntold},
      {"a plain value as parent", [](const Workbook& w) { return std::vector{under(3, w.name, "k", cell(2))}; },
       WaitingTold::kBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workbook workbook;
    const std::vector<Block> blocks = c.blocks(workbook);
    auto lock = workbook.doc->read_lock();
    EXPECT_EQ(waiting_told(*workbook.doc, workbook.base, pointers(blocks)).back(), c.last);
  }
}

// Reads the file in binary mode, so that no byte is translated. A missing file is recorded as a
// failure, but the function still returns, with an empty vector.
std::vector<uint8_t> crdt_fixture(const std::string& name) {
  std::ifstream in(std::string(CMX_SOURCE_DIR) + "/tests/fixtures/crdt/" + name + ".bin", std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A reference client under an undo manager types a cell twice and clears it
// in one transaction: the deleted items it keeps travel as one item of two
// values under the cell's key. Arriving before the client's earlier edit, that
// item waits, and must be taken as the in-order delivery takes it.
TEST(WaitingBlocks, AMergedRunOfDeletedEntriesWaitsInEitherOrder) {
  struct Case {
    const char* name;
    std::vector<const char*> order;
  };
  const Case cases[] = {
      {"in order", {"undo_run_first", "undo_run_cleared"}},
      {"cleared first", {"undo_run_cleared", "undo_run_first"}},
  };
  // Holds the encoded document of each delivery order, outside the loop so that the two can be
  // compared at the end.
  std::vector<std::vector<uint8_t>> states;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = cant_fail(crdt::Doc::create(3));
    // Both orders start from the same base, so they differ only in how the two later updates
    // arrive.
    ASSERT_TRUE(doc->apply_update(crdt_fixture("undo_run_base")).has_value());
    for (const char* name : c.order) {
      ASSERT_TRUE(doc->apply_update(crdt_fixture(name), "remote").has_value());
      // This lock lasts for one pass of the inner loop, so it is gone before the next update is
      // applied. The check runs after each update, and so also while the item that came first may
      // still be waiting.
      auto lock = doc->read_lock();
      auto checked = check_pending_blocks(*doc, model::StyleSheet{});
      EXPECT_TRUE(checked.has_value()) << checked.error().text;
    }
    auto lock = doc->read_lock();
    // Once both updates are in, nothing may be left waiting, whichever came first.
    EXPECT_FALSE(doc->has_pending());
    crdt::MapRef sheet = doc->find_map(kSheetsRoot)->get("sheet:0")->as_map();
    crdt::MapRef contents = sheet.get(kContentsKey)->as_map();
    // The whole key list is compared, so a stray extra cell fails the test as surely as a missing
    // one.
    EXPECT_EQ(contents.keys(), std::vector<std::string>{"0:0"});
    states.push_back(doc->encode_state_as_update());
  }
  // Compares the encodings byte for byte, which asks more than equal visible cells: the deleted
  // items must be stored alike as well. Both elements exist here, because a failed ASSERT in the
  // loop would have left the test.
  EXPECT_EQ(states[0], states[1]);
}

}  // namespace
}  // namespace cmx::collab
