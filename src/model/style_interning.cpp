// Interning a resolved cell format into style records and an index, with lookup caches and the rollback of appends.
#include "model/style_interning.h"

#include <bit>
#include <cmath>
#include <vector>

#include "model/style_equality.h"

namespace cmx::model {

namespace {

// A fixed-seed mix of 64-bit words: equal keys hash equally across runs, and
// every hit is verified against its table anyway.
class KeyHasher {
 public:
  // Each word is mixed into the state left by the words before it, so the order of the calls is
  // part of the key.
  void add(uint64_t word) {
    uint64_t z = state_ ^ (word + 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    state_ = z ^ (z >> 31);
  }
  // The length goes in first, so that neighbouring texts cannot run together and a short last word
  // is not mistaken for one with leading zero bytes. Ten bytes add three words: 10, the first
  // eight bytes packed, then the remaining two.
  void add_text(std::string_view text) {
    add(text.size());
    uint64_t word = 0;
    size_t filled = 0;
    for (unsigned char byte : text) {
      word = (word << 8) | byte;
      if (++filled == 8) {
        add(word);
        word = 0;
        filled = 0;
      }
    }
    if (filled) add(word);
  }
  // False for a NaN, which has no key.
  bool add_float(double value) {
    if (std::isnan(value)) return false;
    // 0.0 and -0.0 compare equal but differ in their bits; folding them into one gives equal
    // records equal keys.
    add(std::bit_cast<uint64_t>(value == 0 ? 0.0 : value));
    return true;
  }
  uint64_t value() const { return state_; }

 private:
  uint64_t state_ = 0x6a09e667f3bcc908ull;
};

bool add_color(KeyHasher& hasher, const Color& color) {
  // The alternative's index separates colours whose contents would otherwise add the same words.
  hasher.add(color.index());
  if (const auto* rgb = std::get_if<RgbColor>(&color)) {
    hasher.add_text(rgb->text);
  } else if (const auto* theme = std::get_if<ThemeColor>(&color)) {
    hasher.add(theme->idx);
    return hasher.add_float(theme->tint);
  } else if (const auto* indexed = std::get_if<IndexedColor>(&color)) {
    hasher.add(indexed->index);
  }
  return true;
}

bool add_optional_color(KeyHasher& hasher, const std::optional<Color>& color) {
  hasher.add(color.has_value());
  // An absent colour still has a key; false comes only from a NaN tint inside a present one.
  return !color || add_color(hasher, *color);
}

// The presence word keeps absent apart from zero: absent adds 0, while a present 0 adds 1 and then
// 0.
template <typename T>
void add_optional(KeyHasher& hasher, const std::optional<T>& value) {
  hasher.add(value.has_value());
  if (value) hasher.add(static_cast<uint64_t>(*value));
}

bool is_default_font(const Font& font) {
  return !font.name && !font.size_pt && !font.color && !font.bold && !font.italic && font.underline == Underline::None &&
         !font.strike;
}
bool is_default_border(const Border& border) {
  return !border.left && !border.right && !border.top && !border.bottom;
}

// The mark is taken when the Appender is built, so build it before the first append of a call;
// records added earlier would survive the rollback. `styles` must stay declared before `mark`,
// whose initializer reads it.
struct Appender {
  StyleSheet& styles;
  StyleTableLengths mark = style_table_lengths(styles);

