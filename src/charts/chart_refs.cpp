// The c:f references of a chart part with what they feed and their caches, and the chart reference syntax.
#include "charts/chart_refs.h"

#include <algorithm>

#include "base/number_text.h"
#include "model/number_format.h"
#include "xml/tree_queries.h"

namespace cmx::charts {
namespace {

using model::ChartReferenceKind;
using xml::XmlElement;
using xml::XmlNode;

// Collects the `f` references of a chart tree and takes their text apart. A recursive walk records
// each reference in document order with what it feeds, its series number and its position in the
// source, and the enclosing element then adds the cache beside it. The functions after the walk
// split a formula into union members, a member into sheet and area, and an area into a cell range.
// The walk uses them as well, to tell which way the levels of a multi-level cache run.
bool in_chart_ns(const XmlElement& element) { return element.namespace_uri.view() == xml::kChartNs; }

std::string_view local_of(const XmlElement& element) { return xml::tree_local_name(element.name); }

// Absent means that the element says nothing about the use, and the walk then keeps the kind it
// inherited.
std::optional<ChartReferenceKind> kind_of(std::string_view local) {
  if (local == "tx") return ChartReferenceKind::SeriesName;
  if (local == "cat" || local == "xVal") return ChartReferenceKind::Categories;
  if (local == "val" || local == "yVal") return ChartReferenceKind::Values;
  if (local == "bubbleSize") return ChartReferenceKind::BubbleSize;
  if (local == "title") return ChartReferenceKind::Title;
  if (local == "dLbls") return ChartReferenceKind::DataLabels;
  return std::nullopt;
}

// A self-closing element has no content between tags, so it gives no span rather than an empty
// one.
std::optional<ByteSpan> content_span(const XmlElement& element) {
  if (element.self_closing) return std::nullopt;
  return ByteSpan{element.content_start, element.content_end};
}

// True for an element without attributes. Names are compared as stored, prefix included, so a
// prefixed attribute does not match.
bool attributes_all_named(const XmlElement& element, std::string_view name) {
  return std::all_of(element.attributes.begin(), element.attributes.end(),
                     [&](const xml::XmlTreeAttribute& attr) { return attr.name == name; });
}

// A regenerated cache writes formatCode, ptCount and pt/v elements only.
bool cache_child_modelled(const XmlElement& child) {
  if (!in_chart_ns(child)) return false;
  const std::string_view local = local_of(child);
  if (local == "ptCount") return attributes_all_named(child, "val");
  if (local == "formatCode") return child.attributes.empty();
  // An attribute besides `idx` makes the point unmodelled: a `pt` with its own `formatCode` would
  // lose it when the cache is written again.
  if (local != "pt" || !attributes_all_named(child, "idx")) return false;
  for (const XmlNode& node : child.children) {
    const XmlElement* value = node.element();
    // Text between the elements, such as indentation, is ignored.
    if (value == nullptr) continue;
    if (!in_chart_ns(*value) || local_of(*value) != "v" || !value->attributes.empty()) return false;
  }
  return true;
}

// Records what is needed to write the cache again: its name and prefix, its position, its number
// format, and whether it holds something that rewriting would lose.
ChartCacheInfo describe_cache(const XmlElement& cache) {
  ChartCacheInfo info;
  const std::string_view name = cache.name;
  info.element = std::string(local_of(cache));
  const size_t colon = name.rfind(':');
  // The prefix keeps its colon, so "c:numCache" gives "c:" and a new tag name can be formed by
  // joining the two.
  if (colon != std::string_view::npos) info.prefix = std::string(name.substr(0, colon + 1));
  info.span = content_span(cache);
  if (const XmlElement* format = xml::find_child_element(cache.children, "formatCode")) {
    std::string text;
    xml::collect_tree_text(*format, text);
    info.format_code = std::move(text);
    info.format_span = content_span(*format);
  }
  const bool levels = info.element == "multiLvlStrCache";
  for (const XmlNode& node : cache.children) {
    const XmlElement* child = node.element();
    if (child == nullptr) continue;
    // Counts direct points only; points inside the levels of a multi-level cache do not add to it.
    if (local_of(*child) == "pt" && in_chart_ns(*child)) ++info.point_count;
    // A multi-level cache holds its points in one `c:lvl` per level.
    if (levels && local_of(*child) == "lvl" && in_chart_ns(*child) && child->attributes.empty()) {
      for (const XmlNode& point : child->children) {
        const XmlElement* element = point.element();
        // A level may hold nothing but plain points. A level with attributes does not get here: it
        // falls through to the general test below, which rejects it.
        if (element != nullptr && (local_of(*element) != "pt" || !cache_child_modelled(*element))) {
          info.unmodelled = true;
        }
      }
      continue;
    }
    if (!cache_child_modelled(*child)) info.unmodelled = true;
  }
  return info;
}

const XmlElement* first_cache_child(const XmlElement& element) {
  for (const XmlNode& node : element.children) {
    const XmlElement* child = node.element();
    if (child == nullptr || !in_chart_ns(*child)) continue;
    const std::string_view local = local_of(*child);
    if (local == "numCache" || local == "strCache" || local == "multiLvlStrCache") return child;
  }
  return nullptr;
}

// Declared here for levels_in_rows and defined at the end of the file. Both unnamed namespace
// blocks are the same namespace within one source file, so this names that function.
std::optional<model::CellRange> single_area(std::string_view formula);

// Whether a multi-level cache's levels lie along the rows of the area its
// reference names: as many levels as the area has rows and as many points
// as it has columns, and not the other way round as well.
bool levels_in_rows(const XmlElement& cache, std::string_view formula) {
  if (local_of(cache) != "multiLvlStrCache") return false;
  const std::optional<model::CellRange> range = single_area(formula);
  if (!range) return false;
  uint64_t levels = 0;
  std::optional<uint64_t> points;
  for (const XmlNode& node : cache.children) {
    const XmlElement* child = node.element();
    if (child == nullptr || !in_chart_ns(*child)) continue;
    if (local_of(*child) == "lvl") ++levels;
    if (local_of(*child) == "ptCount") {
      if (const auto val = xml::attribute_by_local_name(child->attributes, "val")) points = parse_u64(*val);
    }
  }
  // Widened to 64 bits before the arithmetic. parse_chart_area has put the corners in order, so
  // the subtraction cannot go below zero.
  const uint64_t rows = uint64_t{range->end.row} - range->start.row + 1;
  const uint64_t cols = uint64_t{range->end.col} - range->start.col + 1;
  return points && levels == rows && *points == cols && !(levels == cols && *points == rows);
}

// `refs` and `series_counter` are shared by the whole walk, so series are numbered from 0 across
// plots. Kind and series are passed down by value, so a change in one branch does not reach its
// siblings.
struct RefWalk {
  std::vector<ChartFormulaRef> refs;
  uint64_t series_counter = 0;

