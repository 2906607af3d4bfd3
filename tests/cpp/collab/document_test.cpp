// The document of one small workbook: what the bootstrap writes, the
// projection back into the model, the projection's refusals of documents
// that break the layout, older schema versions, and the migration.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "collab/base_fingerprint.h"
#include "collab/hydration.h"
#include "collab/projection.h"
#include "collab/update_scan.h"
#include "crdt/crdt.h"
#include "document_support.h"

namespace cmx::collab {
namespace document_test {

using crdt::Any;
using model::CellValue;

// Fills in the fields the chart tests need. The drawing path and the single reference are the same
// for every caller, so two charts made here differ just by part, anchor index and anchor.
model::SheetChart chart(std::string part, uint64_t index, model::ChartAnchor anchor) {
  model::SheetChart c;
  c.part = std::move(part);
  c.drawing = "xl/drawings/drawing1.xml";
  c.anchor_index = index;
  c.anchor = anchor;
  c.refs = {{model::ChartReferenceKind::Values, "Data!$A$1:$A$3"}};
  return c;
}

// The end row is derived from the start: two_cell(3) runs from row 3 to row 12. Callers pass
// different rows (3, 40, 50) so that the resulting anchors compare unequal.
model::TwoCellAnchor two_cell(uint32_t from_row) {
  return model::TwoCellAnchor{model::ChartAnchorEditMode::OneCell, {1, 10, from_row, 20}, {5, 0, from_row + 9, 0}};
}

// Two sheets: one with every kind of content, one empty. Style 2 repeats
// style 1's format.
model::WorkbookModel sample_workbook() {
  model::WorkbookModel book;
  // Both fonts start out equal. Making the second bold is what sets styles 1 and 2 apart from
  // style 0.
  book.styles.fonts = {model::Font{}, model::Font{}};
  book.styles.fonts[1].bold = true;
  book.styles.fills = {model::NoFill{}, model::SolidFill{model::RgbColor{"#ff0000"}}};
  book.styles.borders = {model::Border{}};
  // Four formats for three distinct looks: 0 is plain, 1 and 2 use the bold font, 3 uses the solid
  // fill and a number format. Cells below use all four indices, so the catalog test can count on
  // each of them.
  book.styles.cell_xfs = {model::CellXf{0, 0, 0, 0, std::nullopt}, model::CellXf{1, 0, 0, 0, std::nullopt},
                          model::CellXf{1, 0, 0, 0, model::Alignment{}}, model::CellXf{0, 1, 0, 14, std::nullopt}};
  // Alignment{} resolves like an absent alignment only when equal; keep 2 a
  // true duplicate of 1.
  book.styles.cell_xfs[2].alignment.reset();
  // The id is cleared on both duplicates, since clearing it on one alone would leave the two
  // formats unequal in that field.
  book.styles.cell_xfs[2].num_fmt_id.reset();
  book.styles.cell_xfs[1].num_fmt_id.reset();
  book.shared_strings = {"text"};
  book.defined_names = {model::DefinedName{"Total", "Data!$A$1", std::nullopt, false}};
  book.date_system = model::DateSystem::V1904;

  model::SheetModel data;
  data.name = "Data";
  // The document has no key for the default row height, the custom height flag or the column
  // styles. The projection has to take them from the authored base, which the replica sheet test
  // relies on.
  data.default_row_height = 15.0;
  data.custom_height = true;
  // Stores a cell at a row and column. The formula is set just when one is given, and a missing
  // style stays distinct from style 0. A second put at the same position would replace the first.
  auto put = [&](uint32_t row, uint32_t col, CellValue value, std::optional<std::string> formula,
                 std::optional<uint32_t> style) {
    model::SheetCell cell{std::move(value), {}, style};
    if (formula) cell.formula = SharedString(*formula);
    data.cells.insert_or_assign(model::CellKey{row, col}, std::move(cell));
  };
  // The cells cover the combinations of value, formula and style. 0:0 has a value and a style, 0:1
  // a value alone, 0:2 all three, 2:3 a formula without a cached value.
  put(0, 0, CellValue::number(2.5), std::nullopt, 1);
  put(0, 1, CellValue::text("text"), std::nullopt, std::nullopt);
  put(0, 2, CellValue::number(5), "A1*2", 2);
  put(1, 0, CellValue::boolean(true), std::nullopt, std::nullopt);
  put(1, 1, CellValue::error(model::CellErrorCode::NA), std::nullopt, 3);
  put(1, 2, CellValue(), std::nullopt, 3);  // a style and nothing else
  put(2, 3, CellValue(), "NOW()", std::nullopt);
  // Row 10 gives a key with a two-digit row, which shows how keys sort as text. The value is
  // negative zero, which == cannot tell from zero, and style 0 is set explicitly rather than left
  // out.
  put(10, 1, CellValue::number(-0.0), std::nullopt, 0);
  // Each end of the range carries four fields, which fits the eight values that the projection
  // demands of a merge entry. The flags differ between the two ends.
  data.merges = {model::CellRange{{4, 0, false, false}, {5, 1, true, true}}};
  data.freeze_pane = model::FreezePane{1, 0, {1, 0, false, false}};
  data.hyperlinks = {model::SheetHyperlink{{{0, 0, false, false}, {0, 0, false, false}}, "https://example.com/",
                                           std::nullopt, "tip", std::nullopt}};
  // Column 0 is also declared by the package in sample_declared, column 3 is not. The fingerprint
  // test and the older version test both depend on that difference.
  data.col_widths = {{0, 12.5}, {3, 9.0}};
  data.row_heights = {{2, 30.0}};
  data.column_styles = {model::ColumnStyle{5, 7, 3}};
  data.charts = {chart("xl/charts/chart1.xml", 0, two_cell(3))};
  data.array_ranges = {};
  book.sheets.push_back(std::move(data));

  model::SheetModel empty;
  empty.name = "Empty";
  book.sheets.push_back(std::move(empty));
  return book;
}

// The package declares the first sheet's widths except column 3.
std::vector<DeclaredDimensions> sample_declared() {
  DeclaredDimensions first;
  first.column_widths = {{0, 12.5}};
  first.row_heights = {{2, 30.0}};
  // One entry per sheet, in workbook order. The second sheet declares no dimensions but still
  // needs its place in the list.
  return {first, DeclaredDimensions{}};
}

// Opens a replica with no declared style sheet and no requested client id. The default argument
// builds a new workbook per call, so tests can edit the result freely. EXPECT is used because the
// ASSERT macros need a function that returns void.
OpenedReplica open_sample(const model::WorkbookModel& book = sample_workbook()) {
  auto opened = open_replica(book, sample_declared(), std::nullopt, std::nullopt);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text);
  return std::move(*opened);
}

// Creates the root when it does not exist yet. The "fifth root" case uses this to add a root that
// the schema does not know.
crdt::MapRef root_map(crdt::Doc& doc, std::string_view name) { return doc.get_or_create_map(name).value(); }
// The key must already be in the sheets root and hold a map. The lookup covers inactive sheets
// too, as it does not consult the sheet order.
crdt::MapRef sheet_map(crdt::Doc& doc, std::string_view key) {
  return root_map(doc, kSheetsRoot).get(key)->as_map();
}
crdt::MapRef nested(crdt::Doc& doc, std::string_view key, std::string_view map) {
  return sheet_map(doc, key).get(map)->as_map();
}
// For plain values under a key that is present. A nested map has to be reached through nested or
// as_map instead.
Any value_at(const crdt::MapRef& map, std::string_view key) { return map.get(key).value().any; }
// Builds the pair of kind and payload for a cell value: kind 1 with 5 for a number, kind 3 with
// true for a boolean. An empty value has no payload, so tests write it by hand as an array holding
// 0 alone.
Any cell_value(uint32_t kind, Any payload) { return Any::array({Any::integer(kind), payload}); }

// Reads the raw shared types without going through the projection, so a mistake made alike in
// writing and reading would still show here.
TEST(CollabDocument, BootstrapWritesTheLayout) {
  const model::WorkbookModel book = sample_workbook();
  OpenedReplica opened = open_sample(book);
  crdt::Doc& doc = *opened.authority.doc;
  const AuthoredBase& base = *opened.authority.base;

  // The names are compared as a vector, which checks their order along with the set: a new root or
  // another order fails.
  std::vector<std::string> roots;
  for (const auto& [name, branch] : doc.roots()) roots.push_back(name);
  EXPECT_EQ(roots, (std::vector<std::string>{"xlsx", "xlsx:cell-formats", "xlsx:sheet-order", "xlsx:sheets"}));

  crdt::MapRef metadata = root_map(doc, kMetadataRoot);
  EXPECT_EQ(metadata.keys(), (std::vector<std::string>{"baseFingerprint", "schemaVersion", "structureGeneration"}));
  EXPECT_TRUE(value_at(metadata, "baseFingerprint") == Any::string(base.base_fingerprint));
  // The version is written as a number, not an integer. The reader takes both forms, as the
  // "version as integer" case below shows.
  EXPECT_TRUE(value_at(metadata, "schemaVersion") == Any::number(6));
  EXPECT_TRUE(value_at(metadata, "structureGeneration") == Any::number(0));
  // The bootstrap client id comes from the workbook's fingerprint, so replicas of the same
  // workbook arrive at the same id without talking to each other.
  EXPECT_EQ(base.bootstrap_client_id, compute_base_fingerprint(book, 6, true, true)->bootstrap_client_id);
  // The live document must not write under the bootstrap id. Two writers with one id would hand
  // out the same clocks for different content.
  EXPECT_NE(doc.client_id(), base.bootstrap_client_id);

  crdt::ArrayRef order = doc.get_or_create_array(kSheetOrderRoot).value();
  ASSERT_EQ(order.length(), 2u);
  EXPECT_TRUE(order.get(1)->any == Any::string("sheet:1"));

  // The default format and three distinct ones: styles 1 and 2 share an id.
  crdt::MapRef catalog = root_map(doc, kCellFormatsRoot);
  // Four styles make three entries, because 1 and 2 are equal and a catalog entry is keyed by the
  // id of its format. The default format checked next is one of the three, matching the plain
  // style 0.
  EXPECT_EQ(catalog.size(), 3u);
  EXPECT_TRUE(catalog.contains(encode_cell_format(default_cell_format()).id));

  crdt::MapRef data = sheet_map(doc, "sheet:0");
  // The keys come back in text order. Column styles and the default row height are absent here
  // although the sheet has them.
  EXPECT_EQ(data.keys(), (std::vector<std::string>{"charts", "colWidths", "contents", "freezePane", "hyperlinks",
                                                   "merges", "name", "rowHeights", "styles"}));
  crdt::MapRef contents = nested(doc, "sheet:0", "contents");
  // Keys sort as text, so "10:1" comes before "1:0": the character 0 sorts before the colon. Cell
  // 1:2 is missing because it has a style and no content.
  EXPECT_EQ(contents.keys(), (std::vector<std::string>{"0:0", "0:1", "0:2", "10:1", "1:0", "1:1", "2:3"}));
  // Formula content is the tag 1, the formula text and the cached value. A literal, as in the
  // cases below, is the tag 0 and the value.
  EXPECT_TRUE(value_at(contents, "0:2") ==
              Any::array({Any::integer(1), Any::string("A1*2"), cell_value(1, Any::number(5))}));
  // A formula that was never calculated keeps its third slot and fills it with the empty value.
  EXPECT_TRUE(value_at(contents, "2:3") ==
              Any::array({Any::integer(1), Any::string("NOW()"), Any::array({Any::integer(0)})}));
  crdt::MapRef styles = nested(doc, "sheet:0", "styles");
  // 10:1 is listed although its style is 0: an explicit style 0 is stored, while cells without a
  // style, such as 0:1 and 2:3, are left out.
  EXPECT_EQ(styles.keys(), (std::vector<std::string>{"0:0", "0:2", "10:1", "1:1", "1:2"}));
  // The cells have styles 1 and 2 in the model, yet the document stores one format id for both.
  EXPECT_TRUE(value_at(styles, "0:0") == value_at(styles, "0:2"));
  // The width of column 3 is written although the package does not declare it.
  EXPECT_TRUE(value_at(nested(doc, "sheet:0", "colWidths"), "3") == Any::number(9));

  crdt::MapRef empty = sheet_map(doc, "sheet:1");
  // An empty sheet still gets its keys, in their empty forms: the text "[]" for hyperlinks and
  // charts, null for the pane, an empty array for merges. A strict read refuses a sheet that lacks
  // the pane, hyperlinks or merges.
  EXPECT_TRUE(value_at(empty, "hyperlinks") == Any::string("[]"));
  EXPECT_TRUE(value_at(empty, "charts") == Any::string("[]"));
  EXPECT_TRUE(value_at(empty, "freezePane") == Any::null());
  EXPECT_TRUE(value_at(empty, "merges") == Any::array({}));
  EXPECT_EQ(nested(doc, "sheet:1", "contents").size(), 0u);
}

TEST(CollabDocument, ProjectionGivesTheWorkbookBack) {
  const model::WorkbookModel book = sample_workbook();
  OpenedReplica opened = open_sample(book);
  const model::WorkbookModel& projected = opened.projection.model;
  // The comparison is against expected_projection and not the workbook itself, because the round
  // trip folds duplicate formats together. An empty text means no difference.
  EXPECT_EQ(testing::model_difference(projected, testing::expected_projection(book)), "");
  // The duplicate format collapses onto its lowest index.
  EXPECT_EQ(projected.sheets[0].cells.at({0, 2}).style, 1u);
  // The cell that has a style and no content must come back as a cell with an empty value, built
  // from the styles map alone.
  EXPECT_EQ(projected.sheets[0].cells.at({1, 2}).style, 3u);
  EXPECT_TRUE(projected.sheets[0].cells.at({1, 2}).value.is_empty());

  const ReplicaState& replica = opened.projection.replica;
  // Keys and names are parallel lists in sheet order, so index 0 of both speaks of the same sheet.
  EXPECT_EQ(replica.sheet_keys, (std::vector<std::string>{"sheet:0", "sheet:1"}));
  EXPECT_EQ(replica.sheet_names, (std::vector<std::string>{"Data", "Empty"}));
  EXPECT_EQ(replica.structure_generation, 0u);
  ASSERT_EQ(replica.sheet_map_ids.size(), 2u);
  const SheetMapIds& ids = replica.sheet_map_ids.at("sheet:0");
  // The sheet map and the contents map inside it are separate shared types with their own
  // identities. The sheet map is nested in a root, so it is identified by an ID.
  EXPECT_NE(ids.sheet, ids.contents);
  EXPECT_TRUE(std::holds_alternative<crdt::ID>(ids.sheet.id));
}

TEST(CollabDocument, EveryOpenBootstrapsTheSameBytes) {
  const model::WorkbookModel book = sample_workbook();
  // The two replicas differ in their own client ids, 11 and 12. The equal bytes and state vectors
  // below mean that neither id leaves a trace in the bootstrap.
  auto a = open_replica(book, sample_declared(), std::nullopt, 11);
  auto b = open_replica(book, sample_declared(), std::nullopt, 12);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->bootstrap_update, b->bootstrap_update);
  EXPECT_EQ(a->authority.doc->client_id(), 11u);
  EXPECT_EQ(a->authority.doc->state_vector(), b->authority.doc->state_vector());
  EXPECT_TRUE(replica_state_eq(a->projection.replica, b->projection.replica));

