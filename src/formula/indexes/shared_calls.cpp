// Shared values of calls over the same cells: the key of a call, the test
// that its evaluation depended on nothing else, and paying for a shared one.
#include "formula/indexes/shared_calls.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "absl/hash/hash.h"
#include "formula/indexes/range_cache.h"
#include "functions/dispatch.h"

namespace cmx::formula {
namespace {

using model::CellValue;

// What the tree says of a call, kept in its node: known, its value follows
// from its arguments, and an argument names a range of several cells (a
// call over single cells and constants is cheaper made than looked up).
enum : uint8_t { kShareKnown = 1, kShares = 2, kReadsRange = 4 };

// Trees are at most 100 high: below this depth a call and its arguments
// never meet the depth limit, shared or not.
constexpr uint32_t kShareDepthRoom = 128;

bool reads_beyond_arguments(BuiltinId id) {
  switch (static_cast<Builtin>(id)) {
    // A clock or a random draw.
    case Builtin::Now:
    case Builtin::Today:
    case Builtin::RandBetween:
    case Builtin::Rand:
    // References formed or answered from (the lookups are filed by the
    // cells they answer from), or read for their shape alone.
    case Builtin::Indirect:
    case Builtin::Offset:
    case Builtin::Index:
    case Builtin::Choose:
    case Builtin::VLookup:
    case Builtin::HLookup:
    case Builtin::Lookup:
    case Builtin::Match:
    case Builtin::XLookup:
    case Builtin::XMatch:
    case Builtin::Row:
    case Builtin::Column:
    case Builtin::Rows:
    case Builtin::Columns:
    case Builtin::Address:
    case Builtin::Hyperlink:
    // Formulas rather than values, or the array evaluation.
    case Builtin::FormulaText:
    case Builtin::Subtotal:
    case Builtin::Aggregate:
    case Builtin::Transpose:
    case Builtin::Concatenate:
      return true;
    default:
      return false;
  }
}

uint8_t sharing_bits(const node::Call& call);

// kShares and kReadsRange of an argument, or 0 when it is of no such call.
uint8_t argument_bits(const Expr& arg) {
  switch (arg.kind()) {
    case Expr::Kind::Number:
    case Expr::Kind::Literal:
    case Expr::Kind::Text:
    case Expr::Kind::Bool:
    case Expr::Kind::Error:
    case Expr::Kind::Ref:
      return kShares;
    case Expr::Kind::Range:
    case Expr::Kind::ColumnRange:
      return kShares | kReadsRange;
    case Expr::Kind::Unary:
      return arg.as<node::Unary>().operand->kind() == Expr::Kind::Number ? kShares : 0;
    case Expr::Kind::Call:
      return sharing_bits(arg.as<node::Call>()) & (kShares | kReadsRange);
    default:
      return 0;
  }
}

uint8_t sharing_bits(const node::Call& call) {
  uint8_t bits = call.sharing.get();
  if ((bits & kShareKnown) != 0) return bits;
  // Not a lambda, nor a function that exists only as an array function:
  // the built-ins alone.
  bits = kShareKnown;
  if (call.id != kNotBuiltin && !reads_beyond_arguments(call.id)) {
    bits |= kShares;
    for (const ExprPtr& arg : call.args) {
      const uint8_t of_arg = argument_bits(*arg);
      if ((of_arg & kShares) == 0) {
        bits = kShareKnown;
        break;
      }
      bits |= of_arg & kReadsRange;
    }
  }
  call.sharing.set(bits);
  return bits;
}

// The key of a call being written, and the ranges it names; a first pass
// with no key counts the cells and hashes the key alone, without
// allocating: most calls are asked once (each row's own window), and only
// one asked before needs its key written.
struct KeyWriter {
  std::string* key = nullptr;
  std::vector<SheetRange>* ranges = nullptr;
  uint64_t cells = 0;
  uint64_t hash = 0;

