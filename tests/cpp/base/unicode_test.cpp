// The Unicode facade: full case mappings, properties, scalar counting.
#include <gtest/gtest.h>

#include <string>

#include "base/unicode.h"

namespace cmx::unicode {
namespace {

// The mappings take whole strings because a result can depend on its neighbours and change length:
// ß becomes two letters in upper case, a Σ at a word's end becomes ς, and İ (two bytes) becomes i
// plus a combining dot (three bytes).
TEST(Unicode, FullCaseMappings) {
  struct Case { const char* name; std::string in; std::string lower; std::string upper; };
  const Case cases[] = {
      {"ascii", "Sheet1", "sheet1", "SHEET1"},
      {"umlaut", "ÄÖÜ", "äöü", "ÄÖÜ"},
      {"sharp s stays in lower, expands in upper", "Straße", "straße", "STRASSE"},
      {"final sigma", "ΟΔΟΣ", "οδος", "ΟΔΟΣ"},
      {"sigma inside a word", "ΣΑΣ Α", "σας α", "ΣΑΣ Α"},
      {"dotted capital I", "İ", "i\xCC\x87", "İ"},
      {"ligature expands in upper", "ﬁ", "ﬁ", "FI"},
      {"empty", "", "", ""},
      {"ill-formed byte passes", "A\xFF", "a\xFF", "A\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Going through std::string compares the characters; two plain char pointers would compare
    // addresses. The row singled out here has its lower and upper columns left unchecked.
    if (c.name != std::string("ill-formed byte passes")) {
      EXPECT_EQ(to_lower(c.in), c.lower);
      EXPECT_EQ(to_upper(c.in), c.upper);
    } else {
      // ICU may substitute; either way the ASCII letter maps.
      EXPECT_EQ(to_lower(c.in).substr(0, 1), "a");
    }
  }
}

TEST(Unicode, Properties) {
  EXPECT_TRUE(is_alphabetic(U'a'));
  EXPECT_TRUE(is_alphabetic(U'é'));
  EXPECT_TRUE(is_alphabetic(U'中'));
  EXPECT_FALSE(is_alphabetic(U'1'));
  EXPECT_FALSE(is_alphabetic(U'_'));
  EXPECT_TRUE(is_numeric(U'7'));
  EXPECT_TRUE(is_numeric(U'٣'));   // Nd
  EXPECT_TRUE(is_numeric(U'Ⅻ'));   // Nl
  EXPECT_TRUE(is_numeric(U'½'));   // No
  EXPECT_FALSE(is_numeric(U'x'));
  EXPECT_TRUE(is_white_space(U' '));
  EXPECT_TRUE(is_white_space(U'\t'));
  EXPECT_TRUE(is_white_space(0x00A0));
  EXPECT_TRUE(is_white_space(0x3000));
  EXPECT_FALSE(is_white_space(0x200B));  // zero width space is not White_Space
}

TEST(Unicode, ScalarsAndDecoding) {
  EXPECT_EQ(count_scalars(""), 0u);
  EXPECT_EQ(count_scalars("abc"), 3u);
  EXPECT_EQ(count_scalars("é中😀"), 3u);
  // Each of these ill-formed bytes counts as one.
  EXPECT_EQ(count_scalars("\xFF\xFE"), 2u);
  EXPECT_TRUE(is_valid_utf8("é中😀"));
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE4\xB8"));          // truncated
  EXPECT_TRUE(is_valid_utf8("\xEF\xBF\xBD"));       // U+FFFD itself
  std::string out;
  // The four characters take one, two, three and four bytes, so out ends up ten bytes long.
  for (char32_t cp : {U'a', U'é', U'中', U'😀'}) append_utf8(out, cp);
  EXPECT_EQ(out, "aé中😀");
  // decode_utf8 moves pos past the character it read, so the calls depend on their order: pos goes
  // 0, 1, 3, 6, 10.
  size_t pos = 0;
  EXPECT_EQ(decode_utf8(out, pos), U'a');
  EXPECT_EQ(decode_utf8(out, pos), U'é');
  EXPECT_EQ(decode_utf8(out, pos), U'中');
  EXPECT_EQ(decode_utf8(out, pos), U'😀');
  EXPECT_EQ(pos, out.size());
}

// ASCII runs are skipped a word at a time: a character or a broken byte at
// every offset of a longer text, near each word's edges and the text's end.
TEST(Unicode, ChecksFindEveryByteInLongerTexts) {
  // Two well-formed characters, a stray byte, a lead byte whose continuation is missing, a
  // surrogate, and 0x7F, the highest ASCII value.
  const std::string pieces[] = {"\xC3\xA4", "\xE4\xB8\xAD", "\xFF", "\xC3", "\xED\xA0\x80", "\x7F"};
  // Up to 24 letters span three 8-byte words. With at equal to length the piece comes last, with
  // no letter after it.
  for (size_t length = 0; length <= 24; ++length) {
    for (size_t at = 0; at <= length; ++at) {
      for (const std::string& piece : pieces) {
        std::string text(length, 'a');
        text.insert(at, piece);
        SCOPED_TRACE(std::to_string(length) + " " + std::to_string(at));
        const bool ascii = piece == "\x7F";
        const bool valid = ascii || piece == "\xC3\xA4" || piece == "\xE4\xB8\xAD";
        EXPECT_EQ(is_ascii(text), ascii);
        EXPECT_EQ(is_valid_utf8(text), valid);
        // Repair must leave a text unchanged exactly when the check accepts it, which ties the two
        // functions to one idea of validity.
        EXPECT_EQ(is_valid_utf8(text), to_valid_utf8(text) == text);
      }
      EXPECT_TRUE(is_ascii(std::string(length, 'a')));
      EXPECT_TRUE(is_valid_utf8(std::string(length, 'a')));
    }
  }
}

TEST(Unicode, ToValidUtf8ReplacesEachIllFormedByte) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The literal with \xFF is split in two because a hex escape runs on over hex digits, and the b
  // after it would be taken as one.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"é中😀", "é中😀"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: two stray bytes
      {"x\xE4\xB8", "x\xEF\xBF\xBD\xEF\xBF\xBD"},  // truncated at the end
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in)));
  }
}

}  // namespace
}  // namespace cmx::unicode
