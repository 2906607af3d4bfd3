// The style indexes a save into the source package writes for the cells of
// a kept sheet. Opening gives every cell whose format reads alike one index,
// though the source's cell formats may differ in what the model does not
// hold (protection, a text prefix, a font's scheme, extensions); a cell whose
// format still reads as its source cell's takes that cell's index back, so
// that saving never loses what the model could not see.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "base/hash_tables.h"
#include "model/source_moves.h"
#include "model/styles.h"
#include "model/workbook.h"

namespace cmx::writer {

// Whether a style index of the model and one of the source resolve to equal
// formats (an absent index reads as the default format); each pair is
// resolved once.
class StyleMatch {
 public:
  StyleMatch(const model::StyleSheet& model_styles, const model::StyleSheet& source_styles)
      : model_styles_(model_styles), source_styles_(source_styles) {}

  bool same_format(std::optional<uint32_t> model_style, std::optional<uint32_t> source_style);

 private:
  const model::StyleSheet& model_styles_;
  const model::StyleSheet& source_styles_;
  cmx::FlatHashMap<std::pair<uint32_t, uint32_t>, bool> known_;
};

// The sheet with each cell's source style index back wherever the model
// reads the same format from it, and with the source's format-only cells
// that the model dropped because their format reads as none; none when no
// cell needs either. `moves` maps the sheet's lines to the baseline's.
std::optional<model::SheetModel> restore_source_styles(const model::SheetModel& sheet,
                                                       const model::SheetModel& baseline,
                                                       const model::SheetMoveMap& moves, StyleMatch& match);

// The style sheet without the cell formats that edits appended and no cell
// or column uses any more (an undone edit leaves them behind), nor the
// records and number formats that only those used; only the tail past the
// source's tables can go, so no index in use moves. None when nothing goes.
std::optional<model::StyleSheet> drop_unused_appended_styles(const model::StyleSheet& styles,
                                                             const model::StyleSheet& source_styles,
                                                             std::span<const model::SheetModel* const> sheets);

// A workbook whose cell formats started empty shows every cell without a
// style in the default format, yet once edits have listed formats a reader
// shows entry 0 for such cells. The model with the default records put in
// front of each table that started empty (Calibri 11, whose name and size
// also go to the fonts edits made without them; two fills, since readers
// keep the second for a pattern of their own) and every index moved past
// them; none
// when the first format is already the plain one or no format is listed.
// `source_styles` holds the tables as read, empty when nothing was.
std::optional<model::WorkbookModel> with_plain_first_format(const model::WorkbookModel& model,
                                                            const model::StyleSheet& styles,
                                                            const model::StyleSheet& source_styles);

}  // namespace cmx::writer
