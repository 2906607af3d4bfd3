// The sheetData and cols patches: tables of (source element, edits to the
// model read from it) → the element bytes a save writes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>

#include "model/cell_moves.h"
#include "source_fixture.h"
#include "writer/source_rewrites.h"

namespace cmx::writer {
namespace {

using testing::deleted;
using testing::identity_moves;
using testing::inserted;
using testing::open_sheet;

// A cell with a value but no formula and no style; the three fields stand in that order.
model::SheetCell number(double value) { return {model::CellValue::number(value), {}, {}}; }

// The key counts rows and columns from zero, so A1 is {0, 0}. The reference must be one that
// parses, because the result is used without a check.
model::CellKey at(const char* ref) {
  const model::CellRef cell = *model::parse_cell_ref(ref);
  return {cell.row, cell.col};
}

using Edit = std::function<void(model::SheetModel&, model::SheetMoveMap&)>;

// Inserts rows the way the edit operations move cells, with the move map.
Edit insert_rows(uint32_t row, uint32_t count) {
  return [=](model::SheetModel& sheet, model::SheetMoveMap& moves) {
    // The cells and the move map must describe the same move: the patch finds the new place of a
    // source row through the map and its content in the model. Formula texts are not touched here,
    // so the shared formula case still expects B1 after its rows moved down.
    model::shift_cells_for_structural_op(sheet, {model::StructuralKind::InsertRows, row, count});
    moves.rows = inserted(model::MAX_ROWS, row, count);
  };
}

Edit delete_columns(uint32_t col, uint32_t count) {
  return [=](model::SheetModel& sheet, model::SheetMoveMap& moves) {
    // As with rows, the model and the map change together. With column 0 deleted, the source's B1
    // becomes A1 and the old A1 has no place left.
    model::shift_cells_for_structural_op(sheet, {model::StructuralKind::DeleteColumns, col, count});
    moves.cols = deleted(model::MAX_COLS, col, count);
  };
}

// An outcome has three forms: an error for malformed markup, an empty optional, and the bytes to
// write. Empty means for sheetData that the source cannot be followed, and for cols that no
// element is written.
struct Patched {
  Result<std::optional<std::string>, SpreadsheetParseError> data;
  Result<std::optional<std::string>, SpreadsheetParseError> cols;
  Result<std::optional<std::string>, SpreadsheetParseError> streamed;
};

// Hands over one byte per read, so that every token of a part meets the end
// of what was read.
class ByteAtATime final : public ByteSource {
 public:
  explicit ByteAtATime(std::string text) : text_(std::move(text)) {}
  size_t read(char* out, size_t max) override {
    // Zero tells the reader that the text has ended. A request for no bytes must also stop here,
    // since the next line writes one byte to the buffer.
    if (at_ == text_.size() || max == 0) return 0;
    *out = text_[at_++];
    return 1;
  }

