// Rewrites of the parts of a save into the source package: the workbook
// part, the relationships and content types, the worksheets with their
// `sheetData` and `cols` patches, and the shared strings. Each starts from
// the source part and copies every byte it does not have to change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_source.h"
#include "base/result.h"
#include "model/move_lookup.h"
#include "model/source_moves.h"
#include "model/workbook.h"
#include "opc/attribute_pair.h"
#include "opc/zip_writer.h"
#include "reader/source_package.h"
#include "writer/part_plans.h"
#include "writer/parts.h"
#include "writer/save_plan.h"
#include "xml/parse_error.h"
#include "xml/streaming.h"
#include "xml/template_render.h"

namespace cmx::writer {

// ---- element order ----------------------------------------------------------

// The position of a local name in a schema sequence, or none.
inline std::optional<uint64_t> rank_in_order(std::span<const std::string_view> order, std::string_view name) {
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i] == name) return i;
  }
  return std::nullopt;
}

// A rank table as the part rebuild's order; unranked names sort last.
inline xml::ElementOrder element_order(std::optional<uint64_t> (*rank)(std::string_view)) {
  return [rank](std::string_view name) { return rank(name).value_or(xml::kNoPosition); };
}

// ---- workbook part ----------------------------------------------------------

std::optional<uint64_t> workbook_child_rank(std::string_view local_name);
std::optional<uint64_t> book_views_child_rank(std::string_view local_name);

// What a save says of calculating on load: the source's `calcPr` as read
// (no cell changed); a request for a full calculation (some result is owed
// one); or none (every result is calculated from its current inputs), which
// drops a request the source made and keeps the rest of its `calcPr`.
enum class LoadCalculation : uint8_t { AsRead, Full, NotOwed };

// The source workbook part with `workbookPr`, `sheets` and `calcPr`
// recomputed, `bookViews` when the active tab changed and `definedNames`
// when the names changed; every other byte as read. Names that changed but
// cannot be placed in the source markup are refused (UnsupportedEdit naming
// xl/workbook.xml) rather than left stale.
Result<std::string, SpreadsheetParseError> rewrite_workbook_part(const model::WorkbookModel& model,
                                                                const reader::SourcePackage& source,
                                                                std::span<const SheetPartPlan> sheet_plans,
                                                                LoadCalculation load, uint32_t active_tab);

// Whether the workbook part already says all the rewrite would: the source's
// sheets in their places under their names and relationships, the date
// system, defined names and active tab as read, and a calcPr `load` leaves
// as it is. The part then stays as read, byte for byte.
bool workbook_part_as_read(const model::WorkbookModel& model, const reader::SourcePackage& source,
                           std::span<const SheetPartPlan> sheet_plans, LoadCalculation load, uint32_t active_tab);

// `bookViews` text with `activeTab` set in the `workbookView` tag at
// [tag_start, tag_end).
Result<std::string, SpreadsheetParseError> rewrite_workbook_view_tag(std::string_view book_views, size_t tag_start,
                                                                    size_t tag_end, std::string_view qualified_name,
                                                                    uint32_t active_tab, bool self_closing);

// ---- relationships and content types ----------------------------------------

struct PackagePartPlans {
  const PartRelationshipPlan* shared_strings = nullptr;
  const PartRelationshipPlan* styles = nullptr;
  const PartRelationshipPlan* theme = nullptr;
};

// Each of the three answers none when it keeps every entry as read and adds
// none: the source part then stays as it is, byte for byte.
Result<std::optional<std::string>, SpreadsheetParseError> rewrite_workbook_relationships(
    const reader::SourcePackage& source, std::span<const SheetPartPlan> sheet_plans,
    const PackagePartPlans& part_plans, bool recalculate);

// Adds an officeDocument relationship to `workbook_part` when there is none.
Result<std::optional<std::string>, SpreadsheetParseError> rewrite_package_relationships(
    const std::vector<opc::AttributeList>& package_relationships, std::string_view workbook_part = "xl/workbook.xml");

// `removed` holds the keys of the parts the save took out of its plan.
Result<std::optional<std::string>, SpreadsheetParseError> rewrite_content_types(const reader::SourcePackage& source,
                                                                std::span<const SheetPartPlan> sheet_plans,
                                                                const PackagePartPlans& part_plans, bool recalculate,
                                                                std::span<const std::string> removed);

// ---- worksheets -------------------------------------------------------------

