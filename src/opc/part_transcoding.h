// XML parts stored in UTF-16 (with a byte-order mark) or declared as
// ISO-8859-1 or windows-1252 are turned into UTF-8 as the archive is read, so that every
// reader of a part sees one encoding; the declaration is made to say so.
#pragma once

#include <string>
#include <string_view>

namespace cmx::opc {

// Whether a part of this name with these first bytes is such a part.
bool needs_transcoding(std::string_view name, std::string_view head);
// Whether a part of this name may be one, whatever its bytes (an XML or
// relationships part).
bool may_need_transcoding(std::string_view name);

// The part as UTF-8; false (and `bytes` untouched) when it cannot be read
// in its encoding (an odd length, an unpaired surrogate), which the XML
// reader then refuses in its own words.
bool transcode_to_utf8(std::string& bytes);

}  // namespace cmx::opc
