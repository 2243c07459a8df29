#include "src/platform/restart_budget.hpp"

#include <gtest/gtest.h>

using mavo_agent_lib::platform::RestartBudget;
using namespace std::chrono_literals;

TEST(RestartBudget, AllowsThreeInAMinuteThenWaitsForTheOldestToAgeOut) {
    RestartBudget budget(3, 60s);
    const auto t0 = RestartBudget::Clock::time_point{} + 1000s;
    EXPECT_TRUE(budget.allow(t0));
    EXPECT_TRUE(budget.allow(t0 + 1s));
    EXPECT_TRUE(budget.allow(t0 + 2s));
    EXPECT_FALSE(budget.allow(t0 + 3s));
    // A refused try is not counted: the first restart ages out at t0 + 60 s.
    EXPECT_FALSE(budget.allow(t0 + 59s));
    EXPECT_TRUE(budget.allow(t0 + 60s));
    EXPECT_FALSE(budget.allow(t0 + 60s));
    // Long apart, restarts never run out.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(budget.allow(t0 + 1000s + i * 61s));
}
