// The agent's find_text request: cells whose display text contains the text, in sheet order, up to the limit.
#include <algorithm>
#include <utility>
#include <vector>

#include "agent/requests.h"
#include "agent/targets.h"
#include "base/echoed_text.h"
#include "model/display_text.h"

namespace cmx::agent {
namespace {

// Searches stored cells for a piece of text and answers with their locations and display text as
// JSON. The request is parsed and its bounds are checked before the sheets are resolved to indexes
// and scanned in ascending order. A request that cannot be parsed comes back as an engine error;
// one that parses but asks too much or names an unknown sheet becomes a refusal stamped with the
// session version read at the start. Both outcomes pass through the answer cap.
std::string refused(const WorkbookSession& session, const std::string& version, RefusalCode code,
                    std::string message) {
  AgentRefusal out = refusal(code, std::move(message));
  out.version = version;
  return cap_answer(session, refusal_text(out));
}

}  // namespace

Result<std::string, EngineError> run_find_text_request(const WorkbookSession& session, std::string_view request) {
  if (request_too_long(request)) return request_too_long_answer(session);
  CMX_ASSIGN_OR_RETURN(json::FindRequest find, parse_find_request(request));
  const std::string version = session::session_version(session);
  // An empty needle is found at position 0 of any string, so without this check each stored cell
  // would match.
  if (find.text.empty()) return refused(session, version, RefusalCode::InvalidStep, "search text is empty");
  const uint32_t limit = find.limit.value_or(kDefaultFindLimit);
  if (limit == 0) return refused(session, version, RefusalCode::InvalidStep, "limit must be positive");
  if (limit > kMaxFindLimit) {
    return refused(session, version, RefusalCode::LimitExceeded,
                   "a search returns at most " + std::to_string(kMaxFindLimit) + " matches");
  }
  const SheetKeys keys = agent_sheet_keys(session);
  const model::WorkbookModel& workbook = session.model;

  std::vector<uint32_t> sheets;
  // Leaving the ids out searches all sheets; a list that is present but empty leaves `sheets`
  // empty and matches nothing.
  if (find.sheet_ids) {
    for (const std::string& id : *find.sheet_ids) {
      const std::optional<uint32_t> sheet = sheet_of_key(session, keys, id);
      if (!sheet) return refused(session, version, RefusalCode::MissingTarget,
                                        unknown_sheet_id_message(session, keys, id));
      sheets.push_back(*sheet);
    }
    // Sorting restores workbook order and lets `unique` drop repeats: indexes 2, 0, 2 become 0, 2,
    // so no cell is reported twice.
    std::sort(sheets.begin(), sheets.end());
    sheets.erase(std::unique(sheets.begin(), sheets.end()), sheets.end());
  } else {
    for (uint32_t i = 0; i < workbook.sheets.size(); ++i) sheets.push_back(i);
  }

  json::JsonValue::Array matches;
  size_t text_bytes = 0;
  bool truncated = false;
  for (uint32_t sheet : sheets) {
    for (const auto& [key, cell] : workbook.sheets[sheet].cells) {
      std::string display = model::cell_display_text(workbook.styles, workbook.date_system, cell);
      if (display.find(find.text) == std::string::npos) continue;
      // Tested after a match is found, so `truncated` means at least one more match exists: with
      // limit 100, exactly 100 matches give false and the 101st gives true.
      if (matches.size() == limit) {
        truncated = true;
        break;
      }
      // Counted before `display` is moved into the record below.
      text_bytes += display.size();
      if (text_bytes > kMaxAnswerTextBytes) {
        return refused(session, version, RefusalCode::LimitExceeded,
                       "a search returns at most " + std::to_string(kMaxAnswerTextBytes) + " bytes of text");
      }
      json::JsonObject match;
      match.insert("cell", json::cell_location_to_json_value(cell_location_of(keys, sheet, key.row, key.col)));
      match.insert("text", json::JsonValue(std::move(display)));
      matches.push_back(json::JsonValue(std::move(match)));
    }
    if (truncated) break;
  }

  json::JsonObject answer;
  answer.insert("version", json::JsonValue(version));
  answer.insert("matches", json::JsonValue(std::move(matches)));
  answer.insert("truncated", json::JsonValue(truncated));
  return cap_answer(session, success_text(std::move(answer)));
}

}  // namespace cmx::agent
