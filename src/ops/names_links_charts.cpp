// Defined names, hyperlink locations and chart references following a row or column edit or a sheet rename.
#include "ops/names_links_charts.h"

#include "formula/text/parser.h"
#include "formula/text/printer.h"
#include "ops/expr_search.h"
#include "ops/formula_rewrite.h"
#include "ops/sheet_qualifiers.h"
#include "ops/table_follow.h"

namespace cmx::ops {

// Depth counts the open parentheses and the scan stops short of the last character, so reaching
// zero earlier means the first "(" closes before the end. "(A1,B2)" never gets back to zero and
// loses its pair; "(A1)+(B2)" reaches zero at index 3 and is returned as it is.
std::string_view unwrap_chart_ref(std::string_view text, bool& wrapped) {
  wrapped = false;
  if (text.size() < 2 || text.front() != '(' || text.back() != ')') return text;
  // The first "(" must close only at the very end.
  int depth = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '(') ++depth;
    if (text[i] == ')' && --depth == 0) return text;
  }
  wrapped = true;
  return text.substr(1, text.size() - 2);
}

namespace {

// The text of a name holding a structured reference after the edit (empty
// when it stays), or none when it holds none, or unqualified cells it has no
// sheet to read on: such a text takes the text road.
std::optional<std::string> follow_table_name(const model::DefinedName& name, const StructuralShift& shift,
                                             const ReferenceTest& test, bool no_home_sheet,
                                             const LostTableRefs& lost) {
  // A text without "[" cannot hold a structured reference, so most of the work, parsing included,
  // is spared for it.
  if (name.formula.find('[') == std::string::npos) return std::nullopt;
  std::string_view text = name.formula;
  // The parser gets the text without its leading "="; the flag puts the sign back on the printed
  // result.
  const bool equals = text.starts_with('=');
  if (equals) text.remove_prefix(1);
  auto parsed = formula::parse_formula(text);
  if (!parsed) return std::nullopt;
  const formula::Expr& tree = **parsed;
  if (!any_node(tree, [](const formula::Expr& e) { return e.kind() == formula::Expr::Kind::TableRef; })) {
    return std::nullopt;
  }
  // With no home sheet, an unqualified cell could mean a different sheet at each use. Giving up
  // here hands the name to remap_formula_text, which is told about the missing home sheet and
  // answers with a verdict.
  if (no_home_sheet && any_node(tree, [](const formula::Expr& e) {
        if (auto ref = e.get<formula::node::Ref>()) return !ref->sheet;
        if (auto range = e.get<formula::node::Range>()) return !range->sheet;
        return e.kind() == formula::Expr::Kind::RowRange || e.kind() == formula::Expr::Kind::ColumnRange;
      })) {
    return std::nullopt;
  }
  bool changed = false;
  formula::ExprPtr shifted = shift_expr_refs(*parsed, shift, test, changed);
  // Its structured references name their tables: the home cell is never read.
  shifted = break_lost_table_refs(shifted, lost, name.local_sheet.value_or(0), 0, 0, changed);
  // The empty string is the caller's sign for "handled, leave as written"; returning none instead
  // would send the name through the text rewrite.
  if (!changed) return std::string();
  std::string printed = formula::expr_to_formula(*shifted);
  // A printed text that does not parse again is dropped, and the caller falls back to the text
  // rewrite.
  if (!formula::parse_formula(printed)) return std::nullopt;
  return equals ? "=" + printed : printed;
}

// A chart reference rewritten for the edit. A union's members are rewritten
// one by one, as ranges are: a member whose cells were all deleted leaves
// the union, and a union with none left is "#REF!".
RemapResult remap_chart_text(std::string_view text, const StructuralShift& shift, const ReferenceTest& test,
                             const NameSet& names) {
  bool wrapped = false;
  const std::string_view inner = unwrap_chart_ref(text, wrapped);
  std::optional<std::vector<std::string_view>> members;
  // The split happens only inside a wrapping pair; a text with bare commas goes to
  // remap_formula_text in one piece.
  if (wrapped) members = split_top_level_args(inner);
  if (!members || members->size() < 2) {
    RemapResult result = remap_formula_text(inner, shift, test, false, names);
    // The pair was cut off before the rewrite, so a rewritten text gets it back. Other verdicts
    // need no text, because the caller keeps the reference it has.
    if (result.verdict == RemapVerdict::Rewritten && wrapped) result.text = "(" + result.text + ")";
    return result;
  }
  std::vector<std::string> kept;
  bool changed = false;
  for (std::string_view member : *members) {
    member = trim_white_space(member);
    RemapResult result = remap_formula_text(member, shift, test, false, names);
    if (result.verdict == RemapVerdict::Unchanged) {
      kept.emplace_back(member);
      continue;
    }
    // One member that cannot be rewritten decides the whole union; its verdict goes up and the
    // members done so far are discarded.
    if (result.verdict != RemapVerdict::Rewritten) return result;
    changed = true;
    // The test looks at the end of the text, so an error that still carries a sheet qualifier is
    // dropped as well.
    if (!result.text.ends_with("#REF!")) kept.push_back(std::move(result.text));
  }
  if (!changed) return RemapResult{};
  if (kept.empty()) return RemapResult{RemapVerdict::Rewritten, "#REF!"};
  std::string joined;
  for (const std::string& member : kept) joined += (joined.empty() ? "" : ",") + member;
  // A single survivor is a plain reference and needs no parentheses. If the edit takes one member
  // of a pair, the other comes back bare; with two or more left, the pair stays, joined by commas
  // without the original spacing.
  if (kept.size() > 1) joined = "(" + joined + ")";
  return RemapResult{RemapVerdict::Rewritten, std::move(joined)};
}

}  // namespace