  // Asking for the id that the bootstrap itself writes under has to be refused. The error carries
  // the id, so a caller can tell which one clashed.
  const uint64_t bootstrap_id = a->authority.base->bootstrap_client_id;
  auto conflict = open_replica(book, sample_declared(), std::nullopt, bootstrap_id);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().kind, AuthorityError::Kind::kClientIdConflict);
  EXPECT_EQ(conflict.error().client_id, bootstrap_id);
}

TEST(CollabDocument, AcceptedFingerprints) {
  const model::WorkbookModel book = sample_workbook();
  OpenedReplica opened = open_sample(book);
  const auto& table = opened.authority.base->accepted_fingerprints;
  // Shortens the calls below. The two flags say whether defined names and column style runs go
  // into the text.
  auto fp = [&](const model::WorkbookModel& b, uint32_t v, bool names, bool runs) {
    return compute_base_fingerprint(b, v, names, runs)->text;
  };
  model::WorkbookModel declared = book;
  // Leaves out the width of column 3, which gives the workbook as the package alone describes it.
  declared.sheets[0].col_widths = {{0, 12.5}};
  // Versions 3 to 5 also accept the package's own widths; 6 does not. Column
  // style runs count only in version 6, so the texts without them repeat
  // the others below it and are kept once.
  EXPECT_EQ(table.at(6), (std::vector<std::string>{fp(book, 6, true, true), fp(book, 6, true, false)}));
  // Two texts remain: the workbook as opened, then the one with the declared widths. Their
  // counterparts without style runs are the same texts and drop out.
  EXPECT_EQ(table.at(5), (std::vector<std::string>{fp(book, 5, true, true), fp(declared, 5, true, true)}));
  // Version 3 also accepts texts without the defined names, so there are two times two entries.
  // Those without names come first in each pair.
  EXPECT_EQ(table.at(3), (std::vector<std::string>{fp(book, 3, false, true), fp(book, 3, true, true),
                                                   fp(declared, 3, false, true), fp(declared, 3, true, true)}));
  // Order matters in this table: the first entry of version 6 is the fingerprint that new
  // documents carry and that the migration writes.
  EXPECT_EQ(opened.authority.base->base_fingerprint, table.at(6).front());

  // Widths equal to the declared ones add nothing; an indexed palette adds
  // the texts of the workbook without it.
  model::WorkbookModel plain = book;
  // With column 3 gone, the model's widths equal the declared ones, so the variant with declared
  // widths repeats the first text and one entry is left.
  plain.sheets[0].col_widths = {{0, 12.5}};
  auto plain_base = build_authored_base(plain, sample_declared(), std::nullopt);
  EXPECT_EQ(plain_base->accepted_fingerprints.at(5).size(), 1u);
  model::WorkbookModel paletted = plain;
  paletted.styles.indexed_colors = {"#000000"};
  auto paletted_base = build_authored_base(paletted, sample_declared(), std::nullopt);
  // Two palette choices times two choices for style runs make four texts. Those of the workbook as
  // opened come before those without the palette.
  EXPECT_EQ(paletted_base->accepted_fingerprints.at(6),
            (std::vector<std::string>{fp(paletted, 6, true, true), fp(paletted, 6, true, false),
                                      fp(plain, 6, true, true), fp(plain, 6, true, false)}));
  // A differing declared style sheet adds that workbook's texts.
  model::StyleSheet declared_styles = plain.styles;
  // Dropping the last format is enough to make the declared style sheet differ from the model's
  // own.
  declared_styles.cell_xfs.pop_back();
  auto styled_base = build_authored_base(plain, sample_declared(), declared_styles);
  model::WorkbookModel styled = plain;
  styled.styles = declared_styles;
  // The declared style sheet's texts are added at the end. Passing false for the style runs makes
  // no difference at version 4, since runs count in version 6 alone.
  EXPECT_EQ(styled_base->accepted_fingerprints.at(4).back(), fp(styled, 4, true, false));
}

