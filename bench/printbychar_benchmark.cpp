// What typing out the story costs in the process itself, with the fake clock
// so that no time is spent sleeping: the writes, the flushes and the deadline
// arithmetic of every character.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <streambuf>

#include "FakeClock.h"
#include "UserInterface.h"

namespace {

// Takes every character and keeps none, like a terminal nobody reads.
class Discard : public std::streambuf {
protected:
    int_type overflow(int_type character) override { return traits_type::not_eof(character); }
    std::streamsize xsputn(const char_type*, std::streamsize count) override { return count; }
};

void typeOutStory(benchmark::State& state) {
    Discard discard;
    std::streambuf* const console = std::cout.rdbuf(&discard);
    for (auto _ : state) {
        FakeClock::reset();
        UserInterface::epilogue();
    }
    std::cout.rdbuf(console);
    state.SetItemsProcessed(state.iterations() *
                            static_cast<std::int64_t>(std::strlen(UserInterface::story)));
}
BENCHMARK(typeOutStory);

}  // namespace
