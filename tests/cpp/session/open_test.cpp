// Opening: a complete session from a hand-made package, one refusal per
// class, and the record's lifecycle (version text, listeners, source table).
#include <gtest/gtest.h>

#include <set>

#include "collab/cell_formats.h"
#include "json/style_records.h"
#include "model/address.h"
#include "opc/zip_writer.h"
#include "session/open.h"
#include "session/recalc_requests.h"
#include "session/save.h"
#include "session/set_cells.h"
#include "session_test_util.h"

namespace cmx::session {
namespace {

using testing::named_sheets;
using testing::Package;
using testing::zip;

// Writes the parts of the basic package and then a second xl/workbook.xml, so two entries share
// one name byte for byte. The writer accepts the repeat, which leaves the refusal to whoever reads
// the archive. The checks are EXPECT because ASSERT returns without a value and can't be used in a
// function that returns one.
std::string duplicate_entry_zip() {
  opc::ZipWriter writer;
  for (const opc::PackagePart& part : Package::basic().parts) EXPECT_TRUE(writer.add_deflated(part.name, part.bytes));
  EXPECT_TRUE(writer.add_deflated("xl/workbook.xml", "<x/>"));
  return writer.finish().value();
}

// Each row goes through the same bootstrap_session call and differs only in its bytes or client
// id, so a new kind of refusal needs just a new row.
TEST(Open, RefusalsOnePerClass) {
  struct Case {
    std::string_view name;
    std::string bytes;
    // Empty opens the workbook alone; a value asks for a collaborative replica under that id.
    std::optional<uint64_t> client_id;
    EngineErrorKind kind;
    // Left empty, only the error kind is compared, for refusals whose wording this test doesn't
    // pin.
    std::string message;
  };
  const Case cases[] = {
      {"not an archive", "PK\x03\x04 not really", {}, EngineErrorKind::Package, ""},
      // Names that repeat byte for byte also normalise alike, so the archive
      // reader refuses them before the session's own check.
      {"two entries of one name", duplicate_entry_zip(), {}, EngineErrorKind::Package,
       "duplicate normalized zip entry path: xl/workbook.xml"},
      {"no workbook part", zip(Package::basic().erase("xl/workbook.xml")), {}, EngineErrorKind::Spreadsheet, ""},
      {"sheets differing in case", zip(named_sheets({"Data", "DATA"})), {}, EngineErrorKind::InvalidOperation,
       "duplicate sheet name: DATA"},
      {"no sheets", zip(named_sheets({})), {}, EngineErrorKind::NoSheets, "workbook has no sheets"},
      {"client id 2^53", zip(Package::basic()), uint64_t{1} << 53, EngineErrorKind::InvalidClientId,
       "collaboration client ID 9007199254740992 exceeds 9007199254740991"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = bootstrap_session(c.bytes, true, c.client_id);
    // Fatal on purpose: the lines below read error(), which an opened session doesn't have. The
    // trace names the row that got through.
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, c.kind) << engine_error_display(session.error());
    if (!c.message.empty()) {
      EXPECT_EQ(engine_error_display(session.error()), c.message);
    }
  }
}

// The accepting side of the limit whose refusing side is the 2^53 row above: 2^53 - 1 is
// 9007199254740991, the very number that refusal names as the maximum.
TEST(Open, LargestClientIdIsAccepted) {
  auto session = bootstrap_session(zip(Package::basic()), true, (uint64_t{1} << 53) - 1);
  ASSERT_TRUE(session) << engine_error_display(session.error());
  EXPECT_TRUE(session.value()->collaborative());
}

TEST(Open, CompleteSession) {
  // The helper gives the second sheet a 2 in A1, which is how the model check below tells the
  // sheets apart.
  const std::string bytes = zip(named_sheets({"One", "Two"}));
  auto opened = bootstrap_session(bytes, /*keep_cached=*/true, std::nullopt);
  ASSERT_TRUE(opened) << engine_error_display(opened.error());
  WorkbookSession& session = *opened.value();
  ASSERT_EQ(session.model.sheets.size(), 2u);
  EXPECT_EQ(session.model.sheets[1].cells.at({0, 0}).value, model::CellValue::number(2));
  EXPECT_FALSE(session.collaborative());
  EXPECT_NE(session.engine, nullptr);
  EXPECT_TRUE(session.source_package.has_value());
  ASSERT_NE(session.source_bytes, nullptr);
  // The source is kept byte for byte as it was given, not as a package written out again.
  EXPECT_EQ(*session.source_bytes, bytes);
  EXPECT_EQ(session.revision, 0u);
  EXPECT_EQ(session.generation, 0u);
  EXPECT_FALSE(session.calculated);
  EXPECT_EQ(session.last_calculation.changed, 0u);
  EXPECT_EQ(session.active_sheet, 0u);
  // One entry per sheet in every source list, each taken from the package.
  EXPECT_EQ(session.sheet_sources.origins, (std::vector<SheetOrigin>{{1, 0}, {1, 1}}));
  EXPECT_EQ(session.sheet_sources.source_maps.size(), 2u);
  // Fatal because the next line indexes [1], which a shorter list would make undefined behaviour.
  ASSERT_EQ(session.sheet_sources.move_maps.size(), 2u);
  EXPECT_EQ(session.sheet_sources.move_maps[1], identity_move_map());
  // One flag per sheet: zero marks a sheet that came with the package rather than one added later.
  EXPECT_EQ(session.sheet_sources.added, (std::vector<uint8_t>{0, 0}));
  // Opening fills no view; the slot stays empty until something asks for one. It can be looked at
  // only inside the callback given to with.
  EXPECT_FALSE(session.view_cache.with([](auto& slot) { return slot.has_value(); }));

  // The same bytes opened without keeping cached state: the session is still valid but its engine
  // is null, so code that uses the engine has to allow for that.
  auto uncached = bootstrap_session(bytes, /*keep_cached=*/false, std::nullopt);
  ASSERT_TRUE(uncached);
  EXPECT_EQ(uncached.value()->engine, nullptr);
}

// The shared-string indices a save checks cells against are held once, in
// the session's source table: neither the record as read nor the record a
// save reads again keeps them too.
TEST(Open, StringIndicesAreHeldOnceInTheSourceTable) {
  const std::string ns = std::string(reader::testing::kMainNs);
  Package pkg = named_sheets({"Data"});
  // The indices run against the order of the cells: A1 points at string 1 (beta) and B2 at string
  // 0 (alpha). A table that recorded a cell's position in place of its index would therefore not
  // match.
  pkg.set("xl/worksheets/sheet1.xml", "<worksheet xmlns=\"" + ns +
                                          "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>1</v></c></row>"
                                          "<row r=\"2\"><c r=\"B2\" t=\"s\"><v>0</v></c></row></sheetData></worksheet>");
  pkg.set("xl/sharedStrings.xml", "<sst xmlns=\"" + ns + "\"><si><t>alpha</t></si><si><t>beta</t></si></sst>");
  auto opened = bootstrap_session(zip(pkg), /*keep_cached=*/true, std::nullopt);
  ASSERT_TRUE(opened) << engine_error_display(opened.error());
  const WorkbookSession& session = *opened.value();
  // Keys are zero-based row and column, values the shared-string index: A1 is {0, 0} with 1, and
  // B2 is {1, 1} with 0.
  EXPECT_EQ(session.sheet_sources.source_maps.at(0), (CellOriginMap{{{0, 0}, 1}, {{1, 1}, 0}}));
  EXPECT_TRUE(session.source_package->sheets.at(0).shared_string_cells.empty());
  auto complete = complete_source_package(session);
  ASSERT_TRUE(complete) << engine_error_display(complete.error());
  EXPECT_TRUE(complete->sheets.at(0).shared_string_cells.empty());
  // Shows that the record read again does hold the sheet's two cells, so the empty index list
  // above doesn't come from an empty read.
  EXPECT_EQ(complete->base_model.sheets.at(0).cells.size(), 2u);
}

// A cell's style index past the workbook's two formats refuses the
// workbook, the model's marker of no style (UINT32_MAX) as any other, alone
// or collaborative, and a number past 32 bits too.
TEST(Open, CellStyleIndicesPastTheFormats) {
  struct Case {
    const char* s;
    // Left empty in the rows that are refused, where there is no A1 to compare.
    std::optional<uint32_t> style;  // of A1 when the workbook opens
    bool opens;
  };
  const Case cases[] = {
      {"0", 0u, true},
      {"1", 1u, true},
      {"2", {}, false},
      {"4294967294", {}, false},
      {"4294967295", {}, false},
      // Too large for 32 bits names no format either, and is refused alike.
      {"4294967296", {}, false},
  };
  for (const Case& c : cases) {
    // XML allows more than one space after a tag name, so both spellings mean the same cell and
    // must give the same outcome.
    for (const char* tag : {"<c ", "<c  "}) {
      for (const std::optional<uint64_t> client : {std::optional<uint64_t>(), std::optional<uint64_t>(5)}) {
        SCOPED_TRACE(std::string(c.s) + " after «" + tag + "»" + (client ? " collaborative" : ""));
        Package pkg = Package::basic();
        const std::string styles_open = "<styleSheet xmlns=\"" + std::string(reader::testing::kMainNs) + "\">";
        pkg.set("xl/_rels/workbook.xml.rels",
                reader::testing::rels_part({{"rId1", "worksheet", "worksheets/sheet1.xml", ""},
                                            {"rId2", "styles", "styles.xml", ""}}));
        // Two cellXfs entries make 0 and 1 the valid indices and 2 the first one past the end.
        pkg.set("xl/styles.xml", styles_open + "<fonts><font/><font><b/></font></fonts><cellXfs><xf fontId=\"0\"/>"
                                               "<xf fontId=\"1\"/></cellXfs></styleSheet>");
        pkg.set("xl/worksheets/sheet1.xml", "<worksheet xmlns=\"" + std::string(reader::testing::kMainNs) +
                                                "\"><sheetData><row r=\"1\">" + tag + "r=\"A1\" s=\"" + c.s +
                                                "\"><v>1</v></c></row></sheetData></worksheet>");
        auto session = bootstrap_session(zip(pkg), true, client);
        if (!c.opens) {
          ASSERT_FALSE(session);
          EXPECT_EQ(session.error().kind, EngineErrorKind::InvalidOperation);
          EXPECT_EQ(engine_error_display(session.error()), "workbook contains an invalid cell style index");
          // A refused workbook has no session, so the checks on A1 below apply only to rows that
          // open.
          continue;
        }
        ASSERT_TRUE(session) << engine_error_display(session.error());
        // A reference into the model the session owns, valid only while this round's session
        // lives.
        const model::SheetCell& a1 = session.value()->model.sheets[0].cells.at({0, 0});
        EXPECT_EQ(a1.value, model::CellValue::number(1));
        EXPECT_EQ(a1.style, c.style);
      }
    }
  }
}

// Style 0 is the default format even without a style sheet: such a cell
// opens, plain and collaborative, and its workbook edits and saves.
TEST(Open, StyleZeroWithoutAStyleSheet) {
  Package pkg = Package::basic();
  // A1 has a style and a value, B1 a style and nothing else, so a cell without content is covered
  // too.
  pkg.set("xl/worksheets/sheet1.xml", "<worksheet xmlns=\"" + std::string(reader::testing::kMainNs) +
                                          "\"><sheetData><row r=\"1\"><c r=\"A1\" s=\"0\"><v>4</v></c>"
                                          "<c r=\"B1\" s=\"0\"/></row></sheetData></worksheet>");
  const std::string bytes = zip(pkg);
  for (const std::optional<uint64_t> client : {std::optional<uint64_t>(), std::optional<uint64_t>(5)}) {
    SCOPED_TRACE(client ? "collaborative" : "plain");
    auto opened = bootstrap_session(bytes, true, client);
    ASSERT_TRUE(opened) << engine_error_display(opened.error());
    WorkbookSession& s = *opened.value();
    EXPECT_EQ(s.model.sheets[0].cells.at({0, 0}).value, model::CellValue::number(4));
    // Writes a formula into A2, which is {1, 0} in the model. The edit itself brings the result up
    // to date: A1 holds 4, so the next line finds 8 without a separate recalculation.
    ASSERT_TRUE(set_cell(s, 0, model::parse_cell_ref("A2").value(), "=A1*2", std::nullopt));
    EXPECT_EQ(s.model.sheets[0].cells.at({1, 0}).value, model::CellValue::number(8));
    auto saved = save_workbook(s);
    ASSERT_TRUE(saved) << engine_error_display(saved.error());
    // Opens the saved bytes in the same mode as the first time, so a save that produced a workbook
    // this reader refuses would show here.
    auto again = bootstrap_session(*saved, true, client);
    ASSERT_TRUE(again) << engine_error_display(again.error());
    EXPECT_EQ(again.value()->model.sheets[0].cells.at({1, 0}).value, model::CellValue::number(8));
  }
}

// A cell format whose catalog text would pass the collaborative document's
// size limit is refused for what it is, plain and collaborative, at the
// limit and one byte past it.
TEST(Open, CellFormatAboveTheCatalogLimit) {
  // Builds a workbook whose second cell format uses a number format of code_bytes zeros, so the
  // length of its catalog text can be set to the byte.
  auto book = [](size_t code_bytes) {
    Package pkg = Package::basic();
    pkg.set("xl/styles.xml", "<styleSheet xmlns=\"" + std::string(reader::testing::kMainNs) +
                                 "\"><numFmts><numFmt numFmtId=\"164\" formatCode=\"" + std::string(code_bytes, '0') +
                                 "\"/></numFmts><cellXfs><xf/><xf numFmtId=\"164\"/></cellXfs></styleSheet>");
    return zip(pkg);
  };
  // The same format with an empty pattern: its JSON length is what the text costs before the
  // pattern's first character.
  model::CellFormat probe;
  probe.number_format = model::CustomPattern{""};
  // A zero needs no escaping in JSON, so each one adds exactly one byte. Were the limit 1000 bytes
  // and the empty format 40, 960 zeros would land on the limit and 961 one past it. Measuring the
  // probe keeps this right if the JSON form changes.
  const size_t at_limit = collab::kMaxCellFormatTextBytes - json::cell_format_to_json(probe).size();
  for (const std::optional<uint64_t> client : {std::optional<uint64_t>(), std::optional<uint64_t>(5)}) {
    SCOPED_TRACE(client ? "collaborative" : "plain");
    auto fits = bootstrap_session(book(at_limit), true, client);
    EXPECT_TRUE(fits) << engine_error_display(fits.error());
    auto refused = bootstrap_session(book(at_limit + 1), true, client);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, EngineErrorKind::InvalidOperation);
    EXPECT_EQ(engine_error_display(refused.error()), "workbook contains a cell format above its size limit");
  }
}

TEST(Open, ActiveTabPastTheSheetsOpensTheFirst) {
  Package pkg = named_sheets({"One", "Two"});
  // Tabs count from zero: with two sheets, 1 is the last valid tab, 2 the first past the end and 7
  // well past it. Both of the latter fall back to sheet 0 and don't refuse the workbook.
  for (const auto& [tab, expected] : std::vector<std::pair<int, uint32_t>>{{1, 1}, {2, 0}, {7, 0}}) {
    SCOPED_TRACE(tab);
    pkg.set("xl/workbook.xml",
            reader::testing::workbook_part(
                "<sheet name=\"One\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Two\" sheetId=\"2\" r:id=\"rId2\"/>",
                "<bookViews><workbookView activeTab=\"" + std::to_string(tab) + "\"/></bookViews>"));
    auto session = bootstrap_session(zip(pkg), true, std::nullopt);
    ASSERT_TRUE(session) << engine_error_display(session.error());
    EXPECT_EQ(session.value()->active_sheet, expected);
  }
}

TEST(Open, VersionTextAndIdentifiers) {
  const std::string bytes = zip(Package::basic());
  std::set<std::string> ids;
  // Repeating matters for the random digits: a digit drawn freely would land among the four
  // allowed at position 16 one time in four, so a single round could pass by luck.
  for (int round = 0; round < 20; ++round) {
    auto session = bootstrap_session(bytes, true, std::nullopt);
    ASSERT_TRUE(session);
    const std::string version = session_version(*session.value());
    // 32 hex digits of the id, a dash and the revision, which is the single digit 0 on a fresh
    // session: 32 + 1 + 1 = 34.
    ASSERT_EQ(version.size(), 34u);
    EXPECT_EQ(version.substr(32), "-0");
    const std::string id = session.value()->version_id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // In a UUID written without dashes, position 12 holds the version, here 4 for random, and
    // position 16 the variant, whose two fixed top bits leave 8, 9, a or b.
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
    ids.insert(id);
  }
  // The rounds open identical bytes, so distinct ids show that the id belongs to the session and
  // not to the workbook.
  EXPECT_EQ(ids.size(), 20u);
}

TEST(Listeners, EachGetsItsOwnCopyInIdOrder) {
  ChangeListeners listeners;
  // Each call leaves its listener's letter and the size of the update it saw; b adds the number of
  // the source.
  std::vector<std::string> calls;
  const uint64_t first = listeners.add([&](ChangeEvent event) {
    calls.push_back("a" + std::to_string(event.update.size()));
    event.update.clear();  // a listener's copy is its own
  });
  listeners.add([&](ChangeEvent event) {
    calls.push_back("b" + std::to_string(event.update.size()) + std::to_string(static_cast<int>(event.source)));
  });
  // A callback may remove a listener: nothing runs under the registry's lock.
  listeners.add([&](ChangeEvent) { listeners.remove(first); });
  // The first listener sees 3 bytes and clears its copy, the second still sees 3 from source 1
  // (b31), and the third then removes the first.
  notify_change_listeners(listeners, ChangeEvent{{1, 2, 3}, ChangeSource::Remote});
  // With the first listener gone only b02 is added: no bytes, source 2. The third listener asks
  // again to remove an id that has already left, which must do no harm.
  notify_change_listeners(listeners, ChangeEvent{{}, ChangeSource::Recalculation});
  EXPECT_EQ(calls, (std::vector<std::string>{"a3", "b31", "b02"}));
  // An empty registry has to take a notification too, with nothing to call.
  ChangeListeners none;
  notify_change_listeners(none, ChangeEvent{{1}, ChangeSource::Local});
}

// An exception that leaves the callback marks the lock as poisoned, but later callers still get
// in. The mark is information, not a refusal.
TEST(Locked, PoisonedMutexIsUsedAllTheSame) {
  Locked<std::vector<int>> locked;
  try {
    locked.with([](std::vector<int>& data) {
      data.push_back(1);
      throw std::runtime_error("failed while held");
    });
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(locked.poisoned());
  // The 1 pushed before the throw is still there, so the size is 2: nothing is rolled back, and a
  // callback that can throw must leave the data usable at each step.
  EXPECT_EQ(locked.with([](std::vector<int>& data) {
    data.push_back(2);
    return data.size();
  }), 2u);
}

TEST(Session, SheetLookupByIndex) {
  auto session = bootstrap_session(zip(Package::basic()), true, std::nullopt);
  ASSERT_TRUE(session);
  EXPECT_TRUE(sheet_at_or_error(*session.value(), 0));
  // The basic package has one sheet, so 1 is the first index past the end. The message gives the
  // index as passed, counted from zero.
  auto missing = sheet_at_or_error(*session.value(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(engine_error_display(missing.error()), "sheet 1 out of range");
}

}  // namespace
}  // namespace cmx::session
