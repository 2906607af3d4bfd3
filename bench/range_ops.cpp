// Range and sheet operations on a workbook, each kind in a session of its
// own opened as Workbook.open opens it: the first call, the median of the
// later ones, the median undo + redo, and the resident memory the later
// calls add. No Python method sends these steps yet, so bench/module_edits.py
// runs this beside openpyxl's equivalents. Prints one JSON object.
// Usage: bench_range_ops FILE CALLS [KIND]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "session/open.h"
#include "session/range_ops.h"
#include "session/undo_redo.h"

using namespace cmx;

namespace {

// Seconds from a monotonic clock with no fixed epoch, so only the difference of two readings means
// anything.
double wall_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The second field of statm counts resident pages, and the factor 4096 takes a page to be 4 KiB.
// If the file can't be read, the result is 0.
long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * 4096;
}

// Both corners are inclusive, hence the minus one: range_of(2, 20, 2, 2) covers rows 2 to 3 and
// columns 20 to 21. `rows` and `cols` must be at least 1, or the unsigned subtraction wraps.
model::CellRange range_of(uint32_t row, uint32_t col, uint32_t rows, uint32_t cols) {
  return model::CellRange{{row, col, false, false}, {row + rows - 1, col + cols - 1, false, false}};
}

// Each kind's i-th call; every call changes something, so that none is a no-op.
using Call = std::function<ops::Batch(uint32_t)>;

// Each name is both the KIND filter and the JSON key, and main writes it unescaped, so it must
// contain no quotes or backslashes.
std::vector<std::pair<std::string, Call>> kinds() {
  return {
      {"column width", [](uint32_t i) { return ops::Batch{ops::SetColumnWidth{0, 20 + i, 12.0 + i % 7}}; }},
      {"row height", [](uint32_t i) { return ops::Batch{ops::SetRowHeight{0, i, 20.0 + i % 5}}; }},
      {"merge", [](uint32_t i) { return ops::Batch{ops::MergeCells{0, range_of(2 * i, 20, 2, 2)}}; }},
      {"freeze pane",
       [](uint32_t i) {
         // The split row cycles through 1, 2, 3, 4, so two calls in a row never set the same pane.
         return ops::Batch{ops::SetFreezePane{0, model::FreezePane{i % 4 + 1, 0, {i % 4 + 1, 0, false, false}}}};
       }},
      {"hyperlinks",
       [](uint32_t i) {
         model::SheetHyperlink link;
         link.range = range_of(i, 0, 1, 1);
         link.location = "Data!A" + std::to_string(i + 2);
         return ops::Batch{ops::SetHyperlinks{0, {link}}};
       }},
      {"insert sheet", [](uint32_t i) { return ops::Batch{ops::InsertSheet{1, "New " + std::to_string(i)}}; }},
      {"rename sheet", [](uint32_t i) { return ops::Batch{ops::RenameSheet{0, "Data" + std::to_string(i)}}; }},
      {"insert row", [](uint32_t) { return ops::Batch{ops::InsertRows{0, 0, 1}}; }},
      {"delete row", [](uint32_t) { return ops::Batch{ops::DeleteRows{0, 0, 1}}; }},
  };
}

// Takes a copy because sorting reorders it. An even count gives the upper of the two middle
// values: of four, the third smallest.
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("bench_range_ops: no file given; bench/module_edits.py runs it on generated workbooks\n");
    return 0;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // At least two calls, since the first is reported apart and the memory baseline is read after
  // the second. Text that isn't a number becomes 0 and so also gives 2.
  const uint32_t calls = static_cast<uint32_t>(std::max(2, std::atoi(argv[2])));
  // An empty filter runs every kind; a name that matches none leaves the output as {}.
  const std::string only = argc > 3 ? argv[3] : "";
  std::string out = "{";
  for (const auto& [name, call] : kinds()) {
    if (!only.empty() && name != only) continue;
    auto opened = session::bootstrap_session(data, /*keep_cached=*/true, std::nullopt);
    if (!opened) return 1;
    session::WorkbookSession& session = **opened;
    std::vector<double> times;
    long settled = 0;
    for (uint32_t i = 0; i < calls; ++i) {
      const double start = wall_now();
      auto report = session::apply_range_operation(session, call(i), std::nullopt);
      times.push_back(wall_now() - start);
      // A call that fails or changes nothing ends the whole run, as its time would distort the
      // median.
      if (!report || !report->applied) {
        std::fprintf(stderr, "bench_range_ops: %s call %u did not apply\n", name.c_str(), i);
        return 1;
      }
      if (i == 1) settled = resident_bytes();
    }
    // Read before the undo and redo loop, so that memory isn't counted.
    const long added = resident_bytes() - settled;
    std::vector<double> undo_redo;
    // Each pair ends with the last call applied again, so all five start from the same state.
    for (int i = 0; i < 5; ++i) {
      const double start = wall_now();
      if (!session::undo_redo(session, session::UndoDirection::Undo, std::nullopt)) return 1;
      if (!session::undo_redo(session, session::UndoDirection::Redo, std::nullopt)) return 1;
      undo_redo.push_back(wall_now() - start);
    }
    const double first = times.front();
    times.erase(times.begin());
    if (out.size() > 1) out += ", ";
    // Values in order: first call, median later call, median undo plus redo, all in seconds, then
    // bytes added.
    out += "\"" + name + "\": [" + std::to_string(first) + ", " + std::to_string(median(times)) + ", " +
           std::to_string(median(undo_redo)) + ", " + std::to_string(added) + "]";
  }
  out += "}";
  std::printf("%s\n", out.c_str());
  return 0;
}
