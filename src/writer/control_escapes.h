// Characters XML 1.0 cannot carry that a source part held raw: the save
// writes them as "_xHHHH_", which readers of cell text decode back to the
// character, so no saved part is one a peer refuses to parse.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "opc/zip_writer.h"
#include "writer/save_plan.h"

namespace cmx::writer {

// Every live XML part of the plan in UTF-8 that holds a control other than
// tab, line feed and carriage return, or U+FFFE or U+FFFF, is replaced by a
// copy with each such character escaped; a part holding none keeps its bytes
// (a sealed one stays sealed, read through a window to tell). The copies are
// charged to the plan's budget.
Result<void, SpreadsheetParseError> escape_unexpressible_characters(SavePlan& plan);

// Passes a part's bytes on with each such character escaped, as the above
// writes a part it holds whole: for a part written while the archive is.
// A part that does not start as UTF-8 passes unchanged.
class EscapingSink final : public opc::EntrySink {
 public:
  explicit EscapingSink(opc::EntrySink& out) : out_(out) {}
  void write(std::string_view bytes) override;
  // Passed on as the source's own when nothing in them is escaped or held.
  void write_source(std::string_view bytes, uint64_t at) override;
  // Passes on what was held back for the characters that may follow.
  void finish();

 private:
  void pass(std::string_view bytes, bool last);

  opc::EntrySink& out_;
  // The part's first bytes until it can tell its encoding, then the bytes
  // that may begin U+FFFE or U+FFFF.
  std::string held_;
  std::string escaped_;
  bool started_ = false;
  bool utf8_ = true;
};

}  // namespace cmx::writer
