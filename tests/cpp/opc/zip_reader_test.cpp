// The ZIP reader: central-directory order, names, ZIP64, raw copies, CRC and
// size checks, refusals, and every truncation of a valid archive.
#include "opc/zip_reader.h"

#include <cstring>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "zip_builder.h"

namespace cmx::opc {
namespace {

using testing::build_zip;
using testing::TestEntry;
using testing::ZipOptions;

// The span borrows the string's storage and copies nothing, so the tests that read entries keep
// the archive string in a named local for as long as the archive and its readers are used. The
// length comes from size(), which keeps zero bytes inside the archive.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads with the cap at UINT64_MAX so that the stream runs to its end and the size and CRC checks
// take place; a smaller cap could stop before them. EXPECT is used here because the ASSERT macros
// return without a value and do not compile in a function that returns a string.
std::string read_entry(const ZipArchive& archive, size_t index) {
  auto reader = archive.open_entry(index);
  EXPECT_TRUE(reader.has_value());
  std::string out;
  auto r = reader->read_to_end(out, UINT64_MAX);
  EXPECT_TRUE(r.has_value()) << zip_error_message(r.error());
  EXPECT_TRUE(reader->finished());
  return out;
}

TEST(ZipReader, ListsEntriesInDirectoryOrderWithDirectories) {
  // The names are out of alphabetical order on purpose: a reader that sorted them would put a.xml
  // first and fail. b.xml takes the builder's default method and a.xml is stored with method 0, so
  // both ways of reading data are covered.
  const std::string zip = build_zip({{.name = "b.xml", .content = "<b/>"},
                                     {.name = "xl/", .content = ""},
                                     {.name = "a.xml", .content = "stored", .method = 0}});
  auto archive = ZipArchive::open(as_bytes(zip));
  ASSERT_TRUE(archive.has_value());
  ASSERT_EQ(archive->entry_count(), 3u);
  EXPECT_EQ(archive->entry(0).name, "b.xml");
  EXPECT_TRUE(archive->entry(1).is_directory());
  EXPECT_EQ(archive->entry(2).name, "a.xml");
  EXPECT_EQ(read_entry(*archive, 0), "<b/>");
  EXPECT_EQ(read_entry(*archive, 2), "stored");
}

TEST(ZipReader, DecodesNamesByTheUtf8Flag) {
  struct Case {
    std::string_view label;
    std::string raw;
    uint16_t flags;
    std::string expected;
  };
  // Without the flag each high byte stands for one code page 437 character, so three raw bytes
  // grow to 2 + 2 + 3 bytes of UTF-8. With flag 0x0800 the bytes are taken as UTF-8 already, and
  // an ill-formed byte turns into the three-byte replacement character instead of making the
  // archive fail.
  const Case cases[] = {
      {"cp437 high bytes", "\x80\xE1\xFE.xml", 0, "\xC3\x87\xC3\x9F\xE2\x96\xA0.xml"},
      {"utf-8 flag", "\xC3\x87.xml", 0x0800, "\xC3\x87.xml"},
      {"utf-8 flag, ill-formed byte", "a\xFF", 0x0800, "a\xEF\xBF\xBD"},
      {"plain ascii", "xl/workbook.xml", 0, "xl/workbook.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string zip = build_zip({{.name = c.raw, .content = "x", .flags = c.flags}});
    auto archive = ZipArchive::open(as_bytes(zip));
    ASSERT_TRUE(archive.has_value());
    EXPECT_EQ(archive->entry(0).name, c.expected);
    // The undecoded name must survive next to the decoded one, since decoding can lose
    // information: after the replacement, "a\xFF" can no longer be recovered from the name alone.
    EXPECT_EQ(archive->entry(0).raw_name, c.raw);
  }
}

TEST(ZipReader, AcceptsZip64RecordsAndExtraFields) {
  // One deflated and one stored entry, both in ZIP64 form, together with a ZIP64 end record, so
  // the entry records and the archive's end are tested in one pass.
  const std::string zip = build_zip({{.name = "a.xml", .content = "hello", .zip64 = true},
                                     {.name = "b.xml", .content = "world", .method = 0, .zip64 = true}},
                                    ZipOptions{.zip64_end = true});
  auto archive = ZipArchive::open(as_bytes(zip));
  ASSERT_TRUE(archive.has_value()) << zip_error_message(archive.error());
  ASSERT_EQ(archive->entry_count(), 2u);
  // The size must be 5, the length of "hello", and not a placeholder left in a 32-bit field.
  EXPECT_EQ(archive->entry(0).uncompressed_size, 5u);
  EXPECT_EQ(read_entry(*archive, 0), "hello");
  EXPECT_EQ(read_entry(*archive, 1), "world");
}

TEST(ZipReader, Zip64RecordDecidesTheDiskNumbers) {
  const std::vector<TestEntry> entries{{.name = "a.xml", .content = "hello"}};
  // Both archives carry the same 0xFFFF disk numbers in the ordinary end record. The presence of
  // the ZIP64 end record is the one difference, so it alone must turn the refusal into acceptance.
  auto with_zip64 = build_zip(entries, ZipOptions{.zip64_end = true, .end_disk_fields = 0xFFFF});
  EXPECT_TRUE(ZipArchive::open(as_bytes(with_zip64)).has_value());
  auto without = build_zip(entries, ZipOptions{.end_disk_fields = 0xFFFF});
  auto archive = ZipArchive::open(as_bytes(without));
  ASSERT_FALSE(archive.has_value());
  EXPECT_EQ(archive.error().kind, ZipErrorKind::MultiDisk);
}

TEST(ZipReader, FindsTheEndRecordBehindAComment) {
  // The end record's fixed part is 22 bytes, so with 300 bytes of comment it starts 322 bytes
  // before the end of the archive. A reader that looked just at the last 22 bytes would see
  // nothing but the letter c.
  const std::string zip = build_zip({{.name = "a", .content = "1"}},
                                    ZipOptions{.comment = std::string(300, 'c')});
  auto archive = ZipArchive::open(as_bytes(zip));
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(read_entry(*archive, 0), "1");
}

TEST(ZipReader, RawDataAndRecordsServeACopyWithoutInflating) {
  // 5000 equal bytes deflate to far less than their length, which lets the sizes below tell
  // compressed data from inflated data.
  const std::string content(5000, 'q');
  const std::string zip = build_zip({{.name = "q.xml", .content = content}});
  auto archive = ZipArchive::open(as_bytes(zip));
  ASSERT_TRUE(archive.has_value());
  const ZipEntry& entry = archive->entry(0);
  auto raw = archive->raw_data(0);
  ASSERT_TRUE(raw.has_value());
  // The raw span has to match the compressed size; had the data been inflated on the way, it would
  // be 5000 bytes long and the limit of 100 on the next line would expose the mix-up.
  EXPECT_EQ(raw->size(), entry.compressed_size);
  EXPECT_LT(entry.compressed_size, 100u);
  EXPECT_EQ(entry.uncompressed_size, content.size());
  // The directory's checksum covers the uncompressed content, so it is compared with zlib's crc32
  // over the original text and not over the raw span.
  EXPECT_EQ(entry.crc32, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                                     static_cast<uInt>(content.size()))));
  EXPECT_EQ(entry.dos_date, 0x21);
  EXPECT_EQ(entry.method, 8);
}

TEST(ZipReader, CappedReadStopsWithoutVerdict) {
  const std::string zip = build_zip({{.name = "z", .zeros = 1 << 20}});
  auto archive = ZipArchive::open(as_bytes(zip));
  ASSERT_TRUE(archive.has_value());
  auto reader = archive->open_entry(0);
  ASSERT_TRUE(reader.has_value());
  std::string out;
  // Reaching the cap counts as success, not as an error: the caller gets exactly 1000 bytes, and
  // finished() staying false is what tells a capped read from a complete one. No size or CRC
  // verdict may be given yet.
  ASSERT_TRUE(reader->read_to_end(out, 1000).has_value());
  EXPECT_EQ(out.size(), 1000u);
  EXPECT_FALSE(reader->finished());
  // Reading on delivers the rest and then checks size and CRC.
  ASSERT_TRUE(reader->read_to_end(out, UINT64_MAX).has_value());
  // The second call appends to the 1000 bytes already there, so 1,047,576 more bytes bring the
  // total to 1,048,576. A reader that started over or cleared the output would miss this sum.
  EXPECT_EQ(out.size(), size_t{1} << 20);
  EXPECT_TRUE(reader->finished());
}

TEST(ZipReader, RefusesDamagedEntries) {
  struct Case {
    std::string_view label;
    TestEntry entry;
    // Encryption and method are known from the headers, so those entries are refused before a
    // reader exists. A wrong checksum shows once the data has been read, so those entries open and
    // fail later.
    bool fails_on_open;  // else on read
    ZipErrorKind kind;
    std::string_view message;
  };
  const Case cases[] = {
      {"encryption flag", {.name = "a", .content = "x", .flags = 1}, true, ZipErrorKind::Encrypted,
       "encrypted entries are not supported"},
      {"unknown method", {.name = "a", .content = "x", .method = 12}, true, ZipErrorKind::UnsupportedMethod,
       "unsupported compression method 12"},
      {"bad crc, deflated", {.name = "a", .content = "hello", .crc = 1234}, false, ZipErrorKind::CrcMismatch,
       "invalid checksum"},
      {"bad crc, stored", {.name = "a", .content = "hello", .method = 0, .crc = 1}, false,
       ZipErrorKind::CrcMismatch, "invalid checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string zip = build_zip({c.entry});
    auto archive = ZipArchive::open(as_bytes(zip));
    // One bad entry does not spoil the archive: opening still succeeds and the refusal is tied to
    // the entry, so the other entries of an archive stay usable.
    ASSERT_TRUE(archive.has_value());
    auto reader = archive->open_entry(0);
    if (c.fails_on_open) {
      ASSERT_FALSE(reader.has_value());
      EXPECT_EQ(reader.error().kind, c.kind);
      EXPECT_EQ(zip_error_message(reader.error()), c.message);
      // There is no reader to go on with after a refused open, so the read checks below must be
      // skipped.
      continue;
    }
    ASSERT_TRUE(reader.has_value());
    std::string out;
    auto r = reader->read_to_end(out, UINT64_MAX);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(zip_error_message(r.error()), c.message);
  }
}

// Entries whose header or data reach into another entry's or the directory
// would show one part's bytes under another's name: the later entry of a
// shared header, or the one that runs long, is refused when opened.
TEST(ZipReader, RefusesOverlappingEntries) {
  const std::string text(200, 'x');
  struct Case {
    std::string_view label;
    std::vector<TestEntry> entries;
    // Needs one flag for each element of entries, because the loop below runs over this list and
    // uses its index to open the entry.
    std::vector<bool> opens;  // per entry
  };
  // A listed_offset of 0 points a directory record at the first entry's header, so with three such
  // records the first opens and the other two do not. When the data of "a" runs into "b", it is
  // "a" that is refused and "b" still opens. Empty entries have data ranges of length zero that
  // merely touch their neighbours, which must not count as an overlap.
  const Case cases[] = {
      {"sound", {{.name = "a", .content = text}, {.name = "b", .content = text}}, {true, true}},
      {"second names the first's header",
       {{.name = "a", .content = text}, {.name = "b", .content = text, .listed_offset = 0}},
       {true, false}},
      {"three entries, one header",
       {{.name = "a", .content = text}, {.name = "b", .content = text, .listed_offset = 0},
        {.name = "c", .content = text, .listed_offset = 0}},
       {true, false, false}},
      {"data runs into the next header",
       {{.name = "a", .content = text, .listed_compressed_size = 12}, {.name = "b", .content = text}},
       {false, true}},
      {"data runs into the directory", {{.name = "a", .content = text, .listed_compressed_size = 30}}, {false}},
      {"empty entries side by side",
       {{.name = "a", .content = "", .method = 0}, {.name = "b", .content = "", .method = 0}},
       {true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The text deflates to a few bytes: a listed size of 12 or 30 passes them but stays in the archive.
    const std::string zip = build_zip(c.entries);
    auto archive = ZipArchive::open(as_bytes(zip));
    // Overlaps are judged for each entry when it is opened, so the archive itself must open in all
    // of these cases.
    ASSERT_TRUE(archive.has_value()) << zip_error_message(archive.error());
    for (size_t i = 0; i < c.opens.size(); ++i) {
      SCOPED_TRACE(i);
      auto reader = archive->open_entry(i);
      EXPECT_EQ(reader.has_value(), c.opens[i]);
      if (!reader.has_value()) {
        EXPECT_EQ(reader.error().kind, ZipErrorKind::OverlappingData);
        EXPECT_EQ(zip_error_message(reader.error()),
                  "data of entry " + std::to_string(i) + " overlaps another entry or the central directory");
        // The raw path has to refuse as well; otherwise copying an entry without inflating it
        // would hand out the very bytes that open_entry withholds.
        EXPECT_FALSE(archive->raw_data(i).has_value());
      }
    }
  }
}

// The verdict of an archive's end and directory, read a page at a time, is
// the one reading it whole gives, whatever the page size; a damaged record
// costs the pages it names, not the archive's other bytes.
TEST(ZipReader, CheckingTheEndAgreesWithOpeningTheWhole) {
  const std::string text(300, 't');
  // A stored entry no verdict needs to read.
  const std::string body(200000, 'b');
  // Each label goes with the bytes of one archive. The list mixes sound archives with refused
  // ones, because the paged check must agree with the whole read on both sides.
  std::vector<std::pair<std::string_view, std::string>> archives = {
      {"sound", build_zip({{.name = "a.xml", .content = text}, {.name = "b/", .content = ""}})},
      {"zip64", build_zip({{.name = "a.xml", .content = text, .zip64 = true}}, {.zip64_end = true})},
      {"comment", build_zip({{.name = "a.xml", .content = text}}, {.comment = std::string(5000, 'c')})},
      {"second disk", build_zip({{.name = "a.xml", .content = text}}, {.end_disk_fields = 1})},
      {"not an archive", std::string(70000, 'z')},
      {"empty archive", build_zip({})},
  };
  // Two entries are needed here: the search from the back damages the directory header of b.xml,
  // so the first header still parses and the fault appears partway through the directory.
  std::string bad_entry = build_zip({{.name = "a.xml", .content = text}, {.name = "b.xml", .content = text}});
  bad_entry[bad_entry.rfind("PK\x01\x02")] = 'Q';  // the last directory header loses its signature
  archives.emplace_back("damaged directory entry", bad_entry);
  std::string outside = build_zip({{.name = "a.xml", .content = text}});
  // The end record is 22 bytes and no comment follows it, so its byte 16 lies at size - 22 + 16 =
  // size - 6. That is the lowest byte of the little-endian directory offset.
  outside[outside.size() - 6] = '\x7f';  // the directory's offset points past the archive
  archives.emplace_back("directory outside", outside);
  // The directory's offset (the end record's bytes 16..19) set to the archive's start, far before the directory.
  std::string far_back = build_zip({{.name = "big.bin", .content = body, .method = 0}, {.name = "a.xml", .content = text}});
  far_back.replace(far_back.size() - 6, 4, std::string(4, '\0'));
  archives.emplace_back("directory offset far back", far_back);
  std::string zip64_far = build_zip({{.name = "big.bin", .content = body, .method = 0}}, {.zip64_end = true});
  // Counting back from the end, 22 bytes of end record and 20 bytes of locator are skipped, then 8
  // bytes into the locator its 64-bit offset begins, at size - 34. The sum holds because the
  // archive has no comment.
  zip64_far.replace(zip64_far.size() - 22 - 20 + 8, 8, std::string(8, '\0'));  // the locator names offset 0
  archives.emplace_back("zip64 record far back", zip64_far);
  for (const auto& archive : archives) {
    SCOPED_TRACE(archive.first);
    const std::string& zip = archive.second;
    // The whole read serves as the reference: the test writes down no expected verdict of its own
    // and just demands that the paged check gives the same one.
    const auto whole = ZipArchive::open(as_bytes(zip));
    // A page of one byte splits each multi-byte field across pages, and the other sizes move the
    // page boundaries to different places within the records. The largest is the page size the
    // library itself names.
    for (const size_t page : {size_t{1}, size_t{46}, size_t{100}, size_t{4096}, kArchivePageBytes}) {
      SCOPED_TRACE(page);
      // Counts the bytes handed out for this page size alone; it is declared inside the loop so
      // that earlier rounds do not add to it.
      uint64_t read = 0;
      const ReadAt read_at = [&](uint64_t offset, std::span<uint8_t> out) {
        // The offset is tested first so that the subtraction cannot wrap below zero, and
        // subtracting avoids the overflow that offset + out.size() could have. A request outside
        // the archive is answered with false, as a failed read.
        if (offset > zip.size() || out.size() > zip.size() - offset) return false;
        std::memcpy(out.data(), zip.data() + offset, out.size());
        read += out.size();
        return true;
      };
      // The result has two layers: an error is a refusal, a value holding an empty optional means
      // undecided, and a value holding a list means the archive's end and directory were accepted.
      const auto checked = check_archive_file(zip.size(), read_at, page);
      if (whole.has_value()) {
        ASSERT_TRUE(checked.has_value()) << zip_error_message(checked.error());
        ASSERT_TRUE(checked->has_value());
        ASSERT_EQ((*checked)->size(), whole->entry_count());
        for (size_t i = 0; i < whole->entry_count(); ++i) EXPECT_EQ((**checked)[i].name, whole->entry(i).name);
      } else {
        ASSERT_FALSE(checked.has_value());
        // Just the kind is compared, so the paged check may differ in the detail it attaches to an
        // error.
        EXPECT_EQ(checked.error().kind, whole.error().kind);
      }
      // Applies to the archives that contain the 200000-byte body; the others are smaller than the
      // body and are skipped. Staying under 100000 bytes shows that the body was not read, even
      // when an offset points far back. Pages above 4096 are left out because a large page may
      // take in much of the body by its size alone.
      if (page <= 4096 && zip.size() > body.size()) EXPECT_LT(read, 100000u) << "read the body";
    }
  }
}

// A page that cannot be read leaves the verdict to the whole read.
TEST(ZipReader, CheckingAFileThatCannotBeReadDecidesNothing) {
  const std::string zip = build_zip({{.name = "a.xml", .content = "<a/>"}});
  const ReadAt failing = [](uint64_t, std::span<uint8_t>) { return false; };
  const auto checked = check_archive_file(zip.size(), failing);
  // A failed read must not turn into a refusal: the outer value is present, so there is no error,
  // and the inner one is empty, so there is no entry list either.
  ASSERT_TRUE(checked.has_value());
  EXPECT_FALSE(checked->has_value());
}

TEST(ZipReader, RefusesCorruptDeflateData) {
  std::string zip = build_zip({{.name = "a", .content = std::string(1000, 'x') + "tail"}});
  // The first byte of the deflate stream after the 30-byte header and name.
  zip[31] = static_cast<char>(0xFF);
  auto archive = ZipArchive::open(as_bytes(zip));
  ASSERT_TRUE(archive.has_value());
  auto reader = archive->open_entry(0);
  // Opening looks at headers and ranges and does not inflate, so the damage may not show before
  // the read.
  ASSERT_TRUE(reader.has_value());
  std::string out;
  auto r = reader->read_to_end(out, UINT64_MAX);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ZipErrorKind::CorruptData);
}

// Entries inflate in one call when their declared size is right; every other
// outcome must be the streaming path's, whatever the declaration says.
TEST(ZipReader, DeclaredSizeDoesNotChangeOutcomes) {
  // Each row differs in its numbers, for example i = 2 gives cell A2 with value 14. That keeps the
  // compressed stream well above the 40 bytes some cases cut from it.
  const std::string text = [] {
    std::string made;
    for (int i = 0; i < 5000; ++i) made += "<c r=\"A" + std::to_string(i) + "\"><v>" + std::to_string(i * 7) + "</v></c>";
    return made;
  }();
  struct Case {
    std::string_view label;
    // No value leaves the true size in place; a value is written as the declared size while the
    // data stays the same.
    std::optional<uint32_t> listed_size;
    uint64_t cap;
    size_t cut;  // bytes cut from the end of the deflate stream
    std::optional<ZipErrorKind> kind;
    // Checked for successful reads and for size mismatches; the zeros in the corrupt cases are not
    // compared with the output.
    size_t produced;
    // Tells whether the stream reached its end, not whether the read succeeded: with a wrong
    // declared size the whole text comes out, finished is true, and the read still fails.
    bool finished;
  };
  const auto size = static_cast<uint32_t>(text.size());
  // The declared size may serve as a hint but must not shape the output: one byte short, one byte
  // long, zero or nearly 4 GiB all yield the full text and a SizeMismatch. A cap equal to the size
  // has to end finished, while a cap of 100 stops early without an error. When the stream is cut,
  // CorruptData wins over a wrong declared size.
  const Case cases[] = {
      {"true size", std::nullopt, UINT64_MAX, 0, std::nullopt, text.size(), true},
      {"declared one byte short", size - 1, UINT64_MAX, 0, ZipErrorKind::SizeMismatch, text.size(), true},
      {"declared one byte long", size + 1, UINT64_MAX, 0, ZipErrorKind::SizeMismatch, text.size(), true},
      {"declared zero", 0u, UINT64_MAX, 0, ZipErrorKind::SizeMismatch, text.size(), true},
      {"declared huge", 0xFFFFFFF0u, UINT64_MAX, 0, ZipErrorKind::SizeMismatch, text.size(), true},
      {"cap below the size", std::nullopt, 100, 0, std::nullopt, 100, false},
      {"cap at the size", std::nullopt, text.size(), 0, std::nullopt, text.size(), true},
      {"truncated stream", std::nullopt, UINT64_MAX, 40, ZipErrorKind::CorruptData, 0, false},
      {"truncated, declared short", size / 2, UINT64_MAX, 40, ZipErrorKind::CorruptData, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestEntry entry{.name = "a", .content = text, .listed_size = c.listed_size};
    std::string zip = build_zip({entry});
    if (c.cut > 0) {
      // The directory's compressed size decides where the stream ends.
      auto whole = ZipArchive::open(as_bytes(zip));
      ASSERT_TRUE(whole.has_value());
      // The compressed length is not known in advance, so the archive is built once to learn it
      // and then again with a listed length 40 bytes shorter.
      entry.listed_compressed_size = static_cast<uint32_t>(whole->entry(0).compressed_size - c.cut);
      zip = build_zip({entry});
    }
    auto archive = ZipArchive::open(as_bytes(zip));
    ASSERT_TRUE(archive.has_value());
    auto reader = archive->open_entry(0);
    ASSERT_TRUE(reader.has_value());
    // A non-empty start shows that the read appends. The four bytes must survive on failure too,
    // so a fast path that discards its attempt may not clear the caller's text with it.
    std::string out = "kept";
    auto r = reader->read_to_end(out, c.cap);
    if (c.kind) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.kind);
    } else {
      ASSERT_TRUE(r.has_value());
    }
    EXPECT_EQ(reader->finished(), c.finished);
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out.substr(0, 4), "kept");
    // How much output a corrupt stream leaves behind is left open; in the other outcomes the bytes
    // after "kept" must equal the start of the text, up to the produced length.
    if (!c.kind || *c.kind == ZipErrorKind::SizeMismatch) {
      EXPECT_EQ(out.size() - 4, c.produced);
      EXPECT_EQ(out.substr(4), text.substr(0, c.produced));
    }
  }
}

TEST(ZipReader, RefusesNonArchives) {
  struct Case {
    std::string_view label;
    std::string bytes;
    ZipErrorKind kind;
  };
  // The explicit length of 22 keeps the zero bytes that a plain string literal conversion would
  // stop at. In "directory past the end" the record claims one entry in a directory of 0x2e = 46
  // bytes at offset 0, yet the whole input is 22 bytes. In "count beyond directory" 65535 entries
  // are claimed for a directory of no bytes.
  const Case cases[] = {
      {"empty", "", ZipErrorKind::NoEndRecord},
      {"text", std::string(100, 'a'), ZipErrorKind::NoEndRecord},
      {"directory past the end",
       std::string("PK\x05\x06\0\0\0\0\1\0\1\0\x2e\0\0\0\0\0\0\0\0\0", 22), ZipErrorKind::DirectoryOutOfRange},
      {"count beyond directory", std::string("PK\x05\x06\0\0\0\0\xff\xff\xff\xff\0\0\0\0\0\0\0\0\0\0", 22),
       ZipErrorKind::TooManyEntries},
      {"second disk", std::string("PK\x05\x06\1\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22), ZipErrorKind::MultiDisk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto archive = ZipArchive::open(as_bytes(c.bytes));
    ASSERT_FALSE(archive.has_value());
    EXPECT_EQ(archive.error().kind, c.kind);
    EXPECT_FALSE(zip_error_message(archive.error()).empty());
  }
  // An empty archive is no error.
  auto empty = ZipArchive::open(as_bytes(build_zip({})));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->entry_count(), 0u);
}

TEST(ZipReader, EveryTruncationFailsCleanly) {
  const std::string zip = build_zip({{.name = "a.xml", .content = std::string(300, 'a')},
                                     {.name = "b.xml", .content = "bbb", .method = 0}});
  // Runs from the empty prefix to the one that lacks just the last byte. The archive has no
  // comment, so its end record is the final part and each of these cuts damages or removes it.
  for (size_t len = 0; len < zip.size(); ++len) {
    SCOPED_TRACE(len);
    const std::string cut = zip.substr(0, len);
    auto archive = ZipArchive::open(as_bytes(cut));
    if (!archive.has_value()) continue;
    // A prefix may still hold an end record by chance only if it is whole.
    ADD_FAILURE() << "a truncated archive opened";
  }
}

TEST(ZipReader, EveryMessageIsDistinct) {
  std::vector<std::string> seen;
  // Walks the numeric values from 0 up to OutOfMemory, which therefore has to stay the last kind;
  // a kind added after it would not be reached.
  for (int k = 0; k <= static_cast<int>(ZipErrorKind::OutOfMemory); ++k) {
    // The same detail, 7, goes into each message, so two messages can differ through their kind
    // alone.
    const std::string message = zip_error_message({static_cast<ZipErrorKind>(k), 7});
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(std::count(seen.begin(), seen.end(), message), 0) << message;
    seen.push_back(message);
  }
}

// An archive written by Python's zipfile (script beside the fixture): a
// directory, a UTF-8 name, a forced ZIP64 entry and data descriptors.
TEST(ZipReader, ReadsAPeerArchive) {
  const auto path = std::filesystem::path(CMX_SOURCE_DIR) / "tests/fixtures/zip/peer.zip";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << path;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. The stream was opened in binary mode so that no line-end conversion changes the
  // archive's bytes.
  const std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto archive = ZipArchive::open(as_bytes(zip));
  ASSERT_TRUE(archive.has_value()) << zip_error_message(archive.error());
  std::vector<std::string> names;
  for (size_t i = 0; i < archive->entry_count(); ++i) names.push_back(archive->entry(i).name);
  // The accented name is split into two literals because a hex escape takes as many hex digits as
  // follow: the "d" of "dia" would otherwise become part of \xA9. The order of the list is checked
  // along with the names.
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "xl/", "xl/workbook.xml",
                                             "xl/m\xC3\xA9" "dia.xml", "xl/big.xml", "streamed.xml"}));
  EXPECT_EQ(read_entry(*archive, 0), "<Types/>");
  EXPECT_EQ(read_entry(*archive, 2), "<workbook/>");
  EXPECT_EQ(read_entry(*archive, 3), "caf\xC3\xA9");
  EXPECT_EQ(read_entry(*archive, 4), std::string(100000, 'z'));
  EXPECT_EQ(read_entry(*archive, 5), "streamed content");
}

}  // namespace
}  // namespace cmx::opc