  Result<void, SpreadsheetParseError> visit(const XmlElement& element, uint64_t depth, ChartReferenceKind kind,
                                            std::optional<uint64_t> series) {
    // Excess depth fails the whole walk instead of cutting it short, so a caller never takes a
    // partial list for a complete one.
    if (depth > MAX_CHART_WALK_DEPTH) {
      return unexpected(SpreadsheetParseError::of(xml::ParseErrorKind::DepthExceeded));
    }
    const std::string_view local = local_of(element);
    // The nearest element with a kind decides: an `f` in `cat` feeds the categories, and `numRef`
    // between them changes nothing.
    if (const std::optional<ChartReferenceKind> own = kind_of(local)) kind = *own;
    const bool chart_ns = in_chart_ns(element);
    if (local == "f" && chart_ns) {
      if (refs.size() >= MAX_CHART_FORMULA_REFS) {
        return unexpected(SpreadsheetParseError::of(xml::ParseErrorKind::TooManyCharts));
      }
      std::string text;
      xml::collect_tree_text(element, text);
      // The cache is left absent because it is a sibling of the `f`; the parent fills it in after
      // its children have been visited.
      refs.push_back(ChartFormulaRef{std::string(model::trim_unicode_white_space(text)), kind,
                                     content_span(element), series, std::nullopt});
      return {};
    }
    // Descendants of the `ser` carry its number; references outside a series have none.
    if (local == "ser" && chart_ns) series = series_counter++;
    const size_t before = refs.size();
    bool has_children = false;
    for (const XmlNode& node : element.children) {
      const XmlElement* child = node.element();
      if (child == nullptr) continue;
      has_children = true;
      CMX_TRY(visit(*child, depth + 1, kind, series));
    }
    // Exactly one reference was added below this element, so refs.back() is the one meant. The
    // test for a direct `f` keeps outer elements, such as `cat` around a `numRef`, from describing
    // the same reference again.
    if (refs.size() == before + 1 && has_children) {
      const XmlElement* f = xml::find_child_element(element.children, "f");
      if (f != nullptr && in_chart_ns(*f)) {
        if (const XmlElement* cache = first_cache_child(element)) {
          refs.back().cache = describe_cache(*cache);
          refs.back().cache->levels_in_rows = levels_in_rows(*cache, refs.back().formula);
        } else if (chart_ns && (local == "numRef" || local == "strRef")) {
          const std::string_view name = element.name;
          const size_t colon = name.rfind(':');
          refs.back().missing_cache = MissingCache{
              std::string(local), colon == std::string_view::npos ? "" : std::string(name.substr(0, colon + 1)),
              element.content_end};
        }
      }
    }
    return {};
  }
};

std::optional<model::CellRef> parse_corner(std::string_view text) {
  // Reached for a text such as "A1:", whose second corner is empty.
  if (text.empty()) return std::nullopt;
  auto parsed = model::parse_cell_ref(text);
  if (!parsed.has_value()) return std::nullopt;
  return *parsed;
}

// The members of a union's text as written, split at the commas outside
// quotes, with the outer parentheses gone; a plain reference is its own one
// member. `wrapped` tells whether the parentheses were there.
std::vector<std::string_view> chart_union_members(std::string_view text, bool& wrapped) {
  wrapped = false;
  std::vector<std::string_view> members;
  // The outer parentheses count only when they close at the very end.
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    bool quoted = false;
    int depth = 0;
    wrapped = true;
    // Stops before the last character. If the depth returns to zero earlier, the first and last
    // parentheses are not a pair: in "(A1),(B2)" that happens after A1, so nothing is stripped.
    for (size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == '\'') quoted = !quoted;
      if (quoted) continue;
      if (text[i] == '(') ++depth;
      if (text[i] == ')' && --depth == 0) {
        wrapped = false;
        break;
      }
    }
    if (wrapped) text = text.substr(1, text.size() - 2);
  }
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') quoted = !quoted;  // a doubled quote toggles twice
    if (!quoted && text[i] == ',') {
      members.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // What follows the last comma is always added, so an empty text gives one empty member and "A1,"
  // gives two.
  members.push_back(text.substr(start));
  return members;
}

}  // namespace

