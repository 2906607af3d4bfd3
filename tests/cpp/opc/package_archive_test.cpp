// The package's entry rule: counts, names, duplicates, the inflated budget,
// refusals passed on from the ZIP reader, and part lookup.
#include "opc/package_archive.h"

#include <gtest/gtest.h>

#include "zip_builder.h"

namespace cmx::opc {
namespace {

using testing::build_zip;
using testing::TestEntry;

// Reads the zip under the given limits and folds the result into one string, "ok" or the error's
// message, so that the tables below can compare outcomes as text. The span only views the zip's
// bytes, and the parts are dropped on return; tests that look at the parts call
// read_package_archive themselves.
std::string read_message(const std::string& zip, const PackageLimits& limits = {}) {
  auto parts = read_package_archive(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(zip.data()), zip.size()), limits);
  if (parts.has_value()) return "ok";
  return package_error_message(parts.error());
}

// Builds one entry per name, in the order given, with the one-byte content "x". Repeated names are
// kept as they are, which the duplicate cases rely on.
std::vector<TestEntry> named(std::initializer_list<std::string> names) {
  std::vector<TestEntry> entries;
  for (const std::string& name : names) entries.push_back({.name = name, .content = "x"});
  return entries;
}

// Backslashes count as separators, letters are lowered, and empty and "." segments vanish. A name
// is refused when it starts with a separator, has a colon as its second character, holds a ".."
// segment, or has nothing left: "./." drops both segments and so ends as nullopt. In "a/b:c" the
// colon comes fourth, so that name passes.
TEST(NormalizeEntryPath, Table) {
  struct Case {
    std::string_view name;
    // No value means the name is refused; a value is the exact normalized spelling.
    std::optional<std::string> expected;
  };
  // The sigma row shows that lowering looks at a letter's place in the word: the same capital
  // becomes \xCF\x83 at the start and \xCF\x82 at the end, so lowering letter by letter would not
  // give the expected bytes.
  const Case cases[] = {
      {"xl\\worksheets\\Sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"./xl//styles.xml", "xl/styles.xml"},
      {"docProps/", "docprops"},
      {"a/b:c", "a/b:c"},
      {"a/./b.xml", "a/b.xml"},
      {"\xCE\xA3\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x82"},  // final sigma
      {"\xC3\x84/B.xml", "\xC3\xA4/b.xml"},
      {"/xl/a.xml", std::nullopt},
      {"\\xl\\a.xml", std::nullopt},
      {"C:/a.xml", std::nullopt},
      {"a:b", std::nullopt},
      {"a/../b", std::nullopt},
      {"a/..", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"./.", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_entry_path(c.name), c.expected);
  }
}

TEST(ReadPackageArchive, KeepsFilesInOrderAndSkipsDirectories) {
  // Names ending in a slash are directories and yield no part. "../evil/" would be refused as a
  // file for its ".." segment, yet here it is skipped, so the directory test has to come before
  // the path rule. The stored entry sits beside deflated ones to show that the method does not
  // matter to the order.
  const std::string zip = build_zip({{.name = "xl/", .content = ""},
                                     {.name = "xl/workbook.xml", .content = "<w/>"},
                                     {.name = "[Content_Types].xml", .content = "<T/>", .method = 0},
                                     {.name = "../evil/", .content = ""}});
  auto parts = read_package_archive(zip);
  ASSERT_TRUE(parts.has_value()) << package_error_message(parts.error());
  // Must stop the test on failure, since the next lines index both parts.
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0], (PackagePart{"xl/workbook.xml", "<w/>"}));
  EXPECT_EQ((*parts)[1], (PackagePart{"[Content_Types].xml", "<T/>"}));
}

TEST(ReadPackageArchive, EntryCountIncludesDirectories) {
  // One count on the limit and one just past it. With i = 5000 also divisible by ten, the entry
  // that tips the count is itself a directory: both archives hold 4500 files, and they differ by a
  // single directory, 500 against 501. Counting files alone would let both through.
  for (size_t count : {size_t{5000}, size_t{5001}}) {
    SCOPED_TRACE(count);
    std::vector<TestEntry> entries;
    for (size_t i = 0; i < count; ++i) {
      const bool dir = i % 10 == 0;
      std::string name = std::to_string(i);
      name.append(dir ? "/" : ".xml");
      // Stored entries keep the thousands of members cheap to build, and directories carry no
      // content.
      entries.push_back({.name = std::move(name), .content = dir ? "" : "x", .method = 0});
    }
    EXPECT_EQ(read_message(build_zip(entries)), count == 5000 ? "ok" : "zip entry count exceeds 5000");
  }
}

