// The structured export document: whole random documents read back what was
// written, in declaration order and from the value tree's byte order alike,
// with byte counters equal to the written lengths; fixed texts for the
// record forms; and every refusal of the strict reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"
#include "json/record_test_support.h"

namespace cmx::json {
namespace {

using testing::RandomRecords;

// Builds random export values from one seeded generator, for the tests to push through the
// writers, byte counters and readers. content() draws a document by calling the smaller builders,
// down to identities, source parts and optional texts, while the Markdown test calls anchor() and
// diagnostic() directly. They share r_, so the order of calls decides the values. The values have
// the right types but are not made to agree with one another. The fixed cases further down pass
// literal JSON through small read-and-write helpers instead and compare the resulting text or
// error message.
class RandomDocuments {
 public:
  // The seed fixes the whole stream of draws, so a failing round comes back on the next run as
  // long as no draw before it is added, removed or moved.
  explicit RandomDocuments(uint32_t seed) : r_(seed) {}

  // The calculation block is not drawn, so these documents carry its default; WrittenForms shows
  // that default as policy asStored with freshness unverified.
  XlsxStructuredContent content() {
    XlsxStructuredContent doc;
    // The casts turn a small draw into an enumerator, so the bound passed to below() must not
    // exceed the number of enumerators. A larger one would produce values that have no written
    // name and could not be read back.
    doc.anchor_scope = static_cast<XlsxAnchorScope>(r_.below(2));
    doc.date_system = static_cast<XlsxDateSystem>(r_.below(2));
    // A braced list is evaluated left to right, unlike the arguments of a function call, so the
    // five draws reach the same flags on whichever compiler builds the test. The braced records
    // below rely on this too.
    doc.included = {r_.coin(), r_.coin(), r_.coin(), r_.coin(), r_.coin()};
    // The count is drawn once, before the first element, and then counted down. A draw of zero
    // leaves the list empty, so empty arrays are exercised along with filled ones.
    for (uint32_t i = r_.below(4); i > 0; --i) doc.sheets.push_back(sheet());
    for (uint32_t i = r_.below(4); i > 0; --i) doc.defined_names.push_back(defined_name());
    for (uint32_t i = r_.below(4); i > 0; --i) doc.diagnostics.push_back(diagnostic());
    doc.truncated = r_.coin();
    return doc;
  }

  // Optional members are sometimes left unset, so both the null form and the filled form of a
  // sheet are written and read.
  XlsxExportSheet sheet() {
    XlsxExportSheet s;
    s.id = r_.text(4);
    // This anchor may take any of the forms anchor() makes, and its identity is drawn apart from
    // s.id. The round trip therefore also relies on the reader not demanding that a sheet's anchor
    // point at the sheet itself.
    s.anchor = anchor();
    s.kind = static_cast<XlsxSheetKind>(r_.below(5));
    s.visibility = static_cast<XlsxSheetVisibility>(r_.below(4));
    s.used_range = maybe_text();
    s.selected_range = maybe_text();
    s.hidden_rows = texts();
    s.hidden_columns = texts();
    for (uint32_t i = r_.below(3); i > 0; --i) s.merges.push_back({r_.text(), anchor(), r_.coin()});
    for (uint32_t i = r_.below(3); i > 0; --i) {
      // Row counts come from u32() and bear no relation to the number of column names, so a table
      // here may claim millions of header rows and list no columns.
      s.tables.push_back({r_.text(), anchor(), r_.text(), u32(), u32(), texts(), r_.coin()});
    }
    for (uint32_t i = r_.below(3); i > 0; --i) {
      // The four optional texts are drawn independently, so a hyperlink can carry all of them,
      // none, or some mixture.
      s.hyperlinks.push_back(
          {r_.text(), anchor(), maybe_text(), maybe_text(), maybe_text(), maybe_text(), r_.coin()});
    }
    for (uint32_t i = r_.below(3); i > 0; --i) {
      XlsxExportObject o;
      o.id = r_.text();
      o.kind = static_cast<XlsxObjectKind>(r_.below(9));
      // Unlike the sheet and the cell, an object may have no anchor at all. Leaving it unset on
      // some draws makes the writer produce a null in its place.
      if (r_.coin()) o.anchor = anchor();
      o.name = maybe_text();
      o.alt_text = maybe_text();
      o.title = maybe_text();
      o.hidden = r_.coin();
      o.part = maybe_text();
      if (r_.coin()) o.source = source();
      s.objects.push_back(std::move(o));
    }
    // Cells get a higher bound than the other lists because they hold the most varied content: a
    // value, an anchor, a formula result and a merge.
    for (uint32_t i = r_.below(6); i > 0; --i) s.cells.push_back(cell());
    if (r_.coin()) s.source = source();
    s.truncated = r_.coin();
    return s;
  }

  // The members are independent of each other: a cell may have a formula result without a formula,
  // or a number as its value next to unrelated display text.
  XlsxExportCell cell() {
    XlsxExportCell c;
    c.id = r_.text(6);
    c.anchor = anchor();
    c.value = value();
    c.formula = maybe_text();
    c.display_text = r_.text();
    c.number_format = r_.text();
    if (r_.coin()) c.formula_result = static_cast<XlsxFormulaResult>(r_.below(5));
    // The range text and the origin flag sit together in one optional, so a cell has both or
    // neither. The reader holds to the same rule and refuses a merge that lacks its origin.
    if (r_.coin()) c.merge = XlsxCellMerge{r_.text(), r_.coin()};
    return c;
  }