// Starts with kind Other and no series, which is what a reference outside the known elements
// keeps. On failure no references are returned.
Result<std::vector<ChartFormulaRef>, SpreadsheetParseError> find_chart_formula_refs(const XmlElement& root) {
  RefWalk walk;
  CMX_TRY(walk.visit(root, 0, ChartReferenceKind::Other, std::nullopt));
  return std::move(walk.refs);
}

// Splits one reference at its sheet name, without checking that the area is a valid range. A
// quoted name is returned unescaped: 'It''s'!A1 gives the sheet It's and the area A1. Without a
// sheet, the whole text is the area.
std::optional<ChartSheetArea> split_chart_reference(std::string_view text) {
  ChartSheetArea out;
  if (!text.empty() && text.front() == '\'') {
    std::string sheet;
    size_t pos = 1;
    while (true) {
      if (pos >= text.size()) return std::nullopt;  // ends inside the quotes
      if (text[pos] != '\'') {
        sheet.push_back(text[pos++]);
        continue;
      }
      if (pos + 1 < text.size() && text[pos + 1] == '\'') {
        sheet.push_back('\'');
        pos += 2;
        continue;
      }
      // The closing quote must be followed directly by the exclamation mark. `pos` stays on that
      // quote, which is why the area starts two characters later.
      if (pos + 1 >= text.size() || text[pos + 1] != '!') return std::nullopt;
      break;
    }
    // No sheet's name holds a bracket: "'[1]Data'!A1" is another workbook's.
    if (sheet.empty() || sheet.find_first_of(":[]") != std::string::npos) return std::nullopt;
    const std::string_view area = text.substr(pos + 2);
    if (area.find_first_of(",()[]'") != std::string_view::npos) return std::nullopt;
    out.sheet = std::move(sheet);
    out.area = std::string(area);
    return out;
  }
  // Outside quotes these characters mean a union, a call, another workbook or a stray quote, none
  // of which is a single plain reference.
  if (text.find_first_of(",()[]'") != std::string_view::npos) return std::nullopt;
  const size_t bang = text.find('!');
  if (bang == std::string_view::npos) {
    out.area = std::string(text);
    return out;
  }
  // An exclamation mark with no name before it is refused rather than read as a reference without
  // a sheet.
  if (bang == 0) return std::nullopt;
  const std::string_view sheet = text.substr(0, bang);
  if (sheet.find(':') != std::string_view::npos) return std::nullopt;
  out.sheet = std::string(sheet);
  out.area = std::string(text.substr(bang + 1));
  return out;
}