std::optional<uint64_t> worksheet_child_rank(std::string_view local_name);
std::optional<uint64_t> sheet_view_child_rank(std::string_view local_name);

// What the worksheet rewrite hands to the `sheetData` and `cols` patches.
struct SheetPatchContext {
  const model::SheetModel* sheet = nullptr;
  const model::SheetModel* baseline = nullptr;
  const model::SheetMoveMap* moves = nullptr;
  const model::WorkbookModel* model = nullptr;
  const TextLookup* text_index = nullptr;  // empty with a plan
  const CellStringIndexMap* string_indexes = nullptr;
  const SharedStringPlan* plan = nullptr;
  const OwedCells* owed = nullptr;  // in the sheet's current places
  // The model's shared strings begin with the source's, each at its index,
  // and the plan (if any) keeps them there: a shared-string index a source
  // cell holds still names its text.
  bool strings_in_place = false;
};

// The `sheetData` element patched: unchanged rows and cells copied, moved
// ones renumbered, changed ones written afresh. None when the source's shape
// cannot be followed (the caller writes the element afresh).
Result<std::optional<std::string>, SpreadsheetParseError> patch_sheet_data(const SheetPatchContext& context,
                                                                          std::string_view source_element);
// The rows a patch touches when nothing moved and every shared-string index
// the source cells hold still names its text (so that an untouched row reads
// as written): rows whose cells changed or are owed a calculation, and rows
// whose height changed, ascending. None when the patch must read every row.
std::optional<std::vector<uint32_t>> rows_a_patch_touches(const SheetPatchContext& context);

// The same, reading every row again (`every_row`) rather than those a patch
// that moves nothing touches: the same bytes, more slowly.
Result<std::optional<std::string>, SpreadsheetParseError> patch_sheet_data(const SheetPatchContext& context,
                                                                          std::string_view source_element,
                                                                          bool every_row);

// How a streamed sheetData's first read goes side by side: in pieces of
// about `piece_bytes` (an element shorter than four is read in order) on
// `threads` (0: the call's worker threads).
inline constexpr size_t kScanPieceBytes = size_t{512} << 10;
struct ChunkedScanOptions {
  size_t piece_bytes = kScanPieceBytes;
  unsigned threads = 0;
};

// A sheetData element left in a part read as a stream, patched without
// holding it whole: read() goes through it once for its shape and formula
// cells, write() reads it again (its rows a row at a time) and writes the
// patch into a sink as it goes, the same bytes patch_sheet_data gives.
class StreamedSheetData {
 public:
  // The part's bytes from its start, afresh on each call.
  using PartOpener = std::function<std::unique_ptr<ByteSource>()>;

  // Reads the part to its end (which checks a sealed one); `window` is the
  // least it holds of it at a time. With `touched` (rows_a_patch_touches of
  // the context write() gets), only those rows and the rows holding formula
  // cells are read again by write(), and a long element is read in pieces
  // side by side (`pieces`), the same shape and index either way.
  // With `touched` and the part's raw deflate stream (`deflated`, of the
  // part's whole size), the stream's blocks are mapped while it is read, on
  // a thread of its own, for a save that copies the blocks of the rows it
  // leaves as they stand (source_blocks()).
  struct DeflatedPart {
    std::span<const uint8_t> deflated;
    uint64_t size = 0;
  };
  static StreamedSheetData read(PartOpener open, xml::PartTextSpan span, std::string part_name,
                                size_t window = xml::kStreamWindow,
                                std::optional<std::vector<uint32_t>> touched = std::nullopt,
                                const ChunkedScanOptions& pieces = {},
                                std::optional<DeflatedPart> deflated = std::nullopt);
  StreamedSheetData(StreamedSheetData&&) noexcept;
  StreamedSheetData& operator=(StreamedSheetData&&) noexcept;
  ~StreamedSheetData();

  // Whether it holds a sheetData or cols of its own.
  bool nested() const { return nested_; }
  // Whether the patch can follow its shape (none as patch_sheet_data
  // answers), or the error patch_sheet_data gives.
  Result<bool, SpreadsheetParseError> followable() const;
  uint64_t size() const { return span_.size; }
  // Only for an element whose shape can be followed. Errors: those of
  // patch_sheet_data, MissingPart when the part no longer reads.
  Result<void, SpreadsheetParseError> write(const SheetPatchContext& context, opc::EntrySink& sink) const;
  // The map of the part's deflate stream, waited for; none when it was not
  // asked for or the stream does not map.
  const opc::DeflateBlockMap* source_blocks();