  // One multiply per part: the hash only tells keys apart for asked_before(),
  // whose table mixes it again, and a collision costs a key written, no more.
  void mix(uint64_t part) { hash = (std::rotl(hash, 23) ^ part) * 0x9e3779b97f4a7c15ULL; }
  void put(char c) {
    if (key != nullptr) {
      key->push_back(c);
    } else {
      mix(static_cast<unsigned char>(c));
    }
  }
  template <typename T>
  void put_bytes(const T& value) {
    static_assert(sizeof value <= sizeof(uint64_t));
    if (key == nullptr) {
      uint64_t part = 0;
      std::memcpy(&part, &value, sizeof value);
      mix(part);
      return;
    }
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    key->append(bytes, sizeof value);
  }
  void put_text(std::string_view text) {
    put_bytes(static_cast<uint64_t>(text.size()));
    if (key != nullptr) {
      key->append(text);
    } else {
      mix(absl::HashOf(text));
    }
  }
};

// Writes the argument's part of the key; false when it names no range of a
// sheet, or one the cache cannot watch.
bool write_argument(const Expr& arg, EvalContext& ctx, KeyWriter& out);

bool write_call(const node::Call& call, EvalContext& ctx, KeyWriter& out) {
  // The name as written too: a handler may tell its names apart. The hash
  // alone takes the function: names of one function meet in it, and are
  // told apart by their keys.
  out.put('c');
  if (out.key != nullptr) {
    out.put_text(call.name);
  } else {
    out.put_bytes(call.id);
  }
  out.put_bytes(static_cast<uint32_t>(call.args.size()));
  for (const ExprPtr& arg : call.args) {
    if (!write_argument(*arg, ctx, out)) return false;
  }
  return true;
}

bool write_argument(const Expr& arg, EvalContext& ctx, KeyWriter& out) {
  switch (arg.kind()) {
    case Expr::Kind::Number:
      out.put('n');
      out.put_bytes(arg.as<node::Number>().value);
      return true;
    case Expr::Kind::Literal:
      // Only an omitted argument.
      out.put('m');
      return arg.as<node::Literal>().value.is_empty();
    case Expr::Kind::Text:
      out.put('t');
      out.put_text(arg.as<node::Text>().text);
      return true;
    case Expr::Kind::Bool:
      out.put(arg.as<node::Bool>().value ? 'B' : 'b');
      return true;
    case Expr::Kind::Error:
      out.put('e');
      out.put(static_cast<char>(arg.as<node::Error>().code));
      return true;
    case Expr::Kind::Unary:
      out.put(arg.as<node::Unary>().plus ? '+' : '-');
      return write_argument(*arg.as<node::Unary>().operand, ctx, out);
    case Expr::Kind::Ref:
    case Expr::Kind::Range:
    case Expr::Kind::ColumnRange: {
      std::optional<SheetRange> range = eval_reference(arg, ctx);
      // Whole rows are cut to the used columns, which only a walk of the
      // sheet tells: a key would cost what the call does.
      if (!range || range->width >= kGridCols) return false;
      // A whole column reads as far down as its sheet is used: the used
      // rows join the key, so a store that moves them makes another key,
      // and the part above them is watched.
      SheetRange watched = *range;
      const bool whole = range->height >= kGridRows;
      if (whole) {
        const uint64_t used = ctx.source->used_rows(range->sheet);
        watched.height = used > range->start.row ? used - range->start.row : 1;
      }
      if (!ctx.range_cache->watches(watched)) return false;
      out.put(whole ? 'W' : arg.kind() == Expr::Kind::Ref ? 'r' : 'R');
      out.put_bytes(range->sheet);
      out.put_bytes(range->start.row);
      out.put_bytes(range->start.col);
      out.put_bytes(watched.height);
      out.put_bytes(range->width);
      if (out.ranges != nullptr) out.ranges->push_back(watched);
      out.cells += watched.height * watched.width;
      return true;
    }
    case Expr::Kind::Call:
      return write_call(arg.as<node::Call>(), ctx, out);
    default:
      return false;
  }
}

// What an evaluation may change in the formula's shared state besides its
// budgets: a call that changed any of it depended on the formula.
struct Marks {
  uint64_t unknown_calls;
  bool intersected;
  bool read_whole;
  bool formed_reference;
  bool formed_many;
  size_t formed_ranges;
  bool answers_whole;
  size_t answered;
  std::optional<uint64_t> random_state;
  size_t name_values;
  size_t scopes;

