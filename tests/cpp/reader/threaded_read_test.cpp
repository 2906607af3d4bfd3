// Big sheets read on several threads: the opened package (model, record of
// the package as read, side records) is the one a read on one thread gives,
// and a failure is the one the sheets in order would meet first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/parallel_jobs.h"
#include "package_builder.h"
#include "reader/read_options.h"
#include "reader/source_package.h"

namespace cmx::reader {
namespace threaded_read_test {

using testing::Package;
using testing::Rel;

// A worksheet of about `rows` × 10 cells of every common shape, plus cells
// the direct path leaves to events; over kThreadedSheetBytes from ~2,500 rows.
std::string big_sheet(int rows, int seed, const std::string& extra_cell = "") {
  std::string out = "<worksheet xmlns=\"" + std::string(testing::kMainNs) +
                    "\" xmlns:r=\"" + std::string(testing::kOfficeRels) + "\"><sheetData>";
  for (int row = 1; row <= rows; ++row) {
    const std::string r = std::to_string(row);
    out += "<row r=\"" + r + "\">";
    out += "<c r=\"A" + r + "\"><v>" + std::to_string(row * seed) + ".25</v></c>";
    // The remainder keeps the index within 0 to 2, the three items of the shared-string table that
    // package_of writes.
    out += "<c r=\"B" + r + "\" t=\"s\"><v>" + std::to_string((row + seed) % 3) + "</v></c>";
    out += "<c r=\"C" + r + "\" t=\"inlineStr\"><is><t>text " + std::to_string(row % 97) + "</t></is></c>";
    out += "<c r=\"D" + r + "\"><f>A" + r + "*2</f><v>" + std::to_string(row * seed * 2) + ".5</v></c>";
    out += "<c r=\"E" + r + "\" s=\"1\"/>";
    out += "<c r=\"F" + r + "\" t=\"b\"><v>1</v></c>";
    // Each row has its own shared formula: G holds the text and the range G:H, and H refers to it
    // by si alone. Using the row number as si keeps the groups apart.
    out += "<c r=\"G" + r + "\"><f t=\"shared\" ref=\"G" + r + ":H" + r + "\" si=\"" + std::to_string(row) +
           "\">A" + r + "+1</f><v>1</v></c><c r=\"H" + r + "\"><f t=\"shared\" si=\"" + std::to_string(row) +
           "\"/><v>2</v></c>";
    // The two runs make this a rich inline string, and the formula in J has no cached value. These
    // cells feed the rich_inline_strings and uncached_formula_cells notes compared below.
    out += "<c r=\"I" + r + "\" t=\"inlineStr\"><is><r><t>ri</t></r><r><t>ch</t></r></is></c>";
    out += "<c r=\"J" + r + "\"><f>1+1</f></c>";
    // The extra cell goes into the middle row, for example row 1300 of 2600, so a bad one is met
    // only after many good rows have been read.
    if (row == rows / 2) out += extra_cell;
    out += "</row>";
  }
  return out + "</sheetData><mergeCells count=\"1\"><mergeCell ref=\"K1:L2\"/></mergeCells></worksheet>";
}

// Sheets S1..S4 in xl/worksheets/sheetN.xml with the given parts (an empty
// text leaves the part out) and a shared-string table.
Package package_of(const std::vector<std::string>& sheets) {
  Package pkg = Package::basic();
  std::string entries;
  std::vector<Rel> rels;
  // The workbook entry and the relationship are written even when the text is empty. Such a sheet
  // is thus declared but has no part, which is how the missing-part case below is made.
  for (size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    entries += "<sheet name=\"S" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels.push_back({"rId" + n, "worksheet", "worksheets/sheet" + n + ".xml", ""});
    if (!sheets[i].empty()) pkg.set("xl/worksheets/sheet" + n + ".xml", sheets[i]);
  }
  rels.push_back({"rId99", "sharedStrings", "sharedStrings.xml", ""});
  pkg.set("xl/workbook.xml", testing::workbook_part(entries));
  pkg.set("xl/_rels/workbook.xml.rels", testing::rels_part(rels));
  pkg.set("xl/sharedStrings.xml", "<sst xmlns=\"" + std::string(testing::kMainNs) +
                                      "\"><si><t>zero</t></si><si><t>one</t></si><si><t>two</t></si></sst>");
  return pkg;
}

// Turns a result into text so that outcomes at different thread counts can be compared as plain
// strings, with "ok" standing for any success.
std::string outcome(const Result<OpenedPackage, SpreadsheetParseError>& opened) {
  return opened.has_value() ? "ok" : xml::parse_error_message(opened.error());
}

// Reads the package on one thread as the reference, then compares every other thread count with
// it, field by field.
void expect_same_on_every_thread_count(const Package& pkg) {
  auto one = open_source_package(pkg.parts, ReadOptions{1});
  ASSERT_TRUE(one.has_value()) << outcome(one);
  // Guards against a trivial comparison. The last sheet has ten cells a row, so it needs at least
  // 2700 rows to pass: 2700 × 10 = 27000.
  ASSERT_GE(one->model.sheets.back().cells.size(), size_t{27000});
  // 0 leaves the thread count to the reader, and 8 is more than the number of sheets in these
  // packages.
  for (unsigned threads : {0u, 2u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    auto many = open_source_package(pkg.parts, ReadOptions{threads});
    ASSERT_TRUE(many.has_value()) << outcome(many);
    EXPECT_TRUE(model::workbook_eq(one->model, many->model));
    EXPECT_TRUE(model::workbook_eq(one->source.base_model, many->source.base_model));
    EXPECT_EQ(one->model.sheets, many->model.sheets);
    EXPECT_EQ(one->source.base_model.sheets, many->source.base_model.sheets);
    // The sizes are asserted, not just expected, because the loop below indexes both vectors with
    // the same i.
    ASSERT_EQ(one->source.sheets.size(), many->source.sheets.size());
    for (size_t i = 0; i < one->source.sheets.size(); ++i) {
      const SourceSheet& a = one->source.sheets[i];
      const SourceSheet& b = many->source.sheets[i];
      EXPECT_EQ(a.part_name, b.part_name);
      EXPECT_TRUE(a.template_ == b.template_);
      EXPECT_EQ(a.shared_string_cells, b.shared_string_cells);
      EXPECT_EQ(a.cell_notes.uncached_formula_cells, b.cell_notes.uncached_formula_cells);
      EXPECT_EQ(a.cell_notes.rich_inline_strings, b.cell_notes.rich_inline_strings);
    }
    ASSERT_EQ(one->source_dimensions.size(), many->source_dimensions.size());
    for (size_t i = 0; i < one->source_dimensions.size(); ++i) {
      EXPECT_EQ(one->source_dimensions[i].row_heights, many->source_dimensions[i].row_heights);
      EXPECT_EQ(one->source_dimensions[i].column_widths, many->source_dimensions[i].column_widths);
    }
  }
}

TEST(ThreadedRead, SameOpenedPackageOnEveryThreadCount) {
  // 2600 is the fewest rows a big sheet has in these tests. If such a sheet fell under the
  // threshold, the tests would pass without reading on threads.
  ASSERT_GT(big_sheet(2600, 5).size(), kThreadedSheetBytes);
  // Several big sheets, and one big sheet beside a small one.
  for (const Package& pkg : {package_of({big_sheet(3000, 3), testing::sheet_part("7"), big_sheet(2600, 5),
                                         big_sheet(2800, 7)}),
                             package_of({testing::sheet_part("7"), big_sheet(2700, 9)})}) {
    SCOPED_TRACE(pkg.parts.size());
    expect_same_on_every_thread_count(pkg);
  }
}

TEST(ThreadedRead, FirstFailureInSheetOrder) {
  const std::string bad_number = "<c r=\"Z9\"><v>abc</v></c>";
  const std::string bad_ref = "<c r=\"9Z\"><v>1</v></c>";
  // Unbound on the template's pass only: the worksheet reader reads it.
  const std::string bad_binding = "<c r=\"Z8\" xmlns:xml=\"urn:x\"><v>1</v></c>";
  struct Case {
    const char* label;
    std::vector<std::string> sheets;
  };
  // Most cases hold more than one failure or put it beside good sheets, so a thread that finishes
  // early could report the wrong one. In the first, sheets 2 and 3 both fail and the error of
  // sheet 2 must win.
  const Case cases[] = {
      {"two big sheets fail", {big_sheet(2600, 1), big_sheet(2600, 2, bad_number), big_sheet(2600, 3, bad_ref)}},
      {"small sheet fails first", {testing::sheet_part("x"), big_sheet(2600, 2, bad_ref), big_sheet(2600, 3)}},
      {"missing part first", {big_sheet(2600, 1), "", big_sheet(2600, 3, bad_number)}},
      {"template fails", {big_sheet(2600, 1), big_sheet(2600, 2, bad_binding), big_sheet(2600, 3, bad_binding)}},
      {"template after cells", {big_sheet(2600, 1, bad_binding), big_sheet(2600, 2), big_sheet(2600, 3, bad_ref)}},
      {"template of one big sheet fails", {testing::sheet_part("7"), big_sheet(2600, 2, bad_binding)}},
      {"small sheet before one big", {testing::sheet_part("x"), big_sheet(2600, 2, bad_binding)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Package pkg = package_of(c.sheets);
    // The one-thread outcome is the expected value for the other reads, so no error text is
    // written out for each case.
    const std::string one = outcome(open_source_package(pkg.parts, ReadOptions{1}));
    EXPECT_NE(one, "ok");
    // The cells read fine: the binding inside sheetData is the template's to refuse.
    const std::string_view label = c.label;
    // The check is tied to the label text, so renaming one of these two cases would silently
    // switch it off.
    if (label == "template fails" || label == "template of one big sheet fails") {
      EXPECT_NE(one.find("namespace binding"), std::string::npos) << one;
    }
    for (unsigned threads : {0u, 3u}) {
      EXPECT_EQ(outcome(open_source_package(pkg.parts, ReadOptions{threads})), one);
      // A lean read must refuse the same package with the same message, the template's errors
      // included.
      EXPECT_EQ(outcome(open_source_package(pkg.parts, ReadOptions{.threads = threads, .lean = true})), one);
    }
  }
}

TEST(ThreadedRead, JobsRunOnceAndFailuresReachTheCaller) {
  std::vector<int> runs(100, 0);
  // Each job touches only the slot of its own index, so the counters need no lock. A skipped job
  // would leave a 0 and a repeated one a 2.
  base::run_jobs(runs.size(), 4, [&](size_t at) { ++runs[at]; });
  EXPECT_EQ(runs, std::vector<int>(100, 1));
  // An exception thrown inside a job must come out of run_jobs on the calling thread with its type
  // kept.
  EXPECT_THROW(base::run_jobs(10, 3,
                              [](size_t at) {
                                if (at == 5) throw std::runtime_error("job");
                              }),
               std::runtime_error);
  // The second argument limits the count, as more threads than big sheets would have nothing to
  // do: 8 threads for 2 sheets gives 2, while 3 for 5 stays 3.
  EXPECT_EQ(sheet_threads(ReadOptions{0}, 1), 1u);
  EXPECT_EQ(sheet_threads(ReadOptions{1}, 5), 1u);
  EXPECT_EQ(sheet_threads(ReadOptions{3}, 5), 3u);
  EXPECT_EQ(sheet_threads(ReadOptions{8}, 2), 2u);
}

TEST(ThreadedRead, TheEnvironmentSetsTheThreadsOfACall) {
  // hardware_concurrency may return 0 when the count is unknown, so the expected value is at least
  // 1.
  const unsigned machine = std::max(1u, std::thread::hardware_concurrency());
  // Only a whole positive number is used. Zero, a negative number, trailing text such as "2x" and
  // an empty value fall back on the machine's count.
  const struct {
    const char* set;
    unsigned threads;
  } cases[] = {{"1", 1}, {"3", 3}, {"0", machine}, {"-2", machine}, {"2x", machine}, {"", machine}};
  for (const auto& c : cases) {
    ::setenv("CINDERMANTLE_THREADS", c.set, 1);
    EXPECT_EQ(base::worker_threads(), c.threads) << c.set;
  }
  ::setenv("CINDERMANTLE_THREADS", "1", 1);
  // A thread count of 0 in the options defers to the environment, so five sheets still get one
  // thread.
  EXPECT_EQ(sheet_threads(ReadOptions{0}, 5), 1u);
  ::unsetenv("CINDERMANTLE_THREADS");
  // The variable belongs to the whole process. It is unset before this check, which also keeps the
  // setting from reaching tests that run later.
  EXPECT_EQ(base::worker_threads(), machine);
}

}  // namespace threaded_read_test
}  // namespace cmx::reader
