#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "FakeClock.h"
#include "UserInterface.h"

// Keeps what is written, and tells the fake clock at every flush how much has
// reached the screen, so that a test sees what was shown when each pause began.
class FlushReportingBuffer : public std::stringbuf {
protected:
    int sync() override {
        FakeClock::outputFlushed(str().size());
        return std::stringbuf::sync();
    }
};

// Puts in-memory buffers behind std::cin and std::cout, and starts every test
// on a fresh calendar and a fresh fake clock.
class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedInput = std::cin.rdbuf(input.rdbuf());
        savedOutput = std::cout.rdbuf(&output);
        FakeClock::reset();
        UserInterface::day = 1;
        UserInterface::month = 1;
        UserInterface::year = 90;
        UserInterface::gameOver = false;
    }

    void TearDown() override {
        std::cin.rdbuf(savedInput);
        std::cout.rdbuf(savedOutput);
    }

    void type(const std::string& text) { input.str(text); }

    std::string written() const { return output.str(); }

    // What the game has not read yet.
    std::string unread() {
        std::cin.clear();
        std::string rest(std::istreambuf_iterator<char>(std::cin), {});
        return rest;
    }

private:
    std::istringstream input;
    FlushReportingBuffer output;
    std::streambuf* savedInput = nullptr;
    std::streambuf* savedOutput = nullptr;
};
