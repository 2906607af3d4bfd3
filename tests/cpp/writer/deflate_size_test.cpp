// The parts a save deflates come out no more than 5% larger than zlib's
// level 6 makes them, on sheets of the usual shapes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/shared_string.h"
#include "model/sheet_cells.h"
#include "opc/zip_reader.h"
#include "writer/new_package.h"

namespace cmx::writer {
namespace deflate_size_test {

// The raw deflate stream zlib writes at level 6, as a ZIP entry holds it.
uint64_t zlib_level6_size(const std::string& bytes) {
  z_stream z{};
  // Negative window bits make zlib emit a bare deflate stream without its own header and checksum.
  // That matches what a ZIP entry counts as compressed size, so the two totals can be compared
  // byte for byte.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives an upper limit for these settings, so the single Z_FINISH call below has
  // room to reach Z_STREAM_END without a loop.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  const uint64_t size = z.total_out;
  deflateEnd(&z);
  return size;
}

// Row and column are zero-based. An empty formula string leaves the cell's formula unset, so plain
// values need no extra argument.
void put(model::SheetModel& sheet, uint32_t row, uint32_t col, model::CellValue value,
         const std::string& formula = {}) {
  model::SheetCell cell{std::move(value), std::nullopt, std::nullopt};
  if (!formula.empty()) cell.formula = SharedString(formula);
  model::set_sheet_cell(sheet, row, col, std::move(cell));
}

// Turns a zero-based row into the number used in cell references: row 0 gives "1", so the first
// ledger formula reads D1*E1.
std::string row_name(uint32_t r) { return std::to_string(r + 1); }

TEST(DeflateSize, SavedPartsStayWithinFivePercentOfZlibLevel6) {
  static const char* const kRegions[] = {"north", "south", "east", "west", "centre", "harbour"};
  struct Case {
    const char* name;
    std::function<void(model::SheetModel&)> fill;
  };
  const Case cases[] = {
      {"a ledger: ids, dates, regions, amounts and a product formula",
       [](model::SheetModel& s) {
         for (uint32_t r = 0; r < 20'000; ++r) {
           put(s, r, 0, model::CellValue::number(1000 + r));
           // Integer division gives forty rows in a run the same date number: rows 0 to 39 hold
           // 45000, and the last row, 19999, holds 45499.
           put(s, r, 1, model::CellValue::number(45'000 + r / 40));
           put(s, r, 2, model::CellValue::text(kRegions[(r * 7) % 6]));
           // Rounding before the division leaves at most two decimals, as in money amounts: for r
           // = 1, 8414.71 becomes 8415 and then 84.15.
           put(s, r, 3, model::CellValue::number(std::round(std::sin(r) * 1e4) / 100));
           put(s, r, 4, model::CellValue::number((r % 13) * 1.5));
           put(s, r, 5, model::CellValue::number(0), "D" + row_name(r) + "*E" + row_name(r));
         }
       }},
      {"measurements: a grid of fractional numbers",
       [](model::SheetModel& s) {
         for (uint32_t r = 0; r < 5'000; ++r) {
           // These values are not rounded, so they carry long fractions with little repetition,
           // unlike the ledger's amounts.
           for (uint32_t c = 0; c < 12; ++c) put(s, r, c, model::CellValue::number(std::cos(r * 12.0 + c) * 997.3));
         }
       }},
      {"a list of names and notes",
       [](model::SheetModel& s) {
         for (uint32_t r = 0; r < 8'000; ++r) {
           // 37 and 9973 share no factor and there are fewer than 9973 rows, so no item number
           // repeats, yet they come out of order: row 270 gives 9990 % 9973 = 17.
           put(s, r, 0, model::CellValue::text("item " + std::to_string(r * 37 % 9973)));
           put(s, r, 1, model::CellValue::text(std::string(kRegions[r % 6]) + " depot, shelf " + std::to_string(r % 50)));
           put(s, r, 2, model::CellValue::boolean(r % 3 == 0));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::WorkbookModel model;
    model.sheets.emplace_back().name = "Data";
    c.fill(model.sheets[0]);
    auto parts = write_new_package(model, 0);
    ASSERT_TRUE(parts.has_value());
    auto archive = write_package_zip(*parts);
    ASSERT_TRUE(archive.has_value()) << archive.error();
    auto opened = opc::ZipArchive::open(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(archive->data()), archive->size()));
    ASSERT_TRUE(opened.has_value());
    // The sums below run over entries and parts by the same index, so an extra or missing entry
    // would skew the comparison.
    ASSERT_EQ(opened->entry_count(), parts->size());
    uint64_t ours = 0, zlib = 0, plain = 0;
    for (size_t i = 0; i < parts->size(); ++i) {
      ours += opened->entry(i).compressed_size;
      zlib += zlib_level6_size((*parts)[i].bytes);
      plain += (*parts)[i].bytes.size();
    }
    // Parts that hardly deflate would say little about the deflater.
    ASSERT_GT(plain, 3 * zlib);
    // The limit holds for the sum over the whole package, not for each part: if zlib needs 100,000
    // bytes, up to 105,000 pass.
    EXPECT_LE(static_cast<double>(ours), 1.05 * static_cast<double>(zlib)) << ours << " against " << zlib;
  }
}

}  // namespace deflate_size_test
}  // namespace cmx::writer
