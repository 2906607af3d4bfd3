// The message of an id that names no sheet. Agents often pass a sheet's name
// where its id belongs; the list of ids with their names lets the next
// request be right.
#include <algorithm>

#include "agent/targets.h"
#include "base/echoed_text.h"
#include "session/quoted_text.h"

namespace cmx::agent {

std::string unknown_sheet_id_message(const WorkbookSession& session, const SheetKeys& keys,
                                     std::string_view id) {
  constexpr size_t kListed = 20;
  std::string out = "no sheet has the id " + echoed_text(id);
  const size_t count = std::min(keys.size(), session.model.sheets.size());
  if (count == 0) return out;
  out += "; sheet ids look like " + keys[0] + ", not names: ";
  for (size_t i = 0; i < count && i < kListed; ++i) {
    if (i > 0) out += ", ";
    out += keys[i] + " is " + session::quote_echoed_text(session.model.sheets[i].name);
  }
  if (count > kListed) out += " and " + std::to_string(count - kListed) + " more";
  return out;
}

}  // namespace cmx::agent