Result<std::optional<SetDefinedNames>, OpsError> remap_defined_names_for_structural_op(
    model::WorkbookModel& model, SheetId sheet, const StructuralShift& shift) {
  if (model.defined_names.empty()) return std::optional<SetDefinedNames>{};
  const ShiftContext context = make_shift_context(model, sheet);
  const NameSet names = defined_name_set(model);
  const bool single_sheet = model.sheets.size() == 1;
  // The loop edits this copy, so a refusal at a later name leaves the model's list as it was.
  std::vector<model::DefinedName> updated = model.defined_names;
  const LostTableRefs lost{model.tables, sheet, &shift, {}};
  for (model::DefinedName& name : updated) {
    auto refuse = [&] { return unexpected(OpsError::with_text(OpsErrorKind::DefinedNameNotRewritable, name.name)); };
    const bool scoped_here = name.local_sheet && *name.local_sheet == sheet;
    // An unqualified reference counts as being on the edited sheet when the name is scoped there,
    // or when the workbook has just that one sheet.
    const ReferenceTest test = [&](const std::optional<std::string>& qualifier) {
      return name_ref_touches_edited_sheet(qualifier, context, scoped_here, single_sheet);
    };
    // A name without a local sheet in a workbook of several sheets gives its unqualified
    // references no fixed sheet.
    const bool no_home_sheet = !name.local_sheet && !single_sheet;
    // Checked ahead of both rewrites, so neither of them sees a span that cannot be resolved.
    if (has_unresolvable_span_on_sheet(name.formula, context)) return refuse();
    // A name reading a table follows as a formula does: its table follows by
    // itself, and what the edit takes breaks.
    if (std::optional<std::string> followed = follow_table_name(name, shift, test, no_home_sheet, lost)) {
      if (followed->empty()) continue;
      if (followed->size() > kMaxRewrittenFormula) return refuse();
      name.formula = std::move(*followed);
      continue;
    }
    RemapResult result = remap_formula_text(name.formula, shift, test, no_home_sheet, names);
    switch (result.verdict) {
      case RemapVerdict::Unchanged:
        break;
      case RemapVerdict::Rewritten:
        if (result.text.size() > kMaxRewrittenFormula) return refuse();
        name.formula = std::move(result.text);
        break;
      case RemapVerdict::Ambiguous:
      case RemapVerdict::ReparseFailed:
        return refuse();
      // An unsafe text blocks the edit when it may concern the edited sheet, by the name's scope
      // or by a mention. Otherwise the name keeps its text and the edit goes on.
      case RemapVerdict::Unsafe:
        if (scoped_here || mentions_sheet(name.formula, context)) return refuse();
        break;
    }
  }
  if (updated == model.defined_names) return std::optional<SetDefinedNames>{};
  // The exchange installs the new list and moves the old one into the restore step. The step holds
  // the complete list, not just the names that changed.
  SetDefinedNames restore{std::exchange(model.defined_names, std::move(updated))};
  return std::optional<SetDefinedNames>{std::move(restore)};
}

