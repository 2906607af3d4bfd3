// Fuzzes the worksheet rewrite of a save into the source package, with its
// sheetData and cols patches, over the worksheet part of a one-sheet
// package. Whatever the reader accepts, an unedited sheet with an identity
// move map reads back with the cells it had, and so does one with its first
// cell cleared, but for that cell; a patch that reads again only the rows
// an edit touches gives what one reading every row gives; an edited sheet,
// before and after a row insertion, gives a part the reader reads again with
// the edit in place, or an error, never a crash; and the sheetData patch read
// as a stream in pieces of any size gives what it gives held whole.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "../tests/cpp/reader/package_builder.h"
#include "model/cell_moves.h"
#include "reader/source_package.h"
#include "reader/workbook_reader.h"
#include "writer/source_rewrites.h"
#include "xml/parse_error.h"

using namespace cmx;

namespace {

model::SheetMoveMap identity() {
  return model::SheetMoveMap{{{0, model::MAX_ROWS, 0}}, model::MAX_ROWS, {{0, model::MAX_COLS, 0}}, model::MAX_COLS};
}

// Hands the text over in pieces of the sizes the input picks.
class Pieces final : public ByteSource {
 public:
  Pieces(std::string text, std::string_view sizes) : text_(std::move(text)), sizes_(sizes) {}
  size_t read(char* out, size_t max) override {
    if (at_ == text_.size() || max == 0) return 0;
    const size_t want = sizes_.empty() ? 7 : static_cast<uint8_t>(sizes_[turn_++ % sizes_.size()]) + 1;
    const size_t take = std::min({want, max, text_.size() - at_});
    text_.copy(out, take, at_);
    at_ += take;
    return take;
  }

 private:
  std::string text_;
  std::string_view sizes_;
  size_t at_ = 0;
  size_t turn_ = 0;
};

void check_streamed(const writer::SheetPatchContext& context, const std::string& element, std::string_view sizes) {
  auto whole = writer::patch_sheet_data(context, element);
  const std::string part = "<worksheet>" + element + "</worksheet>";
  const writer::StreamedSheetData streamed = writer::StreamedSheetData::read(
      [&] { return std::make_unique<Pieces>(part, sizes); }, {11, element.size()}, "xl/worksheets/sheet1.xml", 16);
  auto followable = streamed.followable();
  bool same = false;
  if (!followable.has_value()) {
    same = !whole.has_value() && xml::parse_error_message(whole.error()) == xml::parse_error_message(followable.error());
  } else if (!*followable) {
    same = whole.has_value() && !whole->has_value();
  } else if (!whole.has_value() || whole->has_value()) {
    struct Text final : opc::EntrySink {
      std::string bytes;
      void write(std::string_view piece) override { bytes += piece; }
    } sink;
    auto written = streamed.write(context, sink);
    // A patch that fails, failing as the whole one does.
    same = whole.has_value() ? written.has_value() && sink.bytes == **whole
                             : !written.has_value() &&
                                   xml::parse_error_message(written.error()) == xml::parse_error_message(whole.error());
  }
  if (!same) {
    std::fprintf(stderr, "the streamed sheetData patch differs from the whole one\n");
    std::abort();
  }
}

// Nothing moved: the patch that reads again only the rows an edit touches
// gives what reading every row gives, held whole or streamed.
void check_touched_rows(const writer::SheetPatchContext& context, const std::string& element, std::string_view sizes) {
  auto every = writer::patch_sheet_data(context, element, true);
  auto touched = writer::patch_sheet_data(context, element, false);
  const auto same = [&](const auto& a, const auto& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a.has_value()) return xml::parse_error_message(a.error()) == xml::parse_error_message(b.error());
    return *a == *b;
  };
  bool agree = same(every, touched);
  // Read in order, and in pieces of a few bytes side by side.
  const size_t piece_bytes = 4 + (sizes.empty() ? 0 : static_cast<uint8_t>(sizes[0]) % 61);
  for (const writer::ChunkedScanOptions pieces : {writer::ChunkedScanOptions{}, writer::ChunkedScanOptions{piece_bytes, 3}}) {
    if (!agree || !every.has_value() || !every->has_value()) break;
    const std::string part = "<worksheet>" + element + "</worksheet>";
    const writer::StreamedSheetData streamed = writer::StreamedSheetData::read(
        [&] { return std::make_unique<Pieces>(part, sizes); }, {11, element.size()}, "xl/worksheets/sheet1.xml", 16,
        writer::rows_a_patch_touches(context), pieces);
    struct Text final : opc::EntrySink {
      std::string bytes;
      void write(std::string_view piece) override { bytes += piece; }
    } sink;
    auto written = streamed.write(context, sink);
    agree = written.has_value() && sink.bytes == **every;
  }
  if (!agree) {
    std::fprintf(stderr, "the patch of the touched rows differs from the patch of every row\n");
    std::abort();
  }
}

