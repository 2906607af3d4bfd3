// The export entry points: structured and Markdown exports of a session or of package bytes, and refusals.
#include <memory>
#include <utility>

#include "export/export.h"
#include "json/writer.h"
#include "session/document.h"
#include "session/kept_annotation_moves.h"
#include "session/open.h"

namespace cmx::exports {

namespace {

using session::EngineError;
using session::EngineErrorKind;

EngineError invalid_request(std::string text) {
  return EngineError::with_text(EngineErrorKind::InvalidRequest, std::move(text));
}

std::string request_limit_message(uint64_t limit) {
  return "a request carries at most " + std::to_string(limit) + " bytes";
}
std::string result_limit_message() { return "the result exceeds " + std::to_string(kMaxExportResultBytes) + " bytes"; }

// Keeps the key list and the kept-part rewrites beside the source that is filled from them, so
// that they last as long as it does. make_source leaves source.sheet_keys unset; its callers
// assign it from the object they hold.
struct SessionExport {
  std::vector<std::string> sheet_keys;
  writer::KeptPartRewrites kept;
  ExportSource source;
};

// The export's view of a session; `keys` must outlive the source.
SessionExport make_source(session::WorkbookSession& session) {
  SessionExport made;
  made.sheet_keys =
      session.replica ? session.replica->sheet_keys : session::sheet_key_list(session.model.sheets.size());
  // The source takes plain pointers into the session from here on, so the session must outlive it
  // and stay unchanged while an export runs.
  made.source.model = &session.model;
  made.source.package = session.source_package ? &*session.source_package : nullptr;
  if (session.source_bytes) made.source.archive = *session.source_bytes;
  // The rewrites are worked out from the package together with the sheets' origins and move maps,
  // so a session without a source package has none.
  if (session.source_package) {
    made.kept = session::follow_kept_annotations(*session.source_package, session.model,
                                                 session.sheet_sources.origins, session.sheet_sources.move_maps);
    made.source.kept_parts = made.kept.parts;
  }
  made.source.sources = &session.sheet_sources;
  made.source.last_calculation = &session.last_calculation;
  made.source.calculated = session.calculated;
  // An unwound edit may have left results that no longer follow from their
  // inputs, so only some are known to be the engine's.
  if (session.results_calculated && !session.results_owed) {
    // The strongest claim is tested first. If results_calculated and results_owed are both set,
    // this branch is passed over, and `calculated` then yields PartlyCalculated. When no branch
    // applies, the source keeps its default freshness.
    made.source.freshness = json::XlsxFreshness::Calculated;
  } else if (session.calculated) {
    made.source.freshness = json::XlsxFreshness::PartlyCalculated;
  } else if (session.model.placeholder_results) {
    made.source.freshness = json::XlsxFreshness::Placeholders;
  }
  // The cache belongs to the session, so part digests computed for one export are found again by
  // the next.
  made.source.text_cache = &session.export_text_cache;
  return made;
}

// The content is labelled as coming from a live session, whereas open_workbook_for_export labels
// it a snapshot. `made` has to stay in place until the build returns, because the source depends
// on what it holds.
Result<json::XlsxStructuredContent, json::ExportRefusal> build_workbook_export(
    session::WorkbookSession& session, const json::XlsxExportOptions& options,
    std::optional<MarkdownDocumentBudget> for_markdown = std::nullopt) {
  SessionExport made = make_source(session);
  made.source.sheet_keys = made.sheet_keys;
  return build_structured_content(made.source, options, json::XlsxAnchorScope::Session, for_markdown);
}

// A refusal is delivered as ordinary answer text with "ok" set to false, so the caller's Result
// still holds a value. Only an EngineError takes the error path.
std::string refusal_answer(std::string_view version, const json::ExportRefusal& refusal) {
  json::JsonObject answer = json::export_refusal_to_json_value(version, refusal);
  json::value_map_insert_bool(answer, "ok", false);
  return json::json_value_to_string(json::JsonValue(std::move(answer)));
}

std::string limit_refusal(std::string_view version, std::string message) {
  return refusal_answer(version, json::ExportRefusal{json::ExportRefusalCode::LimitExceeded, std::nullopt,
                                                     std::move(message)});
}

// The size is known only after the whole text is built. An answer over the limit is replaced by a
// refusal and is never cut short, so the caller always receives complete JSON.
std::string envelope_answer(std::string_view version, json::JsonValue content) {
  json::JsonObject answer;
  answer.insert("content", std::move(content));
  json::value_map_insert_bool(answer, "ok", true);
  json::value_map_insert_str(answer, "version", version);
  std::string text = json::json_value_to_string(json::JsonValue(std::move(answer)));
  if (text.size() > kMaxExportResultBytes) return limit_refusal(version, result_limit_message());
  return text;
}

// envelope_answer's text for a structured export, written straight from the
// records: their tree, sheet by sheet and cell by cell, into a buffer sized
// for it up front.
std::string structured_answer(std::string_view version, const json::XlsxStructuredContent& content) {
  std::string text;
  // The 64 spare bytes cover the fixed text: 11 for the opening, 21 for the middle, 1 for the
  // closing brace and 2 for the quotes around the version make 35, which leaves 29 for escapes. A
  // longer text would merely reallocate.
  text.reserve(json::count_structured_content_bytes(content) + version.size() + 64);
  text += "{\"content\":";
  json::write_structured_content_tree(text, content);
  text += ",\"ok\":true,\"version\":";
  json::append_json_string(text, version);
  text.push_back('}');
  if (text.size() > kMaxExportResultBytes) return limit_refusal(version, result_limit_message());
  return text;
}

// Used by the exports that return the bare Markdown result. They have no versioned envelope to
// carry a refusal, so an oversized text becomes an error here.
Result<std::string, EngineError> finish_markdown_result(const json::MarkdownExport& result) {
  json::CompactWriter writer;
  json::serialize_markdown_export(writer, result);
  std::string text = writer.take();
  if (text.size() > kMaxExportResultBytes) return unexpected(EngineError::invalid_operation(result_limit_message()));
  return text;
}

Result<json::XlsxStructuredContent, EngineError> open_workbook_for_export(
    std::string_view data, const json::XlsxExportOptions& options,
    std::optional<MarkdownDocumentBudget> for_markdown = std::nullopt) {
  // The session ends with this call, while the caller still holds the bytes:
  // it reads them in place, so a package refused from its directory costs no
  // copy of them, and one read costs none either.
  const std::shared_ptr<const void> borrowed(data.data(), [](const void*) {});
  CMX_ASSIGN_OR_RETURN(std::unique_ptr<session::WorkbookSession> session,
                       session::bootstrap_session(data, borrowed, false, std::nullopt));
  // The session and everything the source points to end with this function, so the content has to
  // be complete before the return.
  SessionExport made = make_source(*session);
  made.source.sheet_keys = made.sheet_keys;
  Result<json::XlsxStructuredContent, json::ExportRefusal> content =
      build_structured_content(made.source, options, json::XlsxAnchorScope::Snapshot, for_markdown);
  // Only the message of the refusal survives; its code is dropped, because the callers report
  // through EngineError.
  if (!content) return unexpected(invalid_request(content.error().message));
  return std::move(content).value();
}

Result<json::XlsxExportOptions, EngineError> read_export_options(std::string_view text) {
  Result<json::XlsxExportOptions, std::string> read = json::deserialize_export_options(text);
  if (!read) return unexpected(invalid_request(read.error()));
  return std::move(read).value();
}

Result<json::XlsxMarkdownOptions, EngineError> read_markdown_options(std::string_view text) {
  Result<json::XlsxMarkdownOptions, std::string> read = json::deserialize_markdown_options(text);
  if (!read) return unexpected(invalid_request(read.error()));
  return std::move(read).value();
}

}  // namespace

// The two kinds of failure leave by different routes. Options that are too long and exports that
// are refused give an answer with "ok" false, while options that cannot be read give an
// InvalidRequest error. The length is tested first, so an oversized text is never parsed.
Result<std::string, EngineError> export_structured_json(session::WorkbookSession& session, std::string_view options) {
  const std::string version = session::session_version(session);
  if (options.size() > json::kMaxOptionsTextBytes) {
    return limit_refusal(version, request_limit_message(json::kMaxOptionsTextBytes));
  }
  CMX_ASSIGN_OR_RETURN(json::XlsxExportOptions read, read_export_options(options));
  Result<json::XlsxStructuredContent, json::ExportRefusal> content = build_workbook_export(session, read);
  if (!content) return refusal_answer(version, content.error());
  return structured_answer(version, content.value());
}

Result<std::string, EngineError> export_markdown_json(session::WorkbookSession& session, std::string_view options,
                                                      std::string_view markdown_options) {
  const std::string version = session::session_version(session);
  // Both option texts share one limit: two texts of 60% of it each are refused, though either
  // would pass alone.
  if (options.size() + markdown_options.size() > json::kMaxOptionsTextBytes) {
    return limit_refusal(version, request_limit_message(json::kMaxOptionsTextBytes));
  }
  CMX_ASSIGN_OR_RETURN(json::XlsxExportOptions read, read_export_options(options));
  CMX_ASSIGN_OR_RETURN(json::XlsxMarkdownOptions markdown, read_markdown_options(markdown_options));
  // Validated before the workbook is walked, so bad options cost no export. The checked cell count
  // is also needed as the budget that sizes the structured document; the rendering itself receives
  // the options as read.
  Result<json::ResolvedMarkdownOptions, json::ExportRefusal> checked = json::validate_markdown_options(markdown);
  if (!checked) return refusal_answer(version, checked.error());
  Result<json::XlsxStructuredContent, json::ExportRefusal> content =
      build_workbook_export(session, read, MarkdownDocumentBudget{checked.value().max_cells});
  if (!content) return refusal_answer(version, content.error());
  Result<json::MarkdownExport, std::string> rendered = render_markdown(content.value(), markdown);
  if (!rendered) return unexpected(invalid_request(rendered.error()));
  return envelope_answer(version, json::markdown_export_to_json_value(rendered.value()));
}

// Returns the content itself, without the "ok" and version envelope of the session variant, so
// refusals and oversized results come back as errors. The options are read first, so malformed
// ones cost no opening of the package.
Result<std::string, EngineError> export_xlsx_structured_json(std::string_view data, std::string_view options) {
  CMX_ASSIGN_OR_RETURN(json::XlsxExportOptions read, read_export_options(options));
  CMX_ASSIGN_OR_RETURN(json::XlsxStructuredContent content, open_workbook_for_export(data, read));
  std::string text = json::structured_content_to_json(content);
  if (text.size() > kMaxExportResultBytes) return unexpected(EngineError::invalid_operation(result_limit_message()));
  return text;
}

Result<std::string, EngineError> export_xlsx_markdown_json(std::string_view data, std::string_view options,
                                                           std::string_view markdown_options) {
  CMX_ASSIGN_OR_RETURN(json::XlsxExportOptions read, read_export_options(options));
  CMX_ASSIGN_OR_RETURN(json::XlsxMarkdownOptions markdown, read_markdown_options(markdown_options));
  Result<json::ResolvedMarkdownOptions, json::ExportRefusal> checked = json::validate_markdown_options(markdown);
  if (!checked) return unexpected(invalid_request(checked.error().message));
  // The document is built with the Markdown cell budget, so limits the caller left unset are
  // fitted to what the renderer may show.
  CMX_ASSIGN_OR_RETURN(json::XlsxStructuredContent content,
                       open_workbook_for_export(data, read, MarkdownDocumentBudget{checked.value().max_cells}));
  Result<json::MarkdownExport, std::string> rendered = render_markdown(content, markdown);
  if (!rendered) return unexpected(invalid_request(rendered.error()));
  return finish_markdown_result(rendered.value());
}

// Starts from structured content that was already exported, so no workbook is opened and no limits
// are resolved. The content is decoded first; if both texts are malformed, the error speaks of the
// content.
Result<std::string, EngineError> render_xlsx_markdown_json(std::string_view content,
                                                           std::string_view markdown_options) {
  Result<json::XlsxStructuredContent, std::string> read = json::decode_structured_content(content);
  if (!read) return unexpected(invalid_request(read.error()));
  CMX_ASSIGN_OR_RETURN(json::XlsxMarkdownOptions markdown, read_markdown_options(markdown_options));
  Result<json::MarkdownExport, std::string> rendered = render_markdown(read.value(), markdown);
  if (!rendered) return unexpected(invalid_request(rendered.error()));
  return finish_markdown_result(rendered.value());
}

}  // namespace cmx::exports
