// Keyed folds: each position of an expression's ranges is run with its keys
// holding and with each way of some key failing; where a key fails it must
// add nothing (or fail the same way whatever the keys), so that a group's
// answer is the fold of its own positions.
#include "functions/keyed_folds.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/hash_tables.h"
#include "base/unicode.h"
#include "formula/indexes/range_cache.h"
#include "functions/arg_coercion.h"
#include "functions/position_program.h"
#include "functions/stats_common.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

// How a position's operand values make what it adds, and which error wins.
enum class Mode : uint8_t {
  PlainProduct,  // each operand's numbers, else 0; errors by operand, then position
  ArrayProduct,  // numbers and truth values; errors by position, then operand
  Numbers,       // one operand's numbers; errors by position
};

struct ErrorAt {
  uint64_t position = 0;
  CellErrorCode code{};
};

void note_first(std::optional<ErrorAt>& slot, uint64_t position, CellErrorCode code) {
  if (!slot) slot = ErrorAt{position, code};
}

// The positions whose keys compare values equal to one combination: what
// they add where every key holds, and per error slot the first of them
// whose error comes only where every key holds.
struct Group {
  double products = 0.0;  // from +0, as SUMPRODUCT sums
  NumberFold numbers;     // from -0, as SUM and the others fold
  std::vector<std::optional<ErrorAt>> errors;
  // Numbers mode: its positions that show a zero where a key fails, and
  // those of them that show +0.
  uint64_t zeros_outside = 0;
  uint64_t plus_zeros_outside = 0;
  // For the order statistics: the numbers in the order of their positions,
  // and once asked for, sorted as a list read position by position is.
  std::vector<double> listed;
  std::shared_ptr<const SortedNumbers> sorted;
};

struct KeyedState final : RunningState {
  uint64_t rows = 0;
  bool followed = true;  // false: a position this cannot follow was met
  bool lists = false;    // the groups list their numbers
  uint64_t listed = 0;   // numbers the groups list, in all
  // Per error slot, the first error that comes whatever the keys.
  std::vector<std::optional<ErrorAt>> errors;
  uint64_t zeros_outside = 0;  // every position's, as in Group
  uint64_t plus_zeros_outside = 0;
  // Keyed: by the values the keys compare; else one, "".
  cmx::FlatHashMap<std::string, Group> groups;
};

// The group name of a value: numbers by value (-0 as 0), texts lower-cased
// as the comparison compares them, truth values; "e" for Empty.
std::string group_of(const CellValue& v) {
  std::string out;
  switch (v.kind()) {
    case CellValue::Kind::Number: {
      const double x = v.as_number() == 0 ? 0.0 : v.as_number();
      out.push_back('n');
      append_raw(out, &x, sizeof x);
      break;
    }
    case CellValue::Kind::Text:
      out = "t" + unicode::to_lower(v.as_text());
      break;
    case CellValue::Kind::Bool:
      out = v.as_bool() ? "b1" : "b0";
      break;
    default:
      out = "e";
      break;
  }
  return out;
}

// The groups a compared value belongs to: Empty equals 0, "" and FALSE,
// and each of them equals Empty.
void groups_of(const CellValue& v, std::vector<std::string>& out) {
  out.clear();
  if (v.is_error()) return;
  if (v.is_empty()) {
    out.push_back(group_of(CellValue::number(0)));
    out.push_back(group_of(CellValue::text("")));
    out.push_back(group_of(CellValue::boolean(false)));
    out.emplace_back("e");
    return;
  }
  out.push_back(group_of(v));
  const bool zero_like = (v.is_number() && v.as_number() == 0) || (v.is_text() && v.as_text().empty()) ||
                         (v.is_bool() && !v.as_bool());
  if (zero_like) out.emplace_back("e");
}

// One key's group after another, each with its length.
void join_group(std::string& out, const std::string& part) {
  const auto n = static_cast<uint32_t>(part.size());
  append_raw(out, &n, sizeof n);
  out += part;
}

double plain_factor(const CellValue& v) { return v.is_number() ? v.as_number() : 0.0; }
double array_factor(const CellValue& v) {
  if (v.is_number()) return v.as_number();
  return v.is_bool() && v.as_bool() ? 1.0 : 0.0;
}

// The error a product of operand values stops at, by operand.
std::optional<CellErrorCode> first_error(std::span<const CellValue> values) {
  for (const CellValue& v : values) {
    if (v.is_error()) return v.as_error();
  }
  return std::nullopt;
}

