// The document layout: root names, map keys, sheet, cell and dimension key syntax, and plain value encodings.
#include "collab/layout.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/echoed_text.h"
#include "base/number_text.h"
#include "base/saturate.h"
#include "base/unicode.h"
#include "formula/text/parser.h"

namespace cmx::collab {
namespace {

using crdt::Any;
using crdt::AnyKind;

// One optional "+", then one or more digits, no overflow of T.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  // Only one sign is dropped, so "++1" fails the digit test and a lone "+" ends as none. Leading
  // zeros pass too: "+007" gives 7. A caller that allows one spelling per number must format the
  // result again and compare it with the key.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Either step can overflow, so both are checked. For a uint32_t, "4294967296" passes the
    // multiplication at 4294967290 and fails on adding 6, while "42949672950" fails already at the
    // multiplication.
    if (__builtin_mul_overflow(value, T{10}, &value)) return std::nullopt;
    if (__builtin_add_overflow(value, static_cast<T>(c - '0'), &value)) return std::nullopt;
  }
  return value;
}

// The kind tag of a content or value array. Writers write the integer kind;
// an integral number is read as the same tag, because peers built on the
// Rust port of Yjs decode integers below 2^53 as numbers and write them back
// so: a document relayed through such a peer would otherwise lose every cell.
std::optional<int64_t> read_kind(const Any& value) {
  if (value.is(AnyKind::kInteger)) return value.as_integer();
  if (value.is(AnyKind::kNumber)) {
    double v = value.as_number();
    // Infinity equals its own truncation, so the finite test has to stand beside the integral one.
    // 2.0 reads as 2 and 2.5 as none; a number beyond int64 is saturated, as a plain cast of it
    // would be undefined.
    if (std::isfinite(v) && std::trunc(v) == v) return saturate_cast<int64_t>(v);
  }
  return std::nullopt;
}

// A count of a merge or freeze pane: a non-negative integral number or an
// integer, at most 2^32 - 1.
std::optional<uint32_t> read_u32(const Any& value) {
  if (value.is(AnyKind::kInteger)) {
    int64_t v = value.as_integer();
    if (v < 0 || v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(v);
  }
  if (value.is(AnyKind::kNumber)) {
    double v = value.as_number();
    // The negated comparison also refuses NaN, for which every ordered comparison is false. The
    // range has to hold before the cast below, because casting a double that does not fit a
    // uint32_t is undefined.
    if (!(v >= 0.0) || v > 4294967295.0 || std::trunc(v) != v) return std::nullopt;
    return static_cast<uint32_t>(v);
  }
  return std::nullopt;
}

// Turns a missing reading into an error that names the field, so the chained reads in
// decode_freeze_pane and decode_merges report the first field that is wrong.
Result<uint32_t, std::string> labelled_u32(const Any& value, std::string_view label) {
  if (auto v = read_u32(value)) return *v;
  return unexpected(std::string(label) + " is not a u32");
}

Result<bool, std::string> labelled_bool(const Any& value, std::string_view label) {
  if (value.is(AnyKind::kBool)) return value.as_bool();
  return unexpected(std::string(label) + " is not a boolean");
}

// Counts are written as numbers, not integers. Nothing is lost, since a double holds each uint32_t
// exactly, and read_u32 takes both kinds back.
Any count(uint32_t value) { return Any::number(static_cast<double>(value)); }

}  // namespace

// Both lists of a set must stay in ascending byte order of the key texts, because keys_match looks
// keys up by binary search: a new key goes in its sorted place, not at the end. The sets are local
// statics, so the returned reference stays valid after the call.
const SheetKeySet& sheet_key_set(int64_t schema_version) {
  static const SheetKeySet v3{{kColWidthsKey, kContentsKey, kMergesKey, kNameKey, kRowHeightsKey, kStylesKey}, {}};
  static const SheetKeySet v4{
      {kColWidthsKey, kContentsKey, kFreezePaneKey, kMergesKey, kNameKey, kRowHeightsKey, kStylesKey}, {}};
  static const SheetKeySet v5{{kColWidthsKey, kContentsKey, kFreezePaneKey, kHyperlinksKey, kMergesKey, kNameKey,
                               kRowHeightsKey, kStylesKey},
                              {}};
  // Charts are optional here, so a sheet map matches with or without that key; the required keys
  // are copied from v5, which must be built first.
  static const SheetKeySet v6{v5.required, {kChartsKey}};
  switch (schema_version) {
    case 3: return v3;
    case 4: return v4;
    case 5: return v5;
    // Any version other than 3, 4 and 5 gets the newest set, lower and unknown ones included.
    default: return v6;
  }
}

// Map keys are distinct, so the number of required keys met equals the size of the list only when
// none is missing. With v3's six required keys, a map holding five of them fails on the count, and
// a map holding all six and an unknown one fails on the unknown one.
bool keys_match(const crdt::MapRef& map, const SheetKeySet& keys) {
  size_t required = 0;
  bool ok = true;
  map.for_each([&](std::string_view key, const crdt::Value&) {
    // The visit has no way to stop early, so once a foreign key is seen the remaining ones are
    // passed over.
    if (!ok) return;
    if (std::binary_search(keys.required.begin(), keys.required.end(), key)) {
      ++required;
    } else if (!std::binary_search(keys.optional.begin(), keys.optional.end(), key)) {
      ok = false;
    }
  });
  return ok && required == keys.required.size();
}

