// Cell formats' catalog entries, encoded once per authority and extended as the style sheet grows.
#include "collab/encoded_formats.h"

#include <mutex>
#include <utility>

#include "collab/authority.h"
#include "collab/cell_reading.h"
#include "model/style_equality.h"

namespace cmx::collab {

// The tables the entries were encoded from (their caches unused), and
// whether every cell format's font, fill and border lay within their
// tables: one past a table's end resolves to the default record, and to a
// new record once the table grows, so growth keeps earlier entries only
// when none lies past.
struct FormatEncodings {
  model::StyleSheet styles;
  bool within_tables = true;
  std::shared_ptr<std::vector<EncodedCellFormat>> entries;
  // The catalog last found holding the first `held` entries, at its
  // revision then: a catalog's revision moves with every entry placed in it
  // or deleted from it, a write taken back included.
  std::weak_ptr<const crdt::Doc> doc;
  const crdt::Branch* catalog = nullptr;
  uint64_t revision = 0;
  size_t held = 0;
};

namespace {

template <typename T, typename Eq>
bool begins_with(const std::vector<T>& table, const std::vector<T>& start, Eq eq) {
  if (start.size() > table.size()) return false;
  for (size_t i = 0; i < start.size(); ++i) {
    if (!eq(table[i], start[i])) return false;
  }
  return true;
}

// Whether every format of `before` resolves in `now` as it did.
bool grew_from(const model::StyleSheet& now, const FormatEncodings& before) {
  const model::StyleSheet& was = before.styles;
  if (was.cell_xfs.size() > now.cell_xfs.size()) return false;
  const bool tables_grew = now.fonts.size() != was.fonts.size() || now.fills.size() != was.fills.size() ||
                           now.borders.size() != was.borders.size();
  if (tables_grew && !before.within_tables) return false;
  return now.num_fmts == was.num_fmts && now.theme == was.theme && now.indexed_colors == was.indexed_colors &&
         begins_with(now.fonts, was.fonts, model::font_eq) && begins_with(now.fills, was.fills, model::fill_eq) &&
         begins_with(now.borders, was.borders, model::border_eq) &&
         begins_with(now.cell_xfs, was.cell_xfs, [](const model::CellXf& a, const model::CellXf& b) { return a == b; });
}

bool within(const model::StyleSheet& styles, const model::CellXf& xf) {
  auto fits = [](std::optional<uint32_t> at, size_t size) { return !at || *at < size; };
  return fits(xf.font, styles.fonts.size()) && fits(xf.fill, styles.fills.size()) &&
         fits(xf.border, styles.borders.size());
}

template <typename T>
void append_from(std::vector<T>& table, const std::vector<T>& now) {
  table.insert(table.end(), now.begin() + static_cast<std::ptrdiff_t>(table.size()), now.end());
}

bool catalog_holds(const crdt::MapRef& catalog, const EncodedCellFormat& entry) {
  auto stored = catalog.get(entry.id);
  return stored && stored->kind == crdt::ValueKind::kAny && stored->any.is(crdt::AnyKind::kString) &&
         stored->any.as_string() == entry.text;
}

// The entries of `styles`, extending or replacing those kept.
FormatEncodings& encoded(std::shared_ptr<FormatEncodings>& memo, const model::StyleSheet& styles) {
  if (memo == nullptr || !grew_from(styles, *memo)) {
    auto made = std::make_shared<FormatEncodings>();
    made->styles.fonts = styles.fonts;
    made->styles.fills = styles.fills;
    made->styles.borders = styles.borders;
    made->styles.num_fmts = styles.num_fmts;
    made->styles.theme = styles.theme;
    made->styles.indexed_colors = styles.indexed_colors;
    made->entries = std::make_shared<std::vector<EncodedCellFormat>>();
    made->entries->push_back(encode_cell_format(default_cell_format()));
    memo = std::move(made);
  }
  FormatEncodings& kept = *memo;
  const size_t known = kept.styles.cell_xfs.size();
  if (known == styles.cell_xfs.size()) return kept;
  // Callers hold the entries only during a call: a list still shared is
  // copied rather than grown under a reader.
  if (kept.entries.use_count() > 1) kept.entries = std::make_shared<std::vector<EncodedCellFormat>>(*kept.entries);
  append_from(kept.styles.fonts, styles.fonts);
  append_from(kept.styles.fills, styles.fills);
  append_from(kept.styles.borders, styles.borders);
  // Room first: an entry and its format are kept together or not at all.
  kept.entries->reserve(styles.cell_xfs.size() + 1);
  kept.styles.cell_xfs.reserve(styles.cell_xfs.size());
  for (size_t i = known; i < styles.cell_xfs.size(); ++i) {
    kept.entries->push_back(encode_cell_format(model::resolve_cell_format(styles, static_cast<uint32_t>(i))));
    kept.styles.cell_xfs.push_back(styles.cell_xfs[i]);
    kept.within_tables = kept.within_tables && within(styles, styles.cell_xfs[i]);
  }
  return kept;
}

}  // namespace

MissingFormats missing_formats(const Authority& authority, const crdt::MapRef& catalog,
                               const model::StyleSheet& styles) {
  std::lock_guard<std::mutex> locked(authority.format_memo.lock);
  FormatEncodings& kept = encoded(authority.format_memo.kept, styles);
  const crdt::Branch* branch = catalog.branch();
  const bool unchanged = kept.catalog == branch && kept.revision == branch->revision &&
                         same_document(kept.doc, authority.doc);
  MissingFormats out{kept.entries, {}};
  for (size_t i = unchanged ? kept.held : 0; i < kept.entries->size(); ++i) {
    if (!catalog_holds(catalog, (*kept.entries)[i])) out.missing.push_back(i);
  }
  if (out.missing.empty()) {
    kept.doc = authority.doc;
    kept.catalog = branch;
    kept.revision = branch->revision;
    kept.held = kept.entries->size();
  }
  return out;
}

}  // namespace cmx::collab