// What a value adds to a fold of numbers where a key fails: nothing, a
// zero of either sign, or an error; anything else is not followed.
struct Outside {
  enum Kind : uint8_t { Nothing, PlusZero, MinusZero, Failed, Other } kind = Nothing;
  CellErrorCode code{};
  friend bool operator==(const Outside&, const Outside&) = default;
};

Outside outside_of(const CellValue& v) {
  if (v.is_error()) return Outside{Outside::Failed, v.as_error()};
  if (!v.is_number()) return Outside{};
  if (v.as_number() != 0) return Outside{Outside::Other};
  return Outside{std::signbit(v.as_number()) ? Outside::MinusZero : Outside::PlusZero};
}

// What one position adds, worked out before it joins its groups.
struct PositionPart {
  // Per error slot: an error whatever the keys, or one only where every
  // key holds.
  std::vector<std::optional<CellErrorCode>> anyway;
  std::vector<std::optional<CellErrorCode>> held;
  bool adds = false;  // where every key holds, a product or a number to add
  double value = 0.0;
  Outside outside;    // Numbers mode, where a key fails
};

class Grower {
 public:
  // The groups may number `max_groups`, and the work of joining positions
  // to them may not pass what the array evaluation of the new positions
  // costs (keys compared with blanks join a position to many groups).
  Grower(KeyedState& state, const CompiledArrays& compiled, Mode mode,
         const std::vector<std::vector<CellValue>>& cells, const EvalContext& ctx, uint64_t max_groups)
      : max_groups_(max_groups),
        state_(state),
        compiled_(compiled),
        mode_(mode),
        runner_(compiled, cells, ctx),
        keys_(compiled.keys.size()),
        all_((uint32_t{1} << keys_) - 1),
        held_(compiled.operands.size()),
        failing_(all_, std::vector<CellValue>(compiled.operands.size())),
        key_values_(keys_) {}

  // Adds positions [from, from + count), read from the cells' first value on.
  void grow(uint64_t from, uint64_t count) {
    const uint64_t per_position = compiled_.reads_per_position + compiled_.elements_per_position + 1;
    const uint64_t allowed = count > UINT64_MAX / per_position ? UINT64_MAX : count * per_position;
    uint64_t joined = 0;
    for (uint64_t p = 0; p < count && state_.followed; ++p) {
      for (size_t k = 0; k < keys_; ++k) key_values_[k] = runner_.key_value(static_cast<uint32_t>(k), p);
      for (size_t j = 0; j < held_.size(); ++j) {
        const Program& program = compiled_.operands[j];
        held_[j] = runner_.run(program, p, all_, key_values_);
        for (uint32_t m = 0; m < all_; ++m) {
          failing_[m][j] = program.keyed ? runner_.run(program, p, m, key_values_) : held_[j];
        }
      }
      const bool followed = mode_ == Mode::Numbers ? numbers_part() : product_part();
      if (!followed || runner_.failed()) {
        state_.followed = false;
        return;
      }
      joined += add(from + p, part_);
      if (joined > allowed || state_.groups.size() > max_groups_) {
        state_.followed = false;
        state_.groups = {};
        return;
      }
    }
  }

 private:
  // Slot s's error among operand values: the operand's own in a plain
  // product, else the first operand's that has one.
  std::optional<CellErrorCode> error_in(std::span<const CellValue> values, size_t s) const {
    if (mode_ != Mode::PlainProduct) return first_error(values);
    return values[s].is_error() ? std::optional(values[s].as_error()) : std::nullopt;
  }

  // Each position's part is made in the same storage: a fold runs over every
  // position of its ranges, and the part is all it allocates per position.
  PositionPart& fresh_part(size_t slots) {
    part_.anyway.resize(slots);
    part_.held.resize(slots);
    std::fill(part_.anyway.begin(), part_.anyway.end(), std::nullopt);
    std::fill(part_.held.begin(), part_.held.end(), std::nullopt);
    part_.adds = false;
    part_.value = 0.0;
    part_.outside = Outside{};
    return part_;
  }

