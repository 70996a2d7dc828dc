#include "cgroup_bounds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using server::CgroupBounds;

// A cgroup mount root of the test's own, with the bound files it is given.
class CgroupBoundsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "cgroup-bounds-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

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

TEST_F(CgroupBoundsTest, UnifiedHierarchyGivesTheUnitsBounds) {
    bound("system.slice/game.service/pids.max", "264");
    bound("system.slice/game.service/memory.max", "4294967296");
    const auto bounds = read("0::/system.slice/game.service\n");
    EXPECT_EQ(bounds.tasks, 264U);
    EXPECT_EQ(bounds.memoryBytes, 4294967296U);
}

TEST_F(CgroupBoundsTest, AnAncestorsTighterBoundCounts) {
    bound("system.slice/pids.max", "100");
    bound("system.slice/game.service/pids.max", "max");
    bound("system.slice/memory.max", "max");
    bound("system.slice/game.service/memory.max", "1048576");
    const auto bounds = read("0::/system.slice/game.service\n");
    EXPECT_EQ(bounds.tasks, 100U);
    EXPECT_EQ(bounds.memoryBytes, 1048576U);
}

TEST_F(CgroupBoundsTest, VersionOneControllersBesideTheUnifiedOne) {
    bound("pids/system.slice/game.service/pids.max", "10001");
    bound("memory/system.slice/game.service/memory.limit_in_bytes", "12884901888");
    // v1 has the root; the unified hierarchy, elsewhere, holds no controllers.
    const auto bounds = read(
        "12:pids:/system.slice/game.service\n"
        "11:cpu,cpuacct:/system.slice/game.service\n"
        "4:memory:/system.slice/game.service\n"
        "1:name=systemd:/system.slice/game.service\n"
        "0::/system.slice/game.service\n");
    EXPECT_EQ(bounds.tasks, 10001U);
    EXPECT_EQ(bounds.memoryBytes, 12884901888U);
}

TEST_F(CgroupBoundsTest, NothingReadableBoundsNothing) {
    bound("pids.max", "not a number");
    for (const char* membership : {"", "0::/\n", "garbage\n", "3:pids:/gone\n"}) {
        const auto bounds = read(membership);
        EXPECT_EQ(bounds.tasks, CgroupBounds::none) << membership;
        EXPECT_EQ(bounds.memoryBytes, CgroupBounds::none) << membership;
    }
}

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
