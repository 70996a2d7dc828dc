/*
 * Checks how task and memory limits are gathered from cgroup files and then weighed against a
 * number of games. The fixture writes limit files below a temporary directory and hands it to the
 * reader as the mount root, along with membership lines in the format of /proc/self/cgroup. The
 * CheckRoom tests fill in the bounds by hand and need no files.
 */
#include "cgroup_bounds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using server::CgroupBounds;

// A cgroup mount root of the test's own, with the bound files it is given.
class CgroupBoundsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so it needs this writable string, and root_ can
        // take the path only afterwards.
        std::string pattern = (fs::temp_directory_path() / "cgroup-bounds-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    // The temporary stream closes at the end of its statement, so the value is written out before
    // read() looks for it.
    void bound(const std::string& file, const std::string& value) {
        fs::create_directories((root_ / file).parent_path());
        std::ofstream(root_ / file) << value << "\n";
    }

    CgroupBounds read(const std::string& membership) {
        std::istringstream lines(membership);
        return server::readCgroupBounds(lines, root_.string());
    }

    fs::path root_;
};

struct BoundsCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;
    const char* membership;
    unsigned long long tasks;
    unsigned long long memoryBytes;
};

// In the second case the unit's own pids.max is "max", so the slice's 100 holds, while for memory
// the slice is the open one and the unit's 1048576 holds.
TEST_F(CgroupBoundsTest, TheTightestBoundOfTheCgroupAndItsAncestors) {
    const BoundsCase cases[] = {
        {"cgroup v2 alone: the unit's own",
         {{"system.slice/game.service/pids.max", "264"},
          {"system.slice/game.service/memory.max", "4294967296"}},
         "0::/system.slice/game.service\n",
         264,
         4294967296},
        {"an ancestor's tighter bound",
         {{"system.slice/pids.max", "100"},
          {"system.slice/game.service/pids.max", "max"},
          {"system.slice/memory.max", "max"},
          {"system.slice/game.service/memory.max", "1048576"}},
         "0::/system.slice/game.service\n",
         100,
         1048576},
        // v1 has the root; the unified hierarchy, elsewhere, holds no controllers.
        {"cgroup v1's pids and memory controllers beside v2",
         {{"pids/system.slice/game.service/pids.max", "10001"},
          {"memory/system.slice/game.service/memory.limit_in_bytes", "12884901888"}},
         "12:pids:/system.slice/game.service\n"
         "11:cpu,cpuacct:/system.slice/game.service\n"
         "4:memory:/system.slice/game.service\n"
         "1:name=systemd:/system.slice/game.service\n"
         "0::/system.slice/game.service\n",
         10001,
         12884901888},
    };
    for (const BoundsCase& each : cases) {
        // Files left from the case before could bound this one too. The root goes with them, and
        // bound() makes it again.
        fs::remove_all(root_);
        for (const auto& [file, value] : each.files)
            bound(file, value);
        const auto bounds = read(each.membership);
        EXPECT_EQ(bounds.tasks, each.tasks) << each.name;
        EXPECT_EQ(bounds.memoryBytes, each.memoryBytes) << each.name;
    }
}

// An empty or malformed membership, a missing directory or a limit that does not parse must leave
// the value at none, not read as 0.
TEST_F(CgroupBoundsTest, NothingReadableBoundsNothing) {
    bound("pids.max", "not a number");
    for (const char* membership : {"", "0::/\n", "garbage\n", "3:pids:/gone\n"}) {
        const auto bounds = read(membership);
        EXPECT_EQ(bounds.tasks, CgroupBounds::none) << membership;
        EXPECT_EQ(bounds.memoryBytes, CgroupBounds::none) << membership;
    }
}

// One task is needed beyond one per game: 263 games just fit in 264, and 264 games need 265.
TEST(CheckRoom, TasksTooFewIsAnErrorThatNamesTheSettingAndItsValue) {
    CgroupBounds bounds;
    bounds.tasks = 264;
    EXPECT_FALSE(server::checkRoom(263, bounds).error);
    const auto check = server::checkRoom(264, bounds);
    ASSERT_TRUE(check.error);
    EXPECT_EQ(*check.error,
              "--games 264 needs TasksMax=265 or more: the service may have 264 tasks");
    EXPECT_FALSE(check.warning);
}

// Within 4 GiB, 256 games have 16 MiB each and pass, while 10000 have some 419 KiB each and draw
// the warning.
TEST(CheckRoom, MemoryTooLittleIsOnlyAWarning) {
    CgroupBounds bounds;
    bounds.memoryBytes = 4ULL << 30;
    EXPECT_FALSE(server::checkRoom(256, bounds).warning);
    const auto check = server::checkRoom(10000, bounds);
    EXPECT_FALSE(check.error);
    ASSERT_TRUE(check.warning);
    EXPECT_NE(check.warning->find("MemoryMax="), std::string::npos) << *check.warning;
    EXPECT_NE(check.warning->find("may have 4G"), std::string::npos) << *check.warning;
}

TEST(CheckRoom, NoBoundsNoWords) {
    const auto check = server::checkRoom(0x10000, CgroupBounds{});
    EXPECT_FALSE(check.error);
    EXPECT_FALSE(check.warning);
}

}  // namespace
