// The words of the structured export's enumerations and tags, shared by its
// writers and its reader.
#pragma once

#include <string_view>

namespace cmx::json {

inline constexpr std::string_view kSheetKindWords[] = {"worksheet", "chartsheet", "dialogsheet", "macrosheet",
                                                "other"};
inline constexpr std::string_view kVisibilityWords[] = {"visible", "hidden", "veryHidden", "unknown"};
inline constexpr std::string_view kFormulaResultWords[] = {"unverified", "missing", "uncertain", "cycle",
                                                    "limited",    "calculated"};
inline constexpr std::string_view kObjectKindWords[] = {"chart",   "picture",      "shape",
                                                 "group",   "connector",    "diagram",
                                                 "graphicFrame", "contentPart", "unknown"};
inline constexpr std::string_view kSeverityWords[] = {"info", "warning", "error"};
inline constexpr std::string_view kDiagnosticWords[] = {
    "hidden-content-excluded", "visibility-unknown",     "unsupported-sheet",   "unsupported-content",
    "object-placeholder",      "unreadable-object",      "provenance-unavailable", "comments-omitted",
    "rich-text-omitted",       "formatting-approximate", "formula-cache-unverified",
    "formula-result-missing",  "calculation-failure",    "value-unavailable",   "truncated",
    "markdown-lossy",          "formula-results-calculated"};
inline constexpr std::string_view kScopeWords[] = {"session", "snapshot"};
inline constexpr std::string_view kDateSystemWords[] = {"1900", "1904"};
inline constexpr std::string_view kPolicyWords[] = {"asStored"};
// "unverified": the file's stored results; "calculated": every result was
// calculated by the engine since the workbook was opened; "partlyCalculated":
// edits had the engine calculate some, the others are the file's;
// "placeholders": the file's stored results are placeholders its writer put
// there without calculating (it asks for a full calculation on load).
inline constexpr std::string_view kFreshnessWords[] = {"unverified", "calculated", "partlyCalculated",
                                                       "placeholders"};
inline constexpr std::string_view kAnchorWords[] = {"sheet", "cell", "range", "definedName", "sourcePart"};
inline constexpr std::string_view kValueWords[] = {"empty", "number", "text", "bool", "error", "unavailable"};

}  // namespace cmx::json