// The keys come in numeric order, which is not their byte order: "sheet:10" follows "sheet:9" here
// but sorts before "sheet:2" as text.
std::vector<std::string> sheet_key_list(size_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (size_t i = 0; i < count; ++i) keys.push_back("sheet:" + format_u64(i));
  return keys;
}

// Reads back the form sheet_key_list makes. The spelling is not compared, so "sheet:3" and
// "sheet:03" both give 3; "sheet:" with nothing after it gives none.
std::optional<uint64_t> parse_bootstrap_sheet_index(std::string_view key) {
  constexpr std::string_view prefix = "sheet:";
  if (!key.starts_with(prefix)) return std::nullopt;
  return parse_decimal<uint64_t>(key.substr(prefix.size()));
}

namespace {

// The key's characters written into `out`, which holds any key; returns
// their end. A paste makes and checks 10^5 keys: no string is built here.
char* write_cell_key(char* out, char* end, uint32_t row, uint32_t col) {
  // std::to_chars writes no terminating zero, so the returned end is what bounds the text: row 12
  // and column 3 write "12:3" and return out + 4.
  out = std::to_chars(out, end, row).ptr;
  // Never full here (callers give room for any key), but no byte goes past it.
  if (out == end) return out;
  *out++ = ':';
  return std::to_chars(out, end, col).ptr;
}

}  // namespace

std::string format_cell_key(uint32_t row, uint32_t col) {
  // Two uint32_t values take at most ten digits each, and the ':' makes 21 characters, so 24 bytes
  // hold any key.
  char buffer[24];
  return std::string(buffer, write_cell_key(buffer, buffer + sizeof buffer, row, col));
}

// Measures by running the same writer as format_cell_key, so the size cannot drift from the text
// it stands for.
size_t cell_key_size(uint32_t row, uint32_t col) {
  char buffer[24];
  return static_cast<size_t>(write_cell_key(buffer, buffer + sizeof buffer, row, col) - buffer);
}

namespace {

// The decimal text of `value` (then ':' when `colon`), zero-padded to eight
// bytes read big-endian: digit texts that fit compare as these words do.
// None past eight bytes.
std::optional<uint64_t> key_text_word(uint32_t value, bool colon) {
  char digits[16];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  size_t size = static_cast<size_t>(end - digits);
  // Ten digits and the ':' make at most eleven characters, within the buffer. With the colon,
  // numbers of up to seven digits fit the word; without it, up to eight.
  if (colon) digits[size++] = ':';
  if (size > 8) return std::nullopt;
  uint64_t word = 0;
  // The first character lands in the highest byte, so comparing words compares texts from the
  // left. "12:" starts 0x31 0x32 and "1:" starts 0x31 0x3A, so row 12 sorts before row 1, as the
  // key texts do. The zero padding puts column 1 before column 10, as a shorter prefix comes first
  // in text.
  for (size_t i = 0; i < 8; ++i) word = (word << 8) | (i < size ? static_cast<unsigned char>(digits[i]) : 0u);
  return word;
}

}  // namespace

// Sorts the pointers by the text of their keys, not by number. The cells must arrive with each
// row's cells side by side: a row split into two runs would get two Row entries, and the columns
// would be sorted only within each run.
void order_by_cell_key_text(std::vector<const CellEntry*>& cells) {
  // Keys of two rows differ within their rows' texts and the ':' after them
  // (no such text is a prefix of another): the rows decide, then within a
  // row the columns' texts. A sheet of 10^5 cells sorts its 10^4 rows.
  struct Row {
    // The row's text with its ':' as a comparable word; begin and end are the half-open range of
    // its cells in the input.
    uint64_t text = 0;
    size_t begin = 0;
    size_t end = 0;
  };
  std::vector<Row> rows;
  bool fits = true;
  for (size_t i = 0; i < cells.size() && fits; ++i) {
    const uint32_t row = cells[i]->first.row;
    // A cell of the same row as the last run only extends that run, so the row's text is made once
    // per row and not once per cell.
    if (!rows.empty() && cells[rows.back().begin]->first.row == row) {
      rows.back().end = i + 1;
      continue;
    }
    const std::optional<uint64_t> text = key_text_word(row, true);
    // A row too long for a word ends the loop and leaves the rows incomplete; they are not used
    // then, as the full text sort below takes over.
    fits = text.has_value();
    if (fits) rows.push_back(Row{*text, i, i + 1});
  }
  auto column_text = [](const CellEntry* cell) { return key_text_word(cell->first.col, false); };
  // Each column is tested before any sorting, because the comparison further down dereferences the
  // word without looking whether there is one.
  for (size_t i = 0; i < cells.size() && fits; ++i) fits = column_text(cells[i]).has_value();
  if (!fits) {
    // Beyond the sheet's limits: the key texts themselves compare.
    std::vector<std::pair<std::string, const CellEntry*>> keyed;
    keyed.reserve(cells.size());
    // Each key text is built once and kept beside its cell, rather than built anew in every
    // comparison of the sort.
    for (const CellEntry* cell : cells) keyed.emplace_back(format_cell_key(cell->first.row, cell->first.col), cell);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) cells[i] = keyed[i].second;
    return;
  }
  // Rows 1, 2 and 10 come out as 10, 1, 2: in "10:" and "1:" the second characters decide, and '0'
  // is below ':'.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.text < b.text; });
  std::vector<const CellEntry*> ordered;
  ordered.reserve(cells.size());
  for (const Row& row : rows) {
    const size_t from = ordered.size();
    ordered.insert(ordered.end(), cells.begin() + static_cast<std::ptrdiff_t>(row.begin),
                   cells.begin() + static_cast<std::ptrdiff_t>(row.end));
    // Columns of one digit count are in order already.
    auto by_text = [&](const CellEntry* a, const CellEntry* b) { return *column_text(a) < *column_text(b); };
    // The linear test spares the sort for a row such as columns 10, 11, 12. Columns 8, 9, 10 do
    // need it, since "10" comes before "8" as text.
    if (!std::is_sorted(ordered.begin() + static_cast<std::ptrdiff_t>(from), ordered.end(), by_text)) {
      std::sort(ordered.begin() + static_cast<std::ptrdiff_t>(from), ordered.end(), by_text);
    }
  }
  cells = std::move(ordered);
}

