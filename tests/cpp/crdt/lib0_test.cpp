// lib0 integers, strings, floats: exact bytes, canonical forms, truncation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "crdt/lib0.h"
#include "test_util.h"

namespace cmx::crdt {
namespace lib0_test {

using Bytes = std::vector<uint8_t>;

// Seven bits go in each byte, lowest group first, and the high bit says that more follow. 300 has
// the low group 0x2c, written as 0xac with that bit set, and then 2. Each row is written and read
// back, and at_end shows that the reader consumed exactly what the writer made.
TEST(Lib0, VarUintBytes) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  };
  // 2^53 - 1 fills seven groups (49 bits) and leaves four bits, 0x0f. UINT64_MAX fills nine (63
  // bits) and leaves one, so ten bytes is the longest form.
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {(uint64_t{1} << 53) - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f}},
      {UINT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Encoder encoder;
    encoder.write_var_uint(c.value);
    EXPECT_EQ(Bytes(encoder.data().begin(), encoder.data().end()), c.bytes);
    Decoder decoder(c.bytes);
    auto back = decoder.read_var_uint();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value);
    EXPECT_TRUE(decoder.at_end());
  }
}

// The first byte holds the continuation bit 0x80, the sign 0x40 and six bits of the magnitude;
// later bytes hold seven. So -64 has no low bits to store and becomes 0x80 | 0x40 = 0xc0, then 1.
TEST(Lib0, VarIntBytes) {
  struct Case {
    int64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {-1, {0x41}},
      {63, {0x3f}},
      {64, {0x80, 0x01}},
      {-64, {0xc0, 0x01}},
      {9007199254740991, {0xbf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1f}},
      {-9007199254740991, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1f}},
      {INT64_MAX, {0xbf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Encoder encoder;
    encoder.write_var_int(c.value);
    EXPECT_EQ(Bytes(encoder.data().begin(), encoder.data().end()), c.bytes);
    Decoder decoder(c.bytes);
    auto back = decoder.read_var_int();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value);
    EXPECT_TRUE(decoder.at_end());
  }
}

TEST(Lib0, SignedVarintsReadAsNumbers) {
  struct Case {
    Bytes bytes;
    double value;
  };
  // The sign alone is lib0's -0: no integer holds it, a number does.
  const Case cases[] = {
      {{0x40}, -0.0},
      {{0x00}, 0.0},
      {{0x41}, -1.0},
      {{0xc0, 0x01}, -64.0},
      {{0xbf, 0xff, 0xff, 0xff, 0x0f}, 2147483647.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Decoder decoder(c.bytes);
    auto back = decoder.read_var_int_number();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value);
    // EXPECT_EQ on the values can't tell -0.0 from 0.0, so the sign needs its own check.
    EXPECT_EQ(std::signbit(*back), std::signbit(c.value));
    EXPECT_TRUE(decoder.at_end());
  }
}

