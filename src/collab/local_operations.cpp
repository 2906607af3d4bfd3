// Local edit operations applied to a projection and written back as one transaction, or tried on a scratch replica.
#include "collab/local_operations.h"

#include <string>
#include <utility>
#include <variant>

#include "base/number_text.h"
#include "collab/bootstrap.h"
#include "collab/cell_formats.h"
#include "collab/cell_writes.h"
#include "collab/hydration.h"
#include "crdt/crdt.h"
#include "model/style_interning.h"
#include "ops/apply.h"
#include "ops/error.h"

namespace cmx::collab {

namespace {

// The operation with its style indices moved into the projection's style
// sheet; none when every index stays as it is.
Result<std::optional<ops::WorkbookOp>, std::string> translate_op(StyleTranslation& cache,
                                                                 const model::StyleSheet& source,
                                                                 model::StyleSheet& target,
                                                                 const ops::WorkbookOp& op) {
  // A none result tells the caller to keep using its own operation, so nothing is copied when the
  // index already matches.
  if (const auto* set = std::get_if<ops::SetCell>(&op)) {
    CMX_ASSIGN_OR_RETURN(std::optional<uint32_t> style, translate_style_index(cache, source, target, set->cell.style));
    if (style == set->cell.style) return std::optional<ops::WorkbookOp>();
    ops::SetCell copy = *set;
    copy.cell.style = style;
    return std::optional<ops::WorkbookOp>(std::move(copy));
  }
  // This operation carries a list of cells with their own styles, so each one is translated in
  // turn.
  if (const auto* rename = std::get_if<ops::RenameSheetWithCells>(&op)) {
    std::optional<ops::RenameSheetWithCells> copy;
    for (size_t i = 0; i < rename->cells.size(); ++i) {
      const std::optional<uint32_t> old = rename->cells[i].second.style;
      CMX_ASSIGN_OR_RETURN(std::optional<uint32_t> style, translate_style_index(cache, source, target, old));
      if (style == old) continue;
      // The whole operation is copied at the first cell whose index moves. Cells before it had
      // equal indices, so the copy is already right for them, and later ones are patched by the
      // same position.
      if (!copy) copy = *rename;
      copy->cells[i].second.style = style;
    }
    if (!copy) return std::optional<ops::WorkbookOp>();
    return std::optional<ops::WorkbookOp>(std::move(*copy));
  }
  // Any other operation passes through as it is.
  return std::optional<ops::WorkbookOp>();
}

}  // namespace

// The cache is keyed by source index alone, so one cache must serve a single pair of source and
// target sheets. A none result means the cell carries no style, or has the default format and the
// target holds no equal one.
Result<std::optional<uint32_t>, std::string> translate_style_index(StyleTranslation& cache,
                                                                   const model::StyleSheet& source,
                                                                   model::StyleSheet& target,
                                                                   std::optional<uint32_t> style) {
  if (!style) return std::optional<uint32_t>();
  // A hit skips the range check below, since only indices that passed it are ever cached. The
  // cached answer may itself be none.
  if (auto cached = cache.find(*style); cached != cache.end()) return cached->second;
  if (*style >= source.cell_xfs.size()) {
    return unexpected("cell style index " + format_u64(*style) + " is out of range");
  }
  const model::CellFormat format = model::resolve_cell_format(source, *style);
  std::optional<uint32_t> result;
  bool found = false;
  // Trying the same index first keeps an operation unchanged when both sheets agree there. If
  // source 7 equals target 3 and target 7, the answer is 7, and translate_op then has nothing to
  // copy.
  if (*style < target.cell_xfs.size() && cell_format_eq(model::resolve_cell_format(target, *style), format)) {
    result = *style;
    found = true;
  }
  for (uint32_t i = 0; !found && i < target.cell_xfs.size(); ++i) {
    if (cell_format_eq(model::resolve_cell_format(target, i), format)) {
      result = i;
      found = true;
    }
  }
  // A default format missing from the target is left as none rather than interned, so it adds no
  // entry to the style table.
  if (!found && !cell_format_eq(format, default_cell_format())) {
    Result<uint32_t, model::InternError> interned =
        std::holds_alternative<model::BuiltinNumFmt>(format.number_format)
            ? model::intern_format_builtin_numfmt(target, format,
                                                  std::get<model::BuiltinNumFmt>(format.number_format).id)
            : model::intern_format_custom_numfmt(target, format,
                                                 std::get<model::CustomPattern>(format.number_format).pattern);
    if (!interned) {
      return unexpected(std::string(interned.error() == model::InternError::NumFmtTableFull
                                        ? "number format table is full"
                                        : "style table is full"));
    }
    result = *interned;
  }
  // Reached only on success: a failed intern returns above and leaves no cache entry.
  cache.emplace(*style, result);
  return result;
}

// With these options neither early stop of the fuller overload can happen, so a none update here
// means the write changed nothing, not that it was held back.
Result<std::optional<std::vector<uint8_t>>, AuthorityError> apply_local_operation(
    Authority& authority, const std::vector<ops::WorkbookOp>& ops, LocalOrigin origin,
    const model::StyleSheet& source_styles) {
  LocalWriteOptions options;
  options.transaction_origin = local_origin_text(origin);
  CMX_ASSIGN_OR_RETURN(LocalWrite written, apply_local_operation(authority, ops, origin, source_styles, options));
  return std::move(written.update);
}

// Everything up to write_operation works on a local projection, so a refused translation, a failed
// operation or a false from `admit` returns with the document and the authored base untouched.
Result<LocalWrite, AuthorityError> apply_local_operation(Authority& authority, const std::vector<ops::WorkbookOp>& ops,
                                                         LocalOrigin origin, const model::StyleSheet& source_styles,
                                                         const LocalWriteOptions& options) {
  crdt::Doc& doc = *authority.doc;
  // A batch of cell, width, height, merge, pane and hyperlink writes reads
  // only its own entries; anything else, or a partial reading that fails, takes the whole
  // projection.
  std::optional<model::WorkbookModel> partial;
  if (only_entry_writes(ops)) partial = project_entries(authority, ops);
  if (!partial && options.partial_only) return LocalWrite{};
  std::optional<Projection> projected;
  if (!partial) {
    auto decoded = decode_document(authority, false);
    if (!decoded) return unexpected(state_error(std::move(decoded).error()));
    projected = std::move(*decoded);
  }
  model::WorkbookModel& projection = partial ? *partial : projected->model;
  // Taken before translation, which can itself intern formats into the projection, so `admit` can
  // count the formats added by translation as well as those added by the operations.
  const size_t styles_before = projection.styles.cell_xfs.size();

  // Copied on the first operation whose styles move.
  std::optional<std::vector<ops::WorkbookOp>> translated;
  StyleTranslation cache;
  for (size_t i = 0; i < ops.size(); ++i) {
    auto moved = translate_op(cache, source_styles, projection.styles, ops[i]);
    if (!moved) return unexpected(state_error(std::move(moved).error()));
    // The list is copied only once an operation moves. If operation 3 is the first, operations 0
    // to 2 are copied here, and 3 and all later ones are appended below, keeping positions
    // aligned.
    if (*moved && !translated) translated.emplace(ops.begin(), ops.begin() + static_cast<ptrdiff_t>(i));
    if (translated) translated->push_back(*moved ? std::move(**moved) : ops[i]);
  }
  const std::vector<ops::WorkbookOp>& list = translated ? *translated : ops;

  // The styles must be read before apply_op overwrites them: an incremental write compares each
  // SetCell's style with the one recorded here to decide whether the styles entry is dirty.
  // Batches that add or remove sheets alongside a SetCell are written whole, so shifted sheet
  // indices never reach that comparison.
  PreOperationStyles pre_styles;
  for (const ops::WorkbookOp& op : list) {
    const auto* set = std::get_if<ops::SetCell>(&op);
    if (set == nullptr) continue;
    const StyledCell cell{set->address.sheet, set->address.cell.row, set->address.cell.col};
    std::optional<uint32_t> style;
    // A sheet beyond the projection is not refused here, because an earlier operation in the batch
    // may insert it. It is recorded with no style, like a missing cell.
    if (cell.sheet < projection.sheets.size()) {
      const model::CellMap& cells = projection.sheets[cell.sheet].cells;
      if (auto found = cells.find({cell.row, cell.col}); found != cells.end()) style = found->second.style;
    }
    pre_styles.emplace(cell, style);
  }

  for (const ops::WorkbookOp& op : list) {
    auto applied = ops::apply_op(projection, op);
    if (!applied) {
      return unexpected(
          state_error("cannot apply local operation to authored state: " + ops::ops_error_message(applied.error())));
    }
  }
  if (options.admit && !options.admit(projection, list, styles_before)) return LocalWrite{};

  // The new names are installed only once the write has succeeded, so that
  // a refused write leaves the base as it was.
  // So do the tables of a whole projection (a partial one holds none),
  // whose sheets move with a sheet added or removed before them: an undo of
  // that step must find them where they stand.
  std::shared_ptr<const AuthoredBase> base = authority.base;
  // Without the partial check, the empty tables of a partial projection would count as a change
  // and wipe those in the base.
  const bool tables_moved = !partial && projection.tables != base->tables;
  if (projection.defined_names != base->defined_names || tables_moved) {
    // The base is shared and const, so changes go into a copy and other holders, such as a scratch
    // replica, keep the one they have.
    auto copy = std::make_shared<AuthoredBase>(*base);
    copy->defined_names = projection.defined_names;
    if (tables_moved) copy->tables = projection.tables;
    base = std::move(copy);
  }
  // The transaction's own structs and deletions: an encoding against the
  // state vector before it would also carry every earlier deletion.
  std::optional<std::vector<uint8_t>> update;
  Result<void, std::string> written;
  {
    // The observer has to be in place before write_operation commits its transaction, and the
    // block ends its registration straight after. A plan with nothing to write opens no
    // transaction, so `update` stays none.
    std::optional<crdt::ScopedObserver> observer;
    if (options.encode_update) {
      observer.emplace(doc, [&update](crdt::Doc& changed, const crdt::TransactionEvent& event) {
        update = changed.encode_transaction_update(event);
      });
    }
    written = write_operation(authority, projection, list, origin, pre_styles, options.transaction_origin,
                              options.record_step);
  }
  if (!written) return unexpected(state_error(std::move(written).error()));
  authority.base = std::move(base);
  // Two zero bytes encode no structs and no deletions, so such an update is reported as none. The
  // result still says `written`, because the options did not stop it.
  if (update && update->size() == 2 && (*update)[0] == 0 && (*update)[1] == 0) update.reset();
  return LocalWrite{true, std::move(update)};
}

Result<ScratchOutcome, AuthorityError> apply_on_scratch_replica(const Authority& live,
                                                                const std::vector<ops::WorkbookOp>& ops,
                                                                LocalOrigin origin,
                                                                const model::StyleSheet& source_styles,
                                                                std::span<const uint8_t> base_update) {
  // Keeping the live client id gives new entries and inserted sheets the identity they would get
  // live, as sheet keys are built from this id and the counter passed below.
  auto created = crdt::Doc::create(live.doc->client_id() & crdt::kMaxClientId);
  if (!created) return unexpected(state_error(write_failure(created.error())));
  // The structure histories start empty, so an undo or redo origin is refused here for want of a
  // step to reverse.
  Authority scratch{std::shared_ptr<crdt::Doc>(std::move(*created)), live.base, live.replica_sheet_counter, {}, {}};
  if (auto hydrated = hydrate_from_update(*scratch.doc, base_update); !hydrated) {
    return unexpected(state_error(std::move(hydrated).error()));
  }
  auto update = apply_local_operation(scratch, ops, origin, source_styles);
  if (!update) return unexpected(std::move(update).error());

  ScratchOutcome outcome;
  // A none update becomes the two-byte empty encoding, so callers always receive a well-formed
  // update.
  outcome.update = update->value_or(std::vector<uint8_t>{0, 0});
  outcome.state_size = encode_document_state(*scratch.doc).size();
  outcome.state_vector_entries = state_vector_entry_count(scratch);
  // The model is read back from the written document instead of reusing the projection, so it
  // shows what the stored entries decode to.
  auto projected = decode_document(scratch, false);
  if (!projected) return unexpected(state_error(std::move(projected).error()));
  outcome.model = std::move(projected->model);
  outcome.replica = std::move(projected->replica);
  // The history began empty, so its last step can only come from this write.
  if (!scratch.structure_undo.empty()) outcome.structure_step = std::move(scratch.structure_undo.back());
  outcome.base = std::move(scratch.base);
  outcome.replica_sheet_counter = scratch.replica_sheet_counter;
  return outcome;
}

Result<ScratchOutcome, AuthorityError> dry_run_local_operation(const Authority& live,
                                                               const std::vector<ops::WorkbookOp>& ops,
                                                               LocalOrigin origin,
                                                               const model::StyleSheet& source_styles) {
  // The full live state is encoded on each call; a caller that already holds such bytes can use
  // apply_on_scratch_replica directly.
  const std::vector<uint8_t> state = encode_document_state(*live.doc);
  return apply_on_scratch_replica(live, ops, origin, source_styles, state);
}

}  // namespace cmx::collab
