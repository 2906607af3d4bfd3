// Conditional formats, data validations and comments kept from the source: the
// areas a row or column edit would move, and those that cannot follow it.
#include "session/kept_annotations.h"

#include <algorithm>

#include "formula/text/parser.h"
#include "formula/text/static_refs.h"
#include "model/workbook.h"
#include "opc/attribute_pair.h"
#include "opc/package_archive.h"
#include "opc/part_names.h"
#include "opc/relationships.h"
#include "xml/pull_reader.h"

namespace cmx::session {
namespace {

// An absent attribute and an empty one both come back as an empty string, which sqref_ranges turns
// into no ranges. The value is copied into an owned string because it may be a view into the local
// scratch buffer, which ends with this call.
std::string attribute_of(const xml::XmlPullReader& reader, std::string_view local) {
  std::string scratch;
  const xml::XmlAttribute* attr = reader.find_attribute(local);
  if (attr == nullptr) return {};
  return std::string(xml::XmlPullReader::attribute_value(*attr, scratch));
}

// "B5:B15 D2" as ranges; a piece that does not read is left out.
std::vector<model::CellRange> sqref_ranges(std::string_view text) {
  std::vector<model::CellRange> out;
  // For "B5:B15 D2" the first space is at 6, so the first piece is B5:B15 and `at` becomes 7; the
  // next search finds no space, is clamped to the size 9, gives D2, and `at` becomes 10, which
  // ends the loop. Doubled spaces make empty pieces, which are skipped.
  size_t at = 0;
  while (at < text.size()) {
    const size_t space = std::min(text.find(' ', at), text.size());
    if (space > at) {
      if (auto range = model::parse_range(text.substr(at, space - at))) out.push_back(range.value());
    }
    at = space + 1;
  }
  return out;
}

// Gathers the labels and areas of the whole workbook while the parts are read one by one. The
// names of the source sheets must be in place before the first part is read, since a formula on
// the first sheet may name a later one.
struct Builder {
  KeptAnnotations kept;
  std::vector<std::string> sheet_names;  // source sheet names, by record

  // Matches without regard to ASCII case and gives the first match, as an index into the source
  // sheets. None means that no source sheet bears the name, and add_part then records no area for
  // that reference.
  std::optional<uint32_t> sheet_named(std::string_view name) const {
    for (size_t idx = 0; idx < sheet_names.size(); ++idx) {
      if (model::eq_ignore_ascii_case(sheet_names[idx], name)) return static_cast<uint32_t>(idx);
    }
    return std::nullopt;
  }

  // The index stays good because labels are only ever appended. Several areas may share one label,
  // so a part's name is stored once however many ranges and references it has.
  uint32_t label(std::string text) {
    kept.labels.push_back(std::move(text));
    return static_cast<uint32_t>(kept.labels.size() - 1);
  }

  void add(uint32_t sheet, const model::CellRef& corner, uint32_t label, bool follows = true) {
    kept.areas.push_back(KeptArea{sheet, corner, label, follows});
  }

  // A part over `ranges` of sheet `sheet`, with its formulas, each written
  // for the top-left cell of the first range and read from every cell.
  void add_part(uint32_t sheet, std::string_view kind, std::string_view sqref,
                const std::vector<model::CellRange>& ranges, const std::vector<std::string>& formulas) {
    // Without a readable range there is nothing to move, so the formulas are not looked at either.
    if (ranges.empty()) return;
    const std::string name = std::string(kind) + " on " + sheet_names[sheet] + "!" + std::string(sqref);
    // The formulas are tried before anything is recorded, so a part gets either one area that
    // cannot follow or its full set of areas that can, never a mix.
    for (const std::string& text : formulas) {
      if (formula::parse_formula(text)) continue;
      // The last cell of the grid as corner puts the area at or past any row or column an edit can
      // name, so each such edit on this sheet meets it.
      add(sheet, model::CellRef{model::MAX_ROWS - 1, model::MAX_COLS - 1, false, false},
          label(name + " (its formula " + text + " does not read)"), /*follows=*/false);
      return;
    }
    const uint32_t id = label(name);
    // The box spans the ranges together and serves to measure how far a relative reference can
    // drift. For "B5:B15 D2", counted from zero, it covers rows 1 to 14 and columns 1 to 3, so
    // `tall` is 13 and `wide` is 2.
    model::CellRange box = ranges.front();
    for (const model::CellRange& range : ranges) {
      // Each range keeps its own corner under the shared label, so an edit is tested against the
      // real ranges and not against the box around them.
      add(sheet, range.end, id);
      box.start.row = std::min(box.start.row, range.start.row);
      box.start.col = std::min(box.start.col, range.start.col);
      box.end.row = std::max(box.end.row, range.end.row);
      box.end.col = std::max(box.end.col, range.end.col);
    }
    const uint32_t tall = box.end.row - box.start.row;
    const uint32_t wide = box.end.col - box.start.col;
    for (const std::string& text : formulas) {
      auto tree = formula::parse_formula(text);
      // The loop above has returned on a formula that does not parse, so this only guards the
      // dereference below.
      if (!tree) continue;
      // A relative reference reads as far again as the part reaches: taken
      // so for every reference, whichever of its parts are relative. One
      // naming no sheet of the workbook reads nothing an edit moves.
      for (const formula::QualifiedRange& read : formula::collect_reference_ranges(**tree)) {
        // A reference without a sheet name reads the part's own sheet. A named sheet replaces
        // that, and an unknown name leaves it empty, so nothing is added.
        std::optional<uint32_t> on = sheet;
        if (read.sheet) on = sheet_named(*read.sheet);
        // With `tall` 13 and `wide` 2, a reference to B5 (row 4, column 1) reaches row 17, column
        // 3, which is D18. The clamp keeps a reference that already ends at the grid's edge, such
        // as a whole column, from running past it.
        const model::CellRef far{std::min<uint32_t>(read.range.end.row + tall, model::MAX_ROWS - 1),
                                 std::min<uint32_t>(read.range.end.col + wide, model::MAX_COLS - 1), false, false};
        if (on) add(*on, far, id);
      }
    }
  }

