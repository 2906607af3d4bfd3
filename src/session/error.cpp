// The messages and debug forms of the session's EngineError variants, one per variant.
#include "session/error.h"

#include <charconv>
#include <cmath>

#include "session/quoted_text.h"

namespace cmx::session {

// Turns an EngineError into text, once as the message for the user and once as a diagnostic form.
// Both walk a switch over the kind and read just the fields that kind fills, so a new variant
// needs a case in the name, the message and the debug switch alike. The debug form starts from the
// kind's name and appends the payload, either in parentheses or as named fields. Cell lists,
// numbers and scales go through helpers that both forms share, and no state is kept between calls.
std::string_view engine_error_kind_name(EngineErrorKind kind) {
  switch (kind) {
    case EngineErrorKind::Package: return "Package";
    case EngineErrorKind::CollaborativeState: return "CollaborativeState";
    case EngineErrorKind::InvalidClientId: return "InvalidClientId";
    case EngineErrorKind::ClientIdConflict: return "ClientIdConflict";
    case EngineErrorKind::InvalidStateVector: return "InvalidStateVector";
    case EngineErrorKind::InvalidUpdate: return "InvalidUpdate";
    case EngineErrorKind::CollaborationDataTooLarge: return "CollaborationDataTooLarge";
    case EngineErrorKind::CollaborationPendingUpdatesTooMany: return "CollaborationPendingUpdatesTooMany";
    case EngineErrorKind::NotCollaborative: return "NotCollaborative";
    case EngineErrorKind::CollaborativeStructureOperation: return "CollaborativeStructureOperation";
    case EngineErrorKind::CollaborativeStructureChanged: return "CollaborativeStructureChanged";
    case EngineErrorKind::Spreadsheet: return "Spreadsheet";
    case EngineErrorKind::Operation: return "Operation";
    case EngineErrorKind::NoSheets: return "NoSheets";
    case EngineErrorKind::DuplicatePart: return "DuplicatePart";
    case EngineErrorKind::SheetOutOfRange: return "SheetOutOfRange";
    case EngineErrorKind::CellOutOfRange: return "CellOutOfRange";
    case EngineErrorKind::InvalidOperation: return "InvalidOperation";
    case EngineErrorKind::InvalidRequest: return "InvalidRequest";
    case EngineErrorKind::ChartFrameShifted: return "ChartFrameShifted";
    case EngineErrorKind::ProposalNotFound: return "ProposalNotFound";
    case EngineErrorKind::StaleProposal: return "StaleProposal";
    case EngineErrorKind::RangeTooLarge: return "RangeTooLarge";
    case EngineErrorKind::InvalidViewport: return "InvalidViewport";
    case EngineErrorKind::DisplayTooLarge: return "DisplayTooLarge";
    case EngineErrorKind::DisplayList: return "DisplayList";
    case EngineErrorKind::InvalidScale: return "InvalidScale";
    case EngineErrorKind::RenderTooLarge: return "RenderTooLarge";
    case EngineErrorKind::RenderAreaTooLarge: return "RenderAreaTooLarge";
    case EngineErrorKind::Raster: return "Raster";
  }
  // The switch names all thirty kinds and has no default, so only a value outside the enumerators
  // gets here.
  return "EngineError";
}

// Takes the scientific digits and exponent apart and sets the decimal point again by hand. For
// 0.25 the text is "2.5e-01": digits "25", exponent -1, point 0, which gives "0.25". Zero comes as
// "0e+00" and ends as "0".
std::string format_scale(float scale) {
  // NaN and the infinities must leave before the parsing below: their text holds no exponent, and
  // std::stoi would throw on it.
  if (std::isnan(scale)) return "NaN";
  if (std::isinf(scale)) return scale < 0 ? "-inf" : "inf";
  // The shortest digits come in scientific form; lay them out without the
  // exponent, padding with zeros on either side.
  char buf[64];
  // Without a precision argument to_chars writes the fewest digits that read back as the same
  // value. The argument must stay a float: widened to double, 0.1f would come out with a long tail
  // of digits.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, scale, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  const std::string_view text(buf, static_cast<size_t>(end - buf));
  const size_t e_pos = text.find('e');
  std::string digits;
  bool negative = false;
  // Keeps the sign apart and drops the point, so "-1.5" leaves the digits "15" and the negative
  // flag.
  for (char ch : text.substr(0, e_pos)) {
    if (ch == '-') negative = true;
    if (ch >= '0' && ch <= '9') digits += ch;
  }
  // std::stoi takes the sign and the leading zero of the exponent, so "+01" gives 1 and "-07"
  // gives -7.
  const int exponent = std::stoi(std::string(text.substr(e_pos + 1)));
  // The point sits after `point` digits.
  const int point = exponent + 1;
  std::string out = negative ? "-" : "";
  // Values below one: 0.05 is "5e-02", so point is -1 and one zero goes between "0." and the
  // digit.
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // Whole numbers: 1200 is "1.2e+03", so point is 4 and the digits "12" get two zeros. When
    // point equals the digit count, nothing is added.
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits: 12.5 is "1.25e+01", point is 2, and "125" splits into
    // "12" and "5".
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

namespace {

// Only the cell part of each address is written, not its sheet. An empty list gives an empty
// string.
std::string stale_cells(const std::vector<model::CellAddress>& cells) {
  std::string out;
  for (size_t idx = 0; idx < cells.size(); ++idx) {
    if (idx > 0) out += ", ";
    out += model::format_cell_ref(cells[idx].cell);
  }
  return out;
}

std::string num(uint64_t value) { return std::to_string(value); }

}  // namespace

// Texts from the layers below pass through bare or behind a short prefix, while the numbers are
// read by position, so whoever builds the error must fill n0, n1 and n2 in the order used here.
std::string engine_error_display(const EngineError& e) {
  switch (e.kind) {
    case EngineErrorKind::Package: return e.text;
    case EngineErrorKind::CollaborativeState: return "invalid collaborative workbook state: " + e.text;
    case EngineErrorKind::InvalidClientId:
      return "collaboration client ID " + num(e.n0) + " exceeds " + num(e.n1);
    case EngineErrorKind::ClientIdConflict:
      return "collaboration client ID " + num(e.n0) + " conflicts with the workbook bootstrap ID";
    case EngineErrorKind::InvalidStateVector:
      return "invalid " + std::string(kUpdateEncodingName) + " v1 state vector: " + e.text;
    case EngineErrorKind::InvalidUpdate:
      return "invalid " + std::string(kUpdateEncodingName) + " v1 update: " + e.text;
    case EngineErrorKind::CollaborationDataTooLarge:
      return "collaboration payload is " + num(e.n0) + " bytes, exceeds the " + num(e.n1) + "-byte limit";
    case EngineErrorKind::CollaborationPendingUpdatesTooMany:
      return "collaboration has " + num(e.n0) + " unresolved updates, exceeds the " + num(e.n1) + "-update limit";
    case EngineErrorKind::NotCollaborative: return "remote updates require a collaborative workbook";
    case EngineErrorKind::CollaborativeStructureOperation:
      return "structural operations are unavailable in collaborative mode";
    case EngineErrorKind::CollaborativeStructureChanged: return "remote update changes the frozen workbook structure";
    case EngineErrorKind::Spreadsheet:
      // The inner error is optional; when it is absent the message is empty instead of reading an
      // empty optional.
      return e.spreadsheet ? xml::parse_error_message(*e.spreadsheet) : std::string();
    case EngineErrorKind::Operation: return e.operation ? ops::ops_error_message(*e.operation) : std::string();
    case EngineErrorKind::NoSheets: return "workbook has no sheets";
    case EngineErrorKind::DuplicatePart: return "duplicate package part: " + e.text;
    case EngineErrorKind::SheetOutOfRange: return "sheet " + num(e.n0) + " out of range";
    case EngineErrorKind::CellOutOfRange:
      // Rows and columns count from zero in the model and from one in the message, so row 0,
      // column 0 reads "row 1, column 1". Widening to 64 bits before adding keeps the largest
      // index from wrapping to 0.
      return "cell row " + num(uint64_t{e.cell.row} + 1) + ", column " + num(uint64_t{e.cell.col} + 1) +
             " is out of range";
    case EngineErrorKind::InvalidOperation: return e.text;
    case EngineErrorKind::InvalidRequest: return "malformed request: " + e.text;
    case EngineErrorKind::ChartFrameShifted:
      return "chart frame " + e.text +
             " does not hold the chart part and anchor this op was recorded against; its drawing has changed";
    case EngineErrorKind::ProposalNotFound: return "no proposal " + e.text;
    case EngineErrorKind::StaleProposal: return "stale: " + stale_cells(e.cells);
    case EngineErrorKind::RangeTooLarge:
      // n0 and n1 are the rows and columns asked for; n2, the cap, is written twice, the second
      // time within the advice.
      return "range " + num(e.n0) + "x" + num(e.n1) + " exceeds the " + num(e.n2) +
             "-cell copy cap: a style or number-format edit takes at most " + num(e.n2) +
             " cells; split the range over several calls";
    case EngineErrorKind::InvalidViewport: return "viewport must have finite positive dimensions";
    case EngineErrorKind::DisplayTooLarge:
      return "requested viewport spans " + num(e.n0) + " cells, exceeds the " + num(e.n1) +
             "-cell display-list cap";
    case EngineErrorKind::DisplayList: return e.text;
    case EngineErrorKind::InvalidScale:
      // A positive scale out of a range's bounds says them; any other is not a scale.
      if (!e.text.empty() && std::isfinite(e.scale) && e.scale > 0) {
        // The text is the allowed bound, worded so that it can follow "must be" directly.
        return "scale " + format_scale(e.scale) + " draws this range smaller than one pixel; for this range scale "
               "must be " + e.text;
      }
      // Zero, negative, NaN and infinite scales end here, and so does an error that carries no
      // bounds text.
      return "scale must be a positive number, got " + format_scale(e.scale);
    case EngineErrorKind::RenderTooLarge:
      // The size is already joined as "{w}x{h}" in the text, so n0 and n1 stay unused and only the
      // cap comes from a number.
      return "requested render is " + e.text + "px, exceeds the " + num(e.n2) +
             "px per-side cap; narrow the range or lower scale";
    case EngineErrorKind::RenderAreaTooLarge:
      return "requested render is " + e.text + "px, exceeds the " + num(e.n2) +
             "-pixel allocation cap; narrow the range or lower scale";
    case EngineErrorKind::Raster: return e.text;
  }
  return std::string();
}

namespace {

// Values are written as given, so a caller quotes texts beforehand. The leading space parts the
// braces from the variant name: cells 12 and max 10 give " { cells: 12, max: 10 }".
std::string fields(std::initializer_list<std::pair<std::string_view, std::string>> items) {
  std::string out = " { ";
  bool first = true;
  for (const auto& [name, value] : items) {
    if (!first) out += ", ";
    first = false;
    out += std::string(name) + ": " + value;
  }
  return out + " }";
}

std::string tuple(const std::string& inner) { return "(" + inner + ")"; }

// Part `which` (0 width, 1 height) of a "{w}x{h}" render size.
std::string size_part(std::string_view size, int which) {
  // For "800x600" the cut is at index 3, so part 0 is "800" and part 1 is "600".
  const size_t x = size.find('x');
  // Without an "x" the whole text counts as the width and the height is empty.
  if (x == std::string_view::npos) return std::string(which == 0 ? size : std::string_view());
  return std::string(which == 0 ? size.substr(0, x) : size.substr(x + 1));
}

}  // namespace

// Cases are grouped by the shape of their payload, not in enumerator order.
std::string engine_error_debug(const EngineError& e) {
  std::string out(engine_error_kind_name(e.kind));
  switch (e.kind) {
    case EngineErrorKind::Package:
    case EngineErrorKind::CollaborativeState:
    case EngineErrorKind::InvalidStateVector:
    case EngineErrorKind::InvalidUpdate:
    case EngineErrorKind::DuplicatePart:
    case EngineErrorKind::InvalidOperation:
    case EngineErrorKind::InvalidRequest:
    case EngineErrorKind::ProposalNotFound:
    case EngineErrorKind::DisplayList:
    case EngineErrorKind::Raster: return out + tuple(quote_text(e.text));
    case EngineErrorKind::ChartFrameShifted: return out + fields({{"frame", quote_text(e.text)}});
    case EngineErrorKind::InvalidClientId: return out + fields({{"client_id", num(e.n0)}, {"max", num(e.n1)}});
    case EngineErrorKind::ClientIdConflict: return out + tuple(num(e.n0));
    case EngineErrorKind::CollaborationDataTooLarge: return out + fields({{"bytes", num(e.n0)}, {"max", num(e.n1)}});
    case EngineErrorKind::CollaborationPendingUpdatesTooMany:
      return out + fields({{"updates", num(e.n0)}, {"max", num(e.n1)}});
    case EngineErrorKind::Spreadsheet:
      return out + tuple(e.spreadsheet ? xml::parse_error_debug(*e.spreadsheet) : std::string());
    case EngineErrorKind::Operation: return out + tuple(e.operation ? ops::ops_error_debug(*e.operation) : "");
    case EngineErrorKind::SheetOutOfRange: return out + tuple(num(e.n0));
    // Gives the cell as a reference, where the message spells out row and column numbers.
    case EngineErrorKind::CellOutOfRange: return out + tuple(model::format_cell_ref(e.cell));
    // The brackets mark a list, so no cells at all still reads StaleProposal([]).
    case EngineErrorKind::StaleProposal: return out + tuple("[" + stale_cells(e.cells) + "]");
    case EngineErrorKind::RangeTooLarge:
      return out + fields({{"rows", num(e.n0)}, {"cols", num(e.n1)}, {"max", num(e.n2)}});
    case EngineErrorKind::DisplayTooLarge: return out + fields({{"cells", num(e.n0)}, {"max", num(e.n1)}});
    // Only the scale is shown; the bounds text that the message may use is left out.
    case EngineErrorKind::InvalidScale: return out + tuple(format_scale(e.scale));
    case EngineErrorKind::RenderTooLarge:
      // The size travels as one joined text, so it is cut apart again to give each side its own
      // field.
      return out + fields({{"width", size_part(e.text, 0)}, {"height", size_part(e.text, 1)}, {"max", num(e.n2)}});
    case EngineErrorKind::RenderAreaTooLarge:
      // The cap is named max_pixels here because it limits the area, not one side.
      return out + fields(
                       {{"width", size_part(e.text, 0)}, {"height", size_part(e.text, 1)}, {"max_pixels", num(e.n2)}});
    case EngineErrorKind::NotCollaborative:
    case EngineErrorKind::CollaborativeStructureOperation:
    case EngineErrorKind::CollaborativeStructureChanged:
    case EngineErrorKind::NoSheets:
    // These kinds carry no payload, so the name alone is the whole form.
    case EngineErrorKind::InvalidViewport: return out;
  }
  return out;
}

}  // namespace cmx::session
