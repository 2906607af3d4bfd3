// RangeFold: the cells of a range folded as the number collectors fold
// them, which the range cache keeps per end row of a running window.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "model/cell_value.h"

namespace cmx::formula {

// The cells of a range folded in row-major order as the number collectors
// fold them. Past the first error the fold goes on, for the counts.
struct RangeFold {
  double sum = -0.0;  // Number cells, from -0
  uint64_t numbers = 0;
  uint64_t filled = 0;  // cells that are not Empty
  double min = std::numeric_limits<double>::infinity();    // the first of equals
  double max = -std::numeric_limits<double>::infinity();   // the first of equals
  std::optional<model::CellErrorCode> error;              // the first Error cell's code

  void add(const model::CellValue& v) {
    switch (v.kind()) {
      case model::CellValue::Kind::Empty:
        return;
      case model::CellValue::Kind::Number: {
        const double x = v.as_number();
        sum += x;
        ++numbers;
        min = std::min(min, x);
        max = std::max(max, x);
        break;
      }
      case model::CellValue::Kind::Error:
        if (!error) error = v.as_error();
        break;
      default:
        break;
    }
    ++filled;
  }
};

}  // namespace cmx::formula