  // False where the position cannot be followed.
  bool product_part() {
    const size_t slots = mode_ == Mode::PlainProduct ? held_.size() : 1;
    PositionPart& part = fresh_part(slots);
    bool fails = false;         // an error where every key holds
    bool fails_anyway = false;  // one whatever the keys: every answer is an error
    for (size_t s = 0; s < slots; ++s) {
      const std::optional<CellErrorCode> held = error_in(held_, s);
      std::optional<CellErrorCode> failed;
      for (uint32_t m = 0; m < all_ && !failed; ++m) failed = error_in(failing_[m], s);
      if (failed) {
        // It fails whatever the keys: the same error every way.
        if (held != failed) return false;
        for (uint32_t m = 0; m < all_; ++m) {
          if (error_in(failing_[m], s) != failed) return false;
        }
        part.anyway[s] = failed;
        fails_anyway = true;
      } else {
        part.held[s] = held;
      }
      fails = fails || held.has_value();
    }
    if (fails_anyway) return true;
    auto factor = [&](const CellValue& v) { return mode_ == Mode::PlainProduct ? plain_factor(v) : array_factor(v); };
    // Where a key fails, the product must add nothing.
    for (uint32_t m = 0; m < all_; ++m) {
      double product = factor(failing_[m][0]);
      for (size_t j = 1; j < held_.size(); ++j) product *= factor(failing_[m][j]);
      if (product != 0) return false;
    }
    if (fails) return true;
    part.adds = true;
    part.value = factor(held_[0]);
    for (size_t j = 1; j < held_.size(); ++j) part.value *= factor(held_[j]);
    return true;
  }

  bool numbers_part() {
    PositionPart& part = fresh_part(1);
    const CellValue& held = held_[0];
    if (all_ != 0) {
      part.outside = outside_of(failing_[0][0]);
      for (uint32_t m = 1; m < all_; ++m) {
        if (!(outside_of(failing_[m][0]) == part.outside)) return false;
      }
      if (part.outside.kind == Outside::Other) return false;
      if (part.outside.kind == Outside::Failed) {
        // An error whatever the keys.
        if (!held.is_error() || held.as_error() != part.outside.code) return false;
        part.anyway[0] = held.as_error();
        return true;
      }
    }
    if (held.is_error()) {
      part.held[0] = held.as_error();
    } else if (held.is_number()) {
      part.adds = true;
      part.value = held.as_number();
    }
    return true;
  }

  // Joins the position to its groups; answers how many it joined.
  size_t add(uint64_t position, const PositionPart& part) {
    for (size_t s = 0; s < part.anyway.size(); ++s) {
      if (part.anyway[s]) note_first(state_.errors[s], position, *part.anyway[s]);
    }
    const bool zero = part.outside.kind == Outside::PlusZero || part.outside.kind == Outside::MinusZero;
    const bool plus = part.outside.kind == Outside::PlusZero;
    state_.zeros_outside += zero ? 1 : 0;
    state_.plus_zeros_outside += plus ? 1 : 0;
    if (keys_ == 0) {
      // Without keys every position joins the one group, which no other
      // group can move in the table.
      if (single_ == nullptr) single_ = &state_.groups[std::string()];
      join(*single_, position, part, zero, plus);
      return 1;
    }
    // The groups of the position: one per choice of a group for each key.
    names_.assign(1, std::string());
    for (size_t k = 0; k < keys_ && !names_.empty(); ++k) {
      groups_of(key_values_[k], parts_);
      joined_.clear();
      for (const std::string& name : names_) {
        for (const std::string& part_name : parts_) {
          joined_.push_back(name);
          join_group(joined_.back(), part_name);
        }
      }
      names_.swap(joined_);
    }
    for (const std::string& name : names_) join(state_.groups[name], position, part, zero, plus);
    return names_.size();
  }

  void join(Group& group, uint64_t position, const PositionPart& part, bool zero, bool plus) {
    group.zeros_outside += zero ? 1 : 0;
    group.plus_zeros_outside += plus ? 1 : 0;
    for (size_t s = 0; s < part.held.size(); ++s) {
      if (!part.held[s]) continue;
      group.errors.resize(part.held.size());
      note_first(group.errors[s], position, *part.held[s]);
    }
    if (!part.adds) return;
    if (mode_ == Mode::Numbers) {
      group.numbers.push_back(part.value);
      if (state_.lists) {
        group.listed.push_back(part.value);
        group.sorted.reset();
        ++state_.listed;
      }
    } else {
      group.products += part.value;
    }
  }

  uint64_t max_groups_;
  KeyedState& state_;
  const CompiledArrays& compiled_;
  Mode mode_;
  PositionRunner runner_;
  size_t keys_;
  uint32_t all_;
  std::vector<CellValue> held_;
  std::vector<std::vector<CellValue>> failing_;  // per way some key fails, each operand
  std::vector<CellValue> key_values_;
  std::vector<std::string> names_;
  std::vector<std::string> parts_;
  std::vector<std::string> joined_;
  PositionPart part_;
  Group* single_ = nullptr;  // the keyless state's one group, once made
};

