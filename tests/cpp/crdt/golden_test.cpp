// The same edits as tests/fixtures/crdt/make_fixtures.py (run with a real Yjs
// peer) under the same client id give byte-identical updates.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <iterator>
#include <string>
#include <vector>

#include "crdt/crdt.h"

namespace cmx::crdt {
namespace golden_test {

// Checks the document's encoder and decoder against bytes that other Yjs peers wrote. Most tests
// replay edits on a fresh document with a fixed client id and compare its whole state, and in two
// of them a diff from an earlier state vector, with a stored fixture. The last test goes the other
// way: it applies a fixture and compares each value read with a table. Edits sit in braced
// transactions, so each one has ended before the next begins or the state is encoded. Because
// whole byte strings are compared, the order and grouping of the edits are part of what is tested.
constexpr uint64_t kClient = 1234;

// A missing file is reported without stopping the test: the result is then an empty vector, so the
// caller's comparison goes on and fails as well. Binary mode keeps the bytes free of newline
// translation.
std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(CMX_CRDT_FIXTURES) + "/" + name + ".bin", std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << name;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each call gives a separate document under the same client id. Two of them may exchange updates,
// as the last test does, as long as they don't both make edits of their own, since their ids would
// then collide.
std::unique_ptr<Doc> new_doc() { return cant_fail(Doc::create(kClient)); }

Any str(const char* text) { return Any::string(text); }

TEST(Golden, MapValues) {
  auto doc = new_doc();
  MapRef m = cant_fail(doc->get_or_create_map("m"));
  {
    Transaction txn(*doc);
    ASSERT_TRUE(m.set(txn, "s", str("hello")).has_value());
    ASSERT_TRUE(m.set(txn, "f", Any::number(2.5)).has_value());
    ASSERT_TRUE(m.set(txn, "g", Any::number(0.1)).has_value());
    ASSERT_TRUE(m.set(txn, "t", Any::boolean(true)).has_value());
    ASSERT_TRUE(m.set(txn, "u", Any::boolean(false)).has_value());
    ASSERT_TRUE(m.set(txn, "n", Any::null()).has_value());
    // The array and the object inside it are one plain value stored under the key, not shared
    // types that could be edited in place.
    ASSERT_TRUE(m.set(txn, "l", Any::array({str("a"), Any::number(0.5), Any::object({{"k", str("v")}})})).has_value());
    ASSERT_TRUE(m.set(txn, "e", str("")).has_value());
    // Three characters that take 2, 3 and 4 bytes in UTF-8, 9 bytes in all. The last lies outside
    // the basic plane, so JavaScript counts it as two units.
    ASSERT_TRUE(m.set(txn, "x", str("\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80")).has_value());
  }
  EXPECT_EQ(doc->encode_state_as_update(), fixture("map_values"));
}

TEST(Golden, NestedMaps) {
  auto doc = new_doc();
  MapRef sheets = cant_fail(doc->get_or_create_map("sheets"));
  // Declared out here because the handle made in the first transaction is used again in the
  // second. It stays null until insert_map assigns it.
  MapRef contents(nullptr);
  {
    Transaction txn(*doc);
    MapRef sheet = cant_fail(sheets.insert_map(txn, "sheet:0"));
    ASSERT_TRUE(sheet.set(txn, "name", str("Sheet1")).has_value());
    contents = cant_fail(sheet.insert_map(txn, "contents"));
    ASSERT_TRUE(contents.set(txn, "0:0", Any::array({str("lit"), Any::number(1.5)})).has_value());
  }
  {
    Transaction txn(*doc);
    ASSERT_TRUE(contents.set(txn, "0:1", str("b")).has_value());
  }
  EXPECT_EQ(doc->encode_state_as_update(), fixture("nested_maps"));
}

TEST(Golden, OverwriteAndRemove) {
  auto doc = new_doc();
  MapRef m = cant_fail(doc->get_or_create_map("m"));
  {
    Transaction txn(*doc);
    ASSERT_TRUE(m.set(txn, "a", str("x")).has_value());
    ASSERT_TRUE(m.set(txn, "b", str("y")).has_value());
  }
  // Taken after "a" and "b" have used clocks 0 and 1, so it says that client 1234 is known up to
  // clock 2. The write of "z" takes clock 2 and is the one struct the diff below has to carry.
  const StateVector sv = doc->state_vector();
  {
    Transaction txn(*doc);
    ASSERT_TRUE(m.set(txn, "a", str("z")).has_value());
  }
  {
    Transaction txn(*doc);
    // A removal makes no new struct and uses no clock. It reaches a peer through the delete set,
    // which the diff carries too.
    EXPECT_TRUE(m.remove(txn, "b"));
  }
  EXPECT_EQ(doc->encode_state_as_update(), fixture("overwrite_and_remove"));
  EXPECT_EQ(doc->encode_state_as_update(sv), fixture("overwrite_and_remove_diff"));
}

TEST(Golden, ArrayEdits) {
  auto doc = new_doc();
  ArrayRef order = cant_fail(doc->get_or_create_array("order"));
  {
    Transaction txn(*doc);
    ASSERT_TRUE(order.insert(txn, 0, {str("a"), str("b"), str("c")}).has_value());
  }
  // The encoded form this time, where the map test above passes a StateVector. encode_diff has to
  // decode these bytes first and can fail, hence the cant_fail around it.
  const auto sv = doc->encode_state_vector();
  {
    Transaction txn(*doc);
    // Lands inside the run "a", "b", "c" and splits it after "a". With the removal and the two
    // appends that follow, the array goes from a, x, b, c to x, b, c and ends as x, b, c, d, e.
    ASSERT_TRUE(order.insert(txn, 1, {str("x")}).has_value());
  }
  {
    Transaction txn(*doc);
    ASSERT_TRUE(order.remove_range(txn, 0, 1).has_value());
  }
  // One transaction for each value, ended at the close of each pass, so "d" and "e" are written as
  // two separate changes.
  for (const char* text : {"d", "e"}) {
    Transaction txn(*doc);
    ASSERT_TRUE(order.push_back(txn, {str(text)}).has_value());
  }
  EXPECT_EQ(doc->encode_state_as_update(), fixture("array_edits"));
  EXPECT_EQ(cant_fail(doc->encode_diff(sv)), fixture("array_edits_diff"));
}

TEST(Golden, CollectedNestedMap) {
  auto doc = new_doc();
  MapRef m = cant_fail(doc->get_or_create_map("m"));
  {
    Transaction txn(*doc);
    MapRef inner = cant_fail(m.insert_map(txn, "k"));
    ASSERT_TRUE(inner.set(txn, "a", str("one")).has_value());
    ASSERT_TRUE(inner.set(txn, "b", str("two")).has_value());
  }
  {
    Transaction txn(*doc);
    // Writing over "k" deletes the nested map and, with it, the entries "a" and "b" set in it. The
    // comparison below fixes how those deleted structs are encoded.
    ASSERT_TRUE(m.set(txn, "k", str("gone")).has_value());
  }
  EXPECT_EQ(doc->encode_state_as_update(), fixture("collected_nested_map"));
}

// An update the reference Yjs in JavaScript wrote
// (tests/fixtures/crdt/make_js_values.js): every value reads as lib0 reads
// it, -0 and the widths of its integer and float kinds included.
TEST(Golden, ReferenceValuesReadAsWritten) {
  auto doc = new_doc();
  ASSERT_TRUE(doc->apply_update(fixture("js_values")).has_value());
  using Arr = Any::Array;
  auto num = [](double value) { return Any::number(value); };
  auto big = [](int64_t value) { return Any::integer(value); };
  struct Case {
    const char* key;
    Any value;
  };
  // The integers sit on the edges of lib0's signed varint, whose first byte holds six bits and
  // each later one seven: 63 fits one byte and 64 needs two, 8191 (13 bits) is the last to fit
  // two, and 1048576 (2^20) is the first to need four. Beyond 2147483647 in magnitude lib0 writes
  // numbers as floats.
  const Case cases[] = {
      {"negative_zero", num(-0.0)},
      {"rounded_negative_zero", num(-0.0)},
      {"zero", num(0)},
      {"six_bits", num(63)},
      {"minus_six_bits", num(-63)},
      {"seven_bits", num(64)},
      {"minus_seven_bits", num(-64)},
      {"two_bytes", num(8191)},
      {"three_bytes", num(8192)},
      {"four_bytes", num(1048576)},
      {"most_int31", num(2147483647)},
      {"least_int31", num(-2147483647)},
      {"int32_min", num(-2147483648.0)},
      {"two_pow_31", num(2147483648.0)},
      {"safe_max", num(9007199254740991.0)},
      {"float32", num(0.5)},
      {"float64", num(0.1)},
      {"infinity", num(std::numeric_limits<double>::infinity())},
      {"minus_infinity", num(-std::numeric_limits<double>::infinity())},
      {"not_a_number", num(std::nan(""))},
      {"bigints", Any::array(Arr{big(0), big(-1), big(INT64_MAX), big(INT64_MIN)})},
      {"undefined_value", Any::undefined()},
      {"null_value", Any::null()},
      {"true_value", Any::boolean(true)},
      {"false_value", Any::boolean(false)},
      {"empty_text", str("")},
      {"unicode_text", str("\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80")},
      {"long_text", Any::string(std::string(200, 'x'))},
      {"empty_array", Any::array({})},
      {"empty_object", Any::object({})},
      {"nested", Any::array(Arr{num(1), Any::array(Arr{num(2), Any::array(Arr{num(3), Any::object({{"a", Any::array(Arr{Any::null(), Any::undefined()})}})})})})},
      {"integer_keys", Any::object({{"1", num(3)}, {"2", num(2)}, {"b", num(1)}})},
      {"bytes_in_array", Any::array(Arr{Any::buffer(std::vector<uint8_t>{0, 255, 7}), Any::buffer({})})},
      {"cell_with_negative_zero", Any::array(Arr{big(0), Any::array(Arr{big(1), num(-0.0)})})},
  };
  MapRef m = cant_fail(doc->get_or_create_map("m"));
  // Together with the lookup of each key below, this shows that the update holds no key that the
  // table lacks.
  EXPECT_EQ(m.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto value = m.get(c.key);
    ASSERT_TRUE(value.has_value());
    ASSERT_EQ(value->kind, ValueKind::kAny);
    // The not_a_number row passes only if Any's equality takes two NaNs as equal, which == on
    // doubles does not.
    EXPECT_EQ(value->any, c.value);
    // 0.0 == -0.0 holds for doubles, so the sign is compared on its own.
    if (c.value.is(AnyKind::kNumber)) EXPECT_EQ(std::signbit(value->any.as_number()), std::signbit(c.value.as_number()));
  }
  // The sign check in the loop looks at top-level numbers only. This one reaches the -0 inside [0,
  // [1, -0]].
  EXPECT_TRUE(std::signbit(m.get("cell_with_negative_zero")->any.as_array()[1].as_array()[1].as_number()));
  const std::vector<Value> items = cant_fail(doc->get_or_create_array("a")).to_vector();
  // Must stop the test on a mismatch, because the lines below index up to items[3].
  ASSERT_EQ(items.size(), 4u);
  EXPECT_TRUE(items[0].any.is(AnyKind::kNumber) && std::signbit(items[0].any.as_number()));
  EXPECT_EQ(items[3].any, Any::array(Arr{big(7)}));
  // Written again, the values read back alike.
  auto copy = new_doc();
  ASSERT_TRUE(copy->apply_update(doc->encode_state_as_update()).has_value());
  MapRef again = cant_fail(copy->get_or_create_map("m"));
  for (const Case& c : cases) EXPECT_EQ(again.get(c.key)->any, c.value) << c.key;
}

}  // namespace golden_test
}  // namespace cmx::crdt
