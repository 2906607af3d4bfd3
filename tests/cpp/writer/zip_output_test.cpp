// Writing the package's archive: fresh entries, entry rules, and parts copied raw from the source.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "opc/package_archive.h"
#include "opc/zip_reader.h"
#include "writer/new_package.h"

namespace cmx::writer {
namespace {

// Tests how a package's parts become a zip archive and how much of a source archive is reused.
// Archives are written in memory, opened again with the zip reader to inspect entry fields, and
// read back as parts to compare contents. write_package_zip writes every entry afresh, while
// write_package_archive also takes the source and can copy unchanged entries raw or return the
// source itself. Stamped timestamps tell a copied entry from a fresh one.
std::span<const uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Reads a little-endian field: bytes 50 4b give 0x4b50. Each char goes through uint8_t first,
// because a signed char of 0x80 or more would otherwise spread its sign into the upper bits. The
// caller must make sure that both bytes exist.
uint16_t u16_at(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
// The low half comes first, so bytes 50 4b 03 04 give 0x04034b50. The high half is widened before
// the shift to keep it unsigned.
uint32_t u32_at(const std::string& b, size_t at) {
  return u16_at(b, at) | (static_cast<uint32_t>(u16_at(b, at + 2)) << 16);
}

// Covers a long body that compresses well, a name outside ASCII, an empty body, and a backslash in
// a name, which must come back as it was.
std::vector<opc::PackagePart> sample_parts() {
  return {{"[Content_Types].xml", "<Types/>"},
          {"xl/worksheets/sheet1.xml", std::string(100000, 'a') + "tail"},
          {"xl/media/bild\xC3\xA4.xml", ""},
          {"x\\a.xml", "backslash"}};
}

TEST(PackageZip, FreshEntriesCarryFixedMetadataAndReadBack) {
  const std::vector<opc::PackagePart> parts = sample_parts();
  auto archive = write_package_zip(parts);
  ASSERT_TRUE(archive.has_value()) << archive.error();
  // Writing twice must give identical bytes, so nothing in an entry may depend on the clock.
  auto again = write_package_zip(parts);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*archive, *again);

  auto opened = opc::ZipArchive::open(bytes_of(*archive));
  ASSERT_TRUE(opened.has_value());
  ASSERT_EQ(opened->entry_count(), parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(parts[i].name);
    const opc::ZipEntry& entry = opened->entry(i);
    EXPECT_EQ(entry.raw_name, parts[i].name);
    EXPECT_EQ(entry.method, 8);
    EXPECT_EQ(entry.dos_time, 0x0000);
    // The earliest date the DOS format can express, 1 January 1980: year offset 0, month 1 shifted
    // by five bits, day 1, which makes 0x21.
    EXPECT_EQ(entry.dos_date, 0x0021);
    EXPECT_EQ(entry.external_attributes, 0x81A40000u);
    EXPECT_EQ(entry.version_made_by, 0x0314);
    const bool wide = parts[i].name.find('\xC3') != std::string::npos;
    // The flag for UTF-8 names is set on the one entry whose name needs it and left off the ASCII
    // names.
    EXPECT_EQ(entry.flags, wide ? 0x0800 : 0);
    // The local header repeats the sizes and flags, without a data descriptor.
    const size_t at = entry.local_header_offset;
    EXPECT_EQ(u32_at(*archive, at), 0x04034b50u);
    EXPECT_EQ(u16_at(*archive, at + 4), 20);
    EXPECT_EQ(u16_at(*archive, at + 6), entry.flags);
    EXPECT_EQ(u32_at(*archive, at + 14), entry.crc32);
    EXPECT_EQ(u32_at(*archive, at + 18), entry.compressed_size);
    EXPECT_EQ(u32_at(*archive, at + 22), parts[i].bytes.size());
  }
  auto read = opc::read_package_archive(*archive);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, parts);
}

TEST(PackageZip, EntryRulesRefuseBeforeWriting) {
  struct Case {
    std::vector<opc::PackagePart> parts;
    const char* message;
  };
  // Names are compared in normalized form, so a difference in case or a ./ segment does not make
  // two entries distinct. For an unsafe path the message repeats the name as given.
  const Case cases[] = {
      {{{"xl/Foo.xml", "a"}, {"xl/foo.xml", "b"}}, "duplicate normalized zip entry path: xl/foo.xml"},
      {{{"a/./b.xml", "a"}, {"a/b.xml", "b"}}, "duplicate normalized zip entry path: a/b.xml"},
      {{{"/xl/a.xml", "a"}}, "unsafe zip entry path: /xl/a.xml"},
      {{{"C:/a.xml", "a"}}, "unsafe zip entry path: C:/a.xml"},
      {{{"x/../a.xml", "a"}}, "unsafe zip entry path: x/../a.xml"},
      {{{"", "a"}}, "unsafe zip entry path: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto archive = write_package_zip(c.parts);
    ASSERT_FALSE(archive.has_value());
    EXPECT_EQ(archive.error(), c.message);
  }
  // 70000 bytes cannot fit the 16-bit length field for names, whose limit is 65535. The message
  // carries the name, so its beginning is enough to check.
  auto long_name = write_package_zip(std::vector<opc::PackagePart>{{std::string(70000, 'n'), "x"}});
  ASSERT_FALSE(long_name.has_value());
  EXPECT_TRUE(long_name.error().starts_with("start_file nnn")) << long_name.error();
  // Exactly 5000 entries pass, and their names must differ or the duplicate rule would step in.
  // The added entry breaks two rules, one too many and an unsafe path; the count is the one
  // reported.
  std::vector<opc::PackagePart> many(5000);
  for (size_t i = 0; i < many.size(); ++i) many[i].name = "p" + std::to_string(i);
  EXPECT_TRUE(opc::validate_package_entries(many).has_value());
  many.push_back({"../bad", ""});
  auto refused = write_package_zip(many);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "zip entry count exceeds 5000");
}

TEST(PackageZip, UnchangedPartsAreCopiedRawFromTheSource) {
  // A source whose entries carry their own timestamp and deflate flags.
  const std::vector<opc::PackagePart> source_parts = {
      {"a.xml", std::string(70000, 'x') + "source a"}, {"b.xml", "source b"}, {"C.xml", "case"}};
  auto fresh = write_package_zip(source_parts);
  ASSERT_TRUE(fresh.has_value());
  // A separate copy that is stamped in place and never resized, because `opened` is built on a
  // view of these bytes and is used again further down.
  std::string source = *fresh;
  auto opened = opc::ZipArchive::open(bytes_of(source));
  ASSERT_TRUE(opened.has_value());
  for (size_t i = 0; i < opened->entry_count(); ++i) {
    const opc::ZipEntry& entry = opened->entry(i);
    // Stamp a different time into both headers so a copy is recognisable.
    source[entry.local_header_offset + 10] = 0x12;
  }
  // Finds the central directory records by their signature. The time field sits at offset 12
  // there, against 10 in the local header, and the loop's bound keeps the four-byte read inside
  // the string.
  for (size_t at = 0; at + 4 <= source.size(); ++at) {
    if (u32_at(source, at) == 0x02014b50u) source[at + 12] = 0x12;
  }

  const std::vector<opc::PackagePart> parts = {
      {"a.xml", std::string(70000, 'x') + "source a"},  // identical: copied
      {"b.xml", "changed!"},                             // same size, new bytes: fresh
      {"c.xml", "case"},                                 // another name by case: fresh
      {"new.xml", "new"}};
  auto archive = write_package_archive(parts, source);
  ASSERT_TRUE(archive.has_value()) << archive.error();
  auto out = opc::ZipArchive::open(bytes_of(*archive));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->entry_count(), 4u);
  EXPECT_EQ(out->entry(0).dos_time, 0x0012);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(out->entry(i).dos_time, 0x0000) << i;
  auto read = opc::read_package_archive(*archive);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, parts);

  // Entry by entry: an exact name and equal bytes only.
  opc::ZipWriter writer;
  // The result tells whether the entry was copied. Of the four calls the first copies; the others
  // differ in a byte, in length and in the case of the name. They must leave nothing in the
  // writer, which then holds b.xml alone.
  EXPECT_EQ(copy_unchanged_part(*opened, writer, "b.xml", "source b").value(), true);
  EXPECT_EQ(copy_unchanged_part(*opened, writer, "b.xml", "source c").value(), false);
  EXPECT_EQ(copy_unchanged_part(*opened, writer, "b.xml", "source b!").value(), false);
  EXPECT_EQ(copy_unchanged_part(*opened, writer, "B.xml", "source b").value(), false);
  auto one = writer.finish();
  ASSERT_TRUE(one.has_value());
  auto one_read = opc::read_package_archive(*one);
  ASSERT_TRUE(one_read.has_value());
  EXPECT_EQ(*one_read, (std::vector<opc::PackagePart>{{"b.xml", "source b"}}));

  // A source that does not open is no error: everything is written afresh.
  auto fallback = write_package_archive(parts, std::string_view("not a zip"));
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(*fallback, *write_package_zip(parts));
}

