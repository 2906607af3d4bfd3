// Moving one position into or out of an order of positions, and the running
// totals an order keeps, shared with the making of orders.
#include "formula/indexes/order_moves.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "formula/indexes/range_cache.h"

namespace cmx::formula {

namespace {

constexpr double kExactLimit = 9007199254740992.0;  // 2^53
constexpr int kNoScale = std::numeric_limits<int>::max();

// The exponent q of the lowest bit a non-zero number sets: it is a
// multiple of 2^q.
int scale_of(double x) {
  int e = 0;
  const double f = std::frexp(std::fabs(x), &e);
  const auto mantissa = static_cast<uint64_t>(std::ldexp(f, 53));
  return e - 53 + std::countr_zero(mantissa);
}

// The scale and units of the numbers when their partial sums are exact.
std::optional<std::pair<int, double>> exact_scale(std::span<const double> xs) {
  int q = kNoScale;
  for (double x : xs) {
    if (x != 0) q = std::min(q, scale_of(x));
  }
  if (q == kNoScale) return std::pair{q, 0.0};
  double total = 0;  // whole numbers below 2^53: exact
  for (double x : xs) {
    const double units = std::ldexp(std::fabs(x), -q);
    if (!(units < kExactLimit)) return std::nullopt;
    total += units;
    if (!(total < kExactLimit)) return std::nullopt;
  }
  return std::pair{q, total};
}

void note_earliest_error(OrderedPositions& order) {
  order.earliest_error.reset();
  for (const OrderedPositions::Error& e : order.errors) {
    if (!order.earliest_error || e.place < order.earliest_error->place) order.earliest_error = e;
  }
}

}  // namespace

uint64_t total_order(OrderedPositions& order, std::span<const double> values, std::span<const char> is_number) {
  const size_t size = order.keys.size();
  const std::optional<std::pair<int, double>> scale = exact_scale(values);
  order.exact = scale.has_value();
  if (scale) std::tie(order.scale, order.units) = *scale;
  uint32_t ascending = size == 0 ? 0 : 1;
  while (ascending < size && order.positions[ascending - 1] < order.positions[ascending]) ++ascending;
  order.ascending = ascending;
  const size_t summed = order.exact ? size : ascending;
  order.numbers.assign(1, 0);
  order.plain.assign(1, 0);
  order.sums.assign(1, 0.0);
  order.mins.assign(1, std::numeric_limits<double>::infinity());
  order.maxs.assign(1, -std::numeric_limits<double>::infinity());
  order.numbers.reserve(size + 1);
  order.plain.reserve(size + 1);
  order.sums.reserve(summed + 1);
  for (size_t k = 0; k < size; ++k) {
    order.numbers.push_back(order.numbers.back() + is_number[k]);
    const bool negative_zero = values[k] == 0 && std::signbit(values[k]);
    order.plain.push_back(order.plain.back() + (is_number[k] && !negative_zero ? 1 : 0));
    // The same folds as MatchAnswer::add, number by number.
    if (k < summed) order.sums.push_back(is_number[k] ? order.sums.back() + values[k] : order.sums.back());
    if (k < ascending) {
      order.mins.push_back(is_number[k] ? std::min(order.mins.back(), values[k]) : order.mins.back());
      order.maxs.push_back(is_number[k] ? std::max(order.maxs.back(), values[k]) : order.maxs.back());
    }
  }
  note_earliest_error(order);
  return 2 * size + summed + 2 * ascending + order.errors.size();
}

std::optional<size_t> ordered_place(const OrderedPositions& order, double key, uint32_t position) {
  const size_t place = static_cast<size_t>(std::lower_bound(order.keys.begin(), order.keys.end(), key) - order.keys.begin());
  // Equal keys (-0 and 0 alike) stand in position order.
  auto equal_end = std::upper_bound(order.keys.begin() + static_cast<std::ptrdiff_t>(place), order.keys.end(), key);
  const auto from = order.positions.begin() + static_cast<std::ptrdiff_t>(place);
  const auto to = order.positions.begin() + (equal_end - order.keys.begin());
  auto at = std::lower_bound(from, to, position);
  if (at == to || *at != position) return std::nullopt;
  return static_cast<size_t>(at - order.positions.begin());
}

namespace {

// Where a position with this key goes: after the smaller keys and the equal
// ones at smaller positions.
size_t insertion_place(const OrderedPositions& order, double key, uint32_t position) {
  const auto first = std::lower_bound(order.keys.begin(), order.keys.end(), key);
  const auto last = std::upper_bound(first, order.keys.end(), key);
  const auto from = order.positions.begin() + (first - order.keys.begin());
  const auto to = order.positions.begin() + (last - order.keys.begin());
  return static_cast<size_t>(std::lower_bound(from, to, position) - order.positions.begin());
}

// Each place's value range cell, from running totals that are exact: a
// difference of two exact partial sums is the number added between them.
void read_back(const OrderedPositions& order, std::vector<double>& values, std::vector<char>& is_number) {
  const size_t size = order.keys.size();
  values.resize(size);
  is_number.resize(size);
  for (size_t k = 0; k < size; ++k) {
    is_number[k] = static_cast<char>(order.numbers[k + 1] - order.numbers[k]);
    const bool negative_zero = is_number[k] && order.plain[k + 1] == order.plain[k];
    values[k] = negative_zero ? -0.0 : order.sums[k + 1] - order.sums[k];
  }
}

// Shifts the places of the errors at or past `place` by `by`.
void shift_errors(OrderedPositions& order, size_t place, int by) {
  for (OrderedPositions::Error& e : order.errors) {
    if (e.place >= place) e.place = static_cast<uint32_t>(static_cast<int64_t>(e.place) + by);
  }
}

// Inserts `delta` more before every place from `place` on, the entry before
// it staying: a running count taking one more entry.
void insert_running(std::vector<uint32_t>& running, size_t place, uint32_t delta) {
  running.insert(running.begin() + static_cast<std::ptrdiff_t>(place) + 1, running[place]);
  for (size_t k = place + 1; k < running.size(); ++k) running[k] += delta;
}

void erase_running(std::vector<uint32_t>& running, size_t place) {
  const uint32_t delta = running[place + 1] - running[place];
  running.erase(running.begin() + static_cast<std::ptrdiff_t>(place) + 1);
  for (size_t k = place + 1; k < running.size(); ++k) running[k] -= delta;
}

// Whether the sums stay exact with x among the numbers, and if so the
// scale and units they then have.
bool keeps_exact(OrderedPositions& order, double x) {
  if (x == 0) return true;
  const int q = scale_of(x);
  int scale = order.scale;
  double units = order.units;
  if (q < scale) {
    units = scale == kNoScale ? 0.0 : std::ldexp(units, scale - q);
    scale = q;
  }
  if (!(units < kExactLimit)) return false;
  units += std::ldexp(std::fabs(x), -scale);
  if (!(units < kExactLimit)) return false;
  order.scale = scale;
  order.units = units;
  return true;
}

// The number an exact order's running sum adds at the place.
double value_at_place(const OrderedPositions& order, size_t k) {
  const bool negative_zero = order.numbers[k + 1] != order.numbers[k] && order.plain[k + 1] == order.plain[k];
  return negative_zero ? -0.0 : order.sums[k + 1] - order.sums[k];
}

// Makes the ascending places and their extremes again from `place` on,
// those before it staying: exact sums tell each place's number.
void refold_ascending(OrderedPositions& order, size_t place) {
  const size_t size = order.keys.size();
  size_t ascending = std::min<size_t>(place, size);
  if (ascending == 0 && size > 0) ascending = 1;
  while (ascending < size && order.positions[ascending - 1] < order.positions[ascending]) ++ascending;
  const size_t from = std::min<size_t>(place, ascending);
  order.mins.resize(from + 1);
  order.maxs.resize(from + 1);
  for (size_t k = from; k < ascending; ++k) {
    const bool number = order.numbers[k + 1] != order.numbers[k];
    const double x = value_at_place(order, k);
    order.mins.push_back(number ? std::min(order.mins.back(), x) : order.mins.back());
    order.maxs.push_back(number ? std::max(order.maxs.back(), x) : order.maxs.back());
  }
  order.ascending = static_cast<uint32_t>(ascending);
}

}  // namespace

bool move_ordered_position(OrderedPositions& order, const OrderedCell& cell, bool joins) {
  if (!joins && order.base == 0) return false;
  if (!cell.key) {
    // Counted among the positions picked, ordered nowhere.
    order.base = joins ? order.base + 1 : order.base - 1;
    return true;
  }
  const double key = *cell.key;
  size_t place = 0;
  if (joins) {
    place = insertion_place(order, key, cell.position);
    if (place < order.positions.size() && order.positions[place] == cell.position && order.keys[place] == key) {
      return false;
    }
  } else {
    std::optional<size_t> at = ordered_place(order, key, cell.position);
    if (!at) return false;
    place = *at;
  }
  const bool totals = !order.numbers.empty();
  // Folds that are not exact are kept over the places whose positions
  // ascend from the first, and are read back nowhere: a move that reaches
  // them (or the place that ends them) would need the cells again.
  if (totals && !order.exact && place <= order.ascending) return false;
  const bool number = totals && cell.value.is_number();
  const double x = number ? cell.value.as_number() : 0.0;
  const bool negative_zero = number && x == 0 && std::signbit(x);
  if (totals && order.exact && joins && number && !keeps_exact(order, x)) {
    // The sums stop being exact: they are made again over the ascending
    // places alone.
    std::vector<double> values;
    std::vector<char> is_number;
    read_back(order, values, is_number);
    order.keys.insert(order.keys.begin() + static_cast<std::ptrdiff_t>(place), *cell.key);
    order.positions.insert(order.positions.begin() + static_cast<std::ptrdiff_t>(place), cell.position);
    ++order.base;
    values.insert(values.begin() + static_cast<std::ptrdiff_t>(place), x);
    is_number.insert(is_number.begin() + static_cast<std::ptrdiff_t>(place), 1);
    shift_errors(order, place, 1);
    total_order(order, values, is_number);
    return true;
  }
  const auto at = static_cast<std::ptrdiff_t>(place);
  if (joins) {
    order.keys.insert(order.keys.begin() + at, key);
    order.positions.insert(order.positions.begin() + at, cell.position);
    ++order.base;
  } else {
    order.keys.erase(order.keys.begin() + at);
    order.positions.erase(order.positions.begin() + at);
    --order.base;
  }
  if (!totals) return true;
  if (joins) {
    shift_errors(order, place, 1);
    if (cell.value.is_error()) {
      auto e = std::lower_bound(order.errors.begin(), order.errors.end(), cell.position,
                                [](const OrderedPositions::Error& err, uint32_t p) { return err.position < p; });
      order.errors.insert(e, {cell.position, static_cast<uint32_t>(place), cell.value.as_error()});
    }
  } else {
    std::erase_if(order.errors, [&](const OrderedPositions::Error& e) { return e.position == cell.position; });
    shift_errors(order, place + 1, -1);
  }
  if (order.exact) {
    // Exact sums add in any order: the later ones take the number as it is.
    if (joins) {
      order.sums.insert(order.sums.begin() + at + 1, order.sums[place]);
      if (number) {
        for (size_t k = place + 1; k < order.sums.size(); ++k) order.sums[k] += x;
      }
    } else {
      const double removed = order.sums[place + 1] - order.sums[place];
      order.sums.erase(order.sums.begin() + at + 1);
      if (removed != 0) {
        for (size_t k = place + 1; k < order.sums.size(); ++k) order.sums[k] -= removed;
        order.units -= std::ldexp(std::fabs(removed), -order.scale);
      }
    }
  }
  if (joins) {
    insert_running(order.numbers, place, number ? 1 : 0);
    insert_running(order.plain, place, number && !negative_zero ? 1 : 0);
  } else {
    erase_running(order.numbers, place);
    erase_running(order.plain, place);
  }
  // Exact orders may move a place the ascending run reaches; others never do.
  if (order.exact && place <= order.ascending) refold_ascending(order, place);
  note_earliest_error(order);
  return true;
}

}  // namespace cmx::formula