  // Picks one alternative of the value. Each return converts to the common value type, so a new
  // alternative needs its own case here and a higher bound in the switch.
  XlsxExportValue value() {
    switch (r_.below(6)) {
      case 0: return XlsxValueEmpty{};
      // JSON has no spelling for NaN or infinity, and NaN would also differ from itself in the
      // comparison after reading, so the draw is limited to finite numbers.
      case 1: return XlsxValueNumber{r_.finite()};
      case 2: return XlsxValueText{r_.text()};
      case 3: return XlsxValueBool{r_.coin()};
      // The bound is the model's own count, so an added error code is drawn here without a change
      // to this line.
      case 4: return XlsxValueError{static_cast<model::CellErrorCode>(r_.below(model::kCellErrorCodeCount))};
      // The last draw lands in default rather than in a case of its own, which also gives the
      // function a return on every path.
      default: return XlsxValueUnavailable{r_.text()};
    }
  }

  // Picks one of the five anchor forms. Their members differ, so this is what drives the tagged
  // reading: the reader must learn the kind before it can tell which members are allowed.
  XlsxAnchor anchor() {
    switch (r_.below(5)) {
      case 0: return XlsxAnchorSheet{identity()};
      case 1: return XlsxAnchorCell{identity(), r_.text(5)};
      case 2: return XlsxAnchorRange{identity(), r_.text(7)};
      case 3: {
        // Drawn ahead of the braces below because it needs a condition. Left unset, it stands for
        // a name that belongs to the whole workbook and is written as "localSheet":null.
        std::optional<XlsxSheetIdentity> local;
        if (r_.coin()) local = identity();
        return XlsxAnchorDefinedName{r_.text(), local, u32()};
      }
      default: return XlsxAnchorSourcePart{source()};
    }
  }

  XlsxExportDefinedName defined_name() {
    // The optional sheet starts out unset in the braces and is filled afterwards. It is drawn
    // apart from the anchor, so the two may name different sheets.
    XlsxExportDefinedName n{r_.text(), anchor(), r_.text(), r_.text(), r_.coin(), std::nullopt};
    if (r_.coin()) n.local_sheet = identity();
    return n;
  }

  XlsxExportDiagnostic diagnostic() {
    XlsxExportDiagnostic d;
    d.code = static_cast<XlsxDiagnosticCode>(r_.below(16));
    d.severity = static_cast<XlsxSeverity>(r_.below(3));
    // No anchor means the diagnostic is not tied to a place; it is written as null rather than
    // left out.
    if (r_.coin()) d.anchor = anchor();
    d.message = r_.text(20);
    return d;
  }

 private:
  // The index takes any u32 and does not follow the sheet's position in the document.
  XlsxSheetIdentity identity() { return {r_.text(6), u32(), r_.text()}; }
  XlsxSourcePart source() {
    // The path starts empty and gets its steps below. A path that stays empty is a valid form and
    // must be written as [] and not as null.
    XlsxSourcePart p{r_.text(), r_.text(), {}};
    for (uint32_t i = r_.below(3); i > 0; --i) p.path.push_back(u32());
    return p;
  }
  // Mixes single digits with full-width values, so written lengths run from one digit up to the
  // ten of 4294967295. A byte counter that assumed a fixed width would be caught. The cast keeps
  // the low 32 bits of the draw.
  uint32_t u32() { return r_.coin() ? r_.below(10) : static_cast<uint32_t>(r_.u64()); }
  // Spends one draw when the text is absent and more when it is present, so the coin also shifts
  // the values that come after it.
  std::optional<std::string> maybe_text() {
    if (r_.coin()) return std::nullopt;
    return r_.text();
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (uint32_t i = r_.below(3); i > 0; --i) out.push_back(r_.text());
    return out;
  }

