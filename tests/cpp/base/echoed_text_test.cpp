// How messages echo input: short texts whole, long ones cut on a character with their length.
#include "base/echoed_text.h"

#include <gtest/gtest.h>

#include <string>

namespace cmx {
namespace {

TEST(EchoedText, ShortWholeLongCutOnACharacter) {
  const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E, four bytes
  struct Case {
    std::string_view name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"at the limit", std::string(64, 'x'), std::string(64, 'x')},
      {"one past", std::string(65, 'x'), std::string(64, 'x') + "... (65 bytes)"},
      // A four-byte character across the cut is dropped whole, at each of
      // its three inner positions.
      {"cut after its first byte", std::string(63, 'x') + clef + "y", std::string(63, 'x') + "... (68 bytes)"},
      {"cut after its second byte", std::string(62, 'x') + clef + "y", std::string(62, 'x') + "... (67 bytes)"},
      {"cut after its third byte", std::string(61, 'x') + clef + "y", std::string(61, 'x') + "... (66 bytes)"},
      {"ends with it", std::string(60, 'x') + clef + "y", std::string(60, 'x') + clef + "... (65 bytes)"},
      {"bytes that are not UTF-8 cut where they fall", std::string(70, '\x80'), std::string(61, '\x80') + "... (70 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(echoed_text(c.text), c.expected);
    EXPECT_EQ(std::string(echoed_prefix(c.text)) + echo_cut_note(c.text), c.expected);
  }
}

}  // namespace
}  // namespace cmx
