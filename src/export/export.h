// The structured export of a workbook (a JSON document under budgets) and the
// Markdown made from such a document: the driver, the renderer and the five
// entries the Python module calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "formula/recalc/recalc.h"
#include "json/export_options.h"
#include "json/export_records.h"
#include "model/workbook.h"
#include "reader/source_package.h"
#include "session/error.h"
#include "session/session.h"
#include "session/source_table.h"

namespace cmx::exports {

// The largest answer text of any export entry.
inline constexpr uint64_t kMaxExportResultBytes = 67108864;

// What a left-out sheet's diagnostic says: the document holds no record of
// such a sheet, so the Markdown tells a very hidden one by its message.
inline constexpr std::string_view kHiddenSheetExcluded =
    "The sheet is hidden and excluded; set includeHiddenSheets to export it.";
inline constexpr std::string_view kVeryHiddenSheetExcluded =
    "The sheet is very hidden and excluded; set includeHiddenSheets to export it.";
// Follows either of them for a sheet that holds charts, so that a reader
// looking for a chart learns where it is: " It holds {} chart(s)."
inline constexpr std::string_view kHiddenSheetChartsNote = " It holds ";
// "1 chart", "3 charts": how both exports count charts they leave out.
std::string chart_count_text(uint64_t charts);

// What an export reads of a session, borrowed for the export's length.
struct ExportSource {
  std::span<const std::string> sheet_keys;
  const model::WorkbookModel* model = nullptr;
  const reader::SourcePackage* package = nullptr;  // none for a workbook without one
  const session::SheetSourceTable* sources = nullptr;
  const session::LastCalculation* last_calculation = nullptr;
  bool calculated = false;
  session::Locked<session::ExportTextCache>* text_cache = nullptr;
  std::string_view archive;  // the package bytes, for the parts a lean record left there
  // Parts a save writes anew since the read (comments that followed row and
  // column edits), by name: what the sheet holds now.
  std::span<const std::pair<std::string, std::string>> kept_parts;
  json::XlsxFreshness freshness = json::XlsxFreshness::Unverified;
};

// A document made only for the Markdown renderer is bounded by the
// Markdown's own limits rather than by a returned document's: where the
// export options name no limit, it holds at least as many cells as the
// Markdown may show, and room for that many cell records of a typical size,
// never less than a returned document's default and never more than
// kMarkdownDocumentBytes (about a million cells).
inline constexpr uint64_t kMarkdownDocumentBytes = 268435456;
inline constexpr uint64_t kMarkdownDocumentBytesPerCell = 256;
struct MarkdownDocumentBudget {
  uint32_t max_cells = 0;  // the Markdown's maxCells
};

// A stopped export is a success with `truncated` set.
Result<json::XlsxStructuredContent, json::ExportRefusal> build_structured_content(
    const ExportSource& source, const json::XlsxExportOptions& options, json::XlsxAnchorScope scope,
    std::optional<MarkdownDocumentBudget> for_markdown = std::nullopt);

// The option or consistency message on refusal.
Result<json::MarkdownExport, std::string> render_markdown(const json::XlsxStructuredContent& content,
                                                          const json::XlsxMarkdownOptions& options);

// --- entries -------------------------------------------------------------------------

// The two Workbook methods: an envelope or a refusal answer; raise only for
// unreadable option texts and engine failures.
Result<std::string, session::EngineError> export_structured_json(session::WorkbookSession& session,
                                                                 std::string_view options);
Result<std::string, session::EngineError> export_markdown_json(session::WorkbookSession& session,
                                                               std::string_view options,
                                                               std::string_view markdown_options);

// The module functions: a bare document; every problem is an error. `data`
// is read in place and must stay unchanged until the call returns.
Result<std::string, session::EngineError> export_xlsx_structured_json(std::string_view data,
                                                                      std::string_view options);
Result<std::string, session::EngineError> export_xlsx_markdown_json(std::string_view data, std::string_view options,
                                                                    std::string_view markdown_options);
Result<std::string, session::EngineError> render_xlsx_markdown_json(std::string_view content,
                                                                    std::string_view markdown_options);

}  // namespace cmx::exports