  // Drawing changes this state, which is why the builders are not const. One object serves a whole
  // test, and each round goes on from where the last one stopped.
  RandomRecords r_;
};

// The record counter's total equals the length the record writer writes.
template <typename T>
void expect_counted(const T& record, void (*count)(const T&, uint64_t&),
                    void (*write)(ExportEmitter<detail::TextSink>&, const T&)) {
  // The counter reports through this reference rather than a return value, so it must start at
  // zero for the comparison with the written size to hold. T is deduced from the record and from
  // both function pointers, which therefore have to agree on the record type.
  uint64_t total = 0;
  count(record, total);
  CompactWriter writer;
  write(writer, record);
  // Prints the written text on a mismatch, since the two numbers alone would not show which member
  // was miscounted.
  EXPECT_EQ(total, writer.text().size()) << writer.text();
}

TEST(ExportRecords, RandomDocumentsRoundTripInEveryForm) {
  // Lives outside the loop on purpose. Made inside with the same seed, it would yield the same
  // document 300 times.
  RandomDocuments random(45);
  for (int round = 0; round < 300; ++round) {
    // Adds the round number to a failure message. To reach that round again the earlier ones must
    // run first, because the generator carries its state across them.
    SCOPED_TRACE(round);
    const XlsxStructuredContent doc = random.content();
    // The declaration-order text is the reference for the steps below: it is read back, written
    // again, counted and compared in length with the tree form.
    const std::string text = structured_content_to_json(doc);

    auto back = decode_structured_content(text);
    // ASSERT rather than EXPECT, because the next lines dereference the result and there is
    // nothing to look at after a failed read.
    ASSERT_TRUE(back.has_value()) << back.error() << "\n" << text;
    EXPECT_TRUE(*back == doc) << text;
    // Equality of the values would miss a difference that operator== does not look at. Comparing
    // the text written from the value read back covers what the writer shows.
    EXPECT_EQ(structured_content_to_json(*back), text);
    EXPECT_EQ(count_structured_content_bytes(doc), text.size());

    // The tree form: same bytes, keys in byte order, and it reads back too.
    const std::string tree_text = json_value_to_string(structured_content_to_json_value(doc));
    // Reordering keys moves bytes but adds none, so equal lengths are a cheap check that the tree
    // holds the same members. The contents are checked by reading it back below.
    EXPECT_EQ(tree_text.size(), text.size());
    // In byte order "a1" comes before "kind", so a cell anchor reaches the reader with a member
    // ahead of its tag. This is the random counterpart of the fixed case named "tag last".
    auto from_tree = decode_structured_content(tree_text);
    ASSERT_TRUE(from_tree.has_value()) << from_tree.error();
    EXPECT_TRUE(*from_tree == doc);
    // Written cell by cell, the tree's very text.
    std::string streamed = "x";
    // The string already holds "x", and the check below expects it to be still in front. The
    // writer must append to its output and not clear it.
    write_structured_content_tree(streamed, doc);
    EXPECT_EQ(streamed, "x" + tree_text);

    // Each record counter equals its writer's length.
    for (const XlsxExportSheet& sheet : doc.sheets) {
      // The explicit template argument picks the text-writing version, which gives expect_counted
      // a plain function pointer to take.
      expect_counted(sheet, count_export_sheet_bytes, serialize_export_sheet<detail::TextSink>);
      for (const auto& cell : sheet.cells) {
        expect_counted(cell, count_export_cell_bytes, serialize_export_cell<detail::TextSink>);
        // Anchors are checked here through the cells; those of merges, tables and the rest are
        // covered inside the totals of their own records.
        expect_counted(cell.anchor, count_xlsx_anchor_bytes, serialize_xlsx_anchor<detail::TextSink>);
      }
      for (const auto& m : sheet.merges) expect_counted(m, count_export_merge_bytes, serialize_export_merge<detail::TextSink>);
      for (const auto& t : sheet.tables) expect_counted(t, count_export_table_bytes, serialize_export_table<detail::TextSink>);
      for (const auto& h : sheet.hyperlinks) {
        expect_counted(h, count_export_hyperlink_bytes, serialize_export_hyperlink<detail::TextSink>);
      }
      for (const auto& o : sheet.objects) expect_counted(o, count_export_object_bytes, serialize_export_object<detail::TextSink>);
    }
    for (const auto& n : doc.defined_names) {
      expect_counted(n, count_export_defined_name_bytes, serialize_export_defined_name<detail::TextSink>);
    }
    for (const auto& d : doc.diagnostics) {
      expect_counted(d, count_export_diagnostic_bytes, serialize_export_diagnostic<detail::TextSink>);
    }
  }
}

// Checks the Markdown result's two key orders, with the flag and the list lengths taken from the
// round number rather than drawn.
TEST(ExportRecords, MarkdownResultInBothOrders) {
  RandomDocuments random(7);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    MarkdownExport result{std::string("| a |\n"), {}, {}, round % 2 == 0};
    // The lists hold zero to three entries as the rounds go by, and the numbers in the markers
    // count down. Round 7, for example, adds the markers 3, 2 and 1.
    for (int i = round % 4; i > 0; --i) {
      result.anchors.push_back({"<!-- xlsx-export:" + std::to_string(i) + " -->", random.anchor()});
      result.diagnostics.push_back(random.diagnostic());
    }
    // Starts as false so that the check below fails if the helper never sets it. The generic
    // lambda leaves the emitter type open to the helper.
    bool counts_match = false;
    std::string text = testing::written_and_counted([&](auto& w) { serialize_markdown_export(w, result); }, counts_match);
    EXPECT_TRUE(counts_match);
    std::string tree = json_value_to_string(markdown_export_to_json_value(result));
    EXPECT_EQ(tree.size(), text.size());
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    // Declaration order puts "markdown" first, while byte order in the tree puts "anchors" first.
    EXPECT_EQ(text.rfind(R"({"markdown":)", 0), 0u) << text;
    EXPECT_EQ(tree.rfind(R"({"anchors":[)", 0), 0u) << tree;
    // The diagnostics inside read back with the diagnostics reader.
    auto parsed = parse_json_value(text);
    ASSERT_TRUE(parsed.has_value());
    // Cuts the list out of the full result by way of the tree, so the diagnostics reader gets keys
    // in byte order here and not in the order they were first written.
    std::string diagnostics = json_value_to_string(*parsed->as_object().find("diagnostics"));
    auto back = read_json_text(diagnostics, deserialize_xlsx_export_diagnostic_list);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == result.diagnostics);
  }
}

// The name contains a double quote so that the fixed texts show the escaping; it has to appear as
// Q\"1 inside the JSON.
XlsxSheetIdentity first_sheet() { return {"sheet:0", 0, "Q\"1"}; }

