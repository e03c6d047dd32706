// The connection-wide bound on bytes held for consumers: credit flows while under the limit,
// stops at it, and comes back as consumers take or drop bytes, including bytes whose stream
// is gone before anyone took them.

#include <memory>

#include <gtest/gtest.h>

#include "support/held_bytes.h"

namespace {

using support::HeldBytes;
using support::HeldShare;

TEST(HeldBytes, CreditStopsAtTheLimitAndReturnsAsBytesAreTaken) {
  HeldBytes held(100);
  held.Arrived(60, 60);
  EXPECT_EQ(held.TakeCredit(), 60u);  // under the limit: all that arrived goes back at once
  held.Arrived(50, 50);
  EXPECT_EQ(held.Held(), 110u);
  EXPECT_EQ(held.TakeCredit(), 0u);  // at the limit: the peer's window stays closed
  held.Arrived(30, 0);               // bytes nobody keeps are owed all the same
  EXPECT_EQ(held.TakeCredit(), 0u);
  held.Released(20);
  EXPECT_EQ(held.TakeCredit(), 80u);  // back under: everything owed
  EXPECT_EQ(held.TakeCredit(), 0u);   // and only once
  held.Released(1000);                // more than held never goes below zero
  EXPECT_EQ(held.Held(), 0u);
}

TEST(HeldBytes, AStreamGivesBackWhatItHeldWhenItGoes) {
  HeldBytes held(100);
  auto release = [&held](std::size_t n) { held.Released(n); };
  auto stalled = std::make_shared<HeldShare>(release);
  auto taken = std::make_shared<HeldShare>(release);
  for (auto* share : {stalled.get(), taken.get()}) share->Add(60);
  held.Arrived(120, 120);
  EXPECT_EQ(held.TakeCredit(), 0u);
  taken->Release(80);  // more than it added: only its own 60 count
  EXPECT_EQ(held.Held(), 60u);
  EXPECT_EQ(held.TakeCredit(), 120u);
  stalled.reset();  // the stream and its pipe are gone with 60 bytes never taken
  EXPECT_EQ(held.Held(), 0u);
  taken->ReleaseAll();  // nothing left to give
  taken.reset();
  EXPECT_EQ(held.Held(), 0u);
}

}  // namespace