// The cells of positions from `rows` rows down, Empty where none is stored.
std::vector<CellValue> tail_of(const SheetRange& range, uint64_t rows, RangeCache& cache, uint64_t& work) {
  std::vector<CellValue> out((range.height - rows) * range.width);
  if (out.empty()) return out;
  SheetRange tail = range;
  tail.start.row += static_cast<uint32_t>(rows);
  tail.height -= rows;
  cache.for_each_filled(tail, work, [&](uint32_t p, const CellValue& v) { out[p] = v; });
  return out;
}

// The state of the compiled expression over its ranges as they stand, from
// the cache, grown or made; null when it cannot be followed. Adds the work
// done to `work`.
std::shared_ptr<KeyedState> state_for(const CompiledArrays& compiled, Mode mode, bool lists, EvalContext& ctx,
                                      uint64_t& work) {
  RangeCache& cache = *ctx.range_cache;
  const SheetRange& first = compiled.ranges.front();
  auto state = std::dynamic_pointer_cast<KeyedState>(cache.running(compiled.name, work));
  if (state && !state->followed) return nullptr;
  const size_t slots = mode == Mode::PlainProduct ? compiled.operands.size() : 1;
  // The room this state's groups take now is theirs to keep.
  const uint64_t room = cache.running_room() + (state ? state->groups.size() + state->listed : 0);
  if (state == nullptr || state->rows > first.height) {
    state = std::make_shared<KeyedState>();
    state->errors.resize(slots);
    state->lists = lists;
  }
  if (state->rows < first.height) {
    std::vector<std::vector<CellValue>> tails;
    tails.reserve(compiled.ranges.size());
    for (const SheetRange& r : compiled.ranges) tails.push_back(tail_of(r, state->rows, cache, work));
    const uint64_t count = (first.height - state->rows) * first.width;
    const uint64_t runs = (compiled.keys.size() + (compiled.operands.size() << compiled.keys.size()));
    work += count * runs;
    Grower grower(*state, compiled, mode, tails, ctx, room > state->listed ? room - state->listed : 0);
    grower.grow(state->rows * first.width, count);
    state->rows = first.height;
  }
  cache.keep_running(compiled.name, state, compiled.ranges, state->groups.size() + state->listed);
  return state->followed ? state : nullptr;
}

// The group the keys' values name, or an empty one.
const Group& group_for(const KeyedState& state, const std::string& name) {
  static const Group kNone;
  auto it = state.groups.find(name);
  return it == state.groups.end() ? kNone : it->second;
}

// The first error of the first slot that has one.
std::optional<CellErrorCode> answer_error(const KeyedState& state, const Group& group) {
  for (size_t s = 0; s < state.errors.size(); ++s) {
    std::optional<ErrorAt> error = state.errors[s];
    if (s < group.errors.size() && group.errors[s] && (!error || group.errors[s]->position < error->position)) {
      error = group.errors[s];
    }
    if (error) return error->code;
  }
  return std::nullopt;
}

// The compiled expression, its state and the group its keys name, with the
// formula paying what the array evaluation would; absent to go the general
// way, or the answer "#NUM!" when the budget refuses.
struct Looked {
  std::shared_ptr<KeyedState> state;
  std::string group;
};

std::optional<Result<Looked, CellErrorCode>> look_up(std::span<const ExprPtr> operands, Mode mode,
                                                     std::string_view name, EvalContext& ctx, bool lists = false) {
  if (ctx.range_cache == nullptr || ctx.shared->limited) return std::nullopt;
  // A plain formula's list argument reads one value of each range.
  if (intersects_ranges(ctx) && ctx.intersect_in_lists) return std::nullopt;
  std::optional<CompiledArrays> compiled = compile_arrays(operands, name, ctx);
  if (!compiled) return std::nullopt;
  for (const SheetRange& r : compiled->ranges) {
    if (!ctx.range_cache->holds(r)) return std::nullopt;
  }
  const SheetRange& first = compiled->ranges.front();
  const uint64_t size = first.height * first.width;
  const uint64_t cells = compiled->reads_per_position * size;
  const uint64_t elements = compiled->elements_per_position * size;
  if (!can_pay_cells(ctx, cells, elements)) return unexpected(CellErrorCode::Num);
  uint64_t work = 1;
  Looked out;
  out.state = state_for(*compiled, mode, lists, ctx, work);
  if (out.state == nullptr) return std::nullopt;
  for (const Expr* value : compiled->key_values) {
    const CellValue key = eval_scalar(*value, ctx);
    // An error key makes every comparison fail with it; not followed.
    if (key.is_error()) return std::nullopt;
    join_group(out.group, group_of(key));
  }
  if (!pay_cells(ctx, cells, work, elements)) return unexpected(CellErrorCode::Num);
  return out;
}

