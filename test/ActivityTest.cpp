#include <gtest/gtest.h>

#include <chrono>

#include "activity.h"

namespace {

using namespace std::chrono_literals;
using server::Activity;
using server::End;
using server::Refusal;

const Activity::Clock::time_point start{1h};

// Events fall out of the last minute a minute after the second they came
// in, whatever came between; the totals keep them.
TEST(Activity, TheLastMinuteForgetsWhatCameBeforeIt) {
    Activity activity;
    activity.refused(Refusal::full, start + 100ms);
    activity.refused(Refusal::full, start + 30s);
    activity.refused(Refusal::startsPerBlock, start + 30s);
    activity.ended(End::status0, start + 59s);
    activity.checked(start + 61s);
    const struct {
        std::chrono::milliseconds at;
        std::uint64_t full, startsPerBlock, ends, checks;
    } cases[] = {
        {59'999ms, 2, 1, 1, 0},
        {60s, 1, 1, 1, 0},
        {61s, 1, 1, 1, 1},
        {90s, 0, 0, 1, 1},
        {119s, 0, 0, 0, 1},
        {121s, 0, 0, 0, 0},
        // Long after, a bucket that its second held once is not counted.
        {3600s + 30s, 0, 0, 0, 0},
    };
    for (const auto& expected : cases) {
        const auto now = start + expected.at;
        SCOPED_TRACE(expected.at.count());
        EXPECT_EQ(activity.refusalsInLastMinute(Refusal::full, now), expected.full);
        EXPECT_EQ(activity.refusalsInLastMinute(Refusal::startsPerBlock, now),
                  expected.startsPerBlock);
        EXPECT_EQ(activity.refusalsInLastMinute(Refusal::gamesPerAddress, now), 0U);
        EXPECT_EQ(activity.endsInLastMinute(now), expected.ends);
        EXPECT_EQ(activity.checksInLastMinute(now), expected.checks);
    }
    EXPECT_EQ(activity.refusals(Refusal::full), 2U);
    EXPECT_EQ(activity.ends(End::status0), 1U);
    EXPECT_EQ(activity.checks(), 1U);
    EXPECT_EQ(activity.events(), 5U);
}

// A second's bucket taken again a minute later starts empty.
TEST(Activity, ABucketTakenAgainStartsEmpty) {
    Activity activity;
    activity.ended(End::status1, start);
    activity.ended(End::status2, start + 60s);
    EXPECT_EQ(activity.endsInLastMinute(start + 60s), 1U);
    EXPECT_EQ(activity.ends(End::status1) + activity.ends(End::status2), 2U);
}

// The status needs a new look when the oldest counted second falls out.
TEST(Activity, NextChangeIsWhenTheOldestCountedSecondFallsOut) {
    Activity activity;
    EXPECT_EQ(activity.nextChange(start), Activity::Clock::time_point::max());
    activity.refused(Refusal::gamesPerBlock, start + 10s + 400ms);
    activity.checked(start + 20s);
    EXPECT_EQ(activity.nextChange(start + 11s), start + 70s);
    EXPECT_EQ(activity.nextChange(start + 70s), start + 80s);
    EXPECT_EQ(activity.nextChange(start + 80s), Activity::Clock::time_point::max());
}

}  // namespace