// Pins exact bytes, which the round trips cannot do: a writer and a reader that changed together
// would still agree with each other. The forms show that unset optionals are written as null, that
// the number 3 becomes 3.0, and that an empty document still lists every member with its default.
TEST(ExportRecords, WrittenForms) {
  XlsxExportCell cell;
  cell.id = "s0!B7";
  cell.anchor = XlsxAnchorCell{first_sheet(), "B7"};
  cell.value = XlsxValueNumber{3};
  cell.display_text = "3";
  cell.number_format = "General";
  struct Case {
    std::string_view name;
    std::string written;
    // A view is enough because the expected texts are literals. The written text is made while the
    // table is being built and must be owned.
    std::string_view expected;
  } cases[] = {
      {"cell", [&] { CompactWriter w; serialize_export_cell(w, cell); return w.take(); }(),
       R"({"id":"s0!B7","anchor":{"kind":"cell","sheet":{"sheetId":"sheet:0","index":0,"name":"Q\"1"},"a1":"B7"},)"
       R"("value":{"kind":"number","value":3.0},"formula":null,"displayText":"3","numberFormat":"General",)"
       R"("formulaResult":null,"merge":null})"},
      {"cell tree", json_value_to_string(JsonValue([&] { JsonObject o; value_map_insert_cells(o, std::span(&cell, 1)); return o; }())),
       R"({"cells":[{"anchor":{"a1":"B7","kind":"cell","sheet":{"index":0,"name":"Q\"1","sheetId":"sheet:0"}},)"
       R"("displayText":"3","formula":null,"formulaResult":null,"id":"s0!B7","merge":null,"numberFormat":"General",)"
       R"("value":{"kind":"number","value":3.0}}]})"},
      {"workbook-wide name anchor",
       [] { CompactWriter w; serialize_xlsx_anchor(w, XlsxAnchorDefinedName{"Rate", std::nullopt, 2}); return w.take(); }(),
       R"({"kind":"definedName","name":"Rate","localSheet":null,"ordinal":2})"},
      {"whole-part source",
       [] { CompactWriter w; w.begin_object(); write_field_source(w, XlsxSourcePart{"xl/a.xml", "", {}}); w.end_object(); return w.take(); }(),
       R"({"source":{"part":"xl/a.xml","partSha256":"","path":[]}})"},
      {"workbook diagnostic",
       [] { CompactWriter w; serialize_export_diagnostic(w, {XlsxDiagnosticCode::Truncated, XlsxSeverity::Warning, std::nullopt, "m"}); return w.take(); }(),
       R"({"code":"truncated","severity":"warning","anchor":null,"message":"m"})"},
      {"empty document", structured_content_to_json(XlsxStructuredContent{}),
       R"({"schemaVersion":1,"anchorScope":"snapshot","dateSystem":"1900","calculation":{"policy":"asStored",)"
       R"("freshness":"unverified"},"included":{"hiddenSheets":false,"hiddenRows":false,"hiddenColumns":false,)"
       R"("definedNames":true,"hiddenNames":false},"sheets":[],"definedNames":[],"diagnostics":[],"truncated":false})"},
      {"empty document tree", json_value_to_string(structured_content_to_json_value(XlsxStructuredContent{})),
       R"({"anchorScope":"snapshot","calculation":{"freshness":"unverified","policy":"asStored"},"dateSystem":"1900",)"
       R"("definedNames":[],"diagnostics":[],"included":{"definedNames":true,"hiddenColumns":false,"hiddenNames":false,)"
       R"("hiddenRows":false,"hiddenSheets":false},"schemaVersion":1,"sheets":[],"truncated":false})"},
  };
  // The trace gives the name of the case, as all of them fail on the same line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.expected);
  }
}

// Reads `text` with `read` and writes it again; the error message (without
// its place) when reading fails.
template <typename Read, typename Write>
std::string read_again(std::string_view text, Read&& read, Write&& write) {
  // Both outcomes come back as plain text, so a case can expect either a rewritten value or a
  // message with one comparison. If a text that should be refused is accepted, the failure shows
  // what it was read as.
  auto result = read_json_text(text, read);
  if (!result) return json_error_message(result.error());
  CompactWriter w;
  write(w, *result);
  return w.take();
}

// The reader is passed by name, but the writer is a template whose name alone cannot be deduced as
// an argument, so a lambda fixes the emitter type. The helpers below do the same.
std::string anchor_again(std::string_view text) {
  return read_again(text, deserialize_xlsx_anchor, [](CompactWriter& w, const XlsxAnchor& a) { serialize_xlsx_anchor(w, a); });
}
std::string value_again(std::string_view text) {
  return read_again(text, deserialize_export_value, [](CompactWriter& w, const XlsxExportValue& v) { serialize_export_value(w, v); });
}
std::string cell_again(std::string_view text) {
  return read_again(text, deserialize_export_cell, [](CompactWriter& w, const XlsxExportCell& c) { serialize_export_cell(w, c); });
}
std::string sheet_again(std::string_view text) {
  return read_again(text, deserialize_export_sheet, [](CompactWriter& w, const XlsxExportSheet& s) { serialize_export_sheet(w, s); });
}
// Uses the record reader through read_json_text and not decode_structured_content, so messages
// compare without their place. The place is tested in WholeTextsArePlacedAndBounded.
std::string content_again(std::string_view text) {
  return read_again(text, deserialize_structured_content,
                    [](CompactWriter& w, const XlsxStructuredContent& c) { serialize_structured_content(w, c); });
}
template <typename T, typename Read, typename Write>
std::string list_again(std::string_view text, Read&& read, Write&& write) {
  // T cannot be deduced from the reader or the writer, so callers name it. The brackets and
  // begin_element() are needed here because the writer passed in handles one record and knows
  // nothing of the list around it.
  return read_again(text, read, [&](CompactWriter& w, const std::vector<T>& items) {
    w.begin_array();
    for (const T& item : items) {
      w.begin_element();
      write(w, item);
    }
    w.end_array();
  });
}
std::string names_again(std::string_view text) {
  return list_again<XlsxExportDefinedName>(text, deserialize_xlsx_export_defined_name_list,
                                           [](CompactWriter& w, const XlsxExportDefinedName& n) { serialize_export_defined_name(w, n); });
}
std::string diagnostics_again(std::string_view text) {
  return list_again<XlsxExportDiagnostic>(text, deserialize_xlsx_export_diagnostic_list,
                                          [](CompactWriter& w, const XlsxExportDiagnostic& d) { serialize_export_diagnostic(w, d); });
}
std::string objects_again(std::string_view text) {
  return list_again<XlsxExportObject>(text, deserialize_export_object_list,
                                      [](CompactWriter& w, const XlsxExportObject& o) { serialize_export_object(w, o); });
}
std::string tables_again(std::string_view text) {
  return list_again<XlsxExportTable>(text, deserialize_export_table_list,
                                     [](CompactWriter& w, const XlsxExportTable& t) { serialize_export_table(w, t); });
}
std::string merges_again(std::string_view text) {
  return list_again<XlsxExportMerge>(text, deserialize_export_merge_list,
                                     [](CompactWriter& w, const XlsxExportMerge& m) { serialize_export_merge(w, m); });
}