  explicit Marks(const EvalShared& s)
      : unknown_calls(s.unknown_calls),
        intersected(s.intersected),
        read_whole(s.read_whole),
        formed_reference(s.formed_reference),
        formed_many(s.formed_many),
        formed_ranges(s.formed_ranges.size()),
        answers_whole(s.answers_whole),
        answered(s.answered.size()),
        random_state(s.random_state),
        name_values(s.name_values.size()),
        scopes(s.scopes.size()) {}
  friend bool operator==(const Marks&, const Marks&) = default;
};

// Takes the shared value when the formula's budgets pay what its
// evaluation paid them, and its indexes were not yet paid for by the
// formula (then the evaluation here would pay less): false to evaluate.
bool take_shared(const SharedCalls::Entry& kept, EvalContext& ctx, CellValue& out) {
  EvalShared& s = *ctx.shared;
  if (s.cells_left < kept.cells || s.elements_left < kept.elements || s.bytes_left < kept.bytes) return false;
  if (shared_room(ctx) == 0) return false;
  const uint64_t text_bytes = kept.value.is_text() ? kept.value.as_text().size() : 0;
  if (ctx.shared_budget && ctx.shared_budget->bytes < text_bytes) return false;
  if (s.indexed_reads.size() + kept.indexed.size() > kMaxFormedRanges) return false;
  for (const PaidRange& r : kept.indexed) {
    if (std::find(s.indexed_reads.begin(), s.indexed_reads.end(), r) != s.indexed_reads.end()) return false;
  }
  s.cells_left -= kept.cells;
  s.elements_left -= kept.elements;
  s.bytes_left -= kept.bytes;
  spend_shared(ctx, 1);
  if (ctx.shared_budget) ctx.shared_budget->bytes -= text_bytes;
  s.indexed_reads.insert(s.indexed_reads.end(), kept.indexed.begin(), kept.indexed.end());
  out = kept.value;
  return true;
}

// What an entry holds, about: a text value counted whole.
uint64_t footprint(const std::string& key, const SharedCalls::Entry& entry) {
  return sizeof(std::string) + key.size() + sizeof(entry) + entry.ranges.size() * sizeof(SheetRange) +
         entry.indexed.size() * sizeof(PaidRange) + (entry.value.is_text() ? entry.value.as_text().size() : 0);
}

}  // namespace

bool call_shares_value(const node::Call& call) {
  const uint8_t bits = sharing_bits(call);
  return (bits & kShares) != 0 && (bits & kReadsRange) != 0;
}

CellValue evaluate_shared_call(const node::Call& call, EvalContext& ctx) {
  RangeCache& cache = *ctx.range_cache;
  EvalShared& s = *ctx.shared;
  CellValue out;
  KeyWriter measure;
  if (!cache.shares_calls() || s.eval_depth + kShareDepthRoom > kMaxEvalDepth) {
    call_builtin(out, call.id, call.args, ctx);
    return out;
  }
  // The table is the calling thread's alone.
  CacheLooks::refuse();
  SharedCalls& table = cache.shared_calls();
  if (!table.worth_asking(&call) || !write_call(call, ctx, measure) || measure.cells < cache.min_cells()) {
    call_builtin(out, call.id, call.args, ctx);
    return out;
  }
  // How the evaluation reads a range where one value is wanted (a call's
  // arguments are no operator's operands, whatever the call is).
  const char mode = static_cast<char>((intersects_ranges(ctx) ? 1 : 0) | (ctx.intersect_in_lists ? 2 : 0) |
                                      (ctx.arrays_forced ? 4 : 0));
  // A key never asked for has no value kept.
  const bool asked = table.asked_before(absl::HashOf(measure.hash, mode));
  if (!table.note_asked(&call, asked) && !asked) {
    call_builtin(out, call.id, call.args, ctx);
    return out;
  }
  std::string key(1, mode);
  std::vector<SheetRange> ranges;
  KeyWriter writer{&key, &ranges};
  (void)write_call(call, ctx, writer);
  uint64_t work = 0;
  const SharedCalls::Entry* kept = table.find(key, cache, work);
  if (kept != nullptr && (kept->refused || take_shared(*kept, ctx, out))) {
    if (kept->refused) call_builtin(out, call.id, call.args, ctx);
    return out;
  }
  // Evaluated here: kept for the next formula when what it paid is what
  // any formula pays (no index paid for before) and it met no limit (which
  // IFERROR may hide but for the flag, which stays).
  const bool fresh_indexes = s.indexed_reads.empty();
  const Marks before(s);
  const uint64_t cells_left = s.cells_left;
  const uint64_t elements_left = s.elements_left;
  const uint64_t bytes_left = s.bytes_left;
  call_builtin(out, call.id, call.args, ctx);
  SharedCalls::Entry entry;
  if (!(Marks(s) == before)) {
    entry.refused = true;
  } else if (!fresh_indexes || s.limited) {
    return out;
  } else {
    entry.value = out;
    entry.cells = cells_left - s.cells_left;
    entry.elements = elements_left - s.elements_left;
    entry.bytes = bytes_left - s.bytes_left;
    entry.indexed = s.indexed_reads;
  }
  entry.ranges = std::move(ranges);
  table.keep(std::move(key), std::move(entry), cache, work);
  return out;
}

const SharedCalls::Entry* SharedCalls::find(const std::string& key, RangeCache& cache, uint64_t& work) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  Entry& entry = it->second;
  if (!cache.unchanged_since(entry.ranges, entry.stamp, work)) {
    entry_bytes_ -= footprint(it->first, entry);
    entries_.erase(it);
    return nullptr;
  }
  // Later looks need only the stores from here on.
  entry.stamp = cache.stamp();
  return &entry;
}