 private:
  struct Scanned;
  StreamedSheetData() = default;

  PartOpener open_;
  xml::PartTextSpan span_;
  std::string part_name_;
  std::unique_ptr<Scanned> scanned_;
  size_t window_ = xml::kStreamWindow;
  bool nested_ = false;
};

// The `cols` element patched the same way; none when the sheet gets no
// `cols` element.
Result<std::optional<std::string>, SpreadsheetParseError> patch_cols(const SheetPatchContext& context,
                                                                    std::optional<std::string_view> source_element);

// `cols` from the sheet's widths and column styles; empty when it has
// neither.
std::string write_cols_regenerated(const model::SheetModel& sheet);

// Shared by both patches: the first start tag of a fragment, a start tag
// written from a list, and a self-closing root opened up.
struct FragmentElement {
  std::string name;
  opc::AttributeList attributes;
};
Result<FragmentElement, SpreadsheetParseError> parse_fragment_element(std::string_view fragment);
Result<void, SpreadsheetParseError> write_start_tag(std::string& out, std::string_view name,
                                                    const opc::AttributeList& attributes, bool self_closing);

// Cells, merges, hyperlinks, pane, widths, column styles and heights equal;
// names, charts and array ranges play no part.
bool sheet_matches_baseline(const model::SheetModel& sheet, const model::SheetModel& baseline);

// The worksheet's (or chart sheet's) text with its first sheetView's tab
// selected, or not: a workbook opens with every selected tab grouped, so
// only the active sheet may be. A selected part without sheetViews gains one
// in its place. None when it already agrees; the rest of the text stays
// byte for byte.
Result<std::optional<std::string>, SpreadsheetParseError> with_tab_selection(std::string_view worksheet, bool selected);

struct WorksheetRewrite {
  std::string text;
  // Present when the hyperlinks were rewritten: the worksheet's new
  // relationships (empty: the relationships part goes).
  std::optional<std::vector<opc::AttributeList>> relationships;
  // Set, and `text` empty, when the part is written while the archive is.
  std::shared_ptr<StreamedPart> streamed;
};

// Owners of what a worksheet's patch still reads after the save into the
// source returns, for cells written while the archive is; the model, the
// source package and the string indexes and move map must outlive it too.
struct WorksheetStreaming {
  std::shared_ptr<const model::SheetModel> sheet;  // the sheet saved
  std::shared_ptr<const SharedStringPlan> plan;    // the plan passed, if any
  std::shared_ptr<const void> model;               // the model passed, when the caller's does not outlive it
};

// With `streaming`, a sheetData left in a sealed source part whose patch can
// follow it is written while the archive is, never held whole. `owed` (in
// the sheet's current places) must then outlive the archive's writing.
// `strings_in_place`: as SheetPatchContext has it. `kept_edits` replace
// children the model does not carry (KeptPartRewrites).
Result<WorksheetRewrite, SpreadsheetParseError> rewrite_worksheet_part(
    const model::SheetModel& sheet, const model::WorkbookModel& model, const model::SheetModel* baseline,
    const reader::SourceSheet& source_sheet, const reader::SourcePackage& source,
    const CellStringIndexMap& string_indexes, const SharedStringPlan* plan, const model::SheetMoveMap* moves,
    const OwedCells* owed = nullptr, const WorksheetStreaming* streaming = nullptr, bool strings_in_place = false,
    std::span<const xml::TemplateEdit> kept_edits = {});

// A worksheet part of `head`, the patched cells and `tail`; `context` as the
// patch takes it, but for the sheet, plan and text lookup, which the part
// owns.
std::shared_ptr<StreamedPart> streamed_worksheet_part(std::string head, std::string tail, StreamedSheetData data,
                                                      const SheetPatchContext& context, TextLookup text_index,
                                                      const WorksheetStreaming& owners);

// ---- shared strings -----------------------------------------------------------

// Keeps, removes or writes the shared-strings part of a save.
Result<void, SpreadsheetParseError> save_shared_strings_part(SavePlan& plan,
                                                             const TextTable& shared_strings,
                                                             const reader::SourcePackage& source,
                                                             const PartRelationshipPlan* part_plan,
                                                             std::string_view main_ns,
                                                             const SharedStringPlan* string_plan);

}  // namespace cmx::writer