// Links cannot refuse an edit: a location that does not parse, or that does not touch the edited
// sheet, stays as written. The result has one restore step for each sheet whose links changed.
std::vector<SetHyperlinks> remap_hyperlinks_for_structural_op(model::WorkbookModel& model, SheetId sheet,
                                                              const StructuralShift& shift) {
  const ShiftContext context = make_shift_context(model, sheet);
  std::vector<SetHyperlinks> restores;
  std::vector<std::vector<model::SheetHyperlink>> updated;
  for (uint32_t s = 0; s < model.sheets.size(); ++s) {
    const ReferenceTest test = [&context, s](const std::optional<std::string>& qualifier) {
      return sheet_ref_touches_edited_sheet(qualifier, s, context);
    };
    std::vector<model::SheetHyperlink> links = model.sheets[s].hyperlinks;
    bool any = false;
    for (model::SheetHyperlink& link : links) {
      if (!link.location) continue;
      std::string_view location = *link.location;
      const bool hash = location.starts_with('#');
      if (hash) location.remove_prefix(1);
      // A location such as Sheet1!A1#frag parses once its tail is cut off.
      std::string_view head = location;
      std::string_view tail;
      auto parsed = formula::parse_formula(head);
      // Each failed pass cuts at the last "#" of the remaining head, so the head shrinks until it
      // parses or has no "#" left. For "A1#x#y" the heads tried after the whole text are "A1#x"
      // and "A1"; the tail for the latter is "#x#y".
      while (!parsed) {
        const size_t cut = head.rfind('#');
        if (cut == std::string_view::npos) break;
        head = location.substr(0, cut);
        tail = location.substr(cut);
        parsed = formula::parse_formula(head);
      }
      if (!parsed) continue;
      bool changed = false;
      formula::ExprPtr shifted = shift_expr_refs(*parsed, shift, test, changed);
      if (!changed) continue;
      std::string text = formula::expr_to_formula(*shifted);
      // The tail is a view into link.location, so it must be appended before the location is
      // overwritten below.
      text += tail;
      // A printed text that already starts with "#", as an error value does, gets no second one.
      if (hash && !text.starts_with('#')) text.insert(0, "#");
      link.location = std::move(text);
      any = true;
    }
    if (any) {
      // The old links are copied here because the model is written only after the loop. Both
      // vectors grow together, so index i means the same sheet in each.
      restores.push_back(SetHyperlinks{s, model.sheets[s].hyperlinks});
      updated.push_back(std::move(links));
    }
  }
  for (size_t i = 0; i < restores.size(); ++i) model.sheets[restores[i].sheet].hyperlinks = std::move(updated[i]);
  return restores;
}