TEST(PackageZip, ASaveThatChangesNothingIsTheSourceItself) {
  // Another writer's archive: a directory entry, data descriptors, ZIP64.
  std::ifstream file(std::filesystem::path(CMX_SOURCE_DIR) / "tests/fixtures/zip/peer.zip", std::ios::binary);
  std::ostringstream read;
  read << file.rdbuf();
  const std::string source = read.str();
  auto parts = opc::read_package_archive(source);
  ASSERT_TRUE(parts.has_value());
  // The edits below index the first two parts and remove the last, so the fixture has to supply
  // enough of them.
  ASSERT_GE(parts->size(), 3u);

  struct Case {
    const char* name;
    std::function<void(std::vector<opc::PackagePart>&)> edit;
    bool verbatim;
  };
  const std::vector<Case> cases = {
      {"every part as read", [](std::vector<opc::PackagePart>&) {}, true},
      {"one part changed", [](std::vector<opc::PackagePart>& p) { p[1].bytes += " "; }, false},
      {"the last part left out", [](std::vector<opc::PackagePart>& p) { p.pop_back(); }, false},
      {"two parts swapped", [](std::vector<opc::PackagePart>& p) { std::swap(p[0], p[1]); }, false},
      {"a part added", [](std::vector<opc::PackagePart>& p) { p.push_back({"new.xml", "new"}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<opc::PackagePart> saved = *parts;
    c.edit(saved);
    auto archive = write_package_archive(saved, source);
    ASSERT_TRUE(archive.has_value()) << archive.error();
    EXPECT_EQ(*archive == source, c.verbatim);
    // Read from the directory alone, the same answer wherever the parts
    // keep the entries' names and order (their bytes are taken as read).
    const std::optional<std::string> as_read = source_archive_as_read(saved, source);
    // The changed part keeps its name and place, so this check still offers the source although
    // the archive written above differs from it. A caller must therefore know by other means that
    // the bytes are unchanged. The case is recognised by its name, so renaming it in the table
    // means changing it here too.
    EXPECT_EQ(as_read.has_value(), c.verbatim || std::string(c.name) == "one part changed");
    if (as_read) EXPECT_EQ(*as_read, source);
    auto again = opc::read_package_archive(*archive);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, saved);
  }
}

}  // namespace
}  // namespace cmx::writer