  template <typename T>
  Result<uint32_t, InternError> append(std::vector<T>& table, const T& record) {
    // Checked before the push, so a full table is left unchanged. The new record's index is the
    // old length: the first record of an empty table gets 0.
    if (table.size() >= kMaxStyleRecords) return unexpected(InternError::StyleTableFull);
    table.push_back(record);
    return static_cast<uint32_t>(table.size() - 1);
  }
  // Leaves the tables as they were when the call began.
  template <typename T>
  Result<T, InternError> fail(InternError error) {
    rollback_stylesheet(styles, mark);
    return unexpected(error);
  }
};

// Font, fill, border or cell format: the first equal record, else appended.
template <typename T, typename Find>
Result<uint32_t, InternError> find_or_append_linear(Appender& appender, std::vector<T>& table, const T& record,
                                                     Find find) {
  const uint32_t found = find(table, record);
  if (found < table.size()) return found;
  return appender.append(table, record);
}

// Looks a record up through a hash of its contents, falling back to the linear scan. A cached
// position is only a hint: it is used after a bounds check and a full comparison, so a hash
// collision or an outdated entry costs a scan and not a wrong index. Tables below the threshold
// skip the cache altogether.
template <typename T, typename Find, typename Eq>
Result<uint32_t, InternError> find_or_append_cached(Appender& appender, std::vector<T>& table, LookupCache& cache,
                                                     const T& record, std::optional<uint64_t> key, Find find,
                                                     Eq eq) {
  if (table.size() < kLookupCacheThreshold) return find_or_append_linear(appender, table, record, find);
  // A differing length means the table grew or was rolled back without this cache, so its
  // positions are dropped and it fills again from later lookups.
  if (cache.in_line_length != table.size()) {
    cache.positions.clear();
    cache.in_line_length = table.size();
  }
  if (key) {
    auto hit = cache.positions.find(*key);
    if (hit != cache.positions.end() && hit->second < table.size() && eq(table[hit->second], record)) {
      return hit->second;
    }
  }
  // Without a usable hit the whole table is scanned before anything is appended, so a cache that
  // has just been cleared does not lead to duplicates.
  uint32_t position = find(table, record);
  if (position == table.size()) {
    CMX_ASSIGN_OR_RETURN(position, appender.append(table, record));
    // Without this the next lookup would see a length mismatch and throw away all the positions
    // gathered so far.
    cache.in_line_length = table.size();
  }
  // Overwrites an entry that failed the comparison above. A record without a key, one holding a
  // NaN, is not cached; it equals no record either, so each call appends it anew.
  if (key) cache.positions.insert_or_assign(*key, position);
  return position;
}

// Parts at their default are left absent in the format, although their records were interned and
// have an index. With a default font, a solid fill at 3 and a default border, just fill = 3 is
// set.
CellXf build_cell_xf(const CellFormat& format, uint32_t font, uint32_t fill, uint32_t border,
                     std::optional<uint16_t> num_fmt_id) {
  CellXf xf;
  if (!is_default_font(format.font)) xf.font = font;
  if (!std::holds_alternative<NoFill>(format.fill)) xf.fill = fill;
  if (!is_default_border(format.border)) xf.border = border;
  xf.num_fmt_id = num_fmt_id;
  // A default alignment is stored as none, so both spellings lead to the same record.
  if (!(format.alignment == Alignment{})) xf.alignment = format.alignment;
  return xf;
}

bool xf_eq(const CellXf& a, const CellXf& b) { return a == b; }

// Font, fill and border come first because the cell format stores their indices. An error returns
// at once and leaves earlier appends in place; the caller has to roll them back through its
// Appender.
Result<uint32_t, InternError> intern_records(Appender& appender, const CellFormat& format,
                                             std::optional<uint16_t> num_fmt_id, bool cached, bool shortcut) {
  StyleSheet& styles = appender.styles;
  StyleLookupCaches& caches = styles.caches;
  uint32_t font = 0;
  uint32_t fill = 0;
  uint32_t border = 0;
  if (cached) {
    CMX_ASSIGN_OR_RETURN(font, find_or_append_cached(appender, styles.fonts, caches.font_lookup, format.font,
                                                     hash_font_key(format.font), find_font, font_eq));
    CMX_ASSIGN_OR_RETURN(fill, find_or_append_cached(appender, styles.fills, caches.fill_lookup, format.fill,
                                                     hash_fill_key(format.fill), find_fill, fill_eq));
    CMX_ASSIGN_OR_RETURN(border,
                         find_or_append_cached(appender, styles.borders, caches.border_lookup, format.border,
                                               border_lookup_key(format.border), find_border, border_eq));
  } else {
    CMX_ASSIGN_OR_RETURN(font, find_or_append_linear(appender, styles.fonts, format.font, find_font));
    CMX_ASSIGN_OR_RETURN(fill, find_or_append_linear(appender, styles.fills, format.fill, find_fill));
    CMX_ASSIGN_OR_RETURN(border, find_or_append_linear(appender, styles.borders, format.border, find_border));
  }
  const CellXf xf = build_cell_xf(format, font, fill, border, num_fmt_id);
  // A lone font format usually sits at the font's own position; the first
  // equal format may lie earlier, but files written this way expect it.
  if (shortcut && xf.font && !xf.fill && !xf.border && !xf.num_fmt_id && !xf.alignment &&
      font < styles.cell_xfs.size() && styles.cell_xfs[font] == CellXf{font, {}, {}, {}, {}}) {
    // The font's position serves as the format's index here: font 3 returns 3 when cell_xfs[3]
    // holds font 3 and nothing else, even if an equal format stands at 1.
    return font;
  }
  if (cached) {
    return find_or_append_cached(appender, styles.cell_xfs, caches.xf_lookup, xf, hash_cell_xf(xf), find_cell_xf,
                                 xf_eq);
  }
  return find_or_append_linear(appender, styles.cell_xfs, xf, find_cell_xf);
}

// All or nothing: on an error the records already appended by this call are removed again before
// the error is passed on.
Result<uint32_t, InternError> intern_checked(StyleSheet& styles, const CellFormat& format,
                                             std::optional<uint16_t> num_fmt_id, bool cached, bool shortcut) {
  Appender appender{styles};
  Result<uint32_t, InternError> result = intern_records(appender, format, num_fmt_id, cached, shortcut);
  if (!result.has_value()) return appender.fail<uint32_t>(result.error());
  return result;
}

// try_emplace keeps the first entry for each code and each id. With (164, "A") and (165, "A"), the
// code "A" maps to id 164 at position 0.
void rebuild_num_fmt_lookup(const std::vector<CustomNumFmt>& table, NumFmtLookup& lookup) {
  lookup.entries.clear();
  lookup.first_by_id.clear();
  for (size_t i = 0; i < table.size(); ++i) {
    const auto position = static_cast<uint32_t>(i);
    lookup.entries.try_emplace(table[i].code, table[i].id, position);
    lookup.first_by_id.try_emplace(table[i].id, position);
  }
  lookup.in_line_length = table.size();
}

// A reusable entry: its code, an id of 164 or more, the first to carry it.
bool reusable(const std::vector<CustomNumFmt>& table, const NumFmtLookup& lookup, uint32_t position,
              std::string_view code) {
  if (position >= table.size()) return false;
  const CustomNumFmt& entry = table[position];
  if (entry.code != code || entry.id < kFirstCustomNumFmtId) return false;
  // If 164 is carried first by "0.0" and then by "0.00", the second entry is refused, because its
  // id already belongs to the first.
  auto first = lookup.first_by_id.find(entry.id);
  return first != lookup.first_by_id.end() && first->second == position;
}

std::optional<uint16_t> reuse_num_fmt(std::vector<CustomNumFmt>& table, NumFmtLookup& lookup,
                                      std::string_view code) {
  if (lookup.in_line_length != table.size()) rebuild_num_fmt_lookup(table, lookup);
  const std::string key(code);
  auto hit = lookup.entries.find(key);
  if (hit != lookup.entries.end() && reusable(table, lookup, hit->second.second, code)) return hit->second.first;
  // The lookup knows just one entry per code, which may not be reusable while a later one is. With
  // "0.0" as id 50 at position 0 and id 170 at position 1, the hit fails, this scan returns 170,
  // and the lookup then points there.
  for (size_t i = 0; i < table.size(); ++i) {
    const auto position = static_cast<uint32_t>(i);
    if (reusable(table, lookup, position, code)) {
      lookup.entries.insert_or_assign(key, std::make_pair(table[i].id, position));
      return table[i].id;
    }
  }
  return std::nullopt;
}

std::optional<uint16_t> smallest_free_id(const std::vector<CustomNumFmt>& table) {
  std::vector<bool> taken(65536, false);
  for (const CustomNumFmt& entry : table) taken[entry.id] = true;
  // The counter is wider than the id on purpose: a uint16_t would wrap from 65535 to 0 and the
  // loop would not end.
  for (uint32_t id = kFirstCustomNumFmtId; id <= 65535; ++id) {
    if (!taken[id]) return static_cast<uint16_t>(id);
  }
  return std::nullopt;
}

}  // namespace

StyleTableLengths style_table_lengths(const StyleSheet& styles) {
  return StyleTableLengths{styles.fonts.size(), styles.fills.size(), styles.borders.size(), styles.cell_xfs.size(),
                           styles.num_fmts.size()};
}

// Lengths suffice to undo a call because interning adds records at the end and does not alter
// existing ones. The caches are not touched; lookups compare their recorded length with the
// table's and check a position before using it.
void rollback_stylesheet(StyleSheet& styles, const StyleTableLengths& mark) {
  auto truncate = [](auto& table, size_t length) {
    if (table.size() > length) table.resize(length);
  };
  truncate(styles.fonts, mark.fonts);
  truncate(styles.fills, mark.fills);
  truncate(styles.borders, mark.borders);
  truncate(styles.cell_xfs, mark.cell_xfs);
  truncate(styles.num_fmts, mark.num_fmts);
}

Result<uint32_t, InternError> intern_format_builtin_numfmt(StyleSheet& styles, const CellFormat& format,
                                                           uint16_t id) {
  // Id 0 is stored as no number format, so it yields the same record as a format without one; id
  // 14 is stored as 14.
  const std::optional<uint16_t> num_fmt_id = id == 0 ? std::nullopt : std::optional<uint16_t>(id);
  // The length of cell_xfs decides for all four tables; a font, fill or border table still below
  // the threshold is searched linearly even so.
  const bool cached = styles.cell_xfs.size() >= kLookupCacheThreshold;
  return intern_checked(styles, format, num_fmt_id, cached, /*shortcut=*/!cached && id == 0);
}

Result<uint32_t, InternError> intern_format_custom_numfmt(StyleSheet& styles, const CellFormat& format,
                                                          std::string_view code) {
  // Built before the number format is added, so that a later failure on a font, fill, border or
  // cell format removes the new code as well.
  Appender appender{styles};
  std::optional<uint16_t> id = reuse_num_fmt(styles.num_fmts, styles.caches.num_fmt_lookup, code);
  if (!id) {
    id = smallest_free_id(styles.num_fmts);
    // Nothing has been appended yet at this point, so there is nothing to roll back.
    if (!id) return unexpected(InternError::NumFmtTableFull);
    Result<uint32_t, InternError> position = appender.append(styles.num_fmts, CustomNumFmt{*id, std::string(code)});
    if (!position.has_value()) return unexpected(position.error());
    NumFmtLookup& lookup = styles.caches.num_fmt_lookup;
    // Brings the lookup in step with the append, which spares the next call a rebuild. try_emplace
    // leaves an earlier entry with this code in place; if that one is not reusable, the next call
    // finds the new entry by its scan.
    lookup.entries.try_emplace(std::string(code), *id, position.value());
    lookup.first_by_id.try_emplace(*id, position.value());
    lookup.in_line_length = styles.num_fmts.size();
  }
  const bool cached = styles.cell_xfs.size() >= kLookupCacheThreshold;
  Result<uint32_t, InternError> result = intern_records(appender, format, id, cached, /*shortcut=*/false);
  if (!result.has_value()) return appender.fail<uint32_t>(result.error());
  return result;
}

Result<uint32_t, InternError> intern_with_lookup_caches(StyleSheet& styles, const CellFormat& format,
                                                        std::optional<uint16_t> num_fmt_id) {
  return intern_checked(styles, format, num_fmt_id, /*cached=*/true, /*shortcut=*/false);
}

// Neither reads nor updates the record caches; a later cached lookup notices the growth by the
// changed length.
Result<uint32_t, InternError> intern_with_linear_search(StyleSheet& styles, const CellFormat& format,
                                                        std::optional<uint16_t> num_fmt_id) {
  return intern_checked(styles, format, num_fmt_id, /*cached=*/false, /*shortcut=*/false);
}

std::optional<uint64_t> hash_color_key(const Color& color) {
  KeyHasher hasher;
  if (!add_color(hasher, color)) return std::nullopt;
  return hasher.value();
}

std::optional<uint64_t> hash_font_key(const Font& font) {
  KeyHasher hasher;
  hasher.add(font.name.has_value());
  if (font.name) hasher.add_text(*font.name);
  hasher.add(font.size_pt.has_value());
  if (font.size_pt && !hasher.add_float(*font.size_pt)) return std::nullopt;
  // Flags share one word: bold is bit 0, italic bit 1, underline starts at bit 2 and strike is bit
  // 5, so bold and strike add 1 + 32 = 33. Underline values up to 7 fit between; 8 would land on
  // the strike bit.
  hasher.add((font.bold ? 1u : 0u) | (font.italic ? 2u : 0u) | (static_cast<uint64_t>(font.underline) << 2) |
             (font.strike ? 32u : 0u));
  if (!add_optional_color(hasher, font.color)) return std::nullopt;
  return hasher.value();
}

std::optional<uint64_t> hash_fill_key(const Fill& fill) {
  KeyHasher hasher;
  hasher.add(fill.index());
  if (const auto* solid = std::get_if<SolidFill>(&fill)) {
    if (!add_color(hasher, solid->color)) return std::nullopt;
    hasher.add(solid->pattern.has_value());
    if (solid->pattern) {
      hasher.add_text(solid->pattern->type);
      if (!add_optional_color(hasher, solid->pattern->foreground) ||
          !add_optional_color(hasher, solid->pattern->background)) {
        return std::nullopt;
      }
    }
  }
  return hasher.value();
}

// Each edge adds its presence, absent ones too, so a border with just a left edge and one with the
// same edge on the right add different sequences.
std::optional<uint64_t> border_lookup_key(const Border& border) {
  KeyHasher hasher;
  for (const std::optional<BorderEdge>* edge : {&border.left, &border.right, &border.top, &border.bottom}) {
    hasher.add(edge->has_value());
    if (!*edge) continue;
    hasher.add(static_cast<uint64_t>((*edge)->style));
    if (!add_optional_color(hasher, (*edge)->color)) return std::nullopt;
  }
  return hasher.value();
}

// Hashes the indices, not the records behind them. No floating field takes part, so there is a key
// for each format and no optional is needed.
uint64_t hash_cell_xf(const CellXf& xf) {
  KeyHasher hasher;
  add_optional(hasher, xf.font);
  add_optional(hasher, xf.fill);
  add_optional(hasher, xf.border);
  add_optional(hasher, xf.num_fmt_id);
  hasher.add(xf.alignment.has_value());
  if (xf.alignment) {
    add_optional(hasher, xf.alignment->h);
    add_optional(hasher, xf.alignment->v);
    hasher.add((xf.alignment->wrap_text ? 1u : 0u) | (xf.alignment->shrink_to_fit ? 2u : 0u));
  }
  return hasher.value();
}

}  // namespace cmx::model