// Being constexpr, this is ready before the strings below are built at start-up.
constexpr std::string_view kId = R"({"sheetId":"k","index":1,"name":"S"})";
// Puts the shared identity between two pieces of JSON. The pieces must bring their own commas and
// braces, as nothing is added between them.
std::string with_id(std::string_view before, std::string_view after) {
  return std::string(before) + std::string(kId) + std::string(after);
}
// These strings are built at start-up in the order they are defined in this file. kCell and the
// later texts copy this one, so it must stay above them.
const std::string kSheetAnchor = with_id(R"({"kind":"sheet","sheet":)", "}");
// The canonical cell anchor: tag first, then the members in declaration order. Inputs that order
// their keys differently are expected to come back as this text.
const std::string kCellAnchorText = with_id(R"({"kind":"cell","sheet":)", R"(,"a1":"B2"})");
// Holds only the members a cell cannot do without. Cases add others by dropping the opening brace
// with substr(1) and putting new keys in front, so the text must start with the brace and no
// space.
const std::string kCell = R"({"id":"c","anchor":)" + kSheetAnchor +
                          R"(,"value":{"kind":"empty"},"displayText":"","numberFormat":""})";
// What kCell turns into when written again: formula, formulaResult and merge appear as null at
// their places in declaration order. Leaving a key out and giving it as null must both lead here.
const std::string kCellWritten = R"({"id":"c","anchor":)" + kSheetAnchor +
                                 R"(,"value":{"kind":"empty"},"formula":null,"displayText":"","numberFormat":"",)"
                                 R"("formulaResult":null,"merge":null})";
// The tail of a sheet without braces, which sheet_text supplies. usedRange, selectedRange and
// source are left out, so reading it also tests that they are optional.
const std::string kSheetRest = R"("hiddenRows":[],"hiddenColumns":[],"merges":[],"tables":[],"hyperlinks":[],)"
                               R"("objects":[],"cells":[],"truncated":false)";
// The kind goes in as raw JSON, so callers bring their own quotes. That lets a case pass
// "Worksheet" in quotes, a bare null, or the object {"chartsheet":null}.
std::string sheet_text(std::string_view kind) {
  return R"({"id":"s0","anchor":)" + kSheetAnchor + R"(,"kind":)" + std::string(kind) +
         R"(,"visibility":"visible",)" + kSheetRest + "}";
}
// The written form of a sheet_text of kind chartsheet, with null for the three omitted members.
// The fifteen-element array form of the same sheet must give this text too.
const std::string kSheetWritten = R"({"id":"s0","anchor":)" + kSheetAnchor +
                                  R"(,"kind":"chartsheet","visibility":"visible","usedRange":null,"selectedRange":null,)"
                                  R"("hiddenRows":[],"hiddenColumns":[],"merges":[],"tables":[],"hyperlinks":[],)"
                                  R"("objects":[],"cells":[],"source":null,"truncated":false})";
// Version and calculation are raw JSON, so wrong types can be passed as well as wrong values. The
// scope, date system and truncated flag differ from the defaults of an empty document, so a reader
// that dropped them would show. The flags are given as an array; its fourth element, true, must
// come back as "definedNames":true.
std::string content_text(std::string_view version, std::string_view calculation) {
  return R"({"schemaVersion":)" + std::string(version) + R"(,"anchorScope":"session","dateSystem":"1904","calculation":)" +
         std::string(calculation) +
         R"(,"included":[false,false,false,true,false],"sheets":[],"definedNames":[],"diagnostics":[],"truncated":true})";
}
constexpr std::string_view kCalculation = R"({"policy":"asStored","freshness":"unverified"})";

