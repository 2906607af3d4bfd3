// Any values: tags of every kind, the number rule, nesting and length checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "crdt/any.h"

namespace cmx::crdt {
namespace any_test {

using Bytes = std::vector<uint8_t>;

// Gives the canonical bytes of a value, which the tests below compare with hand-written bytes or
// feed back to the readers. Each call starts its own encoder, so nothing written earlier can shift
// the result.
Bytes encode(const Any& value) {
  Encoder encoder;
  write_any(encoder, value);
  return encoder.take();
}

// Reads the value, and steps over it as well: skip_any takes and refuses
// exactly what read_any does, ending where it ends.
Result<Any, CrdtError> decode(const Bytes& bytes) {
  // The bytes go through two separate decoders, so the position reached by one reader can't
  // influence the other.
  Decoder decoder(bytes);
  auto value = read_any(decoder);
  // A leftover is recorded without stopping, so the caller still gets the value. Inputs passed
  // here must therefore hold exactly one value; tests with more than that use a Decoder of their
  // own.
  if (value && !decoder.at_end()) ADD_FAILURE() << "bytes left after the value";
  Decoder skipping(bytes);
  auto skipped = skip_any(skipping);
  EXPECT_EQ(skipped.has_value(), value.has_value());
  if (skipped && value) EXPECT_EQ(skipping.position(), decoder.position());
  // When both readers refuse, the kind of error has to agree too. This makes every malformed input
  // passed to this helper a test of skip_any as well.
  if (!skipped && !value) EXPECT_EQ(skipped.error().kind, value.error().kind);
  return value;
}

// The table pins the order in which tags are tried: an integer up to 2^53 - 1 takes tag 125,
// another number that a float32 holds exactly takes 124, and the rest take 123. So 0.5 fits in
// four bytes after its tag while 0.1 needs eight.
TEST(Any, NumbersPickTheirTag) {
  struct Case {
    const char* name;
    double value;
    Bytes bytes;
  };
  // The first byte of an integer holds six bits of magnitude, 0x40 as the sign and 0x80 when more
  // bytes follow; later bytes hold seven bits each. So -3 is 0x40 + 3 = 0x43, and 2^53 - 1 splits
  // into 6 + 6 * 7 + 5 bits, ending in 0x1f. Floats are written with the highest byte first.
  const Case cases[] = {
      {"small integer", 5, {125, 0x05}},
      {"negative integer", -3, {125, 0x43}},
      {"largest safe integer", 9007199254740991.0, {125, 0xbf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1f}},
      {"2^53 is float32", 9007199254740992.0, {124, 0x5a, 0x00, 0x00, 0x00}},
      {"2^53 + 2 needs float64", 9007199254740994.0, {123, 0x43, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"half", 0.5, {124, 0x3f, 0x00, 0x00, 0x00}},
      {"tenth", 0.1, {123, 0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a}},
      {"negative zero keeps its sign", -0.0, {124, 0x80, 0x00, 0x00, 0x00}},
      {"infinity", std::numeric_limits<double>::infinity(), {124, 0x7f, 0x80, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(Any::number(c.value)), c.bytes);
    auto back = decode(c.bytes);
    ASSERT_TRUE(back.has_value());
    ASSERT_TRUE(back->is(AnyKind::kNumber));
    EXPECT_EQ(back->as_number(), c.value);
    // The comparison above can't see a lost sign, because -0.0 == 0.0 holds for doubles.
    EXPECT_EQ(std::signbit(back->as_number()), std::signbit(c.value));
  }
}

TEST(Any, EveryKindRoundTrips) {
  struct Case {
    const char* name;
    Any value;
    Bytes bytes;
  };
  // Any::integer takes eight bytes with the highest first, whatever its size, unlike the varint of
  // Any::number. Containers and texts put a count or byte length after the tag, and each object
  // member is a key length, the key and then its value. The object row lists "b" before "a", so
  // sorting the members would fail it.
  const Case cases[] = {
      {"undefined", Any::undefined(), {127}},
      {"null", Any::null(), {126}},
      {"true", Any::boolean(true), {120}},
      {"false", Any::boolean(false), {121}},
      {"integer", Any::integer(5), {122, 0, 0, 0, 0, 0, 0, 0, 5}},
      {"negative integer", Any::integer(INT64_MIN), {122, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"string", Any::string("ab"), {119, 2, 'a', 'b'}},
      {"buffer", Any::buffer(Any::Buffer{1, 2}), {116, 2, 1, 2}},
      {"empty array", Any::array({}), {117, 0}},
      {"array", Any::array({Any::null(), Any::boolean(true)}), {117, 2, 126, 120}},
      {"object keeps member order", Any::object({{"b", Any::null()}, {"a", Any::number(1)}}),
       {118, 2, 1, 'b', 126, 1, 'a', 125, 1}},
      {"nested", Any::array({Any::object({{"k", Any::array({Any::string("v")})}})}),
       {117, 1, 118, 1, 1, 'k', 117, 1, 119, 1, 'v'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.value), c.bytes);
    auto back = decode(c.bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == c.value);
  }
}

// The size counted without writing is the size written, at the length
// prefixes' and the integers' byte boundaries and for every kind.
TEST(Any, EncodedSizeIsTheWrittenSize) {
  std::vector<Any> values;
  // An integer's bytes hold 6, 13 and 20 bits of magnitude in turn, so the size steps up at 64,
  // 8192 and 1048576 (2^20). The sign sits in the first byte, which is why -64 and -65 need as
  // many bytes as 64.
  for (double number : {0.0, 63.0, 64.0, -64.0, -65.0, 8191.0, 8192.0, 1048576.0, -9007199254740991.0,
                        9007199254740992.0, 0.5, 0.1, -0.0, std::nan("")}) {
    values.push_back(Any::number(number));
  }
  // A length prefix holds seven bits per byte: 127 takes one byte and 128 two, 16383 takes two and
  // 16384 three. Zero covers the empty text, buffer, array and key.
  for (size_t length : {0, 127, 128, 16383, 16384}) {
    values.push_back(Any::string(std::string(length, 's')));
    values.push_back(Any::buffer(Any::Buffer(length, 7)));
    values.push_back(Any::array(Any::Array(length, Any::null())));
    // Here the length under test is that of the key, which has a prefix of its own apart from the
    // member count.
    values.push_back(Any::object({{std::string(length, 'k'), Any::number(static_cast<double>(length))}}));
  }
  values.push_back(Any::integer(INT64_MIN));
  values.push_back(Any::array({Any::number(0), Any::array({Any::number(1), Any::number(2.5)})}));
  values.push_back(Any::object({{"a", Any::array({Any::undefined(), Any::boolean(false)})}, {"b", Any::null()}}));
  for (const Any& value : values) EXPECT_EQ(encoded_any_size(value), encode(value).size());
}

// Sizes are counted by recursion near the top and by a stack below it: values
// nested to every depth around that change, arrays and objects mixed, count
// what is written.
TEST(Any, EncodedSizeAtEveryDepth) {
  for (size_t depth = 0; depth < 8; ++depth) {
    for (bool object_inside : {false, true}) {
      Any value = Any::array({Any::number(0.1), Any::string("leaf")});
      for (size_t level = 0; level < depth; ++level) {
        // Levels alternate between object and array, and object_inside picks which kind level 0
        // gets. Over both passes each level is tried as either kind, so a size miscounted for only
        // one of them at some depth shows up.
        if ((level % 2 == 0) == object_inside) {
          value = Any::object({{"k" + std::to_string(level), value}, {"n", Any::integer(-5)}});
        } else {
          // The nested value sits between two siblings, so the count has to resume the outer array
          // after finishing the inner one. The 130-byte buffer needs a two-byte length prefix.
          value = Any::array({Any::number(static_cast<double>(level)), value, Any::buffer(Any::Buffer(130, 1))});
        }
      }
      SCOPED_TRACE(depth);
      EXPECT_EQ(encoded_any_size(value), encode(value).size());
    }
  }
}

// Texts on both sides of the inline limit, and containers, read back equal
// and outlive the value they were copied from.
TEST(Any, CopiesShareTheirPayload) {
  std::vector<Any> originals;
  for (size_t length : {0, 1, 13, 14, 15, 16, 300}) {
    std::string text(length, 'x');
    // A different last character exposes a text that lost its end or was filled with the wrong
    // byte, which a run of equal characters could hide.
    if (length > 0) text.back() = 'y';
    originals.push_back(Any::string(text));
  }
  originals.push_back(Any::string("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"));
  originals.push_back(Any::buffer(Any::Buffer{0, 255, 7}));
  originals.push_back(Any::array({Any::number(0), Any::array({Any::number(1), Any::string(std::string(40, 'z'))})}));
  originals.push_back(Any::object({{std::string(20, 'k'), Any::string("v")}, {"", Any::array({})}}));
  for (const Any& original : originals) {
    const Bytes bytes = encode(original);
    // The optional allows the source of both copies to be destroyed at a chosen moment, while the
    // expected bytes were taken beforehand.
    std::optional<Any> held(original);
    Any copy = *held;
    // Despite its name this is a second copy: *held is an lvalue, so nothing is moved out of it.
    Any moved = Any(*held);
    held.reset();
    EXPECT_EQ(encode(copy), bytes);
    EXPECT_EQ(encode(moved), bytes);
    auto back = decode(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == original);
    // Overwrites a value that already has a payload, then drops the one it was assigned from. The
    // bytes must survive both steps.
    copy = moved;
    moved = Any::null();
    EXPECT_EQ(encode(copy), bytes);
  }
  // A value assigned one of its own elements, the last holder of its block.
  Any nested = Any::array({Any::array({Any::string(std::string(30, 'n'))})});
  // The right side lies inside the block that the left side is about to give up. Assignment has to
  // secure the element before releasing the block, or it would read freed memory. The two
  // assignments peel off one array each and leave the 30-character text.
  nested = nested.as_array()[0];
  nested = nested.as_array()[0];
  EXPECT_EQ(nested.as_string(), std::string(30, 'n'));
  // Indexes follow the list of lengths above: originals[3] has 14 characters and originals[4] has
  // 15. Adding a length before them shifts these checks.
  EXPECT_EQ(originals[3].as_string(), std::string(13, 'x') + "y");
  EXPECT_EQ(originals[4].as_string().size(), 15u);
  EXPECT_FALSE(originals[3] == originals[4]);
  // Both sides are built separately, so equality has to come from the content and not from a
  // shared payload.
  EXPECT_TRUE(Any::string(std::string(15, 'q')) == Any::string(std::string(15, 'q')));
  EXPECT_FALSE(Any::string(std::string(15, 'q')) == Any::string(std::string(14, 'q')));
}

// Equality goes by kind first: the number 5 and the integer 5 differ, as their tags do on the
// wire.
TEST(Any, NumberAndIntegerAreDistinct) {
  EXPECT_FALSE(Any::number(5) == Any::integer(5));
  EXPECT_FALSE(Any::null() == Any::undefined());
  // Unlike doubles, two NaN values compare equal here, so a value holding NaN can still equal its
  // copy.
  EXPECT_TRUE(Any::number(std::nan("")) == Any::number(std::nan("")));
  EXPECT_FALSE(Any::object({{"a", Any::null()}}) == Any::object({{"b", Any::null()}}));
  EXPECT_FALSE(Any::array({Any::number(1)}) == Any::array({Any::number(1), Any::number(2)}));
}

// Builds the bytes by hand, so depths can be tried without going through write_any. Each level is
// an array of one element; depth 2 around a null gives 117 1 117 1 126. With empty_innermost an
// empty array takes the place of the null, which adds a container but no value inside it.
Bytes nested_arrays(size_t depth, bool empty_innermost) {
  Bytes bytes;
  for (size_t idx = 0; idx < depth; ++idx) {
    bytes.push_back(117);
    bytes.push_back(1);
  }
  if (empty_innermost) {
    bytes.push_back(117);
    bytes.push_back(0);
  } else {
    bytes.push_back(126);
  }
  return bytes;
}

TEST(Any, NestingLimit) {
  // A value inside 63 containers and an empty container at depth 63 pass;
  // a value inside 64 containers does not.
  EXPECT_TRUE(decode(nested_arrays(63, false)).has_value());
  EXPECT_TRUE(decode(nested_arrays(63, true)).has_value());
  auto deep = decode(nested_arrays(64, false));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, CrdtErrorKind::kNestingTooDeep);
}

TEST(Any, EncodingDeepValuesDoesNotRecurse) {
  Any value = Any::null();
  // Each turn wraps the value in an array of one element, which adds two bytes: the tag and the
  // count 1. With the single byte of the null that makes 4001 bytes. The result isn't decoded,
  // since it lies far beyond the nesting limit tested above.
  for (int idx = 0; idx < 2000; ++idx) value = Any::array({value});
  Bytes bytes = encode(value);
  EXPECT_EQ(bytes.size(), 2000u * 2 + 1);
  EXPECT_TRUE(value == value);
}

TEST(Any, MalformedInput) {
  struct Case {
    const char* name;
    Bytes bytes;
    CrdtErrorKind kind;
  };
  // A count is checked against the fewest bytes its elements could take: one per array element,
  // two per object member (an empty key's length and a tag). The object of two members needs four
  // bytes and has three left. In the last row the inner member needs two and the outer array one
  // more, but only two remain.
  const Case cases[] = {
      {"unknown tag", {115}, CrdtErrorKind::kUnexpectedValue},
      {"tag zero", {0}, CrdtErrorKind::kUnexpectedValue},
      {"array longer than the input", {117, 5, 126}, CrdtErrorKind::kLengthExceedsPayload},
      {"object longer than the input", {118, 2, 1, 'a', 126}, CrdtErrorKind::kLengthExceedsPayload},
      {"huge array length", {117, 0xff, 0xff, 0xff, 0xff, 0x0f}, CrdtErrorKind::kLengthExceedsPayload},
      {"cut float64", {123, 0, 0}, CrdtErrorKind::kUnexpectedEnd},
      {"cut integer", {122, 0}, CrdtErrorKind::kUnexpectedEnd},
      {"bad string", {119, 1, 0xff}, CrdtErrorKind::kInvalidUtf8},
      {"empty", {}, CrdtErrorKind::kUnexpectedEnd},
      // The outer array's second element needs the byte the inner one
      // claims as well.
      {"inner array claims the outer's bytes", {117, 2, 117, 2, 126, 126}, CrdtErrorKind::kLengthExceedsPayload},
      {"inner object claims the outer's bytes", {117, 2, 118, 1, 0, 126}, CrdtErrorKind::kLengthExceedsPayload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
  }
}

// Each level declares as many elements as bytes remain: a decoder that
// reserved every level's length would reserve the input's size 63 times.
TEST(Any, NestedLengthsCannotClaimTheSameBytesTwice) {
  // 63 is the deepest nesting that NestingLimit accepts, so a refusal here comes from the lengths
  // and not from the depth.
  constexpr size_t kLevels = 63;
  // With this fill every length lies between 65536 and 65784 and takes three varint bytes. The
  // factor 4 below, a tag and three length bytes per level, depends on that, so a fill under 16384
  // would break it.
  constexpr size_t kFill = 1 << 16;
  Bytes bytes;
  for (size_t level = 0; level < kLevels; ++level) {
    bytes.push_back(117);
    // Counts exactly what follows this header: the headers of the levels still to come plus the
    // fill. The outermost length is 62 * 4 + 65536 = 65784.
    const size_t left = (kLevels - level - 1) * 4 + kFill;
    // Writes the length as a varint, the lowest seven bits first, with 0x80 marking that more
    // follow. The loop ends through the break; 65536 comes out as 0x80 0x80 0x04.
    for (size_t value = left; ; value >>= 7) {
      if (value < 0x80) {
        bytes.push_back(static_cast<uint8_t>(value));
        break;
      }
      bytes.push_back(static_cast<uint8_t>(0x80 | (value & 0x7f)));
    }
  }
  // Each filler byte is a complete null, so the innermost array on its own is valid. Only the
  // elements still owed to the arrays around it make the input too short.
  bytes.resize(bytes.size() + kFill, 126);
  auto r = decode(bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CrdtErrorKind::kLengthExceedsPayload);
  // The same depth with honest lengths decodes.
  Bytes honest;
  // Every level declares two elements: the next level and a null after it, while the innermost
  // holds two nulls. That takes 64 nulls, one pushed next and 63 by the loop after it.
  for (size_t level = 0; level < kLevels; ++level) honest.insert(honest.end(), {117, 2});
  honest.push_back(126);
  for (size_t level = 0; level < kLevels; ++level) honest.push_back(126);
  EXPECT_TRUE(decode(honest).has_value());
}

// Cell values (arrays of scalars and of arrays of scalars) and the shapes
// around them: each decodes to what was written, ends where its bytes end
// (a second value follows it in the same input), and fails when cut short.
TEST(Any, ArrayShapesDecodeAsWrittenAndEndWhereTheyEnd) {
  const std::string long_text(40, 'x');
  struct Case {
    const char* name;
    Any value;
  };
  // A default-constructed Any() is the undefined value, so the scalar row covers that tag too.
  const Case cases[] = {
      {"number cell", Any::array({Any::number(0), Any::array({Any::number(1), Any::number(2.5)})})},
      {"text cell", Any::array({Any::number(0), Any::array({Any::number(2), Any::string(long_text)})})},
      {"every scalar", Any::array({Any::null(), Any(), Any::boolean(true), Any::boolean(false), Any::integer(-7),
                                   Any::number(0.1), Any::number(-1e300), Any::string("s"),
                                   Any::buffer(Any::Buffer{1, 2, 3})})},
      {"empty arrays", Any::array({Any::array({}), Any::array({Any::array({})})})},
      {"object inside", Any::array({Any::number(1), Any::object({{"k", Any::array({Any::number(2)})}})})},
      {"three levels", Any::array({Any::array({Any::array({Any::number(3)})}), Any::number(4)})},
      {"scalar", Any::number(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes one = encode(c.value);
    Bytes two = one;
    const Bytes next = encode(Any::string("next"));
    // The following text makes reading too far visible: a reader that took one byte more would
    // spoil "next" instead of just hitting the end.
    two.insert(two.end(), next.begin(), next.end());
    Decoder decoder(two);
    size_t counted = 0;
    auto first = read_any_counted(decoder, counted);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(*first == c.value);
    EXPECT_EQ(decoder.position(), one.size());
    EXPECT_EQ(counted, one.size());
    auto second = read_any(decoder);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->as_string(), "next");
    // Runs from the empty input to one byte short of the whole. No cut may pass for a shorter
    // value, because a count or length already read still asks for the missing bytes.
    for (size_t cut = 0; cut < one.size(); ++cut) {
      Decoder shorter(std::span<const uint8_t>(one.data(), cut));
      EXPECT_FALSE(read_any(shorter).has_value()) << "cut at " << cut;
    }
  }
}

// A peer may send numbers in a wider or narrower tag than write_any picks:
// the count is of the bytes written again, not of those read.
TEST(Any, CountedSizeIsWhatWritingAgainTakes) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // In the first row 2.0 arrives in nine bytes but is written again as an integer in two, so 13
  // bytes read count as 6. The second goes the other way: 2^52 arrives in five bytes as a float32,
  // yet as an integer it takes a tag and eight bytes. In the third, 1.5 shrinks from nine bytes to
  // five.
  const Case cases[] = {
      {"integer in a float64", {kTagArray, 2, kTagFloat64, 0x40, 0, 0, 0, 0, 0, 0, 0, kTagInteger, 1}},
      {"2^52 in a float32", {kTagArray, 2, kTagInteger, 0, kTagArray, 1, kTagFloat32, 0x59, 0x80, 0, 0}},
      {"float32 value in a float64", {kTagFloat64, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}},
      {"object by the general loop", {kTagObject, 1, 1, 'k', kTagFloat64, 0x40, 0x08, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder decoder(c.bytes);
    size_t counted = 3;  // added to, not set
    auto value = read_any_counted(decoder, counted);
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(decoder.at_end());
    // Both the bytes really written and the size computed without writing have to match, so the
    // three ways of counting can't drift apart.
    EXPECT_EQ(counted, 3 + encode(*value).size());
    EXPECT_EQ(counted, 3 + encoded_any_size(*value));
  }
}

// A cell's value and the array it holds share one allocation, which lives
// while a value of either is held, whichever goes first.
TEST(Any, ACellValuesInnerArrayLivesWhileEitherIsHeld) {
  const Any written = Any::array({Any::number(0), Any::array({Any::number(1), Any::number(2.5)})});
  // Serves as the expected value, built without the decoder, so the comparisons below don't depend
  // on the allocation under test.
  const Any inner_written = written.as_array()[1];
  auto decoded = decode(encode(written));
  ASSERT_TRUE(decoded.has_value());
  {
    const auto* outer_items = reinterpret_cast<const char*>(decoded->as_array().data());
    const auto* inner_items = reinterpret_cast<const char*>(decoded->as_array()[1].as_array().data());
    // Fixes the layout: after the outer array's two elements comes the inner array's AnyBlock, and
    // its elements directly after that. Separate allocations would give some other distance. The
    // pointers are cast to char so that the difference is in bytes.
    EXPECT_EQ(inner_items - outer_items, static_cast<std::ptrdiff_t>(2 * sizeof(Any) + sizeof(AnyBlock)));
  }
  struct Case {
    const char* name;
    // A plain function pointer, so the cases can't capture anything; what they need comes in as
    // arguments. The value is passed by value, which lets a case drop or overwrite it.
    void (*run)(Any value, const Any& inner_written);
  };
  const Case cases[] = {
      {"inner copied out, container dropped first",
       [](Any value, const Any& expected) {
         Any inner = value.as_array()[1];
         value = Any();
         EXPECT_TRUE(inner == expected);
       }},
      {"inner assigned over its container",
       [](Any value, const Any& expected) {
         // The assigned element lies in the storage its container keeps alive, so that storage has
         // to outlast the release of the container.
         value = value.as_array()[1];
         EXPECT_TRUE(value == expected);
         Any again = value;
         value = Any();
         EXPECT_TRUE(again == expected);
       }},
      {"container copied, inner copied, all dropped in turn",
       [](Any value, const Any& expected) {
         // Four holders, two of the container and two of the inner array, are released in mixed
         // order. The last one left must still read the whole inner array.
         Any copy = value;
         Any inner = copy.as_array()[1];
         Any inner_again = inner;
         value = Any();
         inner = Any();
         copy = Any();
         EXPECT_TRUE(inner_again == expected);
       }},
      {"inner's element assigned over the inner",
       [](Any value, const Any& expected) {
         Any inner = value.as_array()[1];
         value = Any();
         // By now the inner array is the only one of the two still held here, and it is replaced
         // by its own element 2.5. The number has to be read before the shared allocation goes.
         inner = inner.as_array()[1];
         EXPECT_EQ(inner.as_number(), expected.as_array()[1].as_number());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decodes anew for each case: `decoded` above is still alive, and reusing it would keep the
    // allocation held whatever a case drops.
    auto fresh = decode(encode(written));
    ASSERT_TRUE(fresh.has_value());
    c.run(std::move(*fresh), inner_written);
  }
}

// Cell values at the edges of the shape read straight from the bytes (a
// varint or string length past one byte, text beyond ASCII, a ninth
// element, a second inner array, an empty one): each reads as the checked
// reader reads it, counted as written again, and a fault still fails.
TEST(Any, CellValuesAtTheEdgesOfTheCommonShape) {
  // 127 is the longest text whose length fits in one varint byte; 128 is written as 0x80 0x01.
  const std::string ascii_127(127, 'a');
  const std::string ascii_128(128, 'b');
  // Writes the bytes of a text cell, an array of 0 and an inner array of 2 and the text. The text
  // is copied in unchecked, which allows the row with invalid UTF-8 to be built.
  auto with_text = [](const std::string& text) {
    Bytes bytes = {kTagArray, 2, kTagInteger, 0, kTagArray, 2, kTagInteger, 2, kTagString};
    Encoder length;
    length.write_var_uint(text.size());
    for (uint8_t b : length.data()) bytes.push_back(b);
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
  };
  auto text_cell = [](const std::string& text) {
    return Any::array({Any::number(0), Any::array({Any::number(2), Any::string(text)})});
  };
  // Nine elements of two bytes each, the tag and the values 0 to 8. The second byte is a whole
  // payload only for a tag that takes one byte, such as kTagInteger.
  auto nines = [](uint8_t tag) {
    Bytes bytes = {kTagArray, 9};
    for (int i = 0; i < 9; ++i) bytes.insert(bytes.end(), {tag, static_cast<uint8_t>(i)});
    return bytes;
  };
  Any::Array nine;
  for (int i = 0; i < 9; ++i) nine.push_back(Any::number(i));
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<Any> value;  // none: refused
  };
  // In 0x81 0x01 the first byte gives 1 and the second adds 1 * 64, hence 65. The length 0x81 0x00
  // also means 1 and its byte is present, so that row is refused for spelling a small length in
  // two bytes. The -0 row is 8 bytes long but counts as 14, since each -0 is written again as a
  // five-byte float32.
  const std::vector<Case> cases = {
      {"-0 as the integer byte 0x40", {kTagArray, 2, kTagInteger, 0x40, kTagArray, 1, kTagInteger, 0x40},
       Any::array({Any::number(-0.0), Any::array({Any::number(-0.0)})})},
      {"integer of two bytes", {kTagArray, 1, kTagInteger, 0x81, 0x01}, Any::array({Any::number(65)})},
      {"every flag and a BigInt",
       {kTagArray, 5, kTagTrue, kTagFalse, kTagNull, kTagUndefined, kTagBigInt, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xfe},
       Any::array({Any::boolean(true), Any::boolean(false), Any::null(), Any(), Any::integer(-2)})},
      {"text of 127 characters", with_text(ascii_127), text_cell(ascii_127)},
      {"text of 128 characters", with_text(ascii_128), text_cell(ascii_128)},
      {"text beyond ASCII", with_text("\xc3\xa9t\xc3\xa9"), text_cell("\xc3\xa9t\xc3\xa9")},
      {"text that is not UTF-8", with_text("a\xff"), std::nullopt},
      {"text length in two bytes for one byte", {kTagArray, 1, kTagString, 0x81, 0x00, 'x'}, std::nullopt},
      {"nine elements", nines(kTagInteger), Any::array(nine)},
      {"nine in the inner array",
       [&] {
         // Puts the same nine elements one level down, so the edge is met in the inner array while
         // the outer one has a single element.
         Bytes bytes = {kTagArray, 1};
         Bytes inner = nines(kTagInteger);
         bytes.insert(bytes.end(), inner.begin(), inner.end());
         return bytes;
       }(),
       Any::array({Any::array(nine)})},
      {"two inner arrays", {kTagArray, 3, kTagArray, 1, kTagInteger, 1, kTagArray, 1, kTagInteger, 2, kTagInteger, 3},
       Any::array({Any::array({Any::number(1)}), Any::array({Any::number(2)}), Any::number(3)})},
      {"an empty inner array", {kTagArray, 2, kTagArray, 0, kTagInteger, 1},
       Any::array({Any::array({}), Any::number(1)})},
      {"a buffer", {kTagArray, 1, kTagBuffer, 2, 7, 8}, Any::array({Any::buffer(Any::Buffer{7, 8})})},
      {"an object", {kTagArray, 1, kTagObject, 1, 1, 'k', kTagNull}, Any::array({Any::object({{"k", Any::null()}})})},
      {"a float32 cut short", {kTagArray, 1, kTagFloat32, 0x3f, 0x80, 0}, std::nullopt},
      {"a float64 cut short", {kTagArray, 2, kTagInteger, 0, kTagArray, 1, kTagFloat64, 1, 2, 3}, std::nullopt},
      {"an inner array longer than its bytes", {kTagArray, 2, kTagArray, 3, kTagNull, kTagNull, kTagNull},
       std::nullopt},
      {"an unknown tag", {kTagArray, 1, 115}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder decoder(c.bytes);
    size_t counted = 0;
    auto value = read_any_counted(decoder, counted);
    if (!c.value) {
      EXPECT_FALSE(value.has_value());
      // A refused row has no value to compare, and the checks below would dereference an empty
      // result.
      continue;
    }
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(*value == *c.value);
    EXPECT_TRUE(decoder.at_end());
    EXPECT_EQ(counted, encode(*value).size());
    // -0 keeps its sign.
    if (value->as_array().front().is(AnyKind::kNumber)) {
      // Compares the sign of the first element only. Taking front() relies on every accepted row
      // being an array with at least one element, which a new row has to keep to.
      EXPECT_EQ(std::signbit(value->as_array().front().as_number()), std::signbit(c.value->as_array().front().as_number()));
    }
  }
}

TEST(Any, EveryTruncatedPrefixFails) {
  // Mixes texts, a float64, an eight-byte integer and a buffer, so the cuts fall inside keys,
  // lengths and payloads as well as between members. The whole is 35 bytes long, giving cuts from
  // 0 to 34.
  const Bytes whole = encode(Any::object(
      {{"s", Any::string("text")}, {"a", Any::array({Any::number(0.1), Any::integer(7), Any::buffer(Any::Buffer{9})})}}));
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    Decoder decoder(std::span<const uint8_t>(whole.data(), cut));
    EXPECT_FALSE(read_any(decoder).has_value());
    // Skipping builds no value but must notice the missing bytes all the same; otherwise a caller
    // could step past a cut value as if it were whole.
    Decoder skipping(std::span<const uint8_t>(whole.data(), cut));
    EXPECT_FALSE(skip_any(skipping).has_value());
  }
}

}  // namespace any_test
}  // namespace cmx::crdt