TEST(Lib0, MalformedVarints) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool is_signed;
    CrdtError error;
  };
  const CrdtError varint{CrdtErrorKind::kVarint};
  // A last group of zero is refused because a shorter form exists: 0xff 0x00 would be 127, which
  // is 0x7f. Nine unsigned groups cover 63 bits, so the tenth may add only one. In the signed
  // overlong row 62 bits come before the last byte, and its 2 would mean 2^63, past INT64_MAX. A
  // lone 0x40 fails here, though read_var_int_number takes it as -0.
  const Case cases[] = {
      {"zero in two bytes", {0x80, 0x00}, false, varint},
      {"trailing zero group", {0xff, 0x00}, false, varint},
      {"eleven bytes", Bytes(10, 0xff), false, varint},
      {"tenth group above one", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, false, varint},
      {"empty", {}, false, CrdtError{CrdtErrorKind::kUnexpectedEnd, 1}},
      {"cut after continuation", {0x80}, false, CrdtError{CrdtErrorKind::kUnexpectedEnd, 1}},
      {"signed negative zero", {0x40}, true, varint},
      {"signed zero in two bytes", {0x80, 0x00}, true, varint},
      {"signed overlong", {0xbf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, true, varint},
      {"signed cut", {0xc0}, true, CrdtError{CrdtErrorKind::kUnexpectedEnd, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder decoder(c.bytes);
    // The flag picks the reader, as some bytes, such as 0x80 0x00, are tried with both.
    if (c.is_signed) {
      auto r = decoder.read_var_int();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    } else {
      auto r = decoder.read_var_uint();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Unlike varints, these have a fixed width with the highest byte first: 4 + 8 + 8 = 20 bytes.
// Nothing in them marks a type, so the reads must follow the order of the writes.
TEST(Lib0, FloatsAndBigIntsAreBigEndian) {
  Encoder encoder;
  encoder.write_f32(1.0f);
  encoder.write_f64(-2.0);
  encoder.write_i64(-2);
  const Bytes expected = {0x3f, 0x80, 0x00, 0x00, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};
  EXPECT_EQ(Bytes(encoder.data().begin(), encoder.data().end()), expected);
  Decoder decoder(encoder.data());
  EXPECT_EQ(*decoder.read_f32(), 1.0f);
  EXPECT_EQ(*decoder.read_f64(), -2.0);
  EXPECT_EQ(*decoder.read_i64(), -2);
  // All 20 bytes are used up by now. The 8 in the error is the number of bytes the read asked for.
  auto past = decoder.read_f64();
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), (CrdtError{CrdtErrorKind::kUnexpectedEnd, 8}));
}

TEST(Lib0, Strings) {
  Encoder encoder;
  encoder.write_string("h\xc3\xa9");
  // The length in front counts bytes, not characters: "h" is one and the accented letter two,
  // hence 3.
  EXPECT_EQ(Bytes(encoder.data().begin(), encoder.data().end()), (Bytes{0x03, 'h', 0xc3, 0xa9}));
  Decoder decoder(encoder.data());
  EXPECT_EQ(*decoder.read_string(), "h\xc3\xa9");

  struct Case {
    const char* name;
    Bytes bytes;
    CrdtError error;
  };
  // For kUnexpectedEnd the number is the length asked for, 5, though one byte is left. For
  // kInvalidUtf8 the numbers are the index of the bad sequence, counted after the length prefix,
  // and how many bytes of it are invalid: 0xe4 0xb8 begins well and breaks at 0x41, which gives 2.
  // A length of 0 means that the text ended inside a sequence.
  const Case bad[] = {
      {"length past the end", {0x05, 'a'}, {CrdtErrorKind::kUnexpectedEnd, 5}},
      {"lone continuation byte", {0x02, 'a', 0x80}, {CrdtErrorKind::kInvalidUtf8, 1, 1}},
      {"surrogate", {0x03, 0xed, 0xa0, 0x80}, {CrdtErrorKind::kInvalidUtf8, 0, 1}},
      {"overlong two bytes", {0x02, 0xc0, 0x80}, {CrdtErrorKind::kInvalidUtf8, 0, 1}},
      {"bad third byte", {0x03, 0xe4, 0xb8, 0x41}, {CrdtErrorKind::kInvalidUtf8, 0, 2}},
      {"cut sequence", {0x02, 'a', 0xe4}, {CrdtErrorKind::kInvalidUtf8, 1, 0}},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    Decoder d(c.bytes);
    auto r = d.read_string();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(crdt_error_message({CrdtErrorKind::kInvalidUtf8, 1, 0}), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(crdt_error_message({CrdtErrorKind::kInvalidUtf8, 0, 2}), "invalid utf-8 sequence of 2 bytes from index 0");
}

// Walks the kinds by number, so it relies on them running without gaps from 0 to
// kRootKindMismatch; a kind added after that one would not be checked. The other two fields stay
// at 1, so that messages can differ only by kind.
TEST(Lib0, EveryMessageIsDistinct) {
  std::vector<std::string> seen;
  for (int kind = 0; kind <= static_cast<int>(CrdtErrorKind::kRootKindMismatch); ++kind) {
    std::string message = crdt_error_message({static_cast<CrdtErrorKind>(kind), 1, 1});
    EXPECT_FALSE(message.empty());
    for (const auto& other : seen) EXPECT_NE(message, other);
    seen.push_back(message);
  }
}

}  // namespace lib0_test
}  // namespace cmx::crdt
