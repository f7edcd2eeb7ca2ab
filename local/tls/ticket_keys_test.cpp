#include "tls/ticket_keys.h"

#include <gtest/gtest.h>

namespace tls {
namespace {

using Found = TicketKeys::Found;

// One key sealed at t0, tried later: a ticket opens for the lifetime it was
// issued with at least, never past two lifetimes of its key.
TEST(TicketKeysTest, KeysRotateAndExpire) {
  constexpr std::time_t kLife = 100;
  TicketKeys keys(kLife);
  TicketKeys::Key first;
  ASSERT_TRUE(keys.ForSealing(1000, first));
  struct Case {
    std::time_t at;
    Found found;
  } cases[] = {
      {1000, Found::kCurrent},  {1099, Found::kCurrent},
      {1100, Found::kPrevious},  // the next key seals from here on; this one still opens
      {1199, Found::kPrevious}, {1200, Found::kNone},  // two lifetimes on: gone
  };
  for (const Case& c : cases) {
    TicketKeys::Key k;
    EXPECT_EQ(keys.ForOpening(first.name.data(), c.at, k), c.found) << c.at;
    if (c.found != Found::kNone) {
      EXPECT_EQ(k.aes, first.aes) << c.at;
    }
  }
}

TEST(TicketKeysTest, SealingTakesANewKeyEachLifetime) {
  TicketKeys keys(100);
  TicketKeys::Key a, b, c, d;
  ASSERT_TRUE(keys.ForSealing(0, a));
  ASSERT_TRUE(keys.ForSealing(99, b));
  ASSERT_TRUE(keys.ForSealing(100, c));
  EXPECT_EQ(a.name, b.name);
  EXPECT_NE(a.name, c.name);
  EXPECT_NE(a.aes, c.aes);
  EXPECT_NE(a.hmac, c.hmac);
  // Unused for a long while: both old keys are dropped at once.
  ASSERT_TRUE(keys.ForSealing(1000, d));
  TicketKeys::Key k;
  EXPECT_EQ(keys.ForOpening(c.name.data(), 1000, k), Found::kNone);
  EXPECT_EQ(keys.ForOpening(d.name.data(), 1000, k), Found::kCurrent);
}

TEST(TicketKeysTest, UnknownNameIsNotFound) {
  TicketKeys keys(100);
  TicketKeys::Key k;
  ASSERT_TRUE(keys.ForSealing(0, k));
  unsigned char other[16] = {};
  EXPECT_EQ(keys.ForOpening(other, 0, k), Found::kNone);
}

}  // namespace
}  // namespace tls