// The cases fix which fault is reported when there are several. Unknown, repeated and mistyped
// members stop the reading where they stand, so {"note":1} is refused for note and not for the
// missing id. Missing members are reported once the object has ended, the first in declaration
// order: a cell lacking both value and displayText names value.
TEST(ExportRecords, ReadingAndRefusals) {
  // Records may be objects or arrays in declaration order, and an array must supply the optional
  // members too. For tagged arrays the tag is not counted: ["range", identity] has length 1
  // against 2, and ["sheet", identity, 1] has length 2 against 1. An empty value refuses extra
  // array elements yet accepts an extra key in its object form.
  struct Case {
    std::string_view name;
    // Filled while the table is built, so all the readings have run before the first comparison. A
    // crash in one of them would therefore show no case name.
    std::string got;
    // Owned, unlike in WrittenForms, because many expectations are joined together from the shared
    // strings above.
    std::string expected;
  } cases[] = {
      // Anchors.
      {"tag last", anchor_again(with_id(R"({"a1":"B2","sheet":)", R"(,"kind":"cell"})")), kCellAnchorText},
      {"array form", anchor_again(with_id(R"(["range",)", R"(,"B2"])")),
       with_id(R"({"kind":"range","sheet":)", R"(,"a1":"B2"})")},
      {"array too short", anchor_again(with_id(R"(["range",)", "]")),
       "invalid length 1, expected struct variant XlsxAnchor::Range with 2 elements"},
      {"array too long", anchor_again(with_id(R"(["sheet",)", R"(,1])")), "invalid length 2, expected 1 element in sequence"},
      {"tag spelled Kind", anchor_again(with_id(R"({"Kind":"sheet","sheet":)", "}")), "missing field `kind`"},
      {"tag twice", anchor_again(R"({"kind":"sheet","kind":"sheet"})"), "duplicate field `kind`"},
      {"unknown tag", anchor_again(R"({"kind":"Cell"})"),
       "unknown variant `Cell`, expected one of `sheet`, `cell`, `range`, `definedName`, `sourcePart`"},
      {"numeric tag", anchor_again(R"({"kind":1})"), "invalid type: integer `1`, expected variant identifier"},
      {"null anchor", anchor_again("null"), "invalid type: null, expected internally tagged enum XlsxAnchor"},
      {"empty array", anchor_again("[]"), "missing field `kind`"},
      {"cell without a1", anchor_again(with_id(R"({"kind":"cell","sheet":)", "}")), "missing field `a1`"},
      {"extra member", anchor_again(with_id(R"({"kind":"cell","note":1,"sheet":)", "}")),
       "unknown field `note`, expected `sheet` or `a1`"},
      {"sheet with a1", anchor_again(with_id(R"({"kind":"sheet","a1":"A1","sheet":)", "}")),
       "unknown field `a1`, expected `sheet`"},
      {"name without local sheet", anchor_again(R"({"kind":"definedName","name":"N","ordinal":0})"),
       R"({"kind":"definedName","name":"N","localSheet":null,"ordinal":0})"},
      {"name with null local sheet", anchor_again(R"({"kind":"definedName","name":"N","localSheet":null,"ordinal":4294967295})"),
       R"({"kind":"definedName","name":"N","localSheet":null,"ordinal":4294967295})"},
      {"name without ordinal", anchor_again(R"({"kind":"definedName","name":"N"})"), "missing field `ordinal`"},
      {"negative ordinal", anchor_again(R"({"kind":"definedName","name":"N","ordinal":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {"ordinal too large", anchor_again(R"({"kind":"definedName","name":"N","ordinal":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"fractional ordinal", anchor_again(R"({"kind":"definedName","name":"N","ordinal":1.0})"),
       "invalid type: floating point `1.0`, expected u32"},
      {"name member list", anchor_again(R"({"kind":"definedName","x":0})"),
       "unknown field `x`, expected one of `name`, `localSheet`, `ordinal`"},
      {"empty source part", anchor_again(R"({"kind":"sourcePart","part":"p","partSha256":"","path":[]})"),
       R"({"kind":"sourcePart","part":"p","partSha256":"","path":[]})"},
      {"path of text", anchor_again(R"({"kind":"sourcePart","part":"p","partSha256":"","path":["1"]})"),
       "invalid type: string \"1\", expected u32"},
      {"identity index", anchor_again(R"({"kind":"sheet","sheet":{"sheetId":"k","index":-1,"name":"S"}})"),
       "invalid value: integer `-1`, expected u32"},
      {"identity member", anchor_again(R"({"kind":"sheet","sheet":{"sheetId":"k","idx":0}})"),
       "unknown field `idx`, expected one of `sheetId`, `index`, `name`"},
      // Values.
      {"empty with extra key", value_again(R"({"value":7,"kind":"empty"})"), R"({"kind":"empty"})"},
      {"empty array with element", value_again(R"(["empty",1])"), "invalid length 1, expected 0 elements in sequence"},
      {"integer number", value_again(R"({"kind":"number","value":3})"), R"({"kind":"number","value":3.0})"},
      {"number as text", value_again(R"({"kind":"number","value":"3"})"), "invalid type: string \"3\", expected f64"},
      {"error word", value_again(R"({"kind":"error","value":"#N/A"})"), R"({"kind":"error","value":"#N/A"})"},
      {"error as object", value_again(R"({"kind":"error","value":{"#N/A":null}})"), R"({"kind":"error","value":"#N/A"})"},
      {"error lower case", value_again(R"({"kind":"error","value":"#n/a"})"),
       "unknown variant `#n/a`, expected one of `#DIV/0!`, `#N/A`, `#NAME?`, `#NULL!`, `#NUM!`, `#REF!`, `#VALUE!`, `#SPILL!`, `#CALC!`"},
      {"unavailable without reason", value_again(R"({"kind":"unavailable"})"), "missing field `reason`"},
      {"unavailable with value", value_again(R"({"kind":"unavailable","value":"x"})"),
       "unknown field `value`, expected `reason`"},
      {"number array short", value_again(R"(["number"])"),
       "invalid length 0, expected struct variant XlsxExportValue::Number with 1 element"},
      {"value of null", value_again("null"), "invalid type: null, expected internally tagged enum XlsxExportValue"},
      // Cells.
      {"cell optional keys absent", cell_again(kCell), kCellWritten},
      {"cell optional keys null",
       cell_again(R"({"formula":null,"formulaResult":null,"merge":null,)" + kCell.substr(1)), kCellWritten},
      {"cell without numberFormat", cell_again(R"({"id":"c","anchor":)" + kSheetAnchor + R"(,"value":["empty"],"displayText":""})"),
       "missing field `numberFormat`"},
      {"cell without value and displayText", cell_again(R"({"id":"c","anchor":)" + kSheetAnchor + R"(,"numberFormat":""})"),
       "missing field `value`"},
      {"cell with note", cell_again(R"({"note":1})"),
       "unknown field `note`, expected one of `id`, `anchor`, `value`, `formula`, `displayText`, `numberFormat`, "
       "`formulaResult`, `merge`"},
      {"formula result object", cell_again(R"({"formulaResult":{"cycle":null},)" + kCell.substr(1)),
       R"({"id":"c","anchor":)" + kSheetAnchor +
           R"(,"value":{"kind":"empty"},"formula":null,"displayText":"","numberFormat":"","formulaResult":"cycle","merge":null})"},
      {"formula result unknown", cell_again(R"({"formulaResult":"Cycle"})"),
       "unknown variant `Cycle`, expected one of `unverified`, `missing`, `uncertain`, `cycle`, `limited`, "
       "`calculated`"},
      {"formula result number", cell_again(R"({"formulaResult":1})"), "expected value"},
      {"merge third key", cell_again(R"({"merge":{"range":"A1:B2","origin":true,"x":0}})"),
       "unknown field `x`, expected `range` or `origin`"},
      {"merge without origin", cell_again(R"({"merge":{"range":"A1:B2"}})"), "missing field `origin`"},
      {"cell array of seven", cell_again(R"(["c",)" + kSheetAnchor + R"(,["empty"],null,"","",null])"),
       "invalid length 7, expected struct XlsxExportCell with 8 elements"},
      {"cell of a number", cell_again("5"), "invalid type: integer `5`, expected struct XlsxExportCell"},
      // Merges, tables, objects.
      {"merge without clipped", merges_again(R"([{"id":"m","anchor":)" + kSheetAnchor + "}]"), "missing field `clipped`"},
      {"clipped as number", merges_again(R"([{"clipped":1}])"), "invalid type: integer `1`, expected a boolean"},
      {"table empty columns", tables_again(R"([{"id":"t","anchor":)" + kSheetAnchor +
                                           R"(,"name":"T","headerRows":1,"totalsRows":0,"columns":[],"clipped":false}])"),
       R"([{"id":"t","anchor":)" + kSheetAnchor + R"(,"name":"T","headerRows":1,"totalsRows":0,"columns":[],"clipped":false}])"},
      {"table negative rows", tables_again(R"([{"headerRows":-2}])"), "invalid value: integer `-2`, expected u32"},
      {"columns of null", tables_again(R"([{"columns":[null]}])"), "invalid type: null, expected a string"},
      {"object kind case", objects_again(R"([{"kind":"Chart"}])"),
       "unknown variant `Chart`, expected one of `chart`, `picture`, `shape`, `group`, `connector`, `diagram`, "
       "`graphicFrame`, `contentPart`, `unknown`"},
      {"object array short", objects_again(R"([["o","chart",null,null,null,null,false,null]])"),
       "invalid length 8, expected struct XlsxExportObject with 9 elements"},
      {"source member", objects_again(R"([{"source":{"part":"p","sha":""}}])"),
       "unknown field `sha`, expected one of `part`, `partSha256`, `path`"},
      {"source of text", objects_again(R"([{"source":"p"}])"), "invalid type: string \"p\", expected struct XlsxSourcePart"},
      {"list of object", merges_again("{}"), "invalid type: map, expected a sequence"},
      // Sheets.
      {"sheet kind object", sheet_again(sheet_text(R"({"chartsheet":null})")), kSheetWritten},
      {"sheet kind case", sheet_again(sheet_text(R"("Worksheet")")),
       "unknown variant `Worksheet`, expected one of `worksheet`, `chartsheet`, `dialogsheet`, `macrosheet`, `other`"},
      {"sheet kind null", sheet_again(sheet_text("null")), "expected value"},
      {"sheet capital Id", sheet_again(R"({"Id":"s0"})"),
       "unknown field `Id`, expected one of `id`, `anchor`, `kind`, `visibility`, `usedRange`, `selectedRange`, "
       "`hiddenRows`, `hiddenColumns`, `merges`, `tables`, `hyperlinks`, `objects`, `cells`, `source`, `truncated`"},
      {"usedRange twice", sheet_again(R"({"usedRange":null,"usedRange":"A1"})"), "duplicate field `usedRange`"},
      {"sheet without kind and cells", sheet_again(R"({"id":"s0","anchor":)" + kSheetAnchor + "}"), "missing field `kind`"},
      {"truncated as text", sheet_again(R"({"truncated":"no"})"), "invalid type: string \"no\", expected a boolean"},
      {"hidden rows null", sheet_again(R"({"hiddenRows":null})"), "invalid type: null, expected a sequence"},
      {"sheet array of fourteen",
       sheet_again(R"(["s0",)" + kSheetAnchor + R"(,"worksheet","visible",null,null,[],[],[],[],[],[],[],null])"),
       "invalid length 14, expected struct XlsxExportSheet with 15 elements"},
      {"sheet array of fifteen",
       sheet_again(R"(["s0",)" + kSheetAnchor + R"(,"chartsheet","visible",null,null,[],[],[],[],[],[],[],null,false])"),
       kSheetWritten},
      {"sheet array of sixteen",
       sheet_again(R"(["s0",)" + kSheetAnchor + R"(,"chartsheet","visible",null,null,[],[],[],[],[],[],[],null,false,1])"),
       "trailing characters"},
      {"sheet of a string", sheet_again(R"("s0")"), "invalid type: string \"s0\", expected struct XlsxExportSheet"},
      // Defined names and diagnostics.
      {"name array of five", names_again(R"([["n0",)" + kSheetAnchor + R"(,"N","=1",false]])"),
       "invalid length 5, expected struct XlsxExportDefinedName with 6 elements"},
      {"name hidden as number", names_again(R"([{"hidden":0}])"), "invalid type: integer `0`, expected a boolean"},
      {"name without hidden", names_again(R"([{"id":"n0","anchor":)" + kSheetAnchor + R"(,"name":"N","formula":"=1"}])"),
       "missing field `hidden`"},
      {"name null anchor", names_again(R"([{"anchor":null}])"), "invalid type: null, expected internally tagged enum XlsxAnchor"},
      {"diagnostic null anchor", diagnostics_again(R"([{"code":{"truncated":null},"severity":"error","anchor":null,"message":"m"}])"),
       R"([{"code":"truncated","severity":"error","anchor":null,"message":"m"}])"},
      {"anchor twice", diagnostics_again(R"([{"anchor":null,"anchor":null}])"), "duplicate field `anchor`"},
      {"code capital", diagnostics_again(R"([{"code":"Truncated"}])"),
       "unknown variant `Truncated`, expected one of `hidden-content-excluded`, `visibility-unknown`, `unsupported-sheet`, "
       "`unsupported-content`, `object-placeholder`, `unreadable-object`, `provenance-unavailable`, `comments-omitted`, "
       "`rich-text-omitted`, `formatting-approximate`, `formula-cache-unverified`, `formula-result-missing`, "
       "`calculation-failure`, `value-unavailable`, `truncated`, `markdown-lossy`, `formula-results-calculated`"},
      {"severity word", diagnostics_again(R"([{"severity":"Warning"}])"),
       "unknown variant `Warning`, expected one of `info`, `warning`, `error`"},
      {"diagnostic without severity", diagnostics_again(R"([{"code":"truncated"}])"), "missing field `severity`"},
      {"diagnostic fifth key", diagnostics_again(R"([{"x":1}])"),
       "unknown field `x`, expected one of `code`, `severity`, `anchor`, `message`"},
      {"diagnostic of null", diagnostics_again("[null]"), "invalid type: null, expected struct XlsxExportDiagnostic"},
      // The document.
      {"document", content_again(content_text("1", kCalculation)),
       R"({"schemaVersion":1,"anchorScope":"session","dateSystem":"1904","calculation":{"policy":"asStored","freshness":"unverified"},)"
       R"("included":{"hiddenSheets":false,"hiddenRows":false,"hiddenColumns":false,"definedNames":true,"hiddenNames":false},)"
       R"("sheets":[],"definedNames":[],"diagnostics":[],"truncated":true})"},
      {"schema 2", content_again(content_text("2", kCalculation)), "unsupported schemaVersion 2; expected 1"},
      {"schema 1.0", content_again(content_text("1.0", kCalculation)), "invalid type: floating point `1.0`, expected u64"},
      {"schema -1", content_again(content_text("-1", kCalculation)), "invalid value: integer `-1`, expected u64"},
      {"calculated freshness",
       content_again(content_text("1", R"({"policy":"asStored","freshness":"calculated"})")),
       R"({"schemaVersion":1,"anchorScope":"session","dateSystem":"1904","calculation":{"policy":"asStored","freshness":"calculated"},)"
       R"("included":{"hiddenSheets":false,"hiddenRows":false,"hiddenColumns":false,"definedNames":true,"hiddenNames":false},)"
       R"("sheets":[],"definedNames":[],"diagnostics":[],"truncated":true})"},
      {"stale freshness", content_again(content_text("1", R"({"policy":"asStored","freshness":"stale"})")),
       "unknown variant `stale`, expected one of `unverified`, `calculated`, `partlyCalculated`, `placeholders`"},
      {"no freshness", content_again(content_text("1", R"({"policy":"asStored"})")), "missing field `freshness`"},
      {"live policy", content_again(content_text("1", R"({"policy":"live","freshness":"unverified"})")),
       "unknown variant `live`, expected `asStored`"},
      {"no truncated", content_again(R"({"schemaVersion":1})"), "missing field `anchorScope`"},
      {"document array of eight", content_again(R"([1,"session","1900",)" + std::string(kCalculation) +
                                                R"(,[false,false,false,true,false],[],[],[]])"),
       "invalid length 8, expected struct XlsxStructuredContent with 9 elements"},
      {"included of three", content_again(content_text("1", kCalculation).replace(
                                content_text("1", kCalculation).find("[false"), 31, "[false,false,false]")),
       "invalid length 3, expected struct XlsxExportIncluded with 5 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole message is compared, so the lists of accepted names and their order are part of
    // what is fixed. Adding an enumerator or a member changes these texts.
    EXPECT_EQ(c.got, c.expected);
  }
}

TEST(ExportRecords, WholeTextsArePlacedAndBounded) {
  // Goes through the whole-document entry point, which puts the place into its error text; the
  // helpers above strip it.
  auto placed = decode_structured_content(content_text("2", kCalculation));
  ASSERT_FALSE(placed.has_value());
  // The text {"schemaVersion": takes 17 characters, so the refused 2 stands in column 18. Changing
  // the start of content_text would move it.
  EXPECT_EQ(placed.error(), "unsupported schemaVersion 2; expected 1 at line 1 column 18");

  // One byte over the limit, and nothing but spaces. Parsed, this would fail as a text without a
  // value, so getting the size message shows that the length is checked first.
  std::string huge(kMaxStructuredContentTextBytes + 1, ' ');
  auto refused = decode_structured_content(huge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "a request carries at most 33554432 bytes");

  // Nesting is bounded inside buffered anchor members too.
  std::string deep = R"({"kind":"sheet","sheet":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // The brackets are balanced, so depth is the first thing wrong with the text. The error must be
  // the recursion limit and not a complaint that the sheet identity has the wrong type.
  auto nested = read_json_text(deep, deserialize_xlsx_anchor);
  ASSERT_FALSE(nested.has_value());
  // Compares the kind of error rather than the message, so the wording may change without touching
  // this test.
  EXPECT_EQ(nested.error().kind, JsonErrorKind::RecursionLimitExceeded);
}

}  // namespace
}  // namespace cmx::json