namespace {

// A canonical decimal of at most ten digits at `at` (no sign, no leading
// zero), or none; `at` moves past it.
std::optional<uint64_t> canonical_part(std::string_view key, size_t& at) {
  const size_t start = at;
  uint64_t value = 0;
  while (at < key.size() && key[at] >= '0' && key[at] <= '9') {
    // Ten digits cover any uint32_t and keep the value below 10^10, so the uint64_t sum cannot
    // overflow; an eleventh digit gives none.
    if (at - start == 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(key[at] - '0');
    ++at;
  }
  const size_t digits = at - start;
  // "0" passes as a single digit, while an empty part and "01" do not, which leaves one accepted
  // spelling per number.
  if (digits == 0 || (digits > 1 && key[start] == '0')) return std::nullopt;
  return value;
}

// The key as the checks below accept it, read in one pass without building
// anything (a paste reads 10^5 keys); none for any other key, whose error
// the checks word.
std::optional<model::CellRef> canonical_cell_key(std::string_view key) {
  size_t at = 0;
  auto row = canonical_part(key, at);
  if (!row || at >= key.size() || key[at] != ':') return std::nullopt;
  ++at;
  auto col = canonical_part(key, at);
  // The position must have reached the end, or "1:2x" would pass. The limits are compared in 64
  // bits before the narrowing below, so 4294967296 is refused rather than wrapped to 0.
  if (!col || at != key.size() || *row >= kSheetRows || *col >= kSheetCols) return std::nullopt;
  return model::CellRef{static_cast<uint32_t>(*row), static_cast<uint32_t>(*col), false, false};
}

}  // namespace

// A good key is read by the first step; the slower steps then find the words for a bad one, and
// their order decides which error is given. The first colon splits the key, so ":2" has an invalid
// row, and "1:2:3" an invalid column because "2:3" is not a decimal.
Result<model::CellRef, std::string> parse_cell_key(std::string_view key) {
  if (auto ref = canonical_cell_key(key)) return *ref;
  size_t colon = key.find(':');
  if (colon == std::string_view::npos) return unexpected("invalid cell key " + echoed_text(key));
  auto row = parse_decimal<uint32_t>(key.substr(0, colon));
  if (!row) return unexpected("invalid cell row in " + echoed_text(key));
  auto col = parse_decimal<uint32_t>(key.substr(colon + 1));
  if (!col) return unexpected("invalid cell column in " + echoed_text(key));
  char canonical[24];
  // Writing the numbers back and comparing refuses "+1:2" and "01:2", which parse_decimal accepts.
  // Without this, two different map keys could name the same cell.
  if (std::string_view(canonical, write_cell_key(canonical, canonical + sizeof canonical, *row, *col)) != key) {
    return unexpected("noncanonical cell key " + echoed_text(key));
  }
  if (*row >= kSheetRows || *col >= kSheetCols) {
    return unexpected("cell key " + echoed_text(key) + " is out of bounds");
  }
  return model::CellRef{*row, *col, false, false};
}

// Accepts the same keys as parse_cell_key and drops the error text, for callers that only need to
// know whether the key names a cell.
std::optional<model::CellRef> read_cell_key(std::string_view key) {
  if (auto ref = canonical_cell_key(key)) return ref;
  auto parsed = parse_cell_key(key);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Makes the same three key tests as decode_dimension_entry, without wording an error. The limit is
// exclusive: with a limit of 10, "9" gives 9, while "10" and "09" give none.
std::optional<uint32_t> dimension_key_index(std::string_view key, uint32_t limit) {
  auto index = parse_decimal<uint32_t>(key);
  if (!index || *index >= limit || format_u64(*index) != key) return std::nullopt;
  return index;
}

Result<std::pair<uint32_t, double>, std::string> decode_dimension_entry(std::string_view key, const crdt::Value& value,
                                                                        uint32_t limit, std::string_view label) {
  auto index = parse_decimal<uint32_t>(key);
  if (!index) return unexpected("invalid numeric key " + echoed_text(key));
  // parse_decimal takes "+7" and "07" as 7, so the spelling is compared before the index is
  // trusted to be the only one for its key.
  if (format_u64(*index) != key) return unexpected("noncanonical numeric key " + echoed_text(key));
  if (*index >= limit) return unexpected(std::string(label) + " key " + echoed_text(key) + " is out of bounds");
  double size = 0.0;
  // The value's kind is tested before its plain content is read, as the entry could hold a nested
  // type. Both integers and numbers are accepted as sizes.
  if (value.kind == crdt::ValueKind::kAny && value.any.is(AnyKind::kNumber)) {
    size = value.any.as_number();
  } else if (value.kind == crdt::ValueKind::kAny && value.any.is(AnyKind::kInteger)) {
    size = static_cast<double>(value.any.as_integer());
  } else {
    return unexpected("invalid numeric value at " + echoed_text(key));
  }
  // This can fail only for a value stored as a number, since a converted integer is finite.
  if (!std::isfinite(size)) return unexpected("nonfinite " + std::string(label) + " at " + echoed_text(key));
  return std::pair(*index, size);
}

Result<DimensionMap, std::string> decode_dimension_map(const crdt::MapRef& map, uint32_t limit,
                                                       std::string_view label) {
  DimensionMap out;
  std::optional<std::string> failure;
  map.for_each([&](std::string_view key, const crdt::Value& value) {
    // The callback cannot end the visit or return an error, so the first failure is kept outside
    // it and later entries are skipped.
    if (failure) return;
    auto entry = decode_dimension_entry(key, value, limit, label);
    if (!entry) {
      failure = std::move(entry).error();
      return;
    }
    // Canonical keys give each index at most once, so no entry is lost to a duplicate. The hint
    // affects only the cost, and pays off when entries are visited in ascending order.
    out.emplace_hint(out.end(), entry->first, entry->second);
  });
  if (failure) return unexpected(std::move(*failure));
  return out;
}

// The forms are [0] for empty, [1, number], [2, text], [3, boolean] and [4, error text], as
// encode_cell_value writes them. The tag may be stored as an integer or as an integral number, so
// [1, 2.5] and [1.0, 2.5] read alike.
Result<model::CellValue, std::string> decode_cell_value(const Any& value) {
  if (!value.is(AnyKind::kArray)) return unexpected(std::string("cell value is not an array"));
  const std::span<const Any> items = value.as_array();
  if (items.empty()) return unexpected(std::string("cell value is empty"));
  std::optional<int64_t> tag = read_kind(items[0]);
  if (!tag) return unexpected(std::string("cell value kind is not an integer"));
  const int64_t kind = *tag;
  // Settles the range before the length is judged, and leaves 4 as the one tag that can reach the
  // default case below.
  if (kind < 0 || kind > 4) return unexpected("unsupported cell value kind " + format_i64(kind));
  // Only the empty value stands without a payload. This check must come before the switch, whose
  // cases read items[1] without testing the size.
  if (items.size() != (kind == 0 ? 1u : 2u)) {
    return unexpected(std::string("cell value has the wrong payload length"));
  }
  switch (kind) {
    case 0: return model::CellValue();
    case 1:
      // The payload has to be of the number kind; unlike the tag, an integer is not taken for it.
      // NaN and the infinities are refused.
      if (!items[1].is(AnyKind::kNumber) || !std::isfinite(items[1].as_number())) {
        return unexpected(std::string("numeric cell has a non-number value"));
      }
      return model::CellValue::number(items[1].as_number());
    case 2:
      if (!items[1].is(AnyKind::kString)) return unexpected(std::string("text cell has a non-string value"));
      return model::CellValue::text(items[1].as_string());
    case 3:
      if (!items[1].is(AnyKind::kBool)) return unexpected(std::string("boolean cell has a non-boolean value"));
      return model::CellValue::boolean(items[1].as_bool());
    default: {
      if (!items[1].is(AnyKind::kString)) return unexpected(std::string("error cell has a non-string value"));
      auto code = model::error_code_from_text(items[1].as_string());
      if (!code) return unexpected("unsupported cell error " + std::string(items[1].as_string()));
      return model::CellValue::error(*code);
    }
  }
}

namespace {

// Whether read_kind reads the value as `kind` (a small count, which a number
// equals only when it is that integer).
bool is_kind(const Any& value, int kind) {
  if (value.is(AnyKind::kNumber)) return value.as_number() == kind;
  return value.is(AnyKind::kInteger) && value.as_integer() == kind;
}

// The number of a literal number's content, [0, [1, x]] with x finite, as
// the steps below read it; none for anything else, which they read.
std::optional<double> literal_number(const Any& value) {
  if (!value.is(AnyKind::kArray)) return std::nullopt;
  const std::span<const Any> items = value.as_array();
  // Each size is tested before its items are indexed. A mismatch is no error here: the caller's
  // full decoding looks at the value again and words what is wrong.
  if (items.size() != 2 || !is_kind(items[0], 0) || !items[1].is(AnyKind::kArray)) return std::nullopt;
  const std::span<const Any> literal = items[1].as_array();
  if (literal.size() != 2 || !is_kind(literal[0], 1) || !literal[1].is(AnyKind::kNumber)) return std::nullopt;
  const double number = literal[1].as_number();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

}  // namespace

// The forms are [0, value] for a literal, [1, formula, value] for a formula and [2, formula,
// value] for a formula with typed_array set, where value is itself an array read by
// decode_cell_value. The author matters only for formulas: kReplica has the text checked, while
// any other author's formula is kept as written.
Result<model::SheetCell, std::string> decode_cell_content(const Any& value, EntryAuthor author) {
  // The commonest content (a paste brings 10^5 of it), read in one step.
  if (const std::optional<double> number = literal_number(value)) {
    return model::SheetCell{model::CellValue::number(*number), OptionalSharedString(), model::OptionalStyleIndex()};
  }
  if (!value.is(AnyKind::kArray)) return unexpected(std::string("cell content is not an array"));
  const std::span<const Any> items = value.as_array();
  if (items.empty()) return unexpected(std::string("cell content is empty"));
  std::optional<int64_t> tag = read_kind(items[0]);
  if (!tag) return unexpected(std::string("cell content kind is not an integer"));
  const int64_t kind = *tag;
  if (kind < 0 || kind > 2) return unexpected("unsupported cell content kind " + format_i64(kind));
  if (items.size() != (kind == 0 ? 2u : 3u)) {
    return unexpected(std::string("cell content has the wrong payload length"));
  }
  model::SheetCell cell;
  if (kind == 0) {
    CMX_ASSIGN_OR_RETURN(cell.value, decode_cell_value(items[1]));
    // encode_cell_content gives none for such a cell, so an empty cell is told by the absence of
    // its key. An empty value beside a formula is accepted below.
    if (cell.value.is_empty()) return unexpected(std::string("empty literal cell content must be omitted"));
    return cell;
  }
  if (!items[1].is(AnyKind::kString)) {
    return unexpected(std::string("formula cell content is missing formula text"));
  }
  // The value is decoded before the formula text is judged, so a malformed value fails the whole
  // cell even where the formula would end as text.
  CMX_ASSIGN_OR_RETURN(cell.value, decode_cell_value(items[2]));
  // A formula holding a character no sheet part can carry would leave every
  // replica unable to save, and typing it is refused: like one that does
  // not parse, it is the text it was written as, which a save escapes.
  if (author == EntryAuthor::kReplica && (unicode::first_unsavable_character(items[1].as_string()) ||
                                          !formula::parse_formula(items[1].as_string()))) {
    // The stored formula text has no leading "=", so it is put back: "SUM(" becomes the text
    // "=SUM(". The decoded value is replaced and the formula stays unset.
    cell.value = model::CellValue::text("=" + std::string(items[1].as_string()));
    return cell;
  }
  cell.formula = SharedString(items[1].as_string());
  cell.typed_array = kind == 2;
  return cell;
}

// Null is a successful reading of "no pane", an empty optional inside the result; it must not be
// confused with the error returned for a malformed value.
Result<std::optional<model::FreezePane>, std::string> decode_freeze_pane(const Any& value) {
  if (value.is(AnyKind::kNull)) return std::optional<model::FreezePane>();
  if (!value.is(AnyKind::kArray)) return unexpected(std::string("sheet freeze pane is not an array"));
  const std::span<const Any> items = value.as_array();
  // The order is rows, columns, top row, left column, then the two absolute flags, the same as
  // encode_freeze_pane writes. The exact count lets the reads below index without further tests.
  if (items.size() != 6) return unexpected(std::string("sheet freeze pane must contain six values"));
  model::FreezePane pane;
  CMX_ASSIGN_OR_RETURN(pane.rows, labelled_u32(items[0], "frozen row count"));
  CMX_ASSIGN_OR_RETURN(pane.cols, labelled_u32(items[1], "frozen column count"));
  CMX_ASSIGN_OR_RETURN(pane.top_left.row, labelled_u32(items[2], "freeze pane top row"));
  CMX_ASSIGN_OR_RETURN(pane.top_left.col, labelled_u32(items[3], "freeze pane left column"));
  CMX_ASSIGN_OR_RETURN(pane.top_left.abs_row, labelled_bool(items[4], "freeze pane absolute row"));
  CMX_ASSIGN_OR_RETURN(pane.top_left.abs_col, labelled_bool(items[5], "freeze pane absolute column"));
  // The first two are counts and may equal the sheet's size; the corner is a zero-based position
  // and must stay below it.
  if (pane.rows > kSheetRows || pane.cols > kSheetCols || pane.top_left.row >= kSheetRows ||
      pane.top_left.col >= kSheetCols) {
    return unexpected(std::string("sheet freeze pane is out of bounds"));
  }
  return std::optional<model::FreezePane>(pane);
}

// Each entry is eight values, start corner then end corner, each as row, column, absolute row,
// absolute column. One malformed entry fails the whole list, so a caller never gets part of it; an
// empty array gives an empty list.
Result<std::vector<model::CellRange>, std::string> decode_merges(const Any& value) {
  if (!value.is(AnyKind::kArray)) return unexpected(std::string("sheet merges are not an array"));
  std::vector<model::CellRange> merges;
  merges.reserve(value.as_array().size());
  for (const Any& entry : value.as_array()) {
    if (!entry.is(AnyKind::kArray)) return unexpected(std::string("merge entry is not an array"));
    const std::span<const Any> items = entry.as_array();
    if (items.size() != 8) return unexpected(std::string("merge entry must contain eight values"));
    model::CellRange range;
    CMX_ASSIGN_OR_RETURN(range.start.row, labelled_u32(items[0], "merge start row"));
    CMX_ASSIGN_OR_RETURN(range.start.col, labelled_u32(items[1], "merge start column"));
    CMX_ASSIGN_OR_RETURN(range.start.abs_row, labelled_bool(items[2], "merge start absolute row"));
    CMX_ASSIGN_OR_RETURN(range.start.abs_col, labelled_bool(items[3], "merge start absolute column"));
    CMX_ASSIGN_OR_RETURN(range.end.row, labelled_u32(items[4], "merge end row"));
    CMX_ASSIGN_OR_RETURN(range.end.col, labelled_u32(items[5], "merge end column"));
    CMX_ASSIGN_OR_RETURN(range.end.abs_row, labelled_bool(items[6], "merge end absolute row"));
    CMX_ASSIGN_OR_RETURN(range.end.abs_col, labelled_bool(items[7], "merge end absolute column"));
    merges.push_back(range);
  }
  return merges;
}

// The tags and payload kinds have to stay in step with decode_cell_value. An integral number such
// as 3 is still written with Any::number, since the decoder refuses an integer payload.
Any encode_cell_value(const model::CellValue& value) {
  switch (value.kind()) {
    case model::CellValue::Kind::Empty: return Any::array({Any::integer(0)});
    case model::CellValue::Kind::Number: return Any::array({Any::integer(1), Any::number(value.as_number())});
    case model::CellValue::Kind::Text:
      return Any::array({Any::integer(2), Any::string(std::string(value.as_text()))});
    case model::CellValue::Kind::Bool: return Any::array({Any::integer(3), Any::boolean(value.as_bool())});
    case model::CellValue::Kind::Error:
      return Any::array({Any::integer(4), Any::string(std::string(model::error_code_text(value.as_error())))});
  }
  // Reached only if the kind is none of the named ones; the value is then written as empty.
  return Any::array({Any::integer(0)});
}

// None means that the cell needs no entry at all. A formula is written even when its value is
// empty: "A1" without a result gives [1, "A1", [0]].
std::optional<Any> encode_cell_content(const model::SheetCell& cell) {
  if (cell.formula) {
    return Any::array({Any::integer(cell.typed_array ? 2 : 1), Any::string(std::string(cell.formula->view())),
                       encode_cell_value(cell.value)});
  }
  if (cell.value.is_empty()) return std::nullopt;
  return Any::array({Any::integer(0), encode_cell_value(cell.value)});
}

namespace {

// encode_cell_value's value, counted as encode_cell_content_size counts.
size_t encoded_cell_value_size(const model::CellValue& value) {
  // A payload size of 0 stands for no second item, which is what the Empty case passes; the array
  // head is then counted for one item instead of two.
  auto tagged = [](int64_t kind, size_t payload) {
    return crdt::encoded_array_head_size(payload == 0 ? 1 : 2) + crdt::encoded_any_size(Any::integer(kind)) + payload;
  };
  switch (value.kind()) {
    case model::CellValue::Kind::Empty: return tagged(0, 0);
    case model::CellValue::Kind::Number: return tagged(1, crdt::encoded_any_size(Any::number(value.as_number())));
    case model::CellValue::Kind::Text: return tagged(2, crdt::encoded_string_size(value.as_text()));
    case model::CellValue::Kind::Bool: return tagged(3, crdt::encoded_any_size(Any::boolean(value.as_bool())));
    case model::CellValue::Kind::Error:
      return tagged(4, crdt::encoded_string_size(model::error_code_text(value.as_error())));
  }
  return tagged(0, 0);
}

}  // namespace

// Follows encode_cell_content branch by branch and adds up sizes without building the arrays or
// copying the texts. A change to the form there needs the same change here; where that function
// gives none, this gives 0.
size_t encoded_cell_content_size(const model::SheetCell& cell) {
  if (cell.formula) {
    return crdt::encoded_array_head_size(3) + crdt::encoded_any_size(Any::integer(cell.typed_array ? 2 : 1)) +
           crdt::encoded_string_size(cell.formula->view()) + encoded_cell_value_size(cell.value);
  }
  if (cell.value.is_empty()) return 0;
  return crdt::encoded_array_head_size(2) + crdt::encoded_any_size(Any::integer(0)) +
         encoded_cell_value_size(cell.value);
}

// No pane is written as an explicit null, which decode_freeze_pane reads back as an empty
// optional.
Any encode_freeze_pane(const std::optional<model::FreezePane>& pane) {
  if (!pane) return Any::null();
  return Any::array({count(pane->rows), count(pane->cols), count(pane->top_left.row), count(pane->top_left.col),
                     Any::boolean(pane->top_left.abs_row), Any::boolean(pane->top_left.abs_col)});
}

Any encode_merges(const std::vector<model::CellRange>& merges) {
  Any::Array entries;
  entries.reserve(merges.size());
  for (const model::CellRange& range : merges) {
    // The eight values must keep the order in which decode_merges reads them, as nothing in the
    // entry names its fields.
    entries.push_back(Any::array({count(range.start.row), count(range.start.col), Any::boolean(range.start.abs_row),
                                  Any::boolean(range.start.abs_col), count(range.end.row), count(range.end.col),
                                  Any::boolean(range.end.abs_row), Any::boolean(range.end.abs_col)}));
  }
  return Any::array(std::move(entries));
}

// Takes both kinds because encode_structure_generation writes either, depending on size. A number
// is not required to be integral, unlike in read_kind. A missing key, a nested type and any other
// plain value all give none.
std::optional<int64_t> read_metadata_integer(const crdt::MapRef& metadata, std::string_view key) {
  auto value = metadata.get(key);
  if (!value || value->kind != crdt::ValueKind::kAny) return std::nullopt;
  if (value->any.is(AnyKind::kInteger)) return value->any.as_integer();
  if (value->any.is(AnyKind::kNumber)) return saturate_cast<int64_t>(value->any.as_number());
  return std::nullopt;
}

namespace {

// Text stored as a plain value under `key`; none for anything else.
std::optional<std::string> read_plain_text(const crdt::MapRef& map, std::string_view key) {
  auto value = map.get(key);
  if (!value || value->kind != crdt::ValueKind::kAny || !value->any.is(AnyKind::kString)) return std::nullopt;
  return std::string(value->any.as_string());
}

}  // namespace

std::optional<std::string> read_base_fingerprint(const crdt::MapRef& metadata) {
  return read_plain_text(metadata, kBaseFingerprintKey);
}

std::optional<std::string> read_sheet_name(const crdt::MapRef& sheet_map) {
  return read_plain_text(sheet_map, kNameKey);
}

Any encode_structure_generation(uint64_t generation) {
  constexpr uint64_t kMaxSafeInteger = (uint64_t{1} << 53) - 1;
  // A double holds every integer up to this bound exactly. So 9007199254740991 is written as a
  // number and 9007199254740992 as an integer; generations beyond int64 are held at its maximum.
  if (generation <= kMaxSafeInteger) return Any::number(static_cast<double>(generation));
  return Any::integer(saturate_int<int64_t>(generation));
}

std::string write_failure(const crdt::CrdtError& error) { return crdt::crdt_error_message(error); }

// Returns whether anything was written. An equal value is left alone, because each overwrite
// leaves a deleted entry in the map, which deleted_entries counts later.
Result<bool, std::string> write_plain(crdt::Transaction& txn, crdt::MapRef map, std::string_view key,
                                      Any value) {
  if (auto present = map.get(key); present && present->kind == crdt::ValueKind::kAny && present->any == value) {
    return false;
  }
  auto written = map.set(txn, key, std::move(value));
  if (!written) return unexpected(write_failure(written.error()));
  return true;
}

Result<crdt::MapRef, std::string> fetch_or_create_map(crdt::Transaction& txn, crdt::MapRef map,
                                                      std::string_view key) {
  auto nested = map.get_or_insert_map(txn, key);
  if (!nested) return unexpected(write_failure(nested.error()));
  return *nested;
}

namespace {

// Removes every live key of `map` that `wanted(key)` rejects, in byte order.
template <typename Wanted>
void remove_unwanted(crdt::Transaction& txn, crdt::MapRef map, Wanted&& wanted) {
  if (map.size() == 0) return;
  for (const std::string& key : map.keys()) {
    if (!wanted(key)) map.remove(txn, key);
  }
}

}  // namespace

// Leaves the map holding exactly the wanted sizes. A failed write returns at once, with the
// removals and earlier writes already made in the transaction.
Result<void, std::string> sync_dimension_map(crdt::Transaction& txn, crdt::MapRef map,
                                             const DimensionMap& wanted) {
  remove_unwanted(txn, map, [&](const std::string& key) {
    auto index = parse_decimal<uint32_t>(key);
    // A key must be canonical to stay: "07" is removed even when index 7 is wanted, as the loop
    // below writes that entry under "7".
    return index && format_u64(*index) == key && wanted.contains(*index);
  });
  for (const auto& [index, size] : wanted) {
    CMX_TRY(write_plain(txn, map, format_u64(index), Any::number(size)));
  }
  return {};
}

// The wanted list must be sorted by key in byte order, since the keys are found by binary search.
// In an unsorted list a live key could be missed, then removed and written again by the loop
// below, leaving a needless deleted entry.
Result<void, std::string> sync_string_map(crdt::Transaction& txn, crdt::MapRef map,
                                          const std::vector<std::pair<std::string, Any>>& wanted) {
  remove_unwanted(txn, map, [&](const std::string& key) {
    auto it = std::lower_bound(wanted.begin(), wanted.end(), key,
                               [](const auto& entry, const std::string& k) { return entry.first < k; });
    return it != wanted.end() && it->first == key;
  });
  for (const auto& [key, value] : wanted) CMX_TRY(write_plain(txn, map, key, value));
  return {};
}

namespace {

// Below this many deleted entries a map is kept whatever it holds: a new
// one would save next to nothing.
constexpr uint64_t kFewDeletedEntries = 32;

// The entries a map holds deleted: each overwritten or removed entry stays
// as long as its map does.
uint64_t deleted_entries(const crdt::Branch& branch) {
  uint64_t count = 0;
  for (const auto& [key, head] : branch.map) {
    // Each key's chain runs from its head through the left links. A key written three times has
    // two deleted entries behind the live head; a removed key has a deleted head as well.
    for (const crdt::Item* item = head; item != nullptr; item = item->left) count += item->deleted ? 1 : 0;
  }
  return count;
}

// The entries writing `wanted` into the map would delete: those it
// overwrites with another value and the live ones it removes.
template <typename Wanted>
uint64_t entries_rewritten(const crdt::Branch& branch, const Wanted& wanted) {
  uint64_t overwritten = 0;
  uint64_t kept = 0;
  for (const auto& [key, value] : wanted) {
    const auto found = branch.map.find(key);
    // Writing a key that is absent or already removed deletes nothing that is live, so it costs
    // nothing here.
    if (found == branch.map.end() || found->second->deleted) continue;
    ++kept;
    const crdt::Item& item = *found->second;
    // The last value of the entry is compared, matching the test by which write_plain skips an
    // equal value; content of any other kind counts as overwritten.
    const bool same = item.content.kind == crdt::ContentKind::kAny && !item.content.values.empty() &&
                      item.content.values.back() == value;
    overwritten += same ? 0 : 1;
  }
  uint64_t live = 0;
  for (const auto& [key, head] : branch.map) live += head->deleted ? 0 : 1;
  // Each kept key is also a live one, so the subtraction cannot go below zero as long as wanted
  // names no key twice. With 10 live keys, 7 of them wanted and 2 of those changed, the result is
  // 2 + 3 = 5.
  return overwritten + (live - kept);
}

template <typename Wanted>
Result<crdt::MapRef, std::string> renewed_when_mostly_deleted(crdt::Transaction& txn, crdt::MapRef map,
                                                              std::string_view key, const Wanted& wanted) {
  if (std::optional<crdt::MapRef> held = nested_map(map, key)) {
    const crdt::Branch& branch = *held->branch();
    if (branch.map.empty()) return *held;
    const uint64_t deleted = deleted_entries(branch) + entries_rewritten(branch, wanted);
    // Counts the deleted entries held now together with those the coming write would add. For 1000
    // wanted entries the bound is 500, so 450 deleted and 60 to be rewritten bring a new map; for
    // 10 wanted entries the bound is 32.
    if (deleted <= std::max<uint64_t>(wanted.size() / 2, kFewDeletedEntries)) return *held;
    // The new map takes the key's place and starts empty, so the caller must go on with the
    // returned map, not an earlier handle, and write all the wanted entries into it.
    auto renewed = map.insert_map(txn, key);
    if (!renewed) return unexpected(write_failure(renewed.error()));
    return *renewed;
  }
  // Reached when the key is absent or does not hold a map.
  return fetch_or_create_map(txn, map, key);
}

}  // namespace

// Only chooses the map and writes none of the entries. The list has to be the one written
// afterwards, or the estimate of deleted entries does not match the real write.
Result<crdt::MapRef, std::string> map_for_rewrite(crdt::Transaction& txn, crdt::MapRef map, std::string_view key,
                                                  const std::vector<std::pair<std::string, crdt::Any>>& wanted) {
  return renewed_when_mostly_deleted(txn, map, key, wanted);
}

Result<crdt::MapRef, std::string> map_for_rewrite(crdt::Transaction& txn, crdt::MapRef map, std::string_view key,
                                                  const DimensionMap& wanted) {
  std::vector<std::pair<std::string, crdt::Any>> entries;
  entries.reserve(wanted.size());
  // The entries take the key text and number kind that sync_dimension_map writes, so unchanged
  // sizes compare equal and are not counted as rewritten. They are in index order, not text order,
  // which is enough because each key is looked up on its own.
  for (const auto& [index, size] : wanted) entries.emplace_back(format_u64(index), crdt::Any::number(size));
  return renewed_when_mostly_deleted(txn, map, key, entries);
}

// Looks without creating anything, unlike fetch_or_create_map, so it needs no transaction; a plain
// value under the key gives none, as a missing key does.
std::optional<crdt::MapRef> nested_map(const crdt::MapRef& map, std::string_view key) {
  auto value = map.get(key);
  if (!value || value->kind != crdt::ValueKind::kMap) return std::nullopt;
  return value->as_map();
}

}  // namespace cmx::collab