CellValue fold_answer(const KeyedState& state, const Group& group, NumbersFold fold) {
  const uint64_t zeros = state.zeros_outside - group.zeros_outside;
  const uint64_t plus_zeros = state.plus_zeros_outside - group.plus_zeros_outside;
  const NumberFold& numbers = group.numbers;
  if (fold == NumbersFold::Count) return CellValue::number(static_cast<double>(numbers.count + zeros));
  if (std::optional<CellErrorCode> error = answer_error(state, group)) return CellValue::error(*error);
  const uint64_t count = numbers.count + zeros;
  // Zeros from outside the group leave the sum as it is, but that a sum of
  // no numbers or of -0 alone meets a +0 on the way.
  double sum = numbers.sum;
  if (plus_zeros > 0 && std::bit_cast<uint64_t>(sum) == std::bit_cast<uint64_t>(-0.0)) sum = 0.0;
  switch (fold) {
    case NumbersFold::Sum:
      return count == 0 ? CellValue::number(0) : finite_number(sum);
    case NumbersFold::Average:
      return count == 0 ? CellValue::error(CellErrorCode::Div0) : finite_number(sum / static_cast<double>(count));
    case NumbersFold::Max:
      return numbers.count == 0 ? CellValue::number(0) : finite_number(numbers.max);
    case NumbersFold::Min:
      return numbers.count == 0 ? CellValue::number(0) : finite_number(numbers.min);
    case NumbersFold::Count:
      break;
  }
  return CellValue::number(0);
}

}  // namespace

std::optional<CellValue> keyed_sumproduct(Args args, ProductForm form, EvalContext& ctx) {
  const Mode mode = form == ProductForm::Plain ? Mode::PlainProduct : Mode::ArrayProduct;
  auto looked = look_up(args, mode, form == ProductForm::Plain ? "sp" : "sa", ctx);
  if (!looked) return std::nullopt;
  if (!looked->has_value()) return CellValue::error(looked->error());
  const KeyedState& state = *(*looked)->state;
  const Group& group = group_for(state, (*looked)->group);
  if (std::optional<CellErrorCode> error = answer_error(state, group)) return CellValue::error(*error);
  return finite_number(group.products);
}

std::optional<CellValue> keyed_numbers(const Expr& arg, NumbersFold fold, EvalContext& ctx) {
  // A bare reference is folded by the readers of ranges.
  if (eval_reference(arg, ctx)) return std::nullopt;
  const ExprPtr operand(std::shared_ptr<const Expr>(), &arg);
  auto looked = look_up(std::span<const ExprPtr>(&operand, 1), Mode::Numbers, "n", ctx);
  if (!looked) return std::nullopt;
  if (!looked->has_value()) return CellValue::error(looked->error());
  const KeyedState& state = *(*looked)->state;
  const Group& group = group_for(state, (*looked)->group);
  // Zeros from outside the group come before or among its numbers: which
  // of them is the extreme is not kept.
  const bool extreme = fold == NumbersFold::Max || fold == NumbersFold::Min;
  if (extreme && state.zeros_outside != group.zeros_outside) return std::nullopt;
  return fold_answer(state, group, fold);
}

std::optional<Result<std::shared_ptr<const SortedNumbers>, CellErrorCode>> keyed_sorted(const Expr& arg,
                                                                                     EvalContext& ctx) {
  if (eval_reference(arg, ctx)) return std::nullopt;
  // Read as a list argument is: in a plain formula its ranges intersect.
  ListArgumentScope list(ctx, ctx.implicit_intersection);
  const ExprPtr operand(std::shared_ptr<const Expr>(), &arg);
  auto looked = look_up(std::span<const ExprPtr>(&operand, 1), Mode::Numbers, "o", ctx, /*lists=*/true);
  if (!looked) return std::nullopt;
  if (!looked->has_value()) return unexpected(looked->error());
  KeyedState& state = *(*looked)->state;
  auto it = state.groups.find((*looked)->group);
  static const Group kNone;
  const Group& group = it == state.groups.end() ? kNone : it->second;
  if (std::optional<CellErrorCode> error = answer_error(state, group)) return unexpected(*error);
  // Zeros from outside the group stand among its numbers, where their
  // signs would need their positions.
  if (state.zeros_outside != group.zeros_outside) return std::nullopt;
  if (it == state.groups.end()) return std::make_shared<const SortedNumbers>();
  Group& found = it->second;
  if (!found.sorted) {
    auto sorted = std::make_shared<SortedNumbers>();
    sorted->ascending = found.listed;
    sort_numbers(sorted->ascending);
    found.sorted = std::move(sorted);
  }
  return found.sorted;
}

}  // namespace cmx::formula