// Gives the areas in written order. One member that cannot be split refuses the whole text, so the
// result is never a part of the union.
std::optional<std::vector<ChartSheetArea>> split_chart_areas(std::string_view text) {
  bool wrapped = false;
  const std::vector<std::string_view> members = chart_union_members(text, wrapped);
  // Several members need the outer parentheses: "(A1,B2)" is accepted, "A1,B2" is not.
  if (members.size() > 1 && !wrapped) return std::nullopt;
  std::vector<ChartSheetArea> areas;
  areas.reserve(members.size());
  for (std::string_view member : members) {
    member = model::trim_unicode_white_space(member);
    // What a removed sheet leaves of a member.
    if (member == "#REF!") {
      // Handled before the split, which would read "#REF" as a sheet name with an empty area.
      areas.push_back(ChartSheetArea{std::nullopt, "#REF!"});
      continue;
    }
    std::optional<ChartSheetArea> area = split_chart_reference(member);
    if (!area) return std::nullopt;
    areas.push_back(std::move(*area));
  }
  return areas;
}

std::optional<model::CellRange> parse_chart_area(std::string_view area) {
  // Without a colon both corners are the same text, so a single cell becomes a range of one cell.
  const size_t colon = area.find(':');
  const std::string_view first = colon == std::string_view::npos ? area : area.substr(0, colon);
  const std::string_view second = colon == std::string_view::npos ? area : area.substr(colon + 1);
  const std::optional<model::CellRef> a = parse_corner(first);
  const std::optional<model::CellRef> b = parse_corner(second);
  if (!a || !b) return std::nullopt;
  model::CellRange range;
  // The corners may be written in either order: "C5:A2" gives A2 to C5. The marks for absolute
  // references are dropped.
  range.start = model::CellRef{std::min(a->row, b->row), std::min(a->col, b->col), false, false};
  range.end = model::CellRef{std::max(a->row, b->row), std::max(a->col, b->col), false, false};
  return range;
}

// Also accepts whole columns and whole rows by completing the missing half: "2:4" becomes
// "A2:XFD4", and "A:C" runs from row 1 to MAX_ROWS. Other texts go to parse_chart_area as they
// are.
std::optional<model::CellRange> parse_chart_area_or_lines(std::string_view area) {
  const size_t colon = area.find(':');
  if (colon == std::string_view::npos) return parse_chart_area(area);
  const std::string_view first = area.substr(0, colon);
  const std::string_view second = area.substr(colon + 1);
  auto only = [](std::string_view text, bool letters) {
    // One leading dollar sign is passed over for the test only; the text built below keeps it. A
    // dollar sign alone does not count.
    const std::string_view bare = !text.empty() && text.front() == '$' ? text.substr(1) : text;
    return !bare.empty() && std::all_of(bare.begin(), bare.end(), [&](char c) {
      return letters ? (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') : c >= '0' && c <= '9';
    });
  };
  if (only(first, true) && only(second, true)) {
    return parse_chart_area(std::string(first) + "1:" + std::string(second) + std::to_string(model::MAX_ROWS));
  }
  if (only(first, false) && only(second, false)) {
    return parse_chart_area("A" + std::string(first) + ":XFD" + std::string(second));
  }
  return parse_chart_area(area);
}

namespace {

// The range of a formula that names exactly one area; a union of several gives none. The sheet is
// ignored, since the caller needs only the shape.
std::optional<model::CellRange> single_area(std::string_view formula) {
  const std::optional<std::vector<ChartSheetArea>> areas = split_chart_areas(model::trim_unicode_white_space(formula));
  if (!areas || areas->size() != 1) return std::nullopt;
  return parse_chart_area(areas->front().area);
}

}  // namespace

}  // namespace cmx::charts
