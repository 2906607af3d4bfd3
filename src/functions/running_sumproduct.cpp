// Running SUMPRODUCT: each operand is compiled to a short program over the
// elements of its ranges, run once per new position with the engine's own
// operators, so that every element equals what the array evaluation gives.
#include "functions/running_sumproduct.h"

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/hash_tables.h"
#include "base/unicode.h"
#include "formula/range_cache.h"
#include "functions/stats_common.h"

namespace cmx::formula {
namespace {

using model::CellErrorCode;
using model::CellValue;

// Trees deeper than this go the general way; analysts' operands are a few
// levels deep.
constexpr int kMaxDepth = 24;
// Comparisons of a range with a single value followed at once: a position
// is tried with each of them holding or not, 2^n ways.
constexpr size_t kMaxKeys = 3;

enum class OpKind : uint8_t { Range, Constant, Key, Unary, Percent, Binary };

struct Op {
  OpKind kind;
  uint32_t range = 0;  // Range, Key: the range's index
  bool plus = false;   // Unary
  BinaryOp binary = BinaryOp::Add;
  CellValue constant;
  uint32_t key = 0;  // Key: which comparison
};

// The call compiled: a program per operand, the ranges they read, the
// comparisons with a single value (the keys: a range's index and the value),
// and a text naming all of it but the ranges' heights and the keys' values.
struct Shape {
  std::vector<std::vector<Op>> programs;
  std::vector<bool> keyed;  // per operand: its program holds a key
  std::vector<SheetRange> ranges;
  std::vector<uint32_t> key_ranges;
  std::vector<const Expr*> key_values;
  std::string name = "sp";
};

void put_bytes(std::string& out, const void* p, size_t n) {
  out.append(static_cast<const char*>(p), n);
}

void put_constant(std::string& out, const CellValue& v) {
  out.push_back(static_cast<char>('0' + static_cast<int>(v.kind())));
  if (v.is_number()) {
    const double x = v.as_number();
    put_bytes(out, &x, sizeof x);
  } else if (v.is_text()) {
    const uint64_t n = v.as_text().size();
    put_bytes(out, &n, sizeof n);
    out += v.as_text();
  } else if (v.is_bool()) {
    out.push_back(v.as_bool() ? '1' : '0');
  } else if (v.is_error()) {
    out.push_back(static_cast<char>(v.as_error()));
  }
}

std::optional<CellValue> constant_of(const Expr& e) {
  switch (e.kind()) {
    case Expr::Kind::Number:
      return CellValue::number(e.as<node::Number>().value);
    case Expr::Kind::Text:
      return CellValue::text(e.as<node::Text>().text);
    case Expr::Kind::Bool:
      return CellValue::boolean(e.as<node::Bool>().value);
    case Expr::Kind::Error:
      return CellValue::error(e.as<node::Error>().code);
    default:
      return std::nullopt;
  }
}

bool compile_range(const Expr& e, Shape& shape, uint32_t& index, EvalContext& ctx) {
  std::optional<SheetRange> range = eval_reference(e, ctx);
  if (!range) return false;
  index = static_cast<uint32_t>(shape.ranges.size());
  shape.ranges.push_back(*range);
  return true;
}

bool compile(const Expr& e, Shape& shape, std::vector<Op>& program, int depth, EvalContext& ctx) {
  if (depth > kMaxDepth) return false;
  std::string& name = shape.name;
  if (std::optional<CellValue> c = constant_of(e)) {
    name.push_back('c');
    put_constant(name, *c);
    program.push_back(Op{OpKind::Constant, 0, false, BinaryOp::Add, *std::move(c)});
    return true;
  }
  switch (e.kind()) {
    case Expr::Kind::Range: {
      uint32_t index = 0;
      if (!compile_range(e, shape, index, ctx)) return false;
      name += "r" + std::to_string(index);
      program.push_back(Op{OpKind::Range, index});
      return true;
    }
    case Expr::Kind::Unary: {
      const auto& unary = e.as<node::Unary>();
      if (!compile(*unary.operand, shape, program, depth + 1, ctx)) return false;
      name += unary.plus ? "u+" : "u-";
      program.push_back(Op{OpKind::Unary, 0, unary.plus});
      return true;
    }
    case Expr::Kind::Percent:
      if (!compile(*e.as<node::Percent>().operand, shape, program, depth + 1, ctx)) return false;
      name += "%";
      program.push_back(Op{OpKind::Percent});
      return true;
    case Expr::Kind::Binary: {
      const auto& bin = e.as<node::Binary>();
      // Joined texts are paid for by their bytes; not followed.
      if (bin.op == BinaryOp::Concat) return false;
      if (bin.op == BinaryOp::Eq && shape.key_values.size() < kMaxKeys) {
        auto single = [](const Expr& x) { return x.kind() == Expr::Kind::Ref || constant_of(x).has_value(); };
        const Expr* range = nullptr;
        const Expr* value = nullptr;
        if (bin.left->kind() == Expr::Kind::Range && single(*bin.right)) {
          range = bin.left.get();
          value = bin.right.get();
        } else if (bin.right->kind() == Expr::Kind::Range && single(*bin.left)) {
          range = bin.right.get();
          value = bin.left.get();
        }
        if (range != nullptr) {
          uint32_t index = 0;
          if (!compile_range(*range, shape, index, ctx)) return false;
          const auto key = static_cast<uint32_t>(shape.key_values.size());
          shape.key_values.push_back(value);
          shape.key_ranges.push_back(index);
          name += "k" + std::to_string(index);
          Op op{OpKind::Key, index};
          op.key = key;
          program.push_back(op);
          return true;
        }
      }
      if (!compile(*bin.left, shape, program, depth + 1, ctx)) return false;
      if (!compile(*bin.right, shape, program, depth + 1, ctx)) return false;
      name += "b" + std::to_string(static_cast<int>(bin.op));
      program.push_back(Op{OpKind::Binary, 0, false, bin.op});
      return true;
    }
    default:
      return false;
  }
}

// The first error at a position, by operand.
struct ErrorAt {
  uint64_t position = 0;
  CellErrorCode code{};
};

void note_first(std::optional<ErrorAt>& slot, uint64_t position, CellErrorCode code) {
  if (!slot) slot = ErrorAt{position, code};
}

// The positions whose key ranges hold values equal to the keys': the sum
// of their products from +0 in position order, and per operand the first
// of them whose element is an error only where the key holds (an overflow).
struct Bucket {
  double sum = 0.0;
  std::vector<std::optional<ErrorAt>> errors;
};

struct SumproductState final : RunningState {
  uint64_t rows = 0;
  bool followed = true;  // false: an element this cannot follow was met
  // Per operand, its first error where the key does not hold; it is also
  // the element where the key holds (checked as the rows come).
  std::vector<std::optional<ErrorAt>> errors;
  // Keyed: by the values the key ranges hold; else one, "".
  cmx::FlatHashMap<std::string, Bucket> buckets;
};

// The bucket name of a value: numbers by value (-0 as 0), texts lower-cased
// as the comparison compares them, truth values; "e" for Empty.
std::string bucket_of(const CellValue& v) {
  std::string out;
  switch (v.kind()) {
    case CellValue::Kind::Number: {
      const double x = v.as_number() == 0 ? 0.0 : v.as_number();
      out.push_back('n');
      put_bytes(out, &x, sizeof x);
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

// The buckets a key range value belongs to: an Empty cell equals 0, "" and
// FALSE, and each of them equals Empty.
void buckets_of(const CellValue& v, std::vector<std::string>& out) {
  out.clear();
  if (v.is_error()) return;
  if (v.is_empty()) {
    out.push_back(bucket_of(CellValue::number(0)));
    out.push_back(bucket_of(CellValue::text("")));
    out.push_back(bucket_of(CellValue::boolean(false)));
    out.emplace_back("e");
    return;
  }
  out.push_back(bucket_of(v));
  const bool zero_like = (v.is_number() && v.as_number() == 0) ||
                         (v.is_text() && v.as_text().empty()) || (v.is_bool() && !v.as_bool());
  if (zero_like) out.emplace_back("e");
}

// The bucket of a value per key, each with its length, one after another.
void join_bucket(std::string& out, const std::string& part) {
  const auto n = static_cast<uint32_t>(part.size());
  put_bytes(out, &n, sizeof n);
  out += part;
}

// One operand's element at a position, with key k's comparison taken to
// hold when bit k of `held` is set (an error in the key range stays the
// comparison's value).
CellValue run(const std::vector<Op>& program, const std::vector<std::vector<CellValue>>& tails,
              size_t p, uint32_t held, std::vector<CellValue>& stack, EvalContext& ctx) {
  stack.clear();
  for (const Op& op : program) {
    switch (op.kind) {
      case OpKind::Range:
        stack.push_back(tails[op.range][p]);
        break;
      case OpKind::Constant:
        stack.push_back(op.constant);
        break;
      case OpKind::Key: {
        const CellValue& v = tails[op.range][p];
        stack.push_back(v.is_error() ? v : CellValue::boolean(((held >> op.key) & 1) != 0));
        break;
      }
      case OpKind::Unary:
        stack.back() = unary_operation(op.plus, std::move(stack.back()));
        break;
      case OpKind::Percent:
        stack.back() = percent_operation(stack.back());
        break;
      case OpKind::Binary: {
        CellValue right = std::move(stack.back());
        stack.pop_back();
        stack.back() = binary_operation(op.binary, stack.back(), right, ctx);
        break;
      }
    }
  }
  return std::move(stack.back());
}

double factor(const CellValue& v) { return v.is_number() ? v.as_number() : 0.0; }

// Adds positions [from, to) of the ranges, read in `tails` from `from`.
void grow(SumproductState& state, const Shape& shape,
          const std::vector<std::vector<CellValue>>& tails, uint64_t from, uint64_t count,
          EvalContext& ctx) {
  const size_t operands = shape.programs.size();
  const size_t keys = shape.key_values.size();
  const uint32_t all = (uint32_t{1} << keys) - 1;
  std::vector<CellValue> stack;
  std::vector<CellValue> when_held(operands);
  // Per way some key fails to hold (masks below `all`), each operand.
  std::vector<std::vector<CellValue>> when_not(all, std::vector<CellValue>(operands));
  std::vector<std::string> names;
  std::vector<std::string> parts;
  std::vector<std::string> joined;
  for (uint64_t p = 0; p < count && state.followed; ++p) {
    const uint64_t position = from + p;
    bool fails_anyway = false;
    bool fails_held = false;
    for (size_t j = 0; j < operands; ++j) {
      when_held[j] = run(shape.programs[j], tails, p, all, stack, ctx);
      const CellValue& t = when_held[j];
      std::optional<CellErrorCode> failed;
      for (uint32_t m = 0; m < all; ++m) {
        when_not[m][j] = shape.keyed[j] ? run(shape.programs[j], tails, p, m, stack, ctx) : t;
        if (when_not[m][j].is_error() && !failed) failed = when_not[m][j].as_error();
      }
      if (failed) {
        // The element fails whatever the keys: the same error every way.
        bool same = t.is_error() && t.as_error() == *failed;
        for (uint32_t m = 0; m < all && same; ++m) {
          same = when_not[m][j].is_error() && when_not[m][j].as_error() == *failed;
        }
        if (!same) {
          state.followed = false;
          return;
        }
        note_first(state.errors[j], position, *failed);
        fails_anyway = true;
      } else if (t.is_error()) {
        fails_held = true;
      }
    }
    if (keys > 0 && !fails_anyway) {
      // Where a key does not hold, the product must add nothing.
      for (uint32_t m = 0; m < all; ++m) {
        double product = factor(when_not[m][0]);
        for (size_t j = 1; j < operands; ++j) product *= factor(when_not[m][j]);
        if (product != 0) {
          state.followed = false;
          return;
        }
      }
    }
    // The buckets of the position: one per choice of a bucket for each key.
    names.assign(1, std::string());
    for (size_t k = 0; k < keys && !names.empty(); ++k) {
      buckets_of(tails[shape.key_ranges[k]][p], parts);
      joined.clear();
      for (const std::string& name : names) {
        for (const std::string& part : parts) {
          joined.push_back(name);
          join_bucket(joined.back(), part);
        }
      }
      names.swap(joined);
    }
    if (names.empty()) continue;
    double product = 0;
    if (!fails_anyway && !fails_held) {
      product = factor(when_held[0]);
      for (size_t j = 1; j < operands; ++j) product *= factor(when_held[j]);
    }
    for (const std::string& name : names) {
      Bucket& bucket = state.buckets[name];
      if (fails_held && !fails_anyway) {
        bucket.errors.resize(operands);
        for (size_t j = 0; j < operands; ++j) {
          if (when_held[j].is_error()) note_first(bucket.errors[j], position, when_held[j].as_error());
        }
      }
      if (!fails_anyway && !fails_held) bucket.sum += product;
    }
  }
}

// The cells of positions from `rows` rows down, Empty where none is stored.
std::vector<CellValue> tail_of(const SheetRange& range, uint64_t rows, RangeCache& cache,
                               uint64_t& work) {
  std::vector<CellValue> out((range.height - rows) * range.width);
  if (out.empty()) return out;
  SheetRange tail = range;
  tail.start.row += static_cast<uint32_t>(rows);
  tail.height -= rows;
  cache.for_each_filled(tail, work, [&](uint32_t p, const CellValue& v) { out[p] = v; });
  return out;
}

}  // namespace

std::optional<CellValue> running_sumproduct(Args args, EvalContext& ctx) {
  if (args.empty() || ctx.range_cache == nullptr) return std::nullopt;
  RangeCache& cache = *ctx.range_cache;
  Shape shape;
  for (const ExprPtr& arg : args) {
    const size_t ranges_before = shape.ranges.size();
    const size_t keys_before = shape.key_values.size();
    std::vector<Op> program;
    shape.name += "|";
    if (!compile(*arg, shape, program, 0, ctx)) return std::nullopt;
    // An operand without a range is one value, which the general way takes.
    if (shape.ranges.size() == ranges_before) return std::nullopt;
    shape.keyed.push_back(shape.key_values.size() > keys_before);
    shape.programs.push_back(std::move(program));
  }
  const SheetRange& first = shape.ranges.front();
  for (const SheetRange& r : shape.ranges) {
    // One shape for all, element by element; a one-row range would spread.
    if (r.height != first.height || r.width != first.width || r.height < 2) return std::nullopt;
    if (!cache.holds(r)) return std::nullopt;
    shape.name.push_back(';');
    put_bytes(shape.name, &r.sheet, sizeof r.sheet);
    put_bytes(shape.name, &r.start.row, sizeof r.start.row);
    put_bytes(shape.name, &r.start.col, sizeof r.start.col);
    put_bytes(shape.name, &r.width, sizeof r.width);
  }
  std::string bucket_name;
  for (const Expr* value : shape.key_values) {
    const CellValue key = eval_scalar(*value, ctx);
    // An error key makes every comparison fail with it first; not followed.
    if (key.is_error()) return std::nullopt;
    join_bucket(bucket_name, bucket_of(key));
  }
  // What the general way pays: each range read, and each operand's array.
  const uint64_t cells = (shape.ranges.size() + shape.programs.size()) * first.height * first.width;
  if (!can_pay_cells(ctx, cells)) return CellValue::error(CellErrorCode::Num);
  uint64_t work = 1;
  auto state = std::dynamic_pointer_cast<SumproductState>(cache.running(shape.name, work));
  if (state && !state->followed) return std::nullopt;
  if (state == nullptr || state->rows > first.height) {
    state = std::make_shared<SumproductState>();
    state->errors.resize(shape.programs.size());
  }
  if (state->rows < first.height) {
    std::vector<std::vector<CellValue>> tails;
    tails.reserve(shape.ranges.size());
    for (const SheetRange& r : shape.ranges) tails.push_back(tail_of(r, state->rows, cache, work));
    const uint64_t count = (first.height - state->rows) * first.width;
    work += count * shape.programs.size() << shape.key_values.size();
    grow(*state, shape, tails, state->rows * first.width, count, ctx);
    state->rows = first.height;
  }
  cache.keep_running(shape.name, state, shape.ranges);
  if (!state->followed) return std::nullopt;
  static const Bucket kNone;
  const Bucket* bucket = &kNone;
  auto it = state->buckets.find(bucket_name);
  if (it != state->buckets.end()) bucket = &it->second;
  if (!pay_cells(ctx, cells, work)) return CellValue::error(CellErrorCode::Num);
  for (size_t j = 0; j < shape.programs.size(); ++j) {
    std::optional<ErrorAt> error = state->errors[j];
    if (j < bucket->errors.size() && bucket->errors[j] &&
        (!error || bucket->errors[j]->position < error->position)) {
      error = bucket->errors[j];
    }
    if (error) return CellValue::error(error->code);
  }
  return finite_number(bucket->sum);
}

}  // namespace cmx::formula