Result<std::vector<SetCharts>, OpsError> remap_charts_for_structural_op(model::WorkbookModel& model,
                                                                        SheetId sheet,
                                                                        const StructuralShift& shift) {
  const ShiftContext context = make_shift_context(model, sheet);
  const NameSet names = defined_name_set(model);
  std::vector<SetCharts> restores;
  std::vector<std::vector<model::SheetChart>> updated;
  for (uint32_t s = 0; s < model.sheets.size(); ++s) {
    if (model.sheets[s].charts.empty()) continue;
    // An unqualified chart reference is read on the sheet that holds the chart.
    const ReferenceTest test = [&context, s](const std::optional<std::string>& qualifier) {
      return sheet_ref_touches_edited_sheet(qualifier, s, context);
    };
    std::vector<model::SheetChart> charts = model.sheets[s].charts;
    for (model::SheetChart& chart : charts) {
      auto refuse = [&](OpsErrorKind kind) { return unexpected(OpsError::with_text(kind, chart.part)); };
      for (model::ChartReference& ref : chart.refs) {
        const std::string_view text = trim_white_space(ref.formula);
        if (text.empty()) continue;
        if (has_unresolvable_span_on_sheet(text, context)) return refuse(OpsErrorKind::ChartRefNotRewritable);
        RemapResult result = remap_chart_text(text, shift, test, names);
        if (result.verdict == RemapVerdict::Rewritten && result.text.size() <= kMaxRewrittenFormula) {
          ref.formula = std::move(result.text);
          continue;
        }
        if (result.verdict == RemapVerdict::Unchanged) continue;
        // Refused, or too long: a text that names only other sheets may stay.
        if (mentions_sheet(ref.formula, context)) return refuse(OpsErrorKind::ChartRefNotRewritable);
        // Without a "!" the text names no sheet, so on the edited sheet its cells may be the ones
        // that move.
        if (s == sheet && ref.formula.find('!') == std::string::npos) {
          return refuse(OpsErrorKind::ChartRefNotRewritable);
        }
      }
      // Frames are placed on the grid of their own sheet, so an edit elsewhere cannot move them.
      if (s == sheet) {
        AnchorShift moved = shift_anchor_for_structural_op(chart.anchor, shift);
        if (moved.verdict == AnchorVerdict::LeavesGrid) return refuse(OpsErrorKind::ChartAnchorNotMovable);
        if (moved.verdict == AnchorVerdict::Moved) chart.anchor = moved.anchor;
      }
    }
    if (charts != model.sheets[s].charts) {
      restores.push_back(SetCharts{s, model.sheets[s].charts});
      updated.push_back(std::move(charts));
    }
  }
  // Nothing is written before every sheet has passed; a refusal on the last sheet must not leave
  // earlier ones changed.
  for (size_t i = 0; i < restores.size(); ++i) model.sheets[restores[i].sheet].charts = std::move(updated[i]);
  return restores;
}

std::optional<SetDefinedNames> rename_sheet_in_defined_names(model::WorkbookModel& model,
                                                             std::string_view old_name, std::string_view new_name) {
  // The comparison is exact, so a rename that changes only letter case still goes through the
  // formulas.
  if (old_name == new_name) return std::nullopt;
  std::vector<model::DefinedName> updated = model.defined_names;
  for (model::DefinedName& name : updated) {
    name.formula = rename_sheet_in_formula_text(name.formula, old_name, new_name).text;
  }
  // The returned texts are stored unconditionally above; this comparison decides whether a restore
  // step is needed.
  if (updated == model.defined_names) return std::nullopt;
  return SetDefinedNames{std::exchange(model.defined_names, std::move(updated))};
}

std::vector<SetCharts> rename_sheet_in_chart_refs(model::WorkbookModel& model, std::string_view old_name,
                                                  std::string_view new_name) {
  std::vector<SetCharts> restores;
  if (old_name == new_name) return restores;
  for (uint32_t s = 0; s < model.sheets.size(); ++s) {
    std::vector<model::SheetChart> charts = model.sheets[s].charts;
    for (model::SheetChart& chart : charts) {
      for (model::ChartReference& ref : chart.refs) {
        ref.formula = rename_sheet_in_formula_text(ref.formula, old_name, new_name).text;
      }
    }
    if (charts != model.sheets[s].charts) {
      // A rename has no refusal, so each sheet can be written at once, with its old charts moved
      // into the restore step.
      restores.push_back(SetCharts{s, std::exchange(model.sheets[s].charts, std::move(charts))});
    }
  }
  return restores;
}

}  // namespace cmx::ops