using Edit = std::function<void(crdt::Doc&, crdt::Transaction&)>;

// The map argument is a handle, so the write reaches the document although it is passed by value.
// A failing ASSERT leaves this helper but not the test that called it.
void set_in(crdt::Transaction& txn, crdt::MapRef map, std::string_view key, Any value) {
  ASSERT_TRUE(map.set(txn, key, std::move(value)).has_value());
}

// Each case makes one edit to a fresh sample document and then reads it in both modes. The two
// expected texts show where strict and lenient reading part ways.
TEST(CollabDocument, ProjectionRefusesBrokenDocuments) {
  struct Case {
    std::string_view name;
    Edit edit;
    std::string strict_error;  // empty: reads
    std::string lenient_error;
  };
  auto meta = [](crdt::Doc& d) { return root_map(d, kMetadataRoot); };
  auto sheets = [](crdt::Doc& d) { return root_map(d, kSheetsRoot); };
  // Appends to the end of the sheet order without touching the sheets root, so a case can name a
  // sheet twice or name one that does not exist.
  auto order_push = [](crdt::Doc& d, crdt::Transaction& t, Any key) {
    ASSERT_TRUE(d.get_or_create_array(kSheetOrderRoot)->push_back(t, {std::move(key)}).has_value());
  };
  const std::string fingerprint_error = "workbook base fingerprint does not match shared state";
  // Strict reading also checks the root names, the key sets and the contents of inactive sheets;
  // lenient reading lets extras pass and names the piece it lacks. Versions and generations are
  // cut toward zero before the check: 6.9 reads as version 6 and -0.5 as generation 0, while -1 is
  // refused.
  const Case cases[] = {
      {"unchanged", [](crdt::Doc&, crdt::Transaction&) {}, "", ""},
      {"fifth root",
       [](crdt::Doc& d, crdt::Transaction& t) { set_in(t, root_map(d, "notes"), "k", Any::null()); },
       "collaborative document roots do not match the schema", ""},
      {"extra metadata key", [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, meta(d), "extra", Any::null()); },
       "workbook metadata keys do not match the schema", ""},
      {"version as text",
       [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, meta(d), "schemaVersion", Any::string("6")); },
       "missing schema version", "missing schema version"},
      {"version 2", [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, meta(d), "schemaVersion", Any::number(2)); },
       "unsupported schema version 2; supported versions are 3 through 6",
       "unsupported schema version 2; supported versions are 3 through 6"},
      {"version 6.9", [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, meta(d), "schemaVersion", Any::number(6.9)); },
       "", ""},
      {"version as integer",
       [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, meta(d), "schemaVersion", Any::integer(6)); }, "", ""},
      {"version 7 as integer",
       [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, meta(d), "schemaVersion", Any::integer(7)); },
       "unsupported schema version 7; supported versions are 3 through 6",
       "unsupported schema version 7; supported versions are 3 through 6"},
      {"fingerprint not text",
       [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, meta(d), "baseFingerprint", Any::number(1)); },
       "missing workbook base fingerprint", "missing workbook base fingerprint"},
      {"foreign fingerprint",
       [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, meta(d), "baseFingerprint", Any::string(std::string(64, 'a'))); },
       fingerprint_error, fingerprint_error},
      {"version 5 under a version 6 fingerprint",
       [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, meta(d), "schemaVersion", Any::number(5)); },
       fingerprint_error, fingerprint_error},
      {"generation -0.5",
       [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, meta(d), "structureGeneration", Any::number(-0.5)); }, "",
       ""},
      {"generation -1",
       [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, meta(d), "structureGeneration", Any::number(-1)); },
       "structure generation is negative", "structure generation is negative"},
      {"generation missing",
       [&](crdt::Doc& d, crdt::Transaction& t) { meta(d).remove(t, "structureGeneration"); },
       "workbook metadata keys do not match the schema", "missing structure generation"},
      {"catalog entry not canonical",
       [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, root_map(d, kCellFormatsRoot), std::string(64, '0'), Any::string("{}")); },
       "", ""},  // filled below from the catalog reader
      {"order repeats a key", [&](crdt::Doc& d, crdt::Transaction& t) { order_push(d, t, Any::string("sheet:0")); },
       "duplicate sheet key sheet:0", "duplicate sheet key sheet:0"},
      {"order names a missing sheet",
       [&](crdt::Doc& d, crdt::Transaction& t) { order_push(d, t, Any::string("sheet:9")); }, "missing sheet sheet:9",
       "missing sheet sheet:9"},
      {"order holds a number", [&](crdt::Doc& d, crdt::Transaction& t) { order_push(d, t, Any::number(0)); },
       "sheet order contains a non-string key", "sheet order contains a non-string key"},
      {"inactive plain value",
       [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, sheets(d), "sheet:7", Any::string("gone")); },
       "sheet sheet:7 is not a map", "sheet sheet:7 is not a map"},
      {"inactive sheet with a broken cell",
       [&](crdt::Doc& d, crdt::Transaction& t) {
         // The new map is not entered in the sheet order, which makes the sheet inactive. Both
         // modes insist that such an entry is a map, but just the strict one looks inside it.
         crdt::MapRef inactive = sheets(d).insert_map(t, "replica:5:0").value();
         // Writing a complete default sheet first makes the broken cell the sole defect, so the
         // expected error cannot come from a missing key.
         ASSERT_TRUE(encode_sheet_map(t, inactive, model::SheetModel{}, model::StyleSheet{}).has_value());
         // A literal whose value is empty. Such a cell has to be left out of the contents map, not
         // stored.
         set_in(t, inactive.get("contents")->as_map(), "0:0", Any::array({Any::integer(0), Any::array({Any::integer(0)})}));
       },
       "empty literal cell content must be omitted", ""},
      {"inactive sheet with an extra key",
       [&](crdt::Doc& d, crdt::Transaction& t) {
         crdt::MapRef inactive = sheets(d).insert_map(t, "replica:5:0").value();
         ASSERT_TRUE(encode_sheet_map(t, inactive, model::SheetModel{}, model::StyleSheet{}).has_value());
         // The sheet is complete apart from this key, so the strict error comes from the surplus
         // and not from a gap.
         set_in(t, inactive, "extra", Any::null());
       },
       "inactive sheet replica:5:0 keys do not match the schema", ""},
      {"extra sheet key",
       [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, sheet_map(d, "sheet:0"), "extra", Any::null()); },
       "sheet sheet:0 keys do not match the schema", ""},
      {"charts missing",
       [&](crdt::Doc& d, crdt::Transaction& t) { sheet_map(d, "sheet:1").remove(t, "charts"); }, "", ""},
      {"name missing", [&](crdt::Doc& d, crdt::Transaction& t) { sheet_map(d, "sheet:1").remove(t, "name"); },
       "sheet sheet:1 keys do not match the schema", "sheet is missing its name"},
      {"name a number",
       [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, sheet_map(d, "sheet:1"), "name", Any::number(1)); },
       "sheet is missing its name", "sheet is missing its name"},
      {"contents a plain value",
       [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, sheet_map(d, "sheet:1"), "contents", Any::null()); },
       "sheet is missing contents", "sheet is missing contents"},
      {"content a map",
       [&](crdt::Doc& d, crdt::Transaction& t) { (void)nested(d, "sheet:1", "contents").insert_map(t, "0:0"); },
       "cell content 0:0 is not an atomic value", "cell content 0:0 is not an atomic value"},
      {"content key not canonical",
       [&](crdt::Doc& d, crdt::Transaction& t) {
         // The content is a valid boolean. What fails is the key, whose row has a leading zero:
         // the same cell must be written as "1:2", or one cell could have two keys.
         set_in(t, nested(d, "sheet:1", "contents"), "01:2", Any::array({Any::integer(0), cell_value(3, Any::boolean(true))}));
       },
       "noncanonical cell key 01:2", "noncanonical cell key 01:2"},
      {"style a number",
       [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, nested(d, "sheet:1", "styles"), "0:0", Any::number(1)); },
       "cell style 0:0 is not a string", "cell style 0:0 is not a string"},
      {"style of a format no entry can ever hold",
       [&](crdt::Doc& d, crdt::Transaction& t) {
         // The value is a string, so it passes the check that refuses a number in the case above
         // and fails at the lookup in the catalog instead.
         set_in(t, nested(d, "sheet:1", "styles"), "3:4", Any::string("format"));
       },
       "cell style 3:4 references an unknown format", "cell style 3:4 references an unknown format"},
      {"styles missing", [&](crdt::Doc& d, crdt::Transaction& t) { sheet_map(d, "sheet:1").remove(t, "styles"); },
       "sheet sheet:1 keys do not match the schema", "sheet is missing styles"},
      {"row heights a string",
       [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, sheet_map(d, "sheet:1"), "rowHeights", Any::string("")); },
       "sheet is missing rowHeights", "sheet is missing rowHeights"},
      {"width of column 16384",
       [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, nested(d, "sheet:1", "colWidths"), "16384", Any::number(3)); },
       "column width key 16384 is out of bounds", "column width key 16384 is out of bounds"},
      {"freeze pane missing",
       [&](crdt::Doc& d, crdt::Transaction& t) { sheet_map(d, "sheet:1").remove(t, "freezePane"); },
       "sheet sheet:1 keys do not match the schema", "sheet is missing freeze pane"},
      {"freeze pane a map",
       [&](crdt::Doc& d, crdt::Transaction& t) { (void)sheet_map(d, "sheet:1").insert_map(t, "freezePane"); },
       "sheet is missing freeze pane", "sheet is missing freeze pane"},
      {"freeze pane a string",
       [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, sheet_map(d, "sheet:1"), "freezePane", Any::string("B2")); },
       "sheet freeze pane is not an array", "sheet freeze pane is not an array"},
      {"hyperlinks missing",
       [&](crdt::Doc& d, crdt::Transaction& t) { sheet_map(d, "sheet:1").remove(t, "hyperlinks"); },
       "sheet sheet:1 keys do not match the schema", "sheet is missing hyperlinks"},
      {"hyperlinks a list",
       [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, sheet_map(d, "sheet:1"), "hyperlinks", Any::array({})); },
       "sheet hyperlinks are not a string", "sheet hyperlinks are not a string"},
      {"charts a number",
       [&](crdt::Doc& d, crdt::Transaction& t) { set_in(t, sheet_map(d, "sheet:1"), "charts", Any::number(0)); },
       "sheet charts are not a string", "sheet charts are not a string"},
      {"merges missing", [&](crdt::Doc& d, crdt::Transaction& t) { sheet_map(d, "sheet:1").remove(t, "merges"); },
       "sheet sheet:1 keys do not match the schema", "sheet is missing merges"},
      {"merges a map",
       [&](crdt::Doc& d, crdt::Transaction& t) { (void)sheet_map(d, "sheet:1").insert_map(t, "merges"); },
       "sheet is missing merges", "sheet is missing merges"},
      {"merges an entry short",
       [&](crdt::Doc& d, crdt::Transaction& t) {
         // The list itself is well formed and its one entry is an array, which leads the reader as
         // far as counting the entry's values: one instead of eight.
         set_in(t, sheet_map(d, "sheet:1"), "merges", Any::array({Any::array({Any::number(0)})}));
       },
       "merge entry must contain eight values", "merge entry must contain eight values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new replica per case keeps an edit from leaking into the cases after it.
    OpenedReplica opened = open_sample();
    {
      // The block ends the transaction before the document is read, so the reads below see the
      // finished edit.
      crdt::Transaction txn(*opened.authority.doc);
      c.edit(*opened.authority.doc, txn);
    }
    // Copied because one case has its texts replaced below, while the table itself is const.
    std::string strict_error = c.strict_error;
    std::string lenient_error = c.lenient_error;
    if (c.name == "catalog entry not canonical") {
      // The entry's text is "{}", two characters long, and the error is reported at its end,
      // column 2. The id in the message is the 64 zeros used as the key.
      strict_error = lenient_error = "invalid cell format " + std::string(64, '0') + ": missing field `font` at line 1 column 2";
    }
    // Both modes read the same edited document, one after the other, so a difference in the result
    // comes from the mode alone.
    auto strict = decode_document(opened.authority, /*strict=*/true);
    EXPECT_EQ(strict ? std::string() : strict.error(), strict_error);
    auto lenient = decode_document(opened.authority, /*strict=*/false);
    EXPECT_EQ(lenient ? std::string() : lenient.error(), lenient_error);
  }
}

