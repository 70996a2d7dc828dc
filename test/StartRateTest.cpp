#include <gtest/gtest.h>

#include <chrono>

#include "networks.h"
#include "start_rate.h"

namespace {

using namespace std::chrono_literals;
using server::StartRate;

in6_addr key(unsigned number) {
    in6_addr address{};
    address.s6_addr[15] = static_cast<unsigned char>(number);
    address.s6_addr[14] = static_cast<unsigned char>(number >> 8);
    return address;
}

const StartRate::Clock::time_point start{1h};

// Takes starts for `key` as long as they are allowed at `now`; gives how many.
int startsAllowed(StartRate& rate, const in6_addr& address, StartRate::Clock::time_point now) {
    int allowed = 0;
    while (allowed < 1000 && rate.wait(address, now) == StartRate::Clock::duration::zero()) {
        rate.take(address, now);
        ++allowed;
    }
    return allowed;
}

TEST(StartRate, AMinutesWorthAtOnceThenOneAnInterval) {
    StartRate rate(6, 100);
    EXPECT_EQ(startsAllowed(rate, key(1), start), 6);
    // Six a minute: the next is ten seconds away, and then one more.
    EXPECT_EQ(rate.wait(key(1), start), 10s);
    EXPECT_EQ(rate.wait(key(1), start + 4s), 6s);
    EXPECT_EQ(startsAllowed(rate, key(1), start + 10s), 1);
    EXPECT_EQ(startsAllowed(rate, key(1), start + 19s), 0);
    EXPECT_EQ(startsAllowed(rate, key(1), start + 40s), 3);
    // A minute idle fills the bucket again, no more.
    EXPECT_EQ(startsAllowed(rate, key(1), start + 40s + 10min), 6);
}

TEST(StartRate, KeysHaveBucketsOfTheirOwn) {
    StartRate rate(2, 100);
    EXPECT_EQ(startsAllowed(rate, key(1), start), 2);
    EXPECT_EQ(startsAllowed(rate, key(2), start), 2);
    EXPECT_NE(rate.wait(key(1), start), StartRate::Clock::duration::zero());
}

TEST(StartRate, NoBoundKeepsNothing) {
    StartRate rate(0, 100);
    EXPECT_EQ(startsAllowed(rate, key(1), start), 1000);
    EXPECT_EQ(rate.kept(), 0U);
}

TEST(StartRate, FullBucketsExpire) {
    StartRate rate(60, 100);
    for (unsigned number = 0; number < 50; ++number)
        rate.take(key(number), start);
    EXPECT_EQ(rate.kept(), 50U);
    // One start a second's worth taken: a second later each bucket is full.
    rate.take(key(1000), start + 1s);
    EXPECT_EQ(rate.kept(), 1U);
}

TEST(StartRate, KeepsAtMostItsBoundOfKeysDroppingTheLeastRecent) {
    StartRate rate(1, 10);
    for (unsigned number = 0; number < 10; ++number)
        rate.take(key(number), start + std::chrono::seconds(number));
    rate.take(key(0), start + 10s);
    rate.take(key(10), start + 11s);
    EXPECT_EQ(rate.kept(), 10U);
    // Key 1 was started the least recently, so it went; 0 was kept.
    EXPECT_EQ(rate.wait(key(1), start + 11s), StartRate::Clock::duration::zero());
    EXPECT_NE(rate.wait(key(0), start + 11s), StartRate::Clock::duration::zero());
    for (unsigned number = 100; number < 10000; ++number)
        rate.take(key(number), start + 12s);
    EXPECT_EQ(rate.kept(), 10U);
}

}  // namespace