// The message quotes the offending name as the archive lists it, not its normalized form. For a
// duplicate that is the later of the two entries, so "xl/Workbook.xml" followed by
// "XL/workbook.xml" reports the second spelling.
TEST(ReadPackageArchive, RefusesUnsafeAndDuplicateNames) {
  struct Case {
    std::string_view label;
    std::vector<TestEntry> entries;
    std::string message;
  };
  // In the last row the name has 3 + 5000 = 5003 bytes. The message shows its first 64, "../" and
  // 61 letters, then the full length, so a huge name cannot swell the error text.
  const Case cases[] = {
      {"case", named({"xl/Workbook.xml", "XL/workbook.xml"}),
       "duplicate normalized zip entry path: XL/workbook.xml"},
      {"backslash", named({"xl\\a.xml", "xl/a.xml"}), "duplicate normalized zip entry path: xl/a.xml"},
      {"dot segment", named({"./a.xml", "a.xml"}), "duplicate normalized zip entry path: a.xml"},
      {"same name twice", named({"a.xml", "a.xml"}), "duplicate normalized zip entry path: a.xml"},
      {"dot-dot file", named({"../evil"}), "unsafe zip entry path: ../evil"},
      {"empty name", named({""}), "unsafe zip entry path: "},
      {"drive", named({"C:/x.xml"}), "unsafe zip entry path: C:/x.xml"},
      {"colon second", named({"a:b"}), "unsafe zip entry path: a:b"},
      {"absolute", named({"/x.xml"}), "unsafe zip entry path: /x.xml"},
      {"absolute backslash", named({"\\x.xml"}), "unsafe zip entry path: \\x.xml"},
      {"safe colon and dot", named({"a/b:c", "a/./b.xml"}), "ok"},
      {"huge unsafe name shown cut", named({"../" + std::string(5000, 'e')}),
       "unsafe zip entry path: ../" + std::string(61, 'e') + "... (5003 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read_message(build_zip(c.entries)), c.message);
  }
}

TEST(ReadPackageArchive, PassesOnZipRefusals) {
  struct Case {
    std::string_view label;
    // Owned strings, because several rows are built from temporaries and some hold zero bytes.
    // Those rows pass an explicit length, as a plain literal would end at its first zero.
    std::string zip;
    std::string message;
  };
  const std::string kNoEnd = "bad zip: no end of central directory record";
  // Follows kNoEnd when the bytes match none of the kinds the reader can name. Rows that get a
  // more telling hint spell their message out in full.
  const std::string kUnrecognised =
      "; the data is not an .xlsx package, nor text or another kind of file recognised here; pass the bytes of an "
      ".xlsx file";
  std::string truncated = build_zip(named({"a.xml", "b.xml"}));
  // The end of central directory record closes a ZIP file and takes at least 22 bytes, so losing 5
  // leaves it incomplete. The start of the file is untouched, which is why the message can still
  // say that the data begins as a ZIP package.
  truncated.resize(truncated.size() - 5);
  // Kinds are told apart by their first bytes, and near misses are included to pin the edges.
  // Seven of the eight signature bytes are not enough for a compound file, a byte-order mark
  // followed by binary is not text, and a character cut at the very end still counts as text. Rows
  // that do have a directory fail later, at opening an entry or at reading it.
  const Case cases[] = {
      // Bytes that hold no ZIP directory are named where that is cheap to see.
      {"empty", "", "bad zip: no end of central directory record; the data is empty (0 bytes); pass the bytes of an "
                    ".xlsx file"},
      {"not a zip", "hello", "bad zip: no end of central directory record; the data is plain text such as CSV, not "
                             "an .xlsx package; read it as text, or save it as .xlsx first"},
      {"markup", " <table>", "bad zip: no end of central directory record; the data is markup text such as HTML or "
                             "XML, not an .xlsx package; read it as text, or save it as .xlsx first"},
      {"binary", std::string("\x01\x02\x00\x7f", 4), kNoEnd + kUnrecognised},
      {"utf-16 text", std::string("\xFF\xFEh\0i\0,\0\r\0\n\0", 12),
       "bad zip: no end of central directory record; the data is UTF-16 plain text such as CSV, not an .xlsx "
       "package; read it as text, or save it as .xlsx first"},
      {"utf-16 markup, big-endian", std::string("\xFE\xFF\0 \0<\0t", 8),
       "bad zip: no end of central directory record; the data is UTF-16 markup text such as HTML or XML, not an "
       ".xlsx package; read it as text, or save it as .xlsx first"},
      {"a byte-order mark before binary", std::string("\xFF\xFE\x01\0", 4),
       kNoEnd + kUnrecognised},
      {"cut inside a character", "caf\xC3", "bad zip: no end of central directory record; the data is plain text "
                                           "such as CSV, not an .xlsx package; read it as text, or save it as .xlsx "
                                           "first"},
      // Legacy workbooks and encrypted packages are OLE compound files, known by their signature.
      {"compound file", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0'),
       "not an xlsx package: the data is an OLE compound file, as a legacy .xls workbook or an encrypted "
       "(password-protected) .xlsx is"},
      {"signature cut short", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7),
       kNoEnd + kUnrecognised},
      {"truncated", truncated,
       "bad zip: no end of central directory record; the data begins as a ZIP package but its end is missing, as a "
       "truncated or partly downloaded file's is; obtain the whole file again"},
      {"encrypted", build_zip({{.name = "a.xml", .content = "x", .flags = 1}}),
       "bad zip entry: encrypted entries are not supported"},
      {"unknown method", build_zip({{.name = "a.xml", .content = "x", .method = 99}}),
       "bad zip entry: unsupported compression method 99"},
      {"bad crc", build_zip({{.name = "a.xml", .content = "abc", .crc = 7}}),
       "read failed for a.xml: invalid checksum"},
      // Entries that read another's bytes name the part that does.
      {"shared data", build_zip({{.name = "xl/a.xml", .content = "<a/>"},
                                 {.name = "xl/b.xml", .content = "<a/>", .listed_offset = 0}}),
       "bad zip entry: data of xl/b.xml overlaps another entry or the central directory"},
      // The entry is opened before its name is judged: an encrypted
      // directory is refused too.
      {"encrypted directory", build_zip({{.name = "d/", .content = "", .flags = 1}}),
       "bad zip entry: encrypted entries are not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read_message(c.zip), c.message);
  }
}

// The entries' data is whole; it is the directory that lists a wrong compressed size. Where this
// shows decides the wording: a deflated entry opens and fails while it is read, so the message
// names the part, while the other two are refused at opening and are named by their index.
TEST(ReadPackageArchive, TruncatedEntryData) {
  struct Case {
    std::string_view label;
    TestEntry entry;
    std::string_view message;
  };
  const std::string text(4000, 't');
  // With 10 bytes listed, the inflater runs out of input before the stream ends. A stored entry
  // must list equal sizes, and 10 is not 4000. The last row lists 1,048,576 bytes, far more than
  // the whole archive holds.
  const Case cases[] = {
      {"deflate stream cut short", {.name = "a.xml", .content = text, .listed_compressed_size = 10},
       "read failed for a.xml: corrupt deflate stream"},
      {"stored sizes differ", {.name = "a.xml", .content = text, .method = 0, .listed_compressed_size = 10},
       "bad zip entry: stored entry 0 has differing sizes"},
      {"data past the end", {.name = "a.xml", .content = text, .listed_compressed_size = 1 << 20},
       "bad zip entry: data of entry 0 lies outside the archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read_message(build_zip({c.entry})), c.message);
  }
}

// Some writers separate names with backslashes: the name is kept as listed,
// and lookups by the part's name find it.
TEST(ReadPackageArchive, BackslashNameOpensAndIsFoundByItsPartName) {
  // The zip is a temporary that is gone after this statement, while the parts are read below:
  // parts that are not sealed hold their own bytes.
  auto parts = read_package_archive(build_zip({{.name = "xl\\workbook.xml", .content = "<w/>"}}));
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ((*parts)[0].name, "xl\\workbook.xml");
  // Separators are folded on both sides of the comparison, so either spelling finds the part. The
  // index must agree with the scan, also when the name asked for has a leading slash and a capital
  // letter.
  EXPECT_EQ(find_package_part(*parts, "xl/workbook.xml"), "<w/>");
  EXPECT_EQ(find_package_part(*parts, "xl\\workbook.xml"), "<w/>");
  EXPECT_EQ(PartIndex(*parts).find("/xl/Workbook.xml"), "<w/>");
}

// Packages of the OpenDocument family name themselves in a "mimetype" entry.
TEST(OpenDocumentPackage, NamedByItsMediaType) {
  struct Case {
    std::string_view label;
    std::vector<PackagePart> parts;
    std::string_view message;  // empty: not one
  };
  // The spreadsheet type gets its own wording, and other types of the family are quoted, with the
  // trailing line break of the second row trimmed. A [Content_Types].xml part outweighs the
  // mimetype entry, and a mimetype outside the family, as in an EPUB, is not claimed.
  const Case cases[] = {
      {"spreadsheet", {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", "<x/>"}},
       "not an xlsx package: the data is an OpenDocument spreadsheet (.ods)"},
      {"text document", {{"mimetype", "application/vnd.oasis.opendocument.text\n"}},
       "not an xlsx package: the data is an OpenDocument file (application/vnd.oasis.opendocument.text)"},
      {"an xlsx package that holds such an entry",
       {{"[Content_Types].xml", "<Types/>"}, {"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}}, ""},
      {"another media type", {{"mimetype", "application/epub+zip"}}, ""},
      {"no mimetype", {{"content.xml", "<x/>"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<PackageError> error = open_document_package(c.parts);
    // No error becomes an empty string, which matches the empty message of the rows that expect
    // none.
    EXPECT_EQ(error ? package_error_message(*error) : std::string(), c.message);
  }
}

// A package of the same family names its main part's kind in [Content_Types].xml.
TEST(OtherOfficePackage, NamedByItsMainContentType) {
  constexpr std::string_view kPrefix = "application/vnd.openxmlformats-officedocument.";
  // Writes a content-types part with one Override per given type, in order. The part names are all
  // "/p", so the verdict can rest on the content types alone.
  auto types = [&](std::vector<std::string> overrides) {
    std::string text = "<Types><Default Extension=\"xml\" ContentType=\"application/xml\"/>";
    for (const std::string& type : overrides) text += "<Override PartName=\"/p\" ContentType=\"" + type + "\"/>";
    return std::vector<PackagePart>{{"[Content_Types].xml", text + "</Types>"}};
  };
  struct Case {
    std::string_view label;
    std::vector<PackagePart> parts;
    std::string_view message;  // empty: not one
  };
  const std::string word = std::string(kPrefix) + "wordprocessingml.document.main+xml";
  // The scan has to look past types that are not a main part, as the styles come first in the
  // first row. A workbook's main type settles the matter even when a document's main type follows
  // it, since a workbook may embed one. Attributes in single quotes count too, and a part merely
  // named word/document.xml proves nothing.
  const Case cases[] = {
      {"word-processing document after its styles",
       types({std::string(kPrefix) + "wordprocessingml.styles+xml", word}),
       "not an xlsx package: the data is a word-processing document (.docx), whose main part has the content type "
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml; open it with an "
       "application for that kind of document, or pass an .xlsx workbook"},
      {"presentation in single quotes",
       {{"[Content_Types].xml", "<Types><Override ContentType='" + std::string(kPrefix) +
                                    "presentationml.presentation.main+xml'/></Types>"}},
       "not an xlsx package: the data is a presentation (.pptx), whose main part has the content type "
       "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml; open it with an "
       "application for that kind of document, or pass an .xlsx workbook"},
      {"a workbook embedding a document", types({std::string(kPrefix) + "spreadsheetml.sheet.main+xml", word}), ""},
      {"no main part", types({std::string(kPrefix) + "wordprocessingml.styles+xml"}), ""},
      {"no content types", {{"word/document.xml", "<x/>"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<PackageError> error = other_office_package(c.parts);
    EXPECT_EQ(error ? package_error_message(*error) : std::string(), c.message);
  }
}

TEST(ReadPackageArchive, EmptyArchiveYieldsNoParts) {
  // An archive with no entries is still a valid ZIP, so it opens and gives an empty list. Zero
  // bytes of input are another matter and are refused for having no end record.
  auto parts = read_package_archive(build_zip({}));
  ASSERT_TRUE(parts.has_value());
  EXPECT_TRUE(parts->empty());
}

// The inflated budget, reached with long runs of zeros rather than a huge
// fixture: exactly 2^29 bytes open, one more fails, across two entries.
TEST(ReadPackageArchive, InflatedBudgetBoundary) {
  for (uint64_t extra : {uint64_t{0}, uint64_t{1}}) {
    SCOPED_TRACE(extra);
    // The first part leaves exactly 10 bytes of the budget. The second then holds 10, which fits,
    // or 11, which does not, so the budget has to be carried from one part to the next.
    const std::string zip = build_zip({{.name = "a.bin", .zeros = MAX_INFLATED_BYTES - 10},
                                       {.name = "b.bin", .content = std::string(10 + extra, 'b')}});
    // Deflate shrinks a run of zeros by about a thousand to one at best, so half a gigabyte takes
    // roughly half a megabyte here. The check guards against a fixture that grows to its inflated
    // size.
    EXPECT_LT(zip.size(), 1u << 20);
    EXPECT_EQ(read_message(zip), extra == 0 ? "ok" : "inflated size exceeds 536870912 bytes");
  }
}

TEST(ReadPackageArchive, BudgetStopsABombEarly) {
  // A lowered budget shows the cap: the single entry inflates only to the
  // budget plus one byte before the refusal.
  const std::string zip = build_zip({{.name = "bomb", .zeros = 64 << 20}});
  // The message names the standard limit of 536870912 bytes even when a test lowers the budget to
  // 1000, so the text cannot be used to tell which budget was in force.
  EXPECT_EQ(read_message(zip, PackageLimits{.max_inflated_bytes = 1000}),
            "inflated size exceeds 536870912 bytes");
  // A size equal to the budget passes; the limit is inclusive.
  EXPECT_EQ(read_message(zip, PackageLimits{.max_inflated_bytes = 64 << 20}), "ok");
}

TEST(ReadPackageArchive, TranscodedPartsCountAsDecoded) {
  // 1,000 Latin-1 bytes of "\xE9" decode to 2,000; 1,007 UTF-16 characters
  // of ASCII take 2,016 bytes stored and 1,007 decoded.
  const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><x>" + std::string(1000, '\xE9') + "</x>";
  // A byte-order mark, then for each ASCII character its own byte and a zero byte, which is UTF-16
  // in little-endian order.
  std::string utf16 = "\xFF\xFE";
  // The braces make a string of these two characters. Parentheses would choose the constructor
  // that takes a count and a character.
  for (char ch : "<x>" + std::string(1000, 'a') + "</x>") utf16 += std::string{ch, '\0'};
  struct Case {
    std::string_view label;
    std::vector<TestEntry> entries;
    uint64_t budget;
    std::string_view message;
  };
  // Budgets are set relative to the stored size, 1050 bytes. Decoding adds one byte for each of
  // the 1000 accented letters, so 500 bytes of headroom is too little and 1500 is enough.
  const uint64_t stored = latin1.size();
  // The .bin row holds the same Latin-1 bytes but is not decoded, so it fits where the .xml part
  // did not. In the UTF-16 rows the first part counts as 1007 once decoded: with 900 more that is
  // 1907 of 2500, though the stored sizes add up to 2916. With 1600 more it is 2607 and is
  // refused.
  const Case cases[] = {
      {"latin-1 grows past the budget", {{.name = "a.xml", .content = latin1}}, stored + 500,
       "inflated size exceeds 536870912 bytes"},
      {"latin-1 grown within the budget", {{.name = "a.xml", .content = latin1}}, stored + 1500, "ok"},
      {"the same bytes in a part read as they are", {{.name = "a.bin", .content = latin1}}, stored + 500, "ok"},
      {"utf-16 shrinks, leaving room for the next part",
       {{.name = "a.xml", .content = utf16}, {.name = "b.bin", .content = std::string(900, 'b')}}, 2500, "ok"},
      {"the next part past what is left",
       {{.name = "a.xml", .content = utf16}, {.name = "b.bin", .content = std::string(1600, 'b')}}, 2500,
       "inflated size exceeds 536870912 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read_message(build_zip(c.entries), PackageLimits{.max_inflated_bytes = c.budget}), c.message);
  }
}

// The directory alone refuses only what reading refuses, with the same
// error unless an earlier part's content fails first; what it cannot tell
// from the directory it leaves to the reading.
TEST(CheckPackageDirectory, RefusesWhatReadingRefusesAlike) {
  std::string utf16 = "\xFF\xFE";
  for (char ch : "<x>" + std::string(1000, 'a') + "</x>") utf16 += std::string{ch, '\0'};
  std::vector<TestEntry> many;
  // The loop includes 5000 itself, giving 5001 entries, one past the limit.
  for (int i = 0; i <= 5000; ++i) many.push_back({.name = "p" + std::to_string(i), .content = "x", .method = 0});
  struct Case {
    std::string_view label;
    std::vector<TestEntry> entries;
    uint64_t budget;
    // What check_package_directory reports from the listed names and sizes; `read` below is what
    // the full read of the same zip reports. The two columns differ where the failure lies in the
    // content.
    std::string_view directory;  // empty: nothing refused
    std::string_view read;
  };
  const std::string_view kInflated = "inflated size exceeds 536870912 bytes";
  // For .bin parts the listed sizes can be added up: 900 + 200 is past 1000. An .xml part may
  // decode to fewer bytes, so 2016 + 900 against 2500 proves nothing and must not be refused from
  // the directory. In the last row reading goes entry by entry and meets the bad checksum first,
  // while the directory check sees just the bad name.
  const Case cases[] = {
      {"sound", named({"a.xml", "b.xml"}), MAX_INFLATED_BYTES, "", "ok"},
      {"unsafe name", named({"a.xml", "../b.xml"}), MAX_INFLATED_BYTES, "unsafe zip entry path: ../b.xml",
       "unsafe zip entry path: ../b.xml"},
      {"repeated name", named({"a.xml", "A.XML"}), MAX_INFLATED_BYTES,
       "duplicate normalized zip entry path: A.XML", "duplicate normalized zip entry path: A.XML"},
      {"stored sizes differ", {{.name = "a.bin", .content = "abc", .method = 0, .listed_compressed_size = 2}},
       MAX_INFLATED_BYTES, "bad zip entry: stored entry 0 has differing sizes",
       "bad zip entry: stored entry 0 has differing sizes"},
      {"too many entries", many, MAX_INFLATED_BYTES, "zip entry count exceeds 5000", "zip entry count exceeds 5000"},
      {"declared past the budget", {{.name = "a.bin", .content = std::string(900, 'a')}, {.name = "b.bin",
       .content = std::string(200, 'b')}}, 1000, kInflated, kInflated},
      {"an xml part may shrink, so the next is left to the reading",
       {{.name = "a.xml", .content = utf16}, {.name = "b.bin", .content = std::string(900, 'b')}}, 2500, "", "ok"},
      {"content is the reading's", {{.name = "a.xml", .content = "abc", .crc = 7}}, MAX_INFLATED_BYTES, "",
       "read failed for a.xml: invalid checksum"},
      {"an earlier part's content fails first",
       {{.name = "a.xml", .content = "abc", .crc = 7}, {.name = "../b.xml", .content = "x"}}, MAX_INFLATED_BYTES,
       "unsafe zip entry path: ../b.xml", "read failed for a.xml: invalid checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string zip = build_zip(c.entries);
    auto archive = ZipArchive::open(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(zip.data()), zip.size()));
    ASSERT_TRUE(archive.has_value());
    std::vector<ZipEntry> entries;
    // Collects the directory's entries without opening one, so the check has no content to judge
    // by.
    for (size_t i = 0; i < archive->entry_count(); ++i) entries.push_back(archive->entry(i));
    const PackageLimits limits{.max_inflated_bytes = c.budget};
    const auto checked = check_package_directory(entries, limits);
    EXPECT_EQ(checked.has_value() ? std::string() : package_error_message(checked.error()), c.directory);
    // The same zip and limits go through the full read, so both columns describe one archive.
    EXPECT_EQ(read_message(zip, limits), c.read);
  }
}

TEST(ValidatePackageEntries, SameRuleOnTheWriteSide) {
  struct Case {
    std::string_view label;
    std::vector<PackagePart> parts;
    std::string_view message;
  };
  // These are parts about to be written, not entries of a zip, so a trailing slash marks no
  // directory. "d/" normalizes to "d" and collides with the second part, whereas the reader would
  // skip such an entry.
  const Case cases[] = {
      {"fine", {{"xl/workbook.xml", "a"}, {"docProps/", "b"}}, "ok"},
      {"duplicate by case", {{"a.xml", ""}, {"A.XML", ""}}, "duplicate normalized zip entry path: A.XML"},
      {"unsafe", {{"../x", ""}}, "unsafe zip entry path: ../x"},
      {"trailing slash is a file here", {{"d/", ""}, {"d", ""}}, "duplicate normalized zip entry path: d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = validate_package_entries(c.parts);
    EXPECT_EQ(r.has_value() ? std::string("ok") : package_error_message(r.error()), c.message);
  }
  std::vector<PackagePart> many(5001, PackagePart{"", ""});
  // Distinct, sound names and empty contents, so that nothing but the count can be refused.
  for (size_t i = 0; i < many.size(); ++i) many[i].name = "p" + std::to_string(i);
  auto r = validate_package_entries(many);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(package_error_message(r.error()), "zip entry count exceeds 5000");
  // Down to exactly 5000 parts, which is allowed.
  many.pop_back();
  EXPECT_TRUE(validate_package_entries(many).has_value());
}

TEST(ValidatePackageEntries, InflatedBudgetBoundary) {
  // Unlike the reading test, this one has to hold half a gigabyte in memory, because parts carry
  // their bytes uncompressed. The two sizes add up to exactly 2^29.
  std::vector<PackagePart> parts{{"a.bin", std::string(MAX_INFLATED_BYTES - 1, '\0')}, {"b.bin", "b"}};
  EXPECT_TRUE(validate_package_entries(parts).has_value());
  // One more byte tips the sum over the budget, and the large part need not be built again.
  parts[1].bytes = "bb";
  auto r = validate_package_entries(parts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(package_error_message(r.error()), "inflated size exceeds 536870912 bytes");
}

TEST(FindPackagePart, LeadingSlashesLetterCaseAndSeparators) {
  // The parts themselves carry a backslash and a leading slash, so the folding is tested on the
  // stored names as well as on the names asked for.
  const std::vector<PackagePart> parts{{"xl/workbook.xml", "wb"}, {"xl\\styles.xml", "st"}, {"/a.xml", "a"}};
  struct Case {
    std::string_view name;
    std::optional<std::string_view> expected;
  };
  // Lookup ignores leading slashes, letter case and the kind of separator, but it does not drop
  // "." segments as normalize_entry_path does. "./xl/workbook.xml" therefore finds nothing.
  const Case cases[] = {
      {"xl/workbook.xml", "wb"}, {"/xl/workbook.xml", "wb"}, {"//xl/workbook.xml", "wb"},
      {"XL/Workbook.XML", "wb"}, {"/xl/WORKBOOK.xml", "wb"}, {"xl/workbook.xm", std::nullopt},
      {"xl/styles.xml", "st"}, {"xl\\styles.xml", "st"}, {"XL\\STYLES.xml", "st"},
      {"a.xml", "a"}, {"./xl/workbook.xml", std::nullopt},
  };
  // The index is a second way to the same answers, so each row is asked of both and must agree
  // with the one expected value.
  const PartIndex index(parts);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_package_part(parts, c.name), c.expected);
    EXPECT_EQ(index.find(c.name), c.expected);
  }
  // A position counts from zero in the vector the index was built over, so the third part is 2.
  EXPECT_EQ(index.position("/a.xml"), 2u);
  // The first of two names that differ only in leading slashes wins, as the
  // scan does.
  const std::vector<PackagePart> twins{{"/x.xml", "first"}, {"x.xml", "second"}};
  // Compares the two lookups with each other, so a change to the order of preference has to be
  // made in both.
  EXPECT_EQ(PartIndex(twins).find("x.xml"), find_package_part(twins, "x.xml"));
  // An exact spelling wins over an earlier name equal without case; else the first such name.
  const std::vector<PackagePart> cased{{"xl/A.xml", "upper"}, {"xl/a.xml", "lower"}};
  // "xl/a.xml" has an exact match at the second part and takes it, passing over the first.
  // "XL/A.XML" matches neither exactly and falls back to the first name equal without case, hence
  // "upper".
  for (const auto& [name, expected] : {std::pair{"xl/a.xml", "lower"}, {"xl/A.xml", "upper"}, {"XL/A.XML", "upper"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_package_part(cased, name), expected);
    EXPECT_EQ(PartIndex(cased).find(name), expected);
  }
}

// Thousands of small deflated entries: each part holds about its own size,
// not a fixed inflate chunk, so memory follows the package's bytes.
TEST(ReadPackageArchive, ManySmallEntriesKeepOnlyTheirSize) {
  std::vector<TestEntry> entries;
  uint64_t content_bytes = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string content = "<c>" + std::to_string(i) + "</c>" + std::string(1000, static_cast<char>('a' + i % 26));
    // Must be added before the content is moved into its entry on the next line.
    content_bytes += content.size();
    entries.push_back(TestEntry{.name = "xl/p" + std::to_string(i) + ".xml", .content = std::move(content)});
  }
  auto parts = read_package_archive(build_zip(entries));
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 2000u);
  uint64_t held = 0;
  for (const PackagePart& part : *parts) {
    // Counts capacity rather than size, since it is the memory reserved for a part that the test
    // bounds.
    held += part.bytes.capacity();
  }
  // The contents come to 2,020,890 bytes, so the slack is about 250 KB in all. A fixed buffer of
  // even 16 KiB kept per part would hold some 32 MB and fail.
  EXPECT_LE(held, content_bytes + content_bytes / 8);
  // Also shows that the parts are still in archive order after so many entries.
  EXPECT_EQ((*parts)[7].bytes.substr(0, 6), "<c>7</");
}

TEST(PackageError, EveryMessageIsDistinct) {
  std::vector<std::string> seen;
  // Walks the kinds by number, which needs InflatedSize to stay the last enumerator and the values
  // to run without gaps. A kind added after it would not be covered until this bound is moved.
  for (int k = 0; k <= static_cast<int>(PackageErrorKind::InflatedSize); ++k) {
    // Name and detail are the same for all kinds, so two messages can differ only through the
    // kind.
    const std::string message = package_error_message({static_cast<PackageErrorKind>(k), "n", "d"});
    EXPECT_EQ(std::count(seen.begin(), seen.end(), message), 0) << message;
    seen.push_back(message);
  }
}

// Sealed worksheets: what a sealed read gives is what the whole read gives,
// the same bytes or the very same error, however the error is found (by the
// archive step, by a stream, or by the final check).
std::string sealed_outcome(const std::string& zip, const PackageLimits& limits, bool stream_first) {
  auto parts = read_package_archive(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(zip.data()), zip.size()), limits,
      ArchiveOptions{.seal_worksheets_from = 1});
  // Errors that the archive step finds itself end here, with no parts to look into.
  if (!parts.has_value()) return package_error_message(parts.error());
  // Reading the streams before the final check shows that streaming a part does not change the
  // outcome that is reported afterwards.
  if (stream_first) {
    for (const PackagePart& part : *parts) {
      if (!part.sealed) continue;
      std::unique_ptr<ByteSource> source = part.sealed->open_stream();
      std::string streamed;
      // A small, odd size makes the stream hand over its bytes in many short pieces, so content
      // runs across the edges between reads.
      char buffer[37];
      while (const size_t got = source->read(buffer, sizeof(buffer))) streamed.append(buffer, got);
      // A stream gives all of a sound part and less of a broken one.
      if (part.sealed->stream_broke()) {
        // A read of zero ends the loop for a sound and a broken stream alike; stream_broke is what
        // tells them apart, and has to be asked once the stream has run out.
        EXPECT_LT(streamed.size(), part.sealed->declared_size());
      } else {
        EXPECT_EQ(streamed, part.sealed->bytes());
      }
    }
  }
  // Sealed parts may hide a failure that the archive step did not report, so they have to be
  // checked before their bytes are trusted.
  if (std::optional<PackageError> error = first_sealed_failure(*parts)) return package_error_message(*error);
  std::string out = "ok";
  // part_bytes is used because the list mixes sealed and plain parts.
  for (const PackagePart& part : *parts) out += "|" + part.name + "=" + std::string(part_bytes(part));
  return out;
}

// The reference for sealed_outcome: the same zip and limits with default options, so the bytes are
// taken straight from the parts. The two functions must build their strings in the same form,
// since the tests compare them whole.
std::string whole_outcome(const std::string& zip, const PackageLimits& limits) {
  auto parts = read_package_archive(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(zip.data()), zip.size()), limits);
  if (!parts.has_value()) return package_error_message(parts.error());
  std::string out = "ok";
  for (const PackagePart& part : *parts) out += "|" + part.name + "=" + part.bytes;
  return out;
}

// The zip with one byte of an entry's compressed data changed.
std::string corrupt(std::string zip, size_t entry, size_t at) {
  auto archive = ZipArchive::open(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(zip.data()), zip.size()));
  // EXPECT rather than ASSERT, because a function that returns a value cannot use the ASSERT
  // macros.
  EXPECT_TRUE(archive.has_value());
  auto data = archive->raw_data(entry);
  EXPECT_TRUE(data.has_value());
  // Works because raw_data gives a view into the zip's own bytes, so the distance between the two
  // pointers is the data's offset in the file.
  const size_t offset = static_cast<size_t>(data->data() - reinterpret_cast<const uint8_t*>(zip.data()));
  // A position past the end is drawn back to the last byte, so 100000 means "the end". The entry
  // needs at least one byte of data, as size() - 1 would wrap around for none. XOR with a nonzero
  // value is sure to change the byte.
  zip[offset + std::min(at, data->size() - 1)] ^= 0x5A;
  return zip;
}

TEST(SealedParts, GiveTheWholeReadsBytesOrItsVeryError) {
  // Three hundred rows with changing numbers give a sheet that fills many of the 37-byte reads.
  std::string sheet = "<worksheet><sheetData>";
  for (int i = 0; i < 300; ++i) sheet += "<row r=\"" + std::to_string(i + 1) + "\"><c r=\"A1\"><v>" + std::to_string(i * 7) + "</v></c></row>";
  sheet += "</sheetData></worksheet>";
  const TestEntry workbook{.name = "xl/workbook.xml", .content = "<workbook/>"};
  const TestEntry sound{.name = "xl/worksheets/sheet1.xml", .content = sheet};
  // Variants of one sheet, each wrong in a single respect: the checksum, a listed size 3 bytes
  // short, or one 3 bytes long. The content itself stays the same.
  TestEntry bad_crc = sound;
  bad_crc.crc = 12345;
  TestEntry bad_size = sound;
  bad_size.listed_size = static_cast<uint32_t>(sheet.size() - 3);
  TestEntry long_size = sound;
  long_size.listed_size = static_cast<uint32_t>(sheet.size() + 3);
  const TestEntry stored{.name = "xl/worksheets/sheet2.xml", .content = sheet, .method = 0};
  const TestEntry other_big{.name = "xl/sharedStrings.xml", .content = sheet};
  const TestEntry unsafe{.name = "../x.xml", .content = "x"};
  // A second broken sheet, with a different defect from bad_size, so the case with two shows which
  // of the errors is reported.
  TestEntry later_bad = bad_crc;
  later_bad.name = "xl/worksheets/sheet3.xml";

  struct Case {
    std::string label;
    std::string zip;
    PackageLimits limits;
  };
  const std::string plain = build_zip({workbook, sound, stored, other_big});
  // The pairs that swap an unsafe name and a bad checksum pin the order of errors: a sealed sheet
  // is not fully read by the archive step, yet an earlier failure in it must still win over a
  // later name.
  std::vector<Case> cases = {
      {"sound", plain, {}},
      {"bad crc", build_zip({workbook, bad_crc, stored}), {}},
      {"short size", build_zip({workbook, bad_size}), {}},
      {"long size", build_zip({workbook, long_size}), {}},
      {"bad crc before an unsafe name", build_zip({bad_crc, unsafe}), {}},
      {"unsafe name before a bad crc", build_zip({unsafe, bad_crc}), {}},
      {"two broken sheets", build_zip({workbook, bad_size, later_bad}), {}},
      {"corrupt data", corrupt(build_zip({workbook, sound}), 1, 20), {}},
      {"corrupt end", corrupt(build_zip({workbook, sound}), 1, 100000), {}},
  };
  // The budget falls before, inside and after the sheet.
  for (const uint64_t budget : {uint64_t{5}, uint64_t{11}, uint64_t{sheet.size()}, uint64_t{sheet.size() + 11},
                                uint64_t{sheet.size() + 12}, uint64_t{2 * sheet.size() + 11}}) {
    // The workbook takes 11 bytes. A budget of 5 ends inside it, 11 leaves nothing for the sheet,
    // the sheet's size alone falls 11 short of both, and 11 more fits both exactly. One byte
    // beyond that leaves too little for the shared strings, and the last budget holds all three
    // parts.
    cases.push_back({"budget " + std::to_string(budget), build_zip({workbook, sound, other_big}),
                     PackageLimits{.max_inflated_bytes = budget}});
    // The same budgets with a sheet that lists 3 bytes more than it has, so the size error and the
    // budget error compete for the one reported.
    cases.push_back({"budget with bad size " + std::to_string(budget), build_zip({workbook, long_size, other_big}),
                     PackageLimits{.max_inflated_bytes = budget}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The whole read sets the expectation, so this test holds no error texts of its own.
    const std::string expected = whole_outcome(c.zip, c.limits);
    EXPECT_EQ(sealed_outcome(c.zip, c.limits, false), expected);
    EXPECT_EQ(sealed_outcome(c.zip, c.limits, true), expected);
  }
  // Only deflated worksheets are sealed, and only from the size asked for.
  for (const uint64_t from : {uint64_t{1}, uint64_t{sheet.size()}, uint64_t{sheet.size() + 1}}) {
    // The threshold is inclusive: a sheet of exactly that size is sealed, and one byte more asked
    // for seals nothing. sheet2.xml stays plain because it is stored, and the shared strings
    // because they are no worksheet.
    auto parts = read_package_archive(plain, ArchiveOptions{.seal_worksheets_from = from});
    ASSERT_TRUE(parts.has_value());
    std::string sealed;
    for (const PackagePart& part : *parts) sealed += part.sealed ? part.name + ";" : "";
    EXPECT_EQ(sealed, from <= sheet.size() ? "xl/worksheets/sheet1.xml;" : "");
  }
}

// Inflated bytes let go are inflated again the same, and a broken part
// keeps its error.
TEST(SealedParts, BytesLetGoReadAgainTheSame) {
  std::string sheet = "<worksheet><sheetData>";
  for (int i = 0; i < 200; ++i) sheet += "<row r=\"" + std::to_string(i + 1) + "\"/>";
  sheet += "</sheetData></worksheet>";
  TestEntry broken{.name = "xl/worksheets/sheet2.xml", .content = sheet};
  broken.crc = 12345;
  const std::string zip = build_zip({{.name = "xl/worksheets/sheet1.xml", .content = sheet}, broken});
  auto parts = read_package_archive(zip, ArchiveOptions{.seal_worksheets_from = 1});
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 2u);
  // Both parts are deflated worksheets above the threshold of 1, so both are sealed and the
  // pointers can be followed.
  SealedPart& sound = *(*parts)[0].sealed;
  SealedPart& bad = *(*parts)[1].sealed;
  EXPECT_EQ(sound.bytes(), sheet);
  // A broken part gives no bytes at all rather than the part that did inflate; the reason is asked
  // for through failure().
  EXPECT_TRUE(bad.bytes().empty());
  // Kept as a copy before the release, to compare with what the part reports afterwards.
  const std::optional<PackageError> error = bad.failure();
  ASSERT_TRUE(error.has_value());
  // Releasing is tried on the sound and the broken part alike; neither may change what it answers
  // from then on.
  sound.release_bytes();
  bad.release_bytes();
  EXPECT_EQ(sound.bytes(), sheet);
  // Inflating a second time must not leave an error on a sound part.
  EXPECT_FALSE(sound.failure().has_value());
  EXPECT_TRUE(bad.bytes().empty());
  ASSERT_TRUE(bad.failure().has_value());
  EXPECT_EQ(package_error_message(*bad.failure()), package_error_message(*error));
}

}  // namespace
}  // namespace cmx::opc