  // conditionalFormatting: its sqref and the formula elements of its rules.
  void read_formats(uint32_t sheet, std::string_view text) {
    xml::XmlPullReader reader(text);
    std::string sqref;
    std::vector<std::string> formulas;
    // Points at the formula being read, and is null outside one. Adding to the vector may move its
    // strings, but the pointer is set anew by that same step, so an older one is never used again.
    std::string* into = nullptr;
    while (true) {
      auto event = reader.next();
      // A read error ends the loop just as the end of the text does; what was gathered up to there
      // is still recorded.
      if (!event || *event == xml::XmlEvent::Eof) break;
      if (*event == xml::XmlEvent::StartTag || *event == xml::XmlEvent::EmptyTag) {
        const std::string_view local = xml::local_name(reader.name());
        if (local == "conditionalFormatting") sqref = attribute_of(reader, "sqref");
        if (local == "formula" && *event == xml::XmlEvent::StartTag) into = &formulas.emplace_back();
      } else if (*event == xml::XmlEvent::EndTag) {
        into = nullptr;
      } else if (into != nullptr && (*event == xml::XmlEvent::Text || *event == xml::XmlEvent::CData)) {
        // The text of one formula may arrive in several events, for instance around a CDATA
        // section, so it is appended rather than assigned.
        reader.append_text(*into);
      }
    }
    add_part(sheet, "conditional formatting", sqref, sqref_ranges(sqref), formulas);
  }

  // dataValidations: each validation's sqref, formula1 and formula2.
  void read_validations(uint32_t sheet, std::string_view text) {
    xml::XmlPullReader reader(text);
    std::string sqref;
    std::vector<std::string> formulas;
    std::string* into = nullptr;
    bool inside = false;
    while (true) {
      auto event = reader.next();
      if (!event || *event == xml::XmlEvent::Eof) break;
      if (*event == xml::XmlEvent::StartTag || *event == xml::XmlEvent::EmptyTag) {
        const std::string_view local = xml::local_name(reader.name());
        if (local == "dataValidation") {
          sqref = attribute_of(reader, "sqref");
          // Validations share this vector, and clearing it keeps one validation's formulas from
          // being counted for the next.
          formulas.clear();
          inside = *event == xml::XmlEvent::StartTag;
          // An element without content has no end tag to wait for, so it is recorded here. One
          // with content waits for its end tag, when its formulas are known.
          if (!inside) add_part(sheet, "data validation", sqref, sqref_ranges(sqref), formulas);
        } else if ((local == "formula1" || local == "formula2") && *event == xml::XmlEvent::StartTag) {
          into = &formulas.emplace_back();
        }
      } else if (*event == xml::XmlEvent::EndTag) {
        if (inside && xml::local_name(reader.name()) == "dataValidation") {
          inside = false;
          add_part(sheet, "data validation", sqref, sqref_ranges(sqref), formulas);
        }
        into = nullptr;
      } else if (into != nullptr && (*event == xml::XmlEvent::Text || *event == xml::XmlEvent::CData)) {
        reader.append_text(*into);
      }
    }
  }

