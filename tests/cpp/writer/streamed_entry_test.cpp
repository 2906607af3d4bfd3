// Parts written while the archive is: deflated in pieces with their CRC-32
// and sizes put into the header afterwards, and escaped on the way as a part
// held whole is.
#include <gtest/gtest.h>

#include "opc/package_archive.h"
#include "opc/zip_writer.h"
#include "writer/control_escapes.h"
#include "writer/save_plan.h"

namespace cmx::writer {
namespace {

// Reads four bytes as a little-endian number, highest byte first: 01 02 00 00 gives 0x0201, or
// 513. The cast to uint8_t keeps bytes from 0x80 up from being sign-extended.
uint32_t streamed_u32_at(const std::string& b, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(b[at + i]);
  return value;
}

// Writes `text` in pieces of growing size, an empty one among them.
opc::EntryProducer in_pieces(const std::string& text) {
  // The producer holds a reference to the text, so it must run while the caller's string still
  // exists.
  return [&text](opc::EntrySink& sink) -> Result<void, std::string> {
    size_t at = 0;
    // The pieces are 0, 1, 3, 7, 15 and so on bytes long, the last one cut to what is left. For an
    // empty text the loop never runs and the sink gets no write at all.
    for (size_t piece = 0; at < text.size(); piece = piece * 2 + 1) {
      const size_t take = std::min(piece, text.size() - at);
      sink.write(std::string_view(text).substr(at, take));
      at += take;
    }
    return {};
  };
}

TEST(StreamedEntry, ReadsBackWithItsSizesAndChecksumInTheHeader) {
  std::string big;
  for (int i = 0; i < 40000; ++i) big += "<row r=\"" + std::to_string(i + 1) + "\"/>";
  opc::ZipWriter writer;
  // The streamed entries stand between two whole ones, so a wrong position after a header is
  // filled in would also spoil what follows.
  ASSERT_TRUE(writer.add_deflated("a.xml", "first").has_value());
  ASSERT_TRUE(writer.add_deflated_stream("big.xml", in_pieces(big)).has_value());
  ASSERT_TRUE(writer.add_deflated_stream("empty.xml", in_pieces("")).has_value());
  ASSERT_TRUE(writer.add_deflated("z.xml", "last").has_value());
  auto archive = writer.finish();
  ASSERT_TRUE(archive.has_value()) << archive.error();

  auto read = opc::read_package_archive(*archive);
  ASSERT_TRUE(read.has_value());
  const std::vector<opc::PackagePart> expected = {{"a.xml", "first"}, {"big.xml", big}, {"empty.xml", ""},
                                                  {"z.xml", "last"}};
  EXPECT_EQ(*read, expected);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(archive->data()), archive->size());
  auto opened = opc::ZipArchive::open(bytes);
  ASSERT_TRUE(opened.has_value());
  for (size_t i = 1; i <= 2; ++i) {
    const opc::ZipEntry& entry = opened->entry(i);
    SCOPED_TRACE(entry.raw_name);
    // No data descriptor: the local header holds what the directory holds.
    const size_t at = entry.local_header_offset;
    EXPECT_EQ(entry.flags, 0);
    // In a ZIP local header the CRC-32 is at offset 14, the compressed size at 18 and the
    // uncompressed size at 22. Flag bit 3 would announce a data descriptor, hence the check for
    // zero flags.
    EXPECT_EQ(streamed_u32_at(*archive, at + 14), entry.crc32);
    EXPECT_EQ(streamed_u32_at(*archive, at + 18), entry.compressed_size);
    EXPECT_EQ(streamed_u32_at(*archive, at + 22), entry.uncompressed_size);
  }
  // The repetitive rows, some 629,000 bytes, must shrink to less than a quarter, which shows that
  // the streamed entry is really compressed.
  EXPECT_LT(opened->entry(1).compressed_size, big.size() / 4);
}

// The producer fails only after handing over 200,000 bytes, when the entry is already under way.
// The writer must return the error as given and stay usable for the next entry.
TEST(StreamedEntry, AFailedEntryLeavesNoTrace) {
  const std::string text(200000, 'x');
  opc::ZipWriter failing;
  ASSERT_TRUE(failing.add_deflated("a.xml", "first").has_value());
  auto refused = failing.add_deflated_stream("bad.xml", [&](opc::EntrySink& sink) -> Result<void, std::string> {
    sink.write(text);
    return unexpected(std::string("the part broke"));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the part broke");
  ASSERT_TRUE(failing.add_deflated("z.xml", "last").has_value());

  opc::ZipWriter plain;
  ASSERT_TRUE(plain.add_deflated("a.xml", "first").has_value());
  ASSERT_TRUE(plain.add_deflated("z.xml", "last").has_value());
  // Equal archives mean that neither the entries, the directory nor the offsets show the failed
  // entry.
  EXPECT_EQ(*failing.finish(), *plain.finish());
}

class CollectingSink final : public opc::EntrySink {
 public:
  void write(std::string_view bytes) override { text += bytes; }
  std::string text;
};

// What the save writes for a part held whole.
std::string escaped_whole(const std::string& text) {
  const std::vector<opc::PackagePart> parts = {{"x.xml", text}};
  SavePlan plan(parts);
  EXPECT_TRUE(escape_unexpressible_characters(plan).has_value());
  // Copied into a string of its own, because the parts and the plan end with this function.
  return std::string(*plan.find("x.xml"));
}

TEST(StreamedEntry, EscapesAsAPartHeldWholeWhereverItIsCut) {
  // The UTF-16 text is given its length of 10 because it contains zero bytes, at the first of
  // which a plain literal would end.
  const std::string texts[] = {
      "<a>\x01 and \x1F</a>",
      "<a>\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xBF\xBD\xEF\xBF</a>",  // U+FFFE, U+FFFF, U+FFFD, a cut sequence
      "ok \t\r\n\xEF\xBF",
      "\xEF",
      std::string("\xFF\xFE<\0a\0\x01\0>\0", 10),  // UTF-16 passes as it is
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::string expected = escaped_whole(text);
    // Tries each split into three pieces, empty ones included, so every multi-byte sequence is cut
    // at each of its bytes. A text of 10 bytes gives 66 splits.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      for (size_t second = cut; second <= text.size(); ++second) {
        CollectingSink out;
        EscapingSink escaping(out);
        escaping.write(std::string_view(text).substr(0, cut));
        escaping.write(std::string_view(text).substr(cut, second - cut));
        escaping.write(std::string_view(text).substr(second));
        // A text may end inside a sequence, such as a lone EF, and only the end of input tells
        // that no further byte will complete it.
        escaping.finish();
        ASSERT_EQ(out.text, expected) << cut << " " << second;
      }
    }
  }
}

}  // namespace
}  // namespace cmx::writer
