/*
 * Runs lists of writes through a stream over a BoundedOutput, then compares the bytes that reached
 * the string buffer behind it and the stream's final state. Each table row becomes its own test.
 */
#include "BoundedOutput.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::streamsize most = 10;

struct BoundCase {
    const char* label;
    std::vector<std::string> writes;  // one write each, a single byte through put
    std::string passed;               // what reaches the output
    bool failed;                      // whether the stream has failed after the writes
};

// Filling the bound exactly is no failure. In the crossing case 8 bytes leave room for 2, so "abc"
// passes only "ab" and fails the stream.
const BoundCase boundCases[] = {
    {"UpToTheBound", {"12345", "67890"}, "1234567890", false},
    {"WriteThatCrossesTheBound", {"12345678", "abc"}, "12345678ab", true},
    {"ByteByByte", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "x"}, "1234567890", true},
    {"NothingAfterTheBound", {"1234567890", "x", "yz"}, "1234567890", true},
};

void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.label; }

class BoundedOutputTest : public ::testing::TestWithParam<BoundCase> {};

}  // namespace

TEST_P(BoundedOutputTest, PassesBytesUpToTheBoundThenFails) {
    const BoundCase& c = GetParam();
    std::stringbuf output;
    BoundedOutput bounded(output, most);
    std::ostream stream(&bounded);
    for (const std::string& write : c.writes) {
        // put reaches the buffer through sputc and write through sputn, so the bound is tried on
        // both paths.
        if (write.size() == 1) {
            stream.put(write[0]);
        } else {
            stream.write(write.data(), static_cast<std::streamsize>(write.size()));
        }
    }
    stream.flush();
    EXPECT_EQ(output.str(), c.passed);
    EXPECT_EQ(stream.fail(), c.failed);
}

// Labels become test names, so they must be unique and without spaces.
INSTANTIATE_TEST_SUITE_P(Writes, BoundedOutputTest, ::testing::ValuesIn(boundCases),
                         [](const auto& test) { return std::string(test.param.label); });
