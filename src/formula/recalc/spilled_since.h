// SpilledSince: the cells a wave's spills changed from a point of its list
// of spill stores on, by column, so that a formula evaluated beside others
// before those stores landed asks whether it read one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/hash_tables.h"
#include "model/address.h"
#include "model/cell_address.h"

namespace cmx::formula {

class SpilledSince {
 public:
  // From the store at `from` of the wave's list on; none filed yet.
  void restart(size_t from);
  // Files the stores of the list not filed yet.
  void catch_up(const std::vector<model::CellAddress>& stores);
  // Whether a filed store lies in the range (normalised) of the sheet.
  bool meets(uint32_t sheet, const model::CellRange& range);
  bool empty() const { return columns_.empty(); }

 private:
  // The rows stored in one column of one sheet, in the order stored: a
  // level goes down its columns, so mostly ascending already.
  struct Column {
    std::vector<uint32_t> rows;
    bool sorted = true;
  };
  static uint64_t column_key(uint32_t sheet, uint32_t col) { return uint64_t{sheet} << 32 | col; }
  static bool holds_rows(Column& column, uint32_t top, uint32_t bottom);

  size_t next_ = 0;
  cmx::FlatHashMap<uint64_t, Column> columns_;
};

}  // namespace cmx::formula
