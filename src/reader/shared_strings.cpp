// The shared-strings part read in one streamed pass into SharedString items, noting rich-text entries.
#include "reader/shared_strings.h"

#include "reader/tables.h"
#include "xml/start_tag.h"

namespace cmx::reader {

using xml::XmlEvent;

Result<bool, SpreadsheetParseError> read_string_item_text(xml::PartStream& stream,
                                                          std::string& text) {
  const size_t depth = stream.depth();
  text.clear();
  bool has_runs = false;
  bool in_run = false;
  // Phonetic runs annotate the text (a reading guide); they are not part of it.
  bool in_phonetic = false;
  // Inside a text element: the item's own or a run's.
  bool in_text = false;
  // The item and its runs hold elements only: white space standing outside
  // their text elements (between runs, inside run properties) is layout, not
  // part of the string. A long run of it may come as several Text events, so
  // it is judged whole, when the run ends.
  size_t layout_from = std::string::npos;
  auto end_layout = [&] {
    if (layout_from != std::string::npos && text.find_first_not_of(" \t\r\n", layout_from) == std::string::npos) {
      text.resize(layout_from);
    }
    layout_from = std::string::npos;
  };
  while (true) {
    CMX_ASSIGN_OR_RETURN(const XmlEvent event, stream.next());
    if (event != XmlEvent::Text) end_layout();
    switch (event) {
      case XmlEvent::StartTag:
        if (stream.depth() == depth + 1 && stream.local_name() == "r") {
          has_runs = true;
          in_run = true;
        } else if (stream.depth() == depth + 1 && stream.local_name() == "rPh") {
          in_phonetic = true;
        } else if (stream.local_name() == "t" &&
                   (stream.depth() == depth + 1 || (in_run && stream.depth() == depth + 2))) {
          in_text = true;
        }
        break;
      case XmlEvent::Text: {
        if (in_phonetic) break;
        if (in_text) {
          end_layout();
        } else if (layout_from == std::string::npos) {
          layout_from = text.size();
        }
        stream.reader().append_text(text);
        break;
      }
      case XmlEvent::CData:
        if (!in_phonetic) stream.reader().append_text(text);
        break;
      case XmlEvent::Reference:
        return unexpected(SpreadsheetParseError::malformed(
            "unresolvable entity &" + std::string(stream.reader().name()) + ";"));
      case XmlEvent::EndTag:
        if (stream.depth() < depth) {
          CMX_TRY(xml::check_utf8(text));
          // Characters XML cannot carry travel as "_xHHHH_" in string items.
          if (text.find('_') != std::string::npos) text = unescape_cell_text(text);
          return has_runs;
        }
        if (stream.local_name() == "t") in_text = false;
        if (stream.depth() == depth) in_run = in_phonetic = false;
        break;
      case XmlEvent::Eof:
        return unexpected(SpreadsheetParseError::malformed("unexpected eof in text"));
      default:
        break;
    }
  }
}

Result<SharedStringTable, SpreadsheetParseError> read_shared_strings(std::string_view bytes) {
  SharedStringTable table;
  xml::PartStream stream(bytes);
  std::string text;
  TextArena texts;
  bool root_seen = false;
  while (true) {
    CMX_ASSIGN_OR_RETURN(const XmlEvent event, stream.next());
    if (event == XmlEvent::Eof) {
      // Refused here as the writer's reading of the part would refuse it.
      if (!root_seen) return unexpected(SpreadsheetParseError::malformed("xml part has no root"));
      if (stream.depth() > 0) return unexpected(SpreadsheetParseError::malformed("xml root is not closed"));
      return table;
    }
    root_seen = root_seen || event == XmlEvent::StartTag;
    if (event != XmlEvent::StartTag || stream.local_name() != "si") continue;
    if (table.items.size() >= MAX_SHARED_STRINGS)
      return unexpected(SpreadsheetParseError::of(xml::ParseErrorKind::TooManyStrings));
    CMX_ASSIGN_OR_RETURN(const bool has_runs, read_string_item_text(stream, text));
    if (has_runs) table.rich_string_items.insert(table.items.size());
    table.items.push_back(texts.make(text));
  }
}

TextTable shared_string_texts(const SharedStringTable& table) {
  size_t bytes = 0;
  for (const SharedString& item : table.items) bytes += item.size();
  TextTable texts;
  texts.reserve(table.items.size(), bytes);
  for (const SharedString& item : table.items) texts.push_back(item.view());
  return texts;
}

}  // namespace cmx::reader
