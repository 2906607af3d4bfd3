// MatchAnswer: what a conditional aggregate found over the ranges it read
// through the range cache.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>

#include "model/cell_value.h"

namespace cmx::formula {

// What a conditional aggregate found over cached ranges, kept for formulas
// that ask the same question again.
struct MatchAnswer {
  uint64_t probes = 0;   // criteria cells the scan cell by cell reads
  uint64_t matched = 0;  // positions where every criterion holds
  double sum = 0.0;      // Number cells of the value range there, from +0
  double mean_sum = -0.0;  // the same from -0
  uint64_t numbers = 0;
  double min = std::numeric_limits<double>::infinity();   // the first of equals
  double max = -std::numeric_limits<double>::infinity();  // the first of equals
  bool extremes = true;  // min and max were found (running totals find none)
  // The first Error cell of the value range there, row-major: the answer.
  std::optional<model::CellErrorCode> error;

  void add(double x) {
    sum += x;
    mean_sum += x;
    ++numbers;
    min = std::min(min, x);
    max = std::max(max, x);
  }
};

// Whether two answers are one, to the bit (a sum of -0 is not one of +0).
inline bool same_answer(const MatchAnswer& a, const MatchAnswer& b) {
  auto bits = [](double x) { return std::bit_cast<uint64_t>(x); };
  return a.probes == b.probes && a.matched == b.matched && bits(a.sum) == bits(b.sum) &&
         bits(a.mean_sum) == bits(b.mean_sum) && a.numbers == b.numbers && bits(a.min) == bits(b.min) &&
         bits(a.max) == bits(b.max) && a.extremes == b.extremes && a.error == b.error;
}

}  // namespace cmx::formula