bool SharedCalls::asked_before(uint64_t key_hash) {
  if (asked_.size() >= kMaxSharedCalls) return true;
  return !asked_.insert(key_hash).second;
}

SharedCalls::Tally& SharedCalls::tally(const node::Call* call) {
  if (call != last_call_) {
    auto [it, inserted] = tally_ids_.try_emplace(call, static_cast<uint32_t>(tallies_.size()));
    if (inserted) tallies_.emplace_back();
    last_call_ = call;
    last_tally_ = it->second;
  }
  return tallies_[last_tally_];
}

bool SharedCalls::worth_asking(const node::Call* call) {
  Tally& t = tally(call);
  ++t.calls;
  if (!t.sampling) return true;
  // Spread, not every so many: a table as wide as the stride would show a
  // sample the same column each time or never the same. Mixed the same way
  // in every process, so that what is evaluated, and paid, is too.
  uint64_t x = (uint64_t{t.calls} + 0x9e3779b97f4a7c15ULL) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 31)) * 0x94d049bb133111ebULL;
  return (x >> 32) % kSampledCalls == 0;
}

bool SharedCalls::note_asked(const node::Call* call, bool before) {
  Tally& t = tally(call);
  if (before) {
    t.misses = 0;
    t.repeats = true;
    if (t.sampling) {
      // The calls between two asks of a key (a table's width) are fewer
      // than the node made: the next row's calls not told apart before
      // pass as misses while the repeats start again.
      const uint64_t wanted = std::max(uint64_t{t.patience}, uint64_t{t.calls}) * 2;
      t.patience = static_cast<uint32_t>(std::min<uint64_t>(wanted, kMaxProbedCalls));
      t.sampling = false;
    }
  } else if (!t.sampling && ++t.misses >= t.patience) {
    t.sampling = true;
  }
  return t.repeats && !t.sampling;
}

void SharedCalls::expect_calls(size_t calls) { asked_.reserve(std::min(calls, kMaxSharedCalls)); }

void SharedCalls::keep(std::string key, Entry entry, RangeCache& cache, uint64_t& work) {
  const uint64_t size = footprint(key, entry);
  auto it = entries_.find(key);
  const uint64_t replaced = it == entries_.end() ? 0 : footprint(it->first, it->second);
  if (entry_bytes_ - replaced + size > kMaxSharedCallBytes) return;
  entry.stamp = cache.watch(entry.ranges, work);
  entry_bytes_ = entry_bytes_ - replaced + size;
  if (it == entries_.end()) {
    entries_.emplace(std::move(key), std::move(entry));
  } else {
    it->second = std::move(entry);
  }
}

}  // namespace cmx::formula