// The package with its sheet part rewritten reads back with `cells`.
void expect_read_back(const reader::testing::Package& pkg, const std::string& text, const model::CellMap& cells,
                      const char* otherwise) {
  reader::testing::Package copy = pkg;
  copy.set("xl/worksheets/sheet1.xml", text);
  auto again = reader::read_workbook(copy.parts);
  if (!again.has_value() || again->model.sheets.empty() || !(again->model.sheets[0].cells == cells)) {
    std::fprintf(stderr, "%s\n", otherwise);
    std::abort();
  }
}

void check(std::string_view sheet_xml) {
  reader::testing::Package pkg = reader::testing::Package::basic();
  pkg.set("xl/worksheets/sheet1.xml", std::string(sheet_xml));
  auto opened = reader::open_source_package(pkg.parts);
  if (!opened.has_value()) return;
  const reader::SourcePackage& source = opened->source;
  if (source.sheets.empty() || opened->model.sheets.empty()) return;
  const model::SheetModel& base = source.base_model.sheets[0];
  const writer::CellStringIndexMap strings(source.sheets[0].shared_string_cells.begin(),
                                           source.sheets[0].shared_string_cells.end());
  model::WorkbookModel model = opened->model;

  // Unedited, with an identity move map: the patched part reads back with
  // the cells it had.
  const model::SheetMoveMap same = identity();
  auto unedited = writer::rewrite_worksheet_part(model.sheets[0], model, &base, source.sheets[0], source, strings,
                                                 nullptr, &same);
  if (unedited.has_value()) expect_read_back(pkg, unedited->text, base.cells, "unedited sheet reads back otherwise");

  // The first cell cleared, nothing moved: the part reads back with the
  // other cells where they were (a cell written without `r` after it gains
  // one).
  if (!base.cells.empty()) {
    model::WorkbookModel cleared = model;
    cleared.sheets[0].cells.erase(cleared.sheets[0].cells.begin());
    // And a cell set in the last row, a new row, and a height changed.
    const uint32_t last = base.cells.rbegin()->first.row;
    cleared.sheets[0].cells[{last, 3}] = model::SheetCell{model::CellValue::number(7), {}, {}};
    if (last + 2 < model::MAX_ROWS) cleared.sheets[0].cells[{last + 2, 0}] = model::SheetCell{model::CellValue::number(8), {}, {}};
    cleared.sheets[0].row_heights[0] = 21;
    if (const xml::PartTemplateChild* data = reader::find_template_child(source.sheets[0].template_, "sheetData")) {
      const writer::TextLookup index = writer::build_text_lookup(cleared.shared_strings);
      const writer::SheetPatchContext context{&cleared.sheets[0], &base,   &same,   &cleared, &index,
                                              &strings,           nullptr, nullptr, true};
      // A save patches a sheetData only when it is the part's one: with a
      // later one the reader took rows from, the sheetData is written whole.
      if (reader::find_template_children(source.sheets[0].template_, "sheetData").size() == 1) {
        check_touched_rows(context, data->text, sheet_xml.substr(0, 8));
      }
    }
    auto patched = writer::rewrite_worksheet_part(cleared.sheets[0], cleared, &base, source.sheets[0], source, strings,
                                                  nullptr, &same);
    if (patched.has_value()) {
      expect_read_back(pkg, patched->text, cleared.sheets[0].cells, "an edited sheet reads back otherwise");
    }
  }

  // Rows inserted at the top, then A1 set: the part reads back with it.
  model::SheetModel& sheet = model.sheets[0];
  model::shift_cells_for_structural_op(sheet, {model::StructuralKind::InsertRows, 0, 2});
  std::map<uint32_t, double> heights;
  for (const auto& [row, height] : sheet.row_heights) {
    if (row + 2 < model::MAX_ROWS) heights[row + 2] = height;
  }
  sheet.row_heights = heights;
  sheet.cells[{0, 0}] = model::SheetCell{model::CellValue::number(42), {}, {}};
  model::SheetMoveMap moves = identity();
  moves.rows = {{0, model::MAX_ROWS - 2, 2}};
  if (const xml::PartTemplateChild* data = reader::find_template_child(source.sheets[0].template_, "sheetData")) {
    const writer::TextLookup index = writer::build_text_lookup(model.shared_strings);
    const writer::SheetPatchContext context{&sheet, &base, &moves, &model, &index, &strings, nullptr};
    check_streamed(context, data->text, sheet_xml.substr(0, 8));
  }
  auto rewritten = writer::rewrite_worksheet_part(sheet, model, &base, source.sheets[0], source, strings, nullptr,
                                                  &moves);
  if (!rewritten.has_value()) return;
  pkg.set("xl/worksheets/sheet1.xml", rewritten->text);
  auto again = reader::read_workbook(pkg.parts);
  if (!again.has_value()) {
    std::fprintf(stderr, "rewritten sheet unreadable: %s\n", xml::parse_error_message(again.error()).c_str());
    std::abort();
  }
  const auto& cells = again->model.sheets.at(0).cells;
  const auto a1 = cells.find({0, 0});
  if (a1 == cells.end() || !a1->second.value.is_number() || a1->second.value.as_number() != 42) {
    std::fprintf(stderr, "edited cell lost\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