// Each case has one root more than the one before, and the error moves on accordingly. This fixes
// the order of the checks: metadata, catalog, sheet order, sheets.
TEST(CollabDocument, MissingRoots) {
  OpenedReplica opened = open_sample();
  struct Case {
    std::vector<std::string_view> roots;
    std::string error;
  };
  const Case cases[] = {
      {{}, "missing workbook metadata"},
      {{kMetadataRoot}, "missing cell format catalog"},
      {{kMetadataRoot, kCellFormatsRoot}, "missing sheet order"},
      {{kMetadataRoot, kCellFormatsRoot, kSheetOrderRoot}, "missing sheet map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // A peer's document that holds only some of the roots.
    Authority partial{crdt::Doc::create(99).value(), opened.authority.base, 0};
    // Bound as const, and searched with find_root, so that looking up a root in the source cannot
    // create one there.
    const crdt::Doc& source = *opened.authority.doc;
    {
      crdt::Transaction txn(*partial.doc);
      for (std::string_view name : c.roots) {
        // The sheet order is an array and cannot go through the map copy below. One key is enough,
        // because the read is expected to stop at the missing sheet map.
        if (name == kSheetOrderRoot) {
          ASSERT_TRUE(partial.doc->get_or_create_array(name)->push_back(txn, {Any::string("sheet:0")}).has_value());
          continue;
        }
        crdt::MapRef from(source.find_root(name));
        crdt::MapRef to = partial.doc->get_or_create_map(name).value();
        // Copies plain values, which is all that the metadata and catalog roots hold. Nested maps
        // would not survive this, and the cases never list the sheets root.
        from.for_each([&](std::string_view key, const crdt::Value& v) { set_in(txn, to, key, v.any); });
      }
    }
    // Read leniently, because the strict mode also checks the set of root names and the aim here
    // is the message for the single missing root.
    auto read = decode_document(partial, /*strict=*/false);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

// Rewrites a bootstrapped document into the given older version, with a
// fingerprint its base accepts for it.
void make_version(Authority& authority, int64_t version) {
  crdt::Doc& doc = *authority.doc;
  crdt::Transaction txn(doc);
  crdt::MapRef metadata = root_map(doc, kMetadataRoot);
  set_in(txn, metadata, "schemaVersion", Any::number(static_cast<double>(version)));
  // The fingerprint has to change along with the version, since a version 5 document with the
  // version 6 text is refused in the cases above.
  set_in(txn, metadata, "baseFingerprint", Any::string(authority.base->accepted_fingerprints.at(version).front()));
  // These are the two sheets of the sample workbook. Sheets that a test adds afterwards have to be
  // brought to the older shape by the test itself.
  for (std::string_view key : {"sheet:0", "sheet:1"}) {
    crdt::MapRef sheet = sheet_map(doc, key);
    // Removes the keys that the older version does not have. Version 5 loses the charts, version 4
    // the hyperlinks as well, and version 3 also the freeze pane.
    if (version < 6) sheet.remove(txn, "charts");
    if (version < 5) sheet.remove(txn, "hyperlinks");
    if (version < 4) sheet.remove(txn, "freezePane");
  }
}

// For each older version this checks the projection first, then that the migration keeps the same
// result. The edits to widths and heights separate values of the document from values of the base.
TEST(CollabDocument, OlderVersionsTakeWhatTheyLackFromTheBase) {
  const model::WorkbookModel book = sample_workbook();
  const model::WorkbookModel expected = testing::expected_projection(book);
  for (int64_t version = 3; version <= 5; ++version) {
    SCOPED_TRACE(version);
    OpenedReplica opened = open_sample(book);
    make_version(opened.authority, version);
    {
      // Column 3 is undeclared: a document without it projects the model's
      // width; row 2 is declared, so a document without it has none.
      crdt::Transaction txn(*opened.authority.doc);
      nested(*opened.authority.doc, "sheet:0", "colWidths").remove(txn, "3");
      nested(*opened.authority.doc, "sheet:0", "rowHeights").remove(txn, "2");
      // Column 0 is declared by the package and present in the document. The document's 40 must
      // win over the 12.5 of the base.
      set_in(txn, nested(*opened.authority.doc, "sheet:0", "colWidths"), "0", Any::number(40));
    }
    auto read = decode_document(opened.authority, /*strict=*/true);
    ASSERT_TRUE(read.has_value()) << read.error();
    const model::SheetModel& sheet = read->model.sheets[0];
    // Column 0 has the document's 40. Column 3 was removed but is undeclared, so the model's 9
    // fills in.
    EXPECT_EQ(sheet.col_widths, (DimensionMap{{0, 40.0}, {3, 9.0}}));
    EXPECT_TRUE(sheet.row_heights.empty());
    // At versions 4 and 5 the pane comes from the document, at version 3 from the base. Hyperlinks
    // come from the base at versions 3 and 4, charts at all three.
    EXPECT_EQ(sheet.freeze_pane, book.sheets[0].freeze_pane);
    EXPECT_EQ(sheet.hyperlinks, book.sheets[0].hyperlinks);
    EXPECT_EQ(sheet.charts, book.sheets[0].charts);

    // The migration writes what the projection read, and then reads alike.
    auto migrated = hydrate_document(opened.authority);
    ASSERT_TRUE(migrated.has_value()) << migrated.error();
    // True reports that the document was brought up to the current version.
    EXPECT_TRUE(*migrated);
    crdt::MapRef metadata = root_map(*opened.authority.doc, kMetadataRoot);
    EXPECT_TRUE(value_at(metadata, "schemaVersion") == Any::number(6));
    EXPECT_TRUE(value_at(metadata, "baseFingerprint") == Any::string(opened.authority.base->base_fingerprint));
    // The projection took this 9 from the base. After the migration it stands in the document
    // itself.
    EXPECT_TRUE(value_at(nested(*opened.authority.doc, "sheet:0", "colWidths"), "3") == Any::number(9));
    auto again = decode_document(opened.authority, /*strict=*/true);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(testing::model_difference(again->model, read->model), "");
    // A second run finds nothing to upgrade and returns false, so it can be repeated without
    // further effect.
    EXPECT_FALSE(hydrate_document(opened.authority).value());
  }
}

TEST(CollabDocument, VersionThreeIgnoresPanesAndMigrationFillsInactiveSheets) {
  OpenedReplica opened = open_sample();
  // Turns the two sample sheets into version 3 ones, without panes, hyperlinks or charts. The
  // block below then adds what this version has to ignore or lack.
  make_version(opened.authority, 3);
  crdt::Doc& doc = *opened.authority.doc;
  {
    crdt::Transaction txn(doc);
    // At version 6 a text in this place is refused as not being an array. Version 3 has no such
    // key, so the reader must not look at it.
    set_in(txn, sheet_map(doc, "sheet:0"), "freezePane", Any::string("ignored"));
    crdt::MapRef inactive = root_map(doc, kSheetsRoot).insert_map(txn, "replica:3:1").value();
    ASSERT_TRUE(encode_sheet_map(txn, inactive, model::SheetModel{}, model::StyleSheet{}).has_value());
    // The encoder writes the current layout, so the three newer keys are removed by hand to give
    // the inactive sheet the version 3 shape.
    for (std::string_view key : {"freezePane", "hyperlinks", "charts"}) inactive.remove(txn, key);
  }
  auto read = decode_document(opened.authority, /*strict=*/false);
  ASSERT_TRUE(read.has_value()) << read.error();
  // The pane comes from the base, not from the text that was put in the document.
  EXPECT_EQ(read->model.sheets[0].freeze_pane, sample_workbook().sheets[0].freeze_pane);
  ASSERT_TRUE(hydrate_document(opened.authority).value());
  crdt::MapRef inactive = sheet_map(doc, "replica:3:1");
  // The inactive sheet has no authored counterpart to copy from, so the migration gives it the
  // empty forms.
  EXPECT_TRUE(value_at(inactive, "freezePane") == Any::null());
  EXPECT_TRUE(value_at(inactive, "hyperlinks") == Any::string("[]"));
  EXPECT_TRUE(value_at(inactive, "charts") == Any::string("[]"));
  // For an authored sheet the migration writes the base's pane over the text that version 3
  // ignored. Otherwise that text would make the version 6 document unreadable.
  EXPECT_TRUE(value_at(sheet_map(doc, "sheet:0"), "freezePane") ==
              encode_freeze_pane(sample_workbook().sheets[0].freeze_pane));
  EXPECT_TRUE(decode_document(opened.authority, /*strict=*/true).has_value());
}

// A missing charts key and an empty chart list mean different things at version 6, and the two
// halves of this test hold them apart.
TEST(CollabDocument, ChartsOfVersionSix) {
  OpenedReplica opened = open_sample();
  crdt::Doc& doc = *opened.authority.doc;
  {
    crdt::Transaction txn(doc);
    // Without the key, the projection falls back to the charts of the base, even in a strict read.
    sheet_map(doc, "sheet:0").remove(txn, "charts");
  }
  EXPECT_EQ(decode_document(opened.authority, true)->model.sheets[0].charts, sample_workbook().sheets[0].charts);
  {
    crdt::Transaction txn(doc);
    // An explicit empty list says that the sheet has no charts, so the base's chart must not come
    // back.
    set_in(txn, sheet_map(doc, "sheet:0"), "charts", Any::string("[]"));
  }
  EXPECT_TRUE(decode_document(opened.authority, true)->model.sheets[0].charts.empty());
}

TEST(CollabDocument, SharedChartsTakeTheAnchorOfTheEarliestSheet) {
  model::WorkbookModel book = sample_workbook();
  // Both charts use the part of the chart on the first sheet. The first also has its anchor index
  // 0 but starts at row 40 instead of 3; the second has index 1.
  book.sheets[1].charts = {chart("xl/charts/chart1.xml", 0, two_cell(40)),
                           chart("xl/charts/chart1.xml", 1, two_cell(50))};
  OpenedReplica opened = open_sample(book);
  const auto& sheets = opened.projection.model.sheets;
  // Part and index match the first sheet's chart, so its anchor from row 3 replaces the one from
  // row 40.
  EXPECT_EQ(sheets[1].charts[0].anchor, book.sheets[0].charts[0].anchor);
  EXPECT_EQ(sheets[1].charts[1].anchor, book.sheets[1].charts[1].anchor);  // another anchor index

  // Moving the anchor cells leaves the replica state alone; another extent
  // of a one-cell anchor does not.
  ReplicaState moved = opened.projection.replica;
  model::SheetChart shifted = sheets[0].charts[0];
  std::get<model::TwoCellAnchor>(shifted.anchor).from.row += 7;
  // Replaces the shape of the first chart on the first sheet by one whose starting row went from 3
  // to 10.
  moved.sheet_charts[0][0] = chart_shape_of(shifted);
  EXPECT_TRUE(replica_state_eq(moved, opened.projection.replica));
  model::SheetChart one = chart("p", 0, model::OneCellAnchor{{0, 0, 0, 0}, {10, 10}});
  model::SheetChart wider = one;
  // A one-cell anchor has its size in the extent, so a width of 11 instead of 10 must give another
  // shape.
  std::get<model::OneCellAnchor>(wider.anchor).extent.cx = 11;
  EXPECT_FALSE(chart_shape_of(one) == chart_shape_of(wider));
  // The extent is put back first, so that the starting column is the one thing left that differs.
  std::get<model::OneCellAnchor>(wider.anchor).extent.cx = 10;
  std::get<model::OneCellAnchor>(wider.anchor).from.col = 3;
  EXPECT_TRUE(chart_shape_of(one) == chart_shape_of(wider));
}

// Authored data is found through the sheet key, not through position or content. One added sheet
// has a key that names no bootstrap sheet, the other a second spelling of one that does.
TEST(CollabDocument, ReplicaSheetsHaveNoAuthoredData) {
  OpenedReplica opened = open_sample();
  crdt::Doc& doc = *opened.authority.doc;
  {
    crdt::Transaction txn(doc);
    crdt::MapRef added = root_map(doc, kSheetsRoot).insert_map(txn, "replica:7:0").value();
    model::SheetModel sheet;
    sheet.name = "Added";
    sheet.cells[{0, 0}] = model::SheetCell{CellValue::number(1), {}, {}};
    ASSERT_TRUE(encode_sheet_map(txn, added, sheet, opened.projection.model.styles).has_value());
    // Inserted at the front, so the added sheet is sheets[0] below and shifts the authored sheets
    // by one. Matching authored data by position would go wrong here.
    ASSERT_TRUE(doc.get_or_create_array(kSheetOrderRoot)->insert(txn, 0, {Any::string("replica:7:0")}).has_value());
    // sheet:+0 names the first bootstrap sheet again, with its authored data.
    crdt::MapRef second = root_map(doc, kSheetsRoot).insert_map(txn, "sheet:+0").value();
    // The content is that of the empty second sheet while the key points to the first. Authored
    // data that shows up later can therefore have come by way of the key alone.
    ASSERT_TRUE(encode_sheet_map(txn, second, sample_workbook().sheets[1], sample_workbook().styles).has_value());
    ASSERT_TRUE(doc.get_or_create_array(kSheetOrderRoot)->push_back(txn, {Any::string("sheet:+0")}).has_value());
  }
  auto read = decode_document(opened.authority, true);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Two sheets from the bootstrap and two added ones, in the order replica:7:0, sheet:0, sheet:1,
  // sheet:+0.
  ASSERT_EQ(read->model.sheets.size(), 4u);
  const model::SheetModel& added = read->model.sheets[0];
  EXPECT_EQ(added.name, "Added");
  // The encoded sheet model set neither a default height nor column styles, and there is no base
  // sheet to supply them.
  EXPECT_FALSE(added.default_row_height.has_value());
  EXPECT_FALSE(added.custom_height);
  EXPECT_TRUE(added.column_styles.empty());
  const model::SheetModel& again = read->model.sheets[3];
  // The column styles and the height of 15 belong to the first sample sheet, although the map was
  // written from the second.
  EXPECT_EQ(again.column_styles, sample_workbook().sheets[0].column_styles);
  EXPECT_EQ(again.default_row_height, 15.0);
  // The ids are kept by the text of the key, so sheet:0 and sheet:+0 count as two entries although
  // both lead to the same authored sheet.
  EXPECT_EQ(read->replica.sheet_map_ids.size(), 4u);
}

TEST(CollabDocument, MigrationRepairsTheSheetOrder) {
  OpenedReplica opened = open_sample();
  crdt::Doc& doc = *opened.authority.doc;
  crdt::ArrayRef order = doc.get_or_create_array(kSheetOrderRoot).value();
  {
    crdt::Transaction txn(doc);
    // The order is now sheet:0, sheet:1, sheet:0, sheet:2, sheet:1. The first mention of each key
    // is to stay and the later ones are to go, which leaves 0, 1, 2.
    ASSERT_TRUE(order.push_back(txn, {Any::string("sheet:0"), Any::string("sheet:2"), Any::string("sheet:1")}).has_value());
    // The order names sheet:2, so it needs a map. Otherwise the document would also be lacking a
    // sheet.
    crdt::MapRef third = root_map(doc, kSheetsRoot).insert_map(txn, "sheet:2").value();
    ASSERT_TRUE(encode_sheet_map(txn, third, model::SheetModel{}, model::StyleSheet{}).has_value());
  }
  auto migrated = hydrate_document(opened.authority);
  ASSERT_TRUE(migrated.has_value()) << migrated.error();
  // The result is false although the order below has been repaired, so a caller cannot take false
  // to mean that the document is unchanged.
  EXPECT_FALSE(*migrated);  // current otherwise
  EXPECT_EQ(read_sheet_order(order).value(), (std::vector<std::string>{"sheet:0", "sheet:1", "sheet:2"}));
}

TEST(CollabDocument, MigrationOfAnotherAcceptedFingerprintChangesOneKey) {
  OpenedReplica opened = open_sample();
  crdt::Doc& doc = *opened.authority.doc;
  const auto& accepted = opened.authority.base->accepted_fingerprints.at(6);
  // Guards the use of index 1 below, which is the accepted text that leaves out the column style
  // runs.
  ASSERT_EQ(accepted.size(), 2u);
  {
    crdt::Transaction txn(doc);
    set_in(txn, root_map(doc, kMetadataRoot), "baseFingerprint", Any::string(accepted[1]));
  }
  // Taken after the edit above, so the difference measured below is the work of the migration
  // alone.
  const uint32_t clock = doc.state_vector().get(doc.client_id());
  EXPECT_TRUE(hydrate_document(opened.authority).value());
  // One clock step is one written value: the fingerprint is replaced by the current text and the
  // rest of the document is left as it is.
  EXPECT_EQ(doc.state_vector().get(doc.client_id()), clock + 1);

  {
    crdt::Transaction txn(doc);
    // Has the length of a fingerprint but is not in the accepted table, so the migration has to
    // refuse it instead of overwriting it.
    set_in(txn, root_map(doc, kMetadataRoot), "baseFingerprint", Any::string(std::string(64, 'b')));
  }
  auto refused = hydrate_document(opened.authority);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "workbook base fingerprint does not match shared state");
}

TEST(CollabDocument, MigrationRefusals) {
  struct Case {
    Any version;
    std::string error;
  };
  // The version is limited to the 64-bit integer range, so -1e300 is reported as the smallest such
  // integer. The text "6" counts as no version at all.
  const Case cases[] = {
      {Any::number(2), "unsupported schema version 2; supported versions are 3 through 6"},
      {Any::number(7), "unsupported schema version 7; supported versions are 3 through 6"},
      {Any::number(-1e300), "unsupported schema version -9223372036854775808; supported versions are 3 through 6"},
      {Any::string("6"), "missing schema version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    OpenedReplica opened = open_sample();
    {
      crdt::Transaction txn(*opened.authority.doc);
      set_in(txn, root_map(*opened.authority.doc, kMetadataRoot), "schemaVersion", c.version);
    }
    auto result = hydrate_document(opened.authority);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
  Authority empty{crdt::Doc::create(5).value(), open_sample().authority.base, 0};
  // A document without roots yields the message about the version. The projection of such a
  // document reports the missing metadata instead, as MissingRoots shows.
  EXPECT_EQ(hydrate_document(empty).error(), "missing schema version");
}

TEST(CollabDocument, HydrationReplaysWholeStates) {
  OpenedReplica opened = open_sample();
  // The copy has an id of its own, 77, and starts empty. All that it holds later comes from the
  // replayed state.
  auto copy = crdt::Doc::create(77).value();
  const std::vector<uint8_t> state = encode_document_state(*opened.authority.doc);
  ASSERT_TRUE(hydrate_from_update(*copy, state).has_value());
  EXPECT_EQ(copy->state_vector(), opened.authority.doc->state_vector());
  // Encoding the copy gives the same bytes, so the encoded state does not depend on which replica
  // produced it.
  EXPECT_EQ(encode_document_state(*copy), state);
  Authority replica{std::move(copy), opened.authority.base, 0};
  EXPECT_EQ(testing::model_difference(decode_document(replica, true)->model, opened.projection.model), "");
  // The bootstrap client is the single writer so far. Neither the opened document nor client 77
  // has added anything under its own id.
  EXPECT_EQ(state_vector_entry_count(replica), 1u);
  // One above the limit of 65536, the smallest count for which the message applies.
  EXPECT_EQ(state_vector_limit_message(65537), "state vector contains 65537 entries, exceeds the 65536-entry limit");

  auto target = crdt::Doc::create(78).value();
  // Half of a valid state, so the input starts out well formed and breaks off in the middle.
  const std::vector<uint8_t> cut(state.begin(), state.begin() + state.size() / 2);
  auto refused = hydrate_from_update(*target, cut);
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().empty());
  // A refused update must leave the target empty, without the part that could still be read.
  EXPECT_TRUE(target->state_vector().empty());
}

}  // namespace document_test
}  // namespace cmx::collab
