// Parts declared in single-byte code pages, decoded to UTF-8.
#include "opc/part_transcoding.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace cmx::opc {
namespace {

// Sends XML with a declared single-byte encoding through needs_transcoding and then
// transcode_to_utf8. The second rewrites its argument in place, so each row works on a copy. The
// text must become UTF-8 and the declaration must say so, with its quote style kept.
TEST(PartTranscoding, DeclaredSingleByteCodePages) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      // 0x80 to 0x9F are where the two code pages part.
      {"windows-1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><t>\x80 \x93q\x94 \xE9</t>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><t>\u20ac \u201cq\u201d \u00e9</t>"},
      {"cp1252 in any case", "<?xml version='1.0' encoding='CP1252'?><t>\x96</t>",
       "<?xml version='1.0' encoding='UTF-8'?><t>\u2013</t>"},
      {"iso-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><t>\x80\xE9</t>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><t>\u0080\u00e9</t>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(needs_transcoding("xl/sharedStrings.xml", c.bytes));
    std::string bytes = c.bytes;
    ASSERT_TRUE(transcode_to_utf8(bytes));
    EXPECT_EQ(bytes, c.expected);
  }
  // These bytes were accepted above under an .xml name, so here the part name alone rules them
  // out. The next check shows that windows-1251 is not picked up.
  EXPECT_FALSE(needs_transcoding("xl/media/image1.png", cases[0].bytes));
  EXPECT_FALSE(needs_transcoding("a.xml", "<?xml version=\"1.0\" encoding=\"windows-1251\"?><t/>"));
}

}  // namespace
}  // namespace cmx::opc