  // A comments or threaded comments part: each comment's ref.
  void read_comments(uint32_t sheet, std::string_view text) {
    xml::XmlPullReader reader(text);
    while (true) {
      auto event = reader.next();
      if (!event || *event == xml::XmlEvent::Eof) break;
      if (*event != xml::XmlEvent::StartTag && *event != xml::XmlEvent::EmptyTag) continue;
      const std::string_view local = xml::local_name(reader.name());
      if (local != "comment" && local != "threadedComment") continue;
      const std::string ref = attribute_of(reader, "ref");
      // A comment has no formula, so its reference is the whole of what it adds. One whose
      // reference does not read is passed over.
      if (auto range = model::parse_range(ref)) add_part(sheet, "comment", ref, {range.value()}, {});
    }
  }
};

// The relationships of "xl/worksheets/sheet1.xml" are in "xl/worksheets/_rels/sheet1.xml.rels"; a
// part at the package root has them in "_rels/".
std::string rels_beside(std::string_view part_name) {
  const size_t slash = part_name.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part_name) + ".rels";
  return std::string(part_name.substr(0, slash)) + "/_rels/" + std::string(part_name.substr(slash + 1)) + ".rels";
}

}  // namespace

KeptAnnotations read_kept_annotations(const reader::SourcePackage& source) {
  Builder builder;
  for (const reader::SourceSheet& sheet : source.sheets) {
    const opc::AttributePair* name = opc::first_with_local_name(sheet.start_tag, "name");
    // A sheet without a name still takes a place, as an empty string, so that the names stay
    // index-aligned with the source's sheets.
    builder.sheet_names.push_back(name != nullptr ? name->value : std::string());
  }
  for (size_t idx = 0; idx < source.sheets.size(); ++idx) {
    const reader::SourceSheet& sheet = source.sheets[idx];
    const uint32_t at = static_cast<uint32_t>(idx);
    for (const xml::PartTemplateChild& child : sheet.template_.children) {
      const std::string_view local = xml::local_name(child.name);
      if (local == "conditionalFormatting") builder.read_formats(at, child.text);
      if (local == "dataValidations") builder.read_validations(at, child.text);
      // Those of a later schema sit in the extension list, in their own
      // namespace, with sqref as element text: read as kept blocks whole.
      if (local == "extLst" && (child.text.find("conditionalFormatting") != std::string::npos ||
                                child.text.find("dataValidation") != std::string::npos)) {
        // The block is searched as text and not parsed, so the ranges are unknown and the last
        // cell stands in for them: any row or column edit on this sheet is then refused.
        builder.add(at, model::CellRef{model::MAX_ROWS - 1, model::MAX_COLS - 1, false, false},
                    builder.label("conditional formatting or data validation of the extension list on " +
                                  builder.sheet_names[at]),
                    /*follows=*/false);
      }
    }
    // A sheet without readable relationships has no comments to look up. Skipping to the next
    // sheet loses nothing, since the formats and validations were read above.
    const std::optional<std::string_view> rels = opc::find_package_part(source.parts, rels_beside(sheet.part_name));
    if (!rels) continue;
    auto lists = reader::read_rels_attribute_lists(*rels);
    if (!lists) continue;
    const size_t slash = sheet.part_name.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : sheet.part_name.substr(0, slash);
    for (const opc::AttributeList& rel : *lists) {
      if (!opc::relationship_type_is(rel, "comments") && !opc::relationship_type_is(rel, "threadedComment")) continue;
      const opc::AttributePair* mode = opc::first_with_local_name(rel, "TargetMode");
      const opc::AttributePair* target = opc::first_with_local_name(rel, "Target");
      if (target == nullptr || (mode != nullptr && mode->value == "External")) continue;
      // Targets are relative to the folder of the sheet, not to that of the relationships part:
      // "../comments1.xml" from "xl/worksheets" is "xl/comments1.xml".
      const std::string part = opc::resolve_relationship_target(folder, target->value);
      if (const std::optional<std::string_view> bytes = opc::find_package_part(source.parts, part)) {
        builder.read_comments(at, *bytes);
      }
    }
  }
  // The move must be written out: a member of a local is not moved on return by itself and would
  // be copied.
  return std::move(builder.kept);
}

namespace {

// Rows and columns count from zero, as does `at`. An area ending at B15 has corner row 14: an edit
// at row 14 moves it, one at row 15 does not. The start needs no test, since an edit inside the
// area still shifts its end.
bool moves_area(const KeptArea& area, uint32_t sheet, bool rows, uint32_t at) {
  return area.sheet == sheet && (rows ? area.corner.row : area.corner.col) >= at;
}

}  // namespace

std::optional<std::string> kept_annotation_moved(const KeptAnnotations& kept, uint32_t sheet, bool rows,
                                                 uint32_t at) {
  // Areas are in the order they were read, so the label given is that of the first such part by
  // sheet.
  for (const KeptArea& area : kept.areas) {
    if (!area.follows && moves_area(area, sheet, rows, at)) return kept.labels[area.label];
  }
  return std::nullopt;
}

bool kept_annotation_follows(const KeptAnnotations& kept, uint32_t sheet, bool rows, uint32_t at) {
  return std::any_of(kept.areas.begin(), kept.areas.end(),
                     [&](const KeptArea& area) { return area.follows && moves_area(area, sheet, rows, at); });
}

}  // namespace cmx::session
