// The connection's read buffer, driven as Beast drives a dynamic buffer: prepare, commit,
// consume, across growth.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "client/tunnel/message_buffer.h"

namespace tunnel_test {
namespace {

using client::tunnel::MessageBuffer;

// The view points into the buffer's own memory, so it must not be kept across a later prepare,
// which may move the bytes.
std::string_view Text(const MessageBuffer& b) {
  return {static_cast<const char*>(b.data().data()), b.data().size()};
}

void Append(MessageBuffer& b, std::string_view bytes, std::size_t prepareMore = 0) {
  auto space = b.prepare(bytes.size() + prepareMore);
  std::memcpy(space.data(), bytes.data(), bytes.size());
  b.commit(bytes.size());
}

TEST(MessageBuffer, KeepsItsBytesInOrderAcrossGrowthAndPartialConsumption) {
  MessageBuffer b(1 << 20);
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string piece = std::to_string(i) + ",";
    Append(b, piece, /*prepareMore=*/100);  // prepared but uncommitted bytes are not data
    expected += piece;
    // True at i = 499, 999, 1499 and 1999, so consumption falls between appends and once after the
    // last.
    if (i % 500 == 499) {
      b.consume(7);
      expected.erase(0, 7);
    }
  }
  EXPECT_EQ(Text(b), expected);
  EXPECT_GE(b.capacity(), expected.size());
  // One byte more than is held: consuming too much empties the buffer instead of wrapping its
  // size.
  b.consume(expected.size() + 1);
  EXPECT_EQ(b.size(), 0u);
}

TEST(MessageBuffer, RefusesToGrowPastItsMaximum) {
  MessageBuffer b(10);
  Append(b, "12345678");
  // 8 bytes held plus 3 is 11, over the maximum of 10; the 2 asked for below fit exactly.
  EXPECT_THROW(b.prepare(3), std::length_error);
  EXPECT_EQ(Text(b), "12345678");
  EXPECT_NO_THROW(b.prepare(2));
}

TEST(MessageBuffer, ClearGivesBackOnlyALargeBlock) {
  MessageBuffer b(std::size_t{1} << 30);
  Append(b, std::string(100, 'a'));
  b.Clear(/*keep=*/1 << 20);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_GT(b.capacity(), 0u);
  // 3 MiB is above the 1 MiB to keep, so this Clear frees the block, while the 100 bytes before
  // stayed under it.
  Append(b, std::string(3 << 20, 'b'));
  b.Clear(1 << 20);
  EXPECT_EQ(b.capacity(), 0u);
  Append(b, "again");
  EXPECT_EQ(Text(b), "again");
}

}  // namespace
}  // namespace tunnel_test