 private:
  std::string text_;
  size_t at_ = 0;
};

// Stands before the element in the streamed part, so its length is also the offset at which the
// element begins.
constexpr std::string_view kBefore = "<worksheet><dimension ref=\"A1\"/>";

// The element patched from a part streamed a byte at a time, through the
// smallest window: the bytes patch_sheet_data gives, or its verdict.
Result<std::optional<std::string>, SpreadsheetParseError> patch_streamed(const SheetPatchContext& context,
                                                                         const std::string& element) {
  const std::string part = std::string(kBefore) + element + "</worksheet>";
  // The opener holds its own copy of the part and returns a new source at its first byte, because
  // the part is read once here and again when the patch is written. The range is the element's
  // offset and length, and the final 1 is the window size.
  const StreamedSheetData data = StreamedSheetData::read([part] { return std::make_unique<ByteAtATime>(part); },
                                                         {kBefore.size(), element.size()}, "xl/worksheets/sheet1.xml",
                                                         1);
  CMX_ASSIGN_OR_RETURN(const bool followable, data.followable());
  // Gives the same empty optional as patch_sheet_data for a shape it cannot follow, so that the
  // two results can be compared directly.
  if (!followable) return std::optional<std::string>();
  testing::StringSink sink;
  // An error returns from here, and whatever the sink had received by then is dropped with it.
  CMX_TRY(data.write(context, sink));
  return std::optional<std::string>(std::move(sink.text));
}

void expect_same(const Result<std::optional<std::string>, SpreadsheetParseError>& streamed,
                 const Result<std::optional<std::string>, SpreadsheetParseError>& whole) {
  // Both must succeed or both must fail before either is opened. A failed assertion leaves only
  // this helper, and the calling test goes on.
  ASSERT_EQ(streamed.has_value(), whole.has_value());
  if (!whole.has_value()) {
    EXPECT_EQ(testing::error_text(streamed.error()), testing::error_text(whole.error()));
    EXPECT_EQ(streamed.error().kind, whole.error().kind);
    return;
  }
  // Compares the optionals themselves, so an empty result matches only another empty one.
  EXPECT_EQ(*streamed, *whole);
}

// Reads a worksheet holding `body`, edits the model, patches both elements;
// the results of `owed` are saved as owed a calculation.
Patched patch(const std::string& body, const Edit& edit, const OwedCells& owed = {}) {
  const reader::OpenedPackage opened = open_sheet(body);
  // The edit works on a copy. The base model in the opened source stays as it was read, and the
  // patch finds what changed by comparing the two.
  model::WorkbookModel model = opened.model;
  // Starts from a map that moves nothing; an edit that shifts rows or columns replaces the side it
  // affects.
  model::SheetMoveMap moves = identity_moves();
  if (edit) edit(model.sheets.at(0), moves);
  const TextLookup index = build_text_lookup(model.shared_strings);
  // Says for the source's cells which shared string they refer to, as the reader recorded it.
  const CellStringIndexMap strings(opened.source.sheets.at(0).shared_string_cells.begin(),
                                   opened.source.sheets.at(0).shared_string_cells.end());
  // The edited sheet comes first and the sheet as read second. The last entry is null when no
  // results are owed, which is the ordinary save.
  const SheetPatchContext context{&model.sheets[0], &opened.source.base_model.sheets.at(0), &moves, &model,
                                  &index, &strings, nullptr, owed.empty() ? nullptr : &owed};
  const xml::PartTemplate& part = opened.source.sheets.at(0).template_;
  const xml::PartTemplateChild* data = reader::find_template_child(part, "sheetData");
  const xml::PartTemplateChild* cols = reader::find_template_child(part, "cols");
  const std::string element = data != nullptr ? data->text : "";
  // The same context and the same element go through the whole patch and the streamed one, so a
  // difference can come only from the way the bytes were read.
  return Patched{patch_sheet_data(context, element),
                 patch_cols(context, cols != nullptr ? std::optional<std::string_view>(cols->text) : std::nullopt),
                 patch_streamed(context, element)};
}

TEST(SheetDataPatch, RowsAndCells) {
  struct Case {
    const char* name;
    std::string source;
    Edit edit;
    std::string expected;
  };
  // The indentation, the spans, the foreign attribute, the extLst and the gap at row 2 are things
  // the model does not need, and they show whether untouched markup comes through byte for byte.
  const std::string plain =
      "<sheetData>\n <row r=\"1\" spans=\"1:2\" x14ac:dyDescent=\"0.25\">\n  <c r=\"A1\"><v>1</v></c>\n"
      "  <c r=\"B1\"><v>2</v><extLst/></c>\n </row>\n <row r=\"3\"><c r=\"A3\"><v>3</v></c></row>\n</sheetData>";
  const Case cases[] = {
      {"nothing changed: the source bytes", plain, nullptr, plain},
      {"one value changed", plain,
       [](model::SheetModel& s, model::SheetMoveMap&) { s.cells[at("A1")] = number(7); },
       "<sheetData>\n <row r=\"1\" spans=\"1:2\" x14ac:dyDescent=\"0.25\">\n  <c r=\"A1\"><v>7</v></c>\n"
       "  <c r=\"B1\"><v>2</v><extLst/></c>\n </row>\n <row r=\"3\"><c r=\"A3\"><v>3</v></c></row>\n</sheetData>"},
      {"a cleared cell goes with the text before it", plain,
       [](model::SheetModel& s, model::SheetMoveMap&) { s.cells.erase(at("A1")); },
       "<sheetData>\n <row r=\"1\" spans=\"1:2\" x14ac:dyDescent=\"0.25\">\n"
       "  <c r=\"B1\"><v>2</v><extLst/></c>\n </row>\n <row r=\"3\"><c r=\"A3\"><v>3</v></c></row>\n</sheetData>"},
      {"new cells: past the spans, in a new row, in a row of its own height", plain,
       [](model::SheetModel& s, model::SheetMoveMap&) {
         // D1 lies outside spans 1:2, so the spans grow to 1:4. The new cell stands right after
         // B1, before the white space that ends the row.
         s.cells[at("D1")] = number(4);
         // Row 2 is not in the source. It is written right after row 1, and the white space that
         // led to row 3 stays in front of row 3.
         s.cells[at("B2")] = number(5);
         // Index 4 is row 5. A height alone is enough for a row to be written, here without cells,
         // after the last source row and before the closing line break.
         s.row_heights[4] = 30;
       },
       "<sheetData>\n <row r=\"1\" spans=\"1:4\" x14ac:dyDescent=\"0.25\">\n  <c r=\"A1\"><v>1</v></c>\n"
       "  <c r=\"B1\"><v>2</v><extLst/></c><c r=\"D1\"><v>4</v></c>\n </row><row r=\"2\"><c r=\"B2\"><v>5</v></c>"
       "</row>\n <row r=\"3\"><c r=\"A3\"><v>3</v></c></row><row r=\"5\" ht=\"30\" customHeight=\"1\"></row>\n"
       "</sheetData>"},
      {"rows inserted above: rows and cells renumbered, content copied", plain, insert_rows(0, 2),
       "<sheetData>\n <row r=\"3\" spans=\"1:2\" x14ac:dyDescent=\"0.25\">\n  <c r=\"A3\"><v>1</v></c>\n"
       "  <c r=\"B3\"><v>2</v><extLst/></c>\n </row>\n <row r=\"5\"><c r=\"A5\"><v>3</v></c></row>\n</sheetData>"},
      {"a row deleted with the text before it",
       plain,
       [](model::SheetModel& s, model::SheetMoveMap& m) {
         // Index 0 is row 1, so the old row 3 becomes row 2 and its A3 becomes A2. The shift and
         // the map on the next line have to name the same rows.
         model::shift_cells_for_structural_op(s, {model::StructuralKind::DeleteRows, 0, 1});
         m.rows = deleted(model::MAX_ROWS, 0, 1);
       },
       "<sheetData>\n <row r=\"2\"><c r=\"A2\"><v>3</v></c></row>\n</sheetData>"},
      {"a deleted column drops its cells; spans kept while they still hold", plain, delete_columns(0, 1),
       "<sheetData>\n <row r=\"1\" spans=\"1:2\" x14ac:dyDescent=\"0.25\">\n"
       "  <c r=\"A1\"><v>2</v><extLst/></c>\n </row>\n <row r=\"3\"></row>\n</sheetData>"},
      {"height set to zero and removed",
       "<sheetData><row r=\"1\" ht=\"20\" customHeight=\"1\"><c r=\"A1\"><v>1</v></c></row>"
       "<row r=\"2\"><c r=\"A2\"><v>2</v></c></row></sheetData>",
       [](model::SheetModel& s, model::SheetMoveMap&) {
         // Without a height in the model both ht and customHeight leave the row; one left behind
         // would contradict the other.
         s.row_heights.erase(0);
         // Zero is a height of its own and not the absence of one: it is written as ht 0 and also
         // hides the row.
         s.row_heights[1] = 0;
       },
       "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
       "<row r=\"2\" ht=\"0\" customHeight=\"1\" hidden=\"1\"><c r=\"A2\"><v>2</v></c></row></sheetData>"},
      {"a self-closing element receives rows", "<sheetData/>",
       [](model::SheetModel& s, model::SheetMoveMap&) { s.cells[at("A1")] = number(1); },
       "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>"},
      {"a self-closing prefixed row receives cells",
       "<sheetData xmlns:s=\"" + std::string(testing::kMainNs) + "\"><s:row r=\"1\" s:x=\"1\"/></sheetData>",
       [](model::SheetModel& s, model::SheetMoveMap&) { s.cells[at("B1")] = number(2); },
       "<sheetData xmlns:s=\"" + std::string(testing::kMainNs) +
           "\"><s:row r=\"1\" s:x=\"1\"><c r=\"B1\"><v>2</v></c></s:row></sheetData>"},
      {"a prefixed element gets its new rows and cells with its prefix",
       "<x:sheetData xmlns:x=\"" + std::string(testing::kMainNs) +
           "\"><x:row r=\"1\"><x:c r=\"A1\"><x:v>1</x:v></x:c></x:row></x:sheetData>",
       [](model::SheetModel& s, model::SheetMoveMap&) {
         // New rows and cells take their prefix from sheetData. In the case before this one only
         // the row is prefixed, and its new cell is written without a prefix.
         s.cells[at("A1")] = number(7);
         s.cells[at("B1")] = number(2);
         // The row, the cell, the formula and the value are all new here. The namespace is bound
         // only to x in this element, so a name without the prefix would fall outside it.
         s.cells[at("A3")] = model::SheetCell{model::CellValue::number(3), std::string("A1*3"), {}};
       },
       "<x:sheetData xmlns:x=\"" + std::string(testing::kMainNs) +
           "\"><x:row r=\"1\"><x:c r=\"A1\"><x:v>7</x:v></x:c><x:c r=\"B1\"><x:v>2</x:v></x:c></x:row>"
           "<x:row r=\"3\"><x:c r=\"A3\"><x:f>A1*3</x:f><x:v>3</x:v></x:c></x:row></x:sheetData>"},
      {"an unchanged cell written with $ gets a plain reference",
       "<sheetData><row r=\"1\"><c r=\"$A$1\" t=\"b\"><v>1</v></c></row></sheetData>", nullptr,
       "<sheetData><row r=\"1\"><c r=\"A1\" t=\"b\"><v>1</v></c></row></sheetData>"},
      {"shared formula master's ref moves with its rows",
       "<sheetData><row r=\"1\"><c r=\"A1\"><f t=\"shared\" ref=\"A1:A2\" si=\"0\">B1</f><v>0</v></c></row>"
       "<row r=\"2\"><c r=\"A2\"><f t=\"shared\" si=\"0\"/><v>0</v></c></row></sheetData>",
       insert_rows(0, 1),
       "<sheetData><row r=\"2\"><c r=\"A2\"><f t=\"shared\" ref=\"A2:A3\" si=\"0\">B1</f><v>0</v></c></row>"
       "<row r=\"3\"><c r=\"A3\"><f t=\"shared\" si=\"0\"/><v>0</v></c></row></sheetData>"},
      {"editing one member rewrites the whole shared group",
       "<sheetData><row r=\"1\"><c r=\"A1\"><f t=\"shared\" ref=\"A1:A2\" si=\"0\">B1</f><v>0</v></c></row>"
       "<row r=\"2\"><c r=\"A2\"><f t=\"shared\" si=\"0\"/><v>0</v></c><c r=\"B2\"><v>9</v></c></row></sheetData>",
       [](model::SheetModel& s, model::SheetMoveMap&) {
         // A1 holds the text that the other members of the group depend on. Once it has a formula
         // of its own, A2 can no longer refer to it and gets its formula written out: B1 moved
         // down one row is B2. Its stored result stays.
         s.cells[at("A1")] = model::SheetCell{model::CellValue::number(5), std::string("B1*2"), {}};
       },
       "<sheetData><row r=\"1\"><c r=\"A1\"><f>B1*2</f><v>5</v></c></row>"
       "<row r=\"2\"><c r=\"A2\"><f>B2</f><v>0</v></c><c r=\"B2\"><v>9</v></c></row></sheetData>"},
      {"members whose results alone changed keep the group's markup and take their new results",
       "<sheetData><row r=\"1\"><c r=\"A1\" vm=\"1\"><f t=\"shared\" ref=\"A1:A3\" si=\"0\">B1</f><v>0</v></c></row>"
       "<row r=\"2\"><c r=\"A2\" t=\"str\"><f t=\"shared\" si=\"0\"/><v>a</v></c></row>"
       "<row r=\"3\"><c r=\"A3\"><f t=\"shared\" si=\"0\"/></c></row></sheetData>",
       [](model::SheetModel& s, model::SheetMoveMap&) {
         // The formula is the same, so the group's markup stays. The cell's type becomes e, and
         // the vm attribute goes because it belonged to the old value.
         s.cells[at("A1")].value = model::CellValue::error(model::CellErrorCode::Div0);
         // A number is written without a type, so the t="str" of the old text result has to go.
         s.cells[at("A2")].value = model::CellValue::number(2.5);
         // This member had no stored result at all. It gains a v, the type str, and the escaped
         // form of the ampersand.
         s.cells[at("A3")].value = model::CellValue::text("b&c");
       },
       "<sheetData><row r=\"1\"><c r=\"A1\" t=\"e\"><f t=\"shared\" ref=\"A1:A3\" si=\"0\">B1</f><v>#DIV/0!</v></c>"
       "</row><row r=\"2\"><c r=\"A2\"><f t=\"shared\" si=\"0\"/><v>2.5</v></c></row>"
       "<row r=\"3\"><c r=\"A3\" t=\"str\"><f t=\"shared\" si=\"0\"/><v>b&amp;c</v></c></row></sheetData>"},
      {"a restyled member keeps the group's markup and its stored result",
       "<sheetData><row r=\"1\"><c r=\"A1\" s=\"1\"><f t=\"shared\" ref=\"A1:A2\" si=\"0\">B1</f><v>0.10</v></c>"
       "</row><row r=\"2\"><c r=\"A2\"><f t=\"shared\" si=\"0\"/><v>0</v></c></row></sheetData>",
       [](model::SheetModel& s, model::SheetMoveMap&) {
         // Only the style changed, so the stored 0.10 is copied as text. Writing the number again
         // would shorten it to 0.1.
         s.cells[at("A1")].style.reset();
         // A member that holds nothing but its group index can take a style without leaving the
         // group.
         s.cells[at("A2")].style = 2;
       },
       "<sheetData><row r=\"1\"><c r=\"A1\"><f t=\"shared\" ref=\"A1:A2\" si=\"0\">B1</f><v>0.10</v></c>"
       "</row><row r=\"2\"><c r=\"A2\" s=\"2\"><f t=\"shared\" si=\"0\"/><v>0</v></c></row></sheetData>"},
      {"a restyled formula keeps the type of its stored text result",
       "<sheetData><row r=\"1\"><c r=\"A1\" t=\"str\"><f>B1</f><v>a</v></c></row></sheetData>",
       [](model::SheetModel& s, model::SheetMoveMap&) { s.cells[at("A1")].style = 1; },
       "<sheetData><row r=\"1\"><c r=\"A1\" t=\"str\" s=\"1\"><f>B1</f><v>a</v></c></row></sheetData>"},
      {"a restyled inline rich string keeps its runs",
       "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><r><rPr><b/></rPr><t>a</t></r><r><t>b</t></r>"
       "</is></c></row></sheetData>",
       [](model::SheetModel& s, model::SheetMoveMap&) { s.cells[at("A1")].style = 3; },
       "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\" s=\"3\"><is><r><rPr><b/></rPr><t>a</t></r><r><t>b</t>"
       "</r></is></c></row></sheetData>"},
      {"restyled plain cells keep their markup but for the style",
       "<sheetData><row r=\"1\"><c r=\"A1\" s=\"2\"><v>1.50</v></c><c r=\"B1\" t=\"b\" vm=\"1\"><v>1</v></c>"
       "<c r=\"C1\" s=\"1\"/></row></sheetData>",
       [](model::SheetModel& s, model::SheetMoveMap&) {
         // Removing the style removes s and leaves 1.50 as it was written.
         s.cells[at("A1")].style.reset();
         // The value is the same, so vm stays, unlike in the cell whose result changed above. The
         // new s follows the attributes already there.
         s.cells[at("B1")].style = 4;
         // An existing s is replaced in its place. The self-closing cell comes out as a start and
         // an end tag, which means the same in XML.
         s.cells[at("C1")].style = 2;
       },
       "<sheetData><row r=\"1\"><c r=\"A1\"><v>1.50</v></c><c r=\"B1\" t=\"b\" vm=\"1\" s=\"4\"><v>1</v></c>"
       "<c r=\"C1\" s=\"2\"></c></row></sheetData>"},
      {"an inline string restyled and rewritten loses its runs",
       "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><r><t>a</t></r></is></c></row></sheetData>",
       [](model::SheetModel& s, model::SheetMoveMap&) {
         // The value and the style change together, so nothing of the old content can be copied.
         // The text is written as a single t that preserves its spaces, and the run is gone.
         s.cells[at("A1")] = model::SheetCell{model::CellValue::text("z"), {}, 1};
       },
       "<sheetData><row r=\"1\"><c r=\"A1\" s=\"1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">z</t></is></c>"
       "</row></sheetData>"},
      {"an array formula whose result alone changed keeps its markup",
       "<sheetData><row r=\"1\"><c r=\"A1\" cm=\"1\"><f t=\"array\" ref=\"A1\" aca=\"0\">B1</f><v>1</v></c>"
       "</row></sheetData>",
       [](model::SheetModel& s, model::SheetMoveMap&) { s.cells[at("A1")].value = model::CellValue::number(4); },
       "<sheetData><row r=\"1\"><c r=\"A1\" cm=\"1\"><f t=\"array\" ref=\"A1\" aca=\"0\">B1</f><v>4</v></c>"
       "</row></sheetData>"},
      {"an array formula whose range gains a changed cell is written afresh",
       "<sheetData><row r=\"1\"><c r=\"A1\"><f t=\"array\" ref=\"A1:A2\" aca=\"0\">B1:B2</f><v>1</v></c>"
       "</row><row r=\"2\"><c r=\"A2\"><v>2</v></c></row></sheetData>",
       [](model::SheetModel& s, model::SheetMoveMap&) { s.cells[at("A2")].value = model::CellValue::number(3); },
       "<sheetData><row r=\"1\"><c r=\"A1\"><f t=\"array\" ref=\"A1:A2\">B1:B2</f><v>1</v></c></row>"
       "<row r=\"2\"><c r=\"A2\"><v>3</v></c></row></sheetData>"},
      {"markup before the first row goes with it, after a new row",
       "<sheetData><!-- <row r=\"1\"> --><ext a=\"&lt;row\"><x/></ext>\n<row r=\"2\"><c r=\"A2\"><v>1</v></c></row>"
       "</sheetData>",
       [](model::SheetModel& s, model::SheetMoveMap&) {
         // The comment and the ext element before row 2 stay with row 2, and the new row 1 goes in
         // front of them. The row tag inside the comment and the escaped one in the attribute are
         // not rows and must not be counted.
         s.cells[at("A2")] = number(5);
         s.cells[at("A1")] = number(4);
       },
       "<sheetData><row r=\"1\"><c r=\"A1\"><v>4</v></c></row><!-- <row r=\"1\"> --><ext a=\"&lt;row\"><x/></ext>\n"
       "<row r=\"2\"><c r=\"A2\"><v>5</v></c></row></sheetData>"},
      {"a member edited in a later row rewrites its group; formula cells before and after keep theirs",
       "<sheetData><row r=\"1\"><c r=\"A1\"><f>B1</f><v>1</v></c><c r=\"B1\"><v>1</v></c></row>"
       "<row r=\"2\"><c r=\"A2\"><f t=\"shared\" ref=\"A2:A3\" si=\"0\">B2</f><v>0</v></c></row>"
       "<row r=\"3\"><c r=\"A3\"><f t=\"shared\" si=\"0\"/><v>0</v></c><c r=\"B3\"><v>5</v></c></row>"
       "<row r=\"5\"><c r=\"A5\"><f t=\"array\" ref=\"A5:A6\">B5:B6</f><v>1</v></c></row>"
       "<row r=\"6\"><c r=\"A6\"><v>2</v></c></row></sheetData>",
       [](model::SheetModel& s, model::SheetMoveMap&) {
         // A3 is a later member of the group that starts at A2, so a change in row 3 decides how
         // row 2, earlier in the output, is written. A2 gets its own formula B2, while the plain
         // formula in A1 and the array in A5 keep their bytes.
         s.cells[at("A3")] = model::SheetCell{model::CellValue::number(10), std::string("B3*2"), {}};
       },
       "<sheetData><row r=\"1\"><c r=\"A1\"><f>B1</f><v>1</v></c><c r=\"B1\"><v>1</v></c></row>"
       "<row r=\"2\"><c r=\"A2\"><f>B2</f><v>0</v></c></row>"
       "<row r=\"3\"><c r=\"A3\"><f>B3*2</f><v>10</v></c><c r=\"B3\"><v>5</v></c></row>"
       "<row r=\"5\"><c r=\"A5\"><f t=\"array\" ref=\"A5:A6\">B5:B6</f><v>1</v></c></row>"
       "<row r=\"6\"><c r=\"A6\"><v>2</v></c></row></sheetData>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Patched patched = patch(c.source, c.edit);
    // Checked before the result is opened in the next line, with the error text shown for the case
    // at hand.
    ASSERT_TRUE(patched.data.has_value()) << testing::error_text(patched.data.error());
    // An empty result fails here as well, since it differs from any expected text.
    EXPECT_EQ(*patched.data, c.expected);
    // Runs after the comparison with the expected bytes, so agreeing on a wrong patch is not
    // enough to pass.
    expect_same(patched.streamed, patched.data);
  }
}

// A result owed a calculation goes, and its formula is marked to be
// calculated, wherever its `v` stands and however its formula is written; a
// result nothing here can check is marked and kept; the other cells keep
// their bytes.
TEST(SheetDataPatch, ResultsOwedACalculationAreLeftOutAndMarked) {
  struct Case {
    const char* name;
    std::string source;
    Edit edit;
    // The owed cells are given by their place in the edited model, next to the edit that may have
    // written them.
    OwedCells owed;
    std::string expected;
  };
  // Only B2 is owed in the case that uses this with a debt. B1 keeps its result and its markup,
  // and the group is not dissolved as it is when a member's formula is edited.
  const std::string shared =
      "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f t=\"shared\" ref=\"B1:B2\" si=\"0\">A1*2</f>"
      "<v>2</v></c></row><row r=\"2\"><c r=\"B2\"><f t=\"shared\" si=\"0\"/><v>4</v></c></row></sheetData>";
  // The value given here is the model's result for an owed cell. The 9 and the 5 passed below must
  // not show up in the expected bytes.
  const auto formula_cell = [](const char* text, double value) {
    return model::SheetCell{model::CellValue::number(value), SharedString(text), std::nullopt};
  };
  // Left drops the v, together with the cell type that described it, and puts ca="1" on the
  // formula. Kept also adds ca="1" but leaves the type and the v where they stood, before or after
  // the formula.
  const Case cases[] = {
      {"a kept text result, as stored",
       "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\" s=\"0\" t=\"str\"><f>NOSUCH(A1)</f><v>x</v></c>"
       "</row></sheetData>",
       nullptr, {{at("B1"), OwedResult::Left}},
       "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\" s=\"0\"><f ca=\"1\">NOSUCH(A1)</f></c></row>"
       "</sheetData>"},
      {"a result written before its formula",
       "<sheetData><row r=\"1\"><c r=\"B1\"><v>6</v><f>A1*2</f></c></row></sheetData>", nullptr, {{at("B1"), OwedResult::Left}},
       "<sheetData><row r=\"1\"><c r=\"B1\"><f ca=\"1\">A1*2</f></c></row></sheetData>"},
      {"a shared formula's member keeps its markup", shared, nullptr, {{at("B2"), OwedResult::Left}},
       "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f t=\"shared\" ref=\"B1:B2\" si=\"0\">A1*2</f>"
       "<v>2</v></c></row><row r=\"2\"><c r=\"B2\"><f t=\"shared\" si=\"0\" ca=\"1\"/></c></row></sheetData>"},
      {"a rewritten formula is written marked",
       "<sheetData><row r=\"1\"><c r=\"B1\"><f>A1*2</f><v>6</v></c></row></sheetData>",
       [&](model::SheetModel& s, model::SheetMoveMap&) { s.cells[at("B1")] = formula_cell("NOSUCH(A1)", 9); },
       {{at("B1"), OwedResult::Left}}, "<sheetData><row r=\"1\"><c r=\"B1\"><f ca=\"1\">NOSUCH(A1)</f></c></row></sheetData>"},
      {"a new formula cell is written marked", "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>",
       [&](model::SheetModel& s, model::SheetMoveMap&) { s.cells[at("C1")] = formula_cell("NOSUCH(A1)", 5); },
       {{at("C1"), OwedResult::Left}},
       "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"C1\"><f ca=\"1\">NOSUCH(A1)</f></c></row>"
       "</sheetData>"},
      {"a result nothing can check keeps its value, marked",
       "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\" t=\"e\"><f>A1:B1 D1:D9</f><v>#NULL!</v></c>"
       "</row></sheetData>",
       nullptr, {{at("B1"), OwedResult::Kept}},
       "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\" t=\"e\"><f ca=\"1\">A1:B1 D1:D9</f>"
       "<v>#NULL!</v></c></row></sheetData>"},
      {"a kept result written before its formula stays before it",
       "<sheetData><row r=\"1\"><c r=\"B1\"><v>6</v><f>[1]Data!A1</f></c></row></sheetData>", nullptr,
       {{at("B1"), OwedResult::Kept}},
       "<sheetData><row r=\"1\"><c r=\"B1\"><v>6</v><f ca=\"1\">[1]Data!A1</f></c></row></sheetData>"},
      {"nothing owed: the source bytes", shared, nullptr, {}, shared},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The owed cells are passed on next to the edit; an empty set reaches the patch as a null
    // pointer, so the last case takes the ordinary path.
    const Patched patched = patch(c.source, c.edit, c.owed);
    ASSERT_TRUE(patched.data.has_value()) << testing::error_text(patched.data.error());
    EXPECT_EQ(*patched.data, c.expected);
    expect_same(patched.streamed, patched.data);
  }
}

// Runs of white space longer than a streamed read holds at once, between
// rows, inside a row and before the first, come through as they stand.
TEST(SheetDataPatch, StreamedLongWhiteSpaceAsWhole) {
  // Three full pieces and 17 more spaces, so the run needs several pieces and does not end where a
  // piece does.
  const std::string pad(3 * xml::PartStream::kBlankPieceFrom + 17, ' ');
  // The carriage returns alone reach the threshold, and the line feed and tab come just after it.
  // These must come out as the bytes they are, without the line end handling an XML parser would
  // apply.
  const std::string crlf = std::string(xml::PartStream::kBlankPieceFrom, '\r') + "\n\t";
  const std::string source = "<sheetData>" + pad + "<row r=\"1\">" + pad + "<c r=\"A1\"><v>1</v></c>" + crlf +
                             "<c r=\"B1\"><v>2</v></c></row>" + pad + "<row r=\"4\"><c r=\"A4\"><v>4</v></c></row>" +
                             pad + "</sheetData>";
  // The edits place a long run next to different kinds of change: none, a changed cell, a new row
  // between two runs, rows that move, and a deleted row.
  const Edit edits[] = {
      nullptr,
      [](model::SheetModel& s, model::SheetMoveMap&) { s.cells[at("B1")] = number(9); },
      [](model::SheetModel& s, model::SheetMoveMap&) { s.cells[at("C2")] = number(3); },
      insert_rows(1, 2),
      [](model::SheetModel& s, model::SheetMoveMap& m) {
        // Deleting row 1 also takes the run of spaces before it, and row 4 moves up to row 3.
        model::shift_cells_for_structural_op(s, {model::StructuralKind::DeleteRows, 0, 1});
        m.rows = deleted(model::MAX_ROWS, 0, 1);
      },
  };
  for (size_t index = 0; index < std::size(edits); ++index) {
    SCOPED_TRACE(index);
    const Patched patched = patch(source, edits[index]);
    ASSERT_TRUE(patched.data.has_value()) << testing::error_text(patched.data.error());
    // Two empty results would count as equal below, so the whole patch must first prove that it
    // produced bytes.
    ASSERT_TRUE(patched.data->has_value());
    // The whole patch is the measure here; the texts are too long to spell out as expected values.
    expect_same(patched.streamed, patched.data);
  }
}

// A part that read soundly once and is cut short when read again (an
// entry whose deflate stream ends early) is a missing part, wherever the
// cut falls, never a shorter patch.
TEST(SheetDataPatch, StreamedPartCutShortOnItsNextReadIsMissing) {
  const std::string element =
      "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\"><f>A1</f><v>1</v></c>"
      "<c r=\"B2\"><v>2</v></c></row><row r=\"4\"><c r=\"A4\"><v>4</v></c></row></sheetData>";
  const reader::OpenedPackage opened = open_sheet(element);
  model::WorkbookModel model = opened.model;
  // A change in the middle of the element makes the patch produce new bytes, with rows to copy on
  // both sides of it.
  model.sheets.at(0).cells[at("B2")] = number(9);
  const model::SheetMoveMap moves = identity_moves();
  const TextLookup index = build_text_lookup(model.shared_strings);
  // Empty because none of the cells in this element refers to a shared string.
  const CellStringIndexMap strings;
  const SheetPatchContext context{&model.sheets[0], &opened.source.base_model.sheets.at(0), &moves, &model,
                                  &index, &strings, nullptr};
  const std::string part = std::string(kBefore) + element + "</worksheet>";
  const size_t start = kBefore.size();
  // The cuts fall before the element, inside its start tag, before row 2, inside the f tag, before
  // row 4, and inside the closing tag, so both clean and broken ends of the text are met.
  for (const size_t kept : {size_t{0}, size_t{5}, element.find("<row r=\"2\""), element.find("<f>") + 2,
                            element.find("<row r=\"4\""), element.size() - 3}) {
    SCOPED_TRACE(kept);
    // Shared through a pointer, so that copies of the opener see the same flag; a plain captured
    // value would start again in each copy.
    auto opened_once = std::make_shared<bool>(false);
    const StreamedSheetData data = StreamedSheetData::read(
        [=] {
          // Exchange returns the old value: false at the first opening, which gets the full part,
          // and true from then on, which gets the shortened one.
          const bool again = std::exchange(*opened_once, true);
          return std::make_unique<ByteAtATime>(again ? part.substr(0, start + kept) : part);
        },
        {start, element.size()}, "xl/worksheets/sheet1.xml", 1);
    // The first reading saw the full part and found it sound, so the failure below can come only
    // from reading it again.
    ASSERT_TRUE(data.followable().has_value());
    testing::StringSink sink;
    const Result<void, SpreadsheetParseError> written = data.write(context, sink);
    ASSERT_FALSE(written.has_value());
    // The kind matters as well as the text: even a cut inside a tag must not be reported as
    // malformed markup.
    EXPECT_EQ(written.error().kind, xml::ParseErrorKind::MissingPart);
    EXPECT_EQ(testing::error_text(written.error()), testing::error_text(SpreadsheetParseError::missing_part(
                                                        "xl/worksheets/sheet1.xml")));
  }
}

TEST(SheetDataPatch, ShapesItCannotFollow) {
  model::WorkbookModel model;
  // Two empty sheets are enough, since these sources are turned away for their shape before any
  // content is compared.
  model.sheets.resize(2);
  const model::SheetMoveMap moves = identity_moves();
  const TextLookup index;
  const CellStringIndexMap strings;
  const SheetPatchContext context{&model.sheets[0], &model.sheets[1], &moves, &model, &index, &strings, nullptr};
  // Rows run from 1 to 1048576 and columns end at XFD, and both must rise. A row without r takes
  // the next number, so the one after row 2 is row 3 and cannot hold A2. A cell must also name its
  // own row, in capital letters.
  for (const char* source : {
           "<sheetData><row r=\"0\"/></sheetData>",
           "<sheetData><row r=\"1048577\"/></sheetData>",
           // A row or a cell without r follows the one before it, within the grid.
           "<sheetData><row r=\"1048576\"/><row/></sheetData>",
           "<sheetData><row r=\"2\"/><row r=\"2\"/></sheetData>",
           "<sheetData><row r=\"1\"><c r=\"XFD1\"/><c/></row></sheetData>",
           "<sheetData><row r=\"2\"><c r=\"B2\"/></row><row><c r=\"A2\"/></row></sheetData>",
           "<sheetData><row r=\"1\"><c r=\"a1\"/></row></sheetData>",
           "<sheetData><row r=\"1\"><c r=\"A2\"/></row></sheetData>",
           "<sheetData><row r=\"1\"><c r=\"B1\"/><c r=\"A1\"/></row></sheetData>",
       }) {
    auto patched = patch_sheet_data(context, source);
    // A shape that cannot be followed is a valid answer, an empty optional, and not an error.
    ASSERT_TRUE(patched.has_value()) << source;
    EXPECT_FALSE(patched->has_value()) << source;
    expect_same(patch_streamed(context, source), patched);
  }
  // Markup that ends before the element is closed is an error, in contrast to the well-formed
  // shapes above.
  auto unclosed = patch_sheet_data(context, "<sheetData><row r=\"1\">");
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_EQ(testing::error_text(unclosed.error()), "malformed spreadsheetml: sheetData is not closed");
  expect_same(patch_streamed(context, "<sheetData><row r=\"1\">"), unclosed);
  std::string deep = "<sheetData>";
  // 64 elements inside sheetData go past the depth limit. They are not closed either, but the
  // depth is reported because it is met first.
  for (int i = 0; i < 64; ++i) deep += "<a>";
  auto too_deep = patch_sheet_data(context, deep);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().kind, xml::ParseErrorKind::DepthExceeded);
  expect_same(patch_streamed(context, deep), too_deep);
  // The col is open too, yet the message names the element being patched.
  auto cols = patch_cols(context, std::string_view("<cols><col min=\"1\" max=\"1\">"));
  ASSERT_FALSE(cols.has_value());
  EXPECT_EQ(testing::error_text(cols.error()), "malformed spreadsheetml: cols is not closed");
}

TEST(ColumnPatch, SpansSplitMovedAndAdded) {
  struct Case {
    const char* name;
    std::string source;  // the `cols` element, or empty for none
    Edit edit;
    std::optional<std::string> expected;  // none: no element
  };
  // One col covers columns 1 to 5 with a width and a style, so changing a single column forces a
  // split. In the first split, index 2 is column 3, giving 1 to 2, 3, and 4 to 5, with the style
  // kept in all three.
  const std::string five = "<cols> <col min=\"1\" max=\"5\" width=\"9\" style=\"3\" customWidth=\"1\"/></cols>";
  const Case cases[] = {
      {"unchanged", five, nullptr, five},
      {"a width changed inside a span splits it", five,
       [](model::SheetModel& s, model::SheetMoveMap&) { s.col_widths[2] = 20; },
       "<cols> <col min=\"1\" max=\"2\" width=\"9\" style=\"3\" customWidth=\"1\"/>"
       "<col min=\"3\" max=\"3\" style=\"3\" width=\"20\" customWidth=\"1\"/>"
       "<col min=\"4\" max=\"5\" width=\"9\" style=\"3\" customWidth=\"1\"/></cols>"},
      {"a width removed keeps the style", five,
       [](model::SheetModel& s, model::SheetMoveMap&) { s.col_widths.erase(0); },
       "<cols> <col min=\"1\" max=\"1\" style=\"3\"/>"
       "<col min=\"2\" max=\"5\" width=\"9\" style=\"3\" customWidth=\"1\"/></cols>"},
      {"a column inserted inside the span", five,
       [](model::SheetModel& s, model::SheetMoveMap& m) {
         // Index 1 is column 2. The source's columns 2 to 5 become 3 to 6, and the new column 2
         // gets no col of its own, as it has neither width nor style.
         m.cols = inserted(model::MAX_COLS, 1, 1);
         // The widths go into a new map, because moving them one by one in the old map would
         // overwrite the next column before it was read.
         std::map<uint32_t, double> moved;
         for (const auto& [col, width] : s.col_widths) moved[col >= 1 ? col + 1 : col] = width;
         s.col_widths = moved;
       },
       "<cols> <col min=\"1\" max=\"1\" width=\"9\" style=\"3\" customWidth=\"1\"/>"
       "<col min=\"3\" max=\"6\" width=\"9\" style=\"3\" customWidth=\"1\"/></cols>"},
      {"a width of zero hides a new column placed in order",
       "<cols><col min=\"3\" max=\"3\" width=\"4\" customWidth=\"1\"><extLst/></col></cols>",
       [](model::SheetModel& s, model::SheetMoveMap&) { s.col_widths[0] = 0; },
       "<cols><col min=\"1\" max=\"1\" width=\"0\" customWidth=\"1\" hidden=\"1\"/>"
       "<col min=\"3\" max=\"3\" width=\"4\" customWidth=\"1\"><extLst/></col></cols>"},
      {"every column of the only col deleted", "<cols><col min=\"2\" max=\"2\" width=\"4\"/></cols>",
       [](model::SheetModel& s, model::SheetMoveMap& m) {
         // Index 1 is the only column the element describes. With it gone no col is left, and the
         // result is no element instead of an empty cols.
         m.cols = deleted(model::MAX_COLS, 1, 1);
         // The width has to leave the model as well, or it would be written again as a new col.
         s.col_widths.clear();
       },
       std::nullopt},
      {"no source element and no widths", "", nullptr, std::nullopt},
      {"no source element: written from the widths", "",
       [](model::SheetModel& s, model::SheetMoveMap&) { s.col_widths[1] = 12.5; },
       "<cols><col min=\"2\" max=\"2\" width=\"12.5\" customWidth=\"1\"/></cols>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cols element goes before an empty sheetData, as in a worksheet. An empty source text
    // leaves it out, and the patch is then given no element at all.
    const Patched patched = patch(c.source + "<sheetData/>", c.edit);
    ASSERT_TRUE(patched.cols.has_value()) << testing::error_text(patched.cols.error());
    // An expected value of none matches only an empty result, so an empty cols element would fail.
    EXPECT_EQ(*patched.cols, c.expected);
  }
}

}  // namespace
}  // namespace cmx::writer
