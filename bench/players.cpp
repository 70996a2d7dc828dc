// hex-duel-revenge-players: many players at once against one served game
// port, from one thread on epoll, so that the measuring end costs next to
// nothing beside the games it measures.
//
// Player k connects at start + k / rate from an address and a /24 of its own
// in 127/8 (bound before connecting), types the whole script at once, reads
// to the close and compares what it got with a whole game's bytes. The
// figures are printed at the end, a `name value` line each, and a `problem
// count what` line for each way games went wrong (bench/scale.py makes the
// table); the exit status is 0 when every game was whole.
//
// With --processes K, K forked processes play the players between them
// (player k by process k mod K, on the same timeline), each holding a
// descriptor for each of its own players only: a process's open files may
// be bounded below the players at once. Each leaves how its players' games
// went in memory shared with the first process, which takes the
// percentiles over all of them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Nanoseconds = std::int64_t;

constexpr std::string_view script = "Merlin\ny\n0\n";
// 510 story characters at 50 ms and three closing lines held 1 s each: the
// time from a game's first byte to its close when nothing is late.
constexpr Nanoseconds idealGame = 510LL * 50'000'000 + 3LL * 1'000'000'000;
// A game not closed this long after its ideal end has failed.
constexpr Nanoseconds slack = 30'000'000'000;
// Player k comes from 127.0.0.1 plus (k + 256) * 256: 127.1.0.1 for the
// first, each from an address and a /24 of its own, as players from all
// over a network would be to the server's bounds on an address and a block.
// All of 127/8 is the loopback.
constexpr std::uint32_t firstSource = 0x7F000001;
constexpr std::uint32_t firstBlock = 0x100;
constexpr std::uint32_t blocks = 0x10000 - firstBlock - 1;

std::uint32_t sourceAddress(unsigned long player) {
    return firstSource + ((firstBlock + static_cast<std::uint32_t>(player)) << 8U);
}
// A whole game's output is about 1.2 KiB. Once a player has its first byte,
// it asks to be woken only when this much is in or at the close, so that the
// client sleeps through the story instead of waking twenty times a second
// for every player.
constexpr int quietLowWater = 1 << 16;
constexpr std::size_t readSize = 1 << 16;
// Descriptors beside the players' sockets: standard ones, epoll, the timer.
constexpr rlim_t spareDescriptors = 64;
constexpr int eventsAtOnce = 256;

Nanoseconds now() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<Nanoseconds>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

double milliseconds(Nanoseconds span) { return static_cast<double>(span) / 1e6; }

// The value at rank ceil(fraction * n), counted from 1, of the values in
// ascending order: always one of the values measured. Every benchmark of the
// project takes its percentiles and medians so (bench/percentile.py).
double nearestRank(std::vector<double> values, double fraction) {
    if (values.empty())
        return std::nan("");
    std::sort(values.begin(), values.end());
    const auto rank =
        static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

struct Options {
    unsigned long players = 0;
    double rate = 0;
    unsigned long port = 0;
    std::string expectedFile;
    // The server whose games are sampled and whose CPU time is counted;
    // 0: neither.
    unsigned long server = 0;
    unsigned long processes = 1;
};

const char usage[] =
    "usage: hex-duel-revenge-players --players N --rate PER_SECOND --port PORT\n"
    "                                --expected FILE [--server PID] [--processes K]";

bool parseNumber(std::string_view text, unsigned long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

bool parseOptions(int argc, char** argv, Options& options) {
    if (argc % 2 == 0)
        return false;
    for (int at = 1; at + 1 < argc; at += 2) {
        const std::string_view option(argv[at]);
        const std::string_view value(argv[at + 1]);
        unsigned long number = 0;
        if (option == "--expected") {
            options.expectedFile = value;
            continue;
        }
        if (!parseNumber(value, number))
            return false;
        if (option == "--players") {
            options.players = number;
        } else if (option == "--rate") {
            options.rate = static_cast<double>(number);
        } else if (option == "--port") {
            options.port = number;
        } else if (option == "--server") {
            options.server = number;
        } else if (option == "--processes") {
            options.processes = number;
        } else {
            return false;
        }
    }
    return options.players >= 1 && options.players <= blocks && options.rate >= 1 &&
           options.port >= 1 && options.port <= 65535 && !options.expectedFile.empty() &&
           options.processes >= 1 && options.processes <= 64;
}

struct Player {
    int fd = -1;
    Nanoseconds connected = 0;  // when connect() was called
    Nanoseconds first = 0;      // first byte, 0 until then
    Nanoseconds closed = 0;     // the close, 0 until then
    std::string received;
    const char* error = nullptr;
};

// How a player's game went, as its process leaves it for the first.
struct Outcome {
    Nanoseconds connected = 0;
    Nanoseconds first = 0;
    Nanoseconds closed = 0;
    // Empty when the game was whole; so until its process says how it went.
    char problem[96] = "not played";
};

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

struct CpuTicks {
    unsigned long long own = 0;     // utime + stime
    unsigned long long reaped = 0;  // cutime + cstime: its games', once reaped
};

// What process PID has spent, in clock ticks; nothing when it cannot be read.
CpuTicks ownTicks(unsigned long pid) {
    CpuTicks ticks;
    const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return ticks;
    // The fields after the command name, which may hold spaces and brackets.
    std::istringstream fields(stat->substr(stat->rfind(')') + 2));
    std::string skipped;
    for (int field = 3; field < 14; ++field)
        fields >> skipped;
    unsigned long long user = 0;
    unsigned long long system = 0;
    unsigned long long childrenUser = 0;
    unsigned long long childrenSystem = 0;
    fields >> user >> system >> childrenUser >> childrenSystem;
    ticks.own = user + system;
    ticks.reaped = childrenUser + childrenSystem;
    return ticks;
}

// What process PID and its children have spent: those not yet reaped count
// with those reaped, so that a game running at the start or the end, or a
// process serving until it is stopped, counts for what it spent by then.
CpuTicks cpuTicks(unsigned long pid) {
    CpuTicks ticks = ownTicks(pid);
    const auto children =
        readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::istringstream pids(children.value_or(""));
    for (unsigned long child = 0; pids >> child;)
        ticks.reaped += ownTicks(child).own;
    return ticks;
}

// Connections the kernel dropped on this network's full listen queues
// (TcpExt ListenDrops in /proc/net/netstat), each left to try again a second
// or more later; 0 when it cannot be read.
unsigned long long listenDrops() {
    std::ifstream netstat("/proc/net/netstat");
    std::string names;
    std::string values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream name(names);
        std::istringstream value(values);
        std::string each;
        unsigned long long count = 0;
        while (name >> each && value >> count) {
            if (each == "ListenDrops")
                return count;
        }
    }
    return 0;
}

double loadAverage() {
    const auto loadavg = readFile("/proc/loadavg");
    return loadavg ? std::strtod(loadavg->c_str(), nullptr) : std::nan("");
}

struct MemorySample {
    unsigned long games = 0;
    double pssKiB = std::nan("");
};

// The mean Pss of the server's children that run a program other than the
// server's (a fork not yet executed is still the server).
MemorySample sampleGames(unsigned long server) {
    MemorySample sample;
    const std::string serverPath = "/proc/" + std::to_string(server);
    const auto children = readFile(serverPath + "/task/" + std::to_string(server) + "/children");
    if (!children)
        return sample;
    char serverExe[4096] = "";
    (void)!readlink((serverPath + "/exe").c_str(), serverExe, sizeof serverExe - 1);
    std::istringstream pids(*children);
    unsigned long long totalKiB = 0;
    for (std::string pid; pids >> pid;) {
        const std::string path = "/proc/" + pid;
        char exe[4096] = "";
        if (readlink((path + "/exe").c_str(), exe, sizeof exe - 1) < 0 ||
            std::strcmp(exe, serverExe) == 0)
            continue;
        const auto rollup = readFile(path + "/smaps_rollup");
        const auto at = rollup ? rollup->find("\nPss:") : std::string::npos;
        if (at == std::string::npos)
            continue;
        totalKiB += std::strtoull(rollup->c_str() + at + 5, nullptr, 10);
        ++sample.games;
    }
    if (sample.games != 0)
        sample.pssKiB = static_cast<double>(totalKiB) / static_cast<double>(sample.games);
    return sample;
}

bool raiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= wanted)
        return true;
    limit.rlim_cur = wanted;
    limit.rlim_max = std::max(limit.rlim_max, wanted);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

class Run {
public:
    // The players SHARE, SHARE + K, ... of the run started at START, each
    // game's outcome left in OUTCOMES and, for share 0, the memory in MEMORY.
    Run(const Options& options, const std::string& expected, unsigned long share, Nanoseconds start,
        Outcome* outcomes, MemorySample* memory)
        : options_(options),
          expected_(expected),
          players_(options.players),
          next_(share),
          share_(share),
          start_(start),
          outcomes_(outcomes),
          memory_(memory) {}

    // Plays each of its players to its end; false when the run could not be set up.
    bool play() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (epoll_ < 0 || timer_ < 0)
            return fail("epoll_create1 or timerfd_create");
        epoll_event timerEvent{};
        timerEvent.events = EPOLLIN;
        timerEvent.data.u64 = timerKey;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &timerEvent) != 0)
            return fail("epoll_ctl");
        const Nanoseconds ramp = connectTime(options_.players - 1) - start_;
        // Every game runs from the last connection until the first can end:
        // memory is sampled in that stretch, clear of the moments measured
        // (the client does nothing else while it reads every game's figures).
        const Nanoseconds sampleAt = start_ + ramp + ramp / 20 + 200'000'000;
        sampleDue_ =
            share_ == 0 && options_.server != 0 && sampleAt + 1'000'000'000 < start_ + idealGame
                ? sampleAt
                : 0;
        const Nanoseconds deadline = start_ + ramp + idealGame + slack;
        epoll_event events[eventsAtOnce];
        while (open_ != 0 || next_ < options_.players) {
            if (now() >= deadline)
                break;
            arm();
            const int count = epoll_wait(epoll_, events, eventsAtOnce, 1000);
            if (count < 0 && errno != EINTR)
                return fail("epoll_wait");
            for (int at = 0; at < count; ++at) {
                if (events[at].data.u64 == timerKey) {
                    onTimer();
                } else {
                    onSocket(players_[events[at].data.u64], events[at].events);
                }
            }
        }
        for (unsigned long number = share_; number < options_.players;
             number += options_.processes) {
            Player& player = players_[number];
            if (player.closed == 0 && player.error == nullptr)
                end(player, "no close in time");
            Outcome& outcome = outcomes_[number];
            outcome.connected = player.connected;
            outcome.first = player.first;
            outcome.closed = player.closed;
            const std::string problem = whatWentWrong(player);
            std::snprintf(outcome.problem, sizeof outcome.problem, "%s", problem.c_str());
        }
        return true;
    }

private:
    static constexpr std::uint64_t timerKey = std::numeric_limits<std::uint64_t>::max();

    // Empty when the player's game was whole.
    std::string whatWentWrong(const Player& player) const {
        if (player.error != nullptr)
            return player.error;
        if (player.received.empty())
            return "closed without a byte";
        // A refused player reads why, in a line.
        if (player.received[0] != expected_[0])
            return "refused: " + player.received.substr(0, player.received.find('\n'));
        if (player.received != expected_)
            return "wrong bytes";
        return "";
    }

    static bool fail(const char* what) {
        std::fprintf(stderr, "hex-duel-revenge-players: %s: %s\n", what, std::strerror(errno));
        return false;
    }

    Nanoseconds connectTime(unsigned long player) const {
        return start_ + static_cast<Nanoseconds>(static_cast<double>(player) * 1e9 / options_.rate);
    }

    // The timer wakes the client for the next connection or the sample.
    void arm() {
        Nanoseconds next = next_ < options_.players ? connectTime(next_) : 0;
        if (sampleDue_ != 0 && (next == 0 || sampleDue_ < next))
            next = sampleDue_;
        itimerspec when{};
        if (next != 0) {
            when.it_value.tv_sec = static_cast<time_t>(next / 1'000'000'000);
            when.it_value.tv_nsec = static_cast<long>(next % 1'000'000'000);
        }
        timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
    }

    void onTimer() {
        std::uint64_t expirations = 0;
        (void)!read(timer_, &expirations, sizeof expirations);
        const Nanoseconds time = now();
        for (; next_ < options_.players && connectTime(next_) <= time; next_ += options_.processes)
            connect(next_);
        if (sampleDue_ != 0 && sampleDue_ <= time) {
            *memory_ = sampleGames(options_.server);
            sampleDue_ = 0;
        }
    }

    void connect(unsigned long number) {
        Player& player = players_[number];
        player.received.reserve(expected_.size());
        player.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (player.fd < 0) {
            player.error = "socket failed";
            return;
        }
        ++open_;
        // The port is picked at connect, where the address pair makes it unique.
        const int on = 1;
        setsockopt(player.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(sourceAddress(number));
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<std::uint16_t>(options_.port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(player.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            end(player, "bind failed");
            return;
        }
        player.connected = now();
        if (::connect(player.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 &&
            errno != EINPROGRESS) {
            end(player, "connect failed");
            return;
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        event.data.u64 = number;
        if (epoll_ctl(epoll_, EPOLL_CTL_ADD, player.fd, &event) != 0)
            end(player, "epoll_ctl failed");
    }

    void onSocket(Player& player, std::uint32_t events) {
        if (player.fd < 0)
            return;
        const Nanoseconds time = now();
        if ((events & EPOLLOUT) != 0 && !typed(player))
            return;
        if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0)
            return;
        char chunk[readSize];
        for (;;) {
            const ssize_t got = read(player.fd, chunk, sizeof chunk);
            if (got > 0) {
                if (player.first == 0) {
                    player.first = time;
                    setsockopt(player.fd, SOL_SOCKET, SO_RCVLOWAT, &quietLowWater,
                               sizeof quietLowWater);
                }
                // A game that sends more than a whole one is wrong already.
                if (player.received.size() <= expected_.size())
                    player.received.append(chunk, static_cast<std::size_t>(got));
                continue;
            }
            if (got == 0) {
                player.closed = time;
                end(player, nullptr);
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                end(player, errno == ECONNRESET ? "reset" : "read failed");
            }
            return;
        }
    }

    // Once connected, types the whole script at once; false when the player ended.
    bool typed(Player& player) {
        int failure = 0;
        socklen_t length = sizeof failure;
        getsockopt(player.fd, SOL_SOCKET, SO_ERROR, &failure, &length);
        if (failure != 0) {
            end(player, failure == ECONNREFUSED ? "connection refused" : "connect failed");
            return false;
        }
        if (write(player.fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
            end(player, "the script did not go out whole");
            return false;
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.u64 = static_cast<std::uint64_t>(&player - players_.data());
        epoll_ctl(epoll_, EPOLL_CTL_MOD, player.fd, &event);
        return true;
    }

    void end(Player& player, const char* error) {
        player.error = error;
        if (player.fd >= 0) {
            close(player.fd);
            player.fd = -1;
            --open_;
        }
    }

    const Options& options_;
    const std::string& expected_;
    std::vector<Player> players_;
    int epoll_ = -1;
    int timer_ = -1;
    unsigned long next_;
    const unsigned long share_;
    unsigned long open_ = 0;
    const Nanoseconds start_;
    Nanoseconds sampleDue_ = 0;
    Outcome* const outcomes_;
    MemorySample* const memory_;
};

// What the whole run measured beside the games' outcomes.
struct Totals {
    double loadBefore = 0;
    double loadAfter = 0;
    unsigned long long dropsBefore = 0;
    unsigned long long dropsAfter = 0;
    CpuTicks cpuBefore;
    CpuTicks cpuAfter;
};

// The figures, a line each; true when every game was whole.
bool report(const Options& options, const Outcome* outcomes, const MemorySample& memory,
            const Totals& totals) {
    std::vector<double> banners;
    std::vector<double> overshoots;
    std::map<std::string, unsigned long> problems;
    for (unsigned long number = 0; number < options.players; ++number) {
        const Outcome& outcome = outcomes[number];
        if (outcome.first != 0)
            banners.push_back(milliseconds(outcome.first - outcome.connected));
        if (outcome.problem[0] != '\0') {
            ++problems[outcome.problem];
        } else {
            overshoots.push_back(milliseconds(outcome.closed - outcome.first - idealGame));
        }
    }
    const auto perGame = [&options](unsigned long long before, unsigned long long after) {
        const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
        return options.server == 0 ? std::nan("")
                                   : static_cast<double>(after - before) / ticks * 1e3 /
                                         static_cast<double>(options.players);
    };
    std::printf("players %lu\n", options.players);
    std::printf("rate %.0f\n", options.rate);
    std::printf("whole %zu\n", overshoots.size());
    std::printf("banner_median_ms %.1f\n", nearestRank(banners, 0.5));
    std::printf("banner_p99_ms %.1f\n", nearestRank(banners, 0.99));
    std::printf("overshoot_median_ms %.1f\n", nearestRank(overshoots, 0.5));
    std::printf("overshoot_p99_ms %.1f\n", nearestRank(overshoots, 0.99));
    std::printf("pss_kib %.0f\n", memory.pssKiB);
    std::printf("games_sampled %lu\n", memory.games);
    std::printf("server_cpu_ms %.2f\n", perGame(totals.cpuBefore.own, totals.cpuAfter.own));
    std::printf("game_cpu_ms %.1f\n", perGame(totals.cpuBefore.reaped, totals.cpuAfter.reaped));
    std::printf("listen_drops %llu\n", totals.dropsAfter - totals.dropsBefore);
    std::printf("load_before %.2f\n", totals.loadBefore);
    std::printf("load_after %.2f\n", totals.loadAfter);
    // The client's CPU time: the first process's and its players' processes'.
    const auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    double clientSeconds = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage spent{};
        getrusage(who, &spent);
        clientSeconds += seconds(spent.ru_utime) + seconds(spent.ru_stime);
    }
    std::printf("client_cpu_ms %.2f\n", clientSeconds * 1e3 / static_cast<double>(options.players));
    for (const auto& [problem, count] : problems)
        std::printf("problem %lu %s\n", count, problem.c_str());
    return problems.empty();
}

// Memory for COUNT objects of T, shared with the processes forked after.
template <typename T>
T* shared(std::size_t count) {
    void* memory =
        mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    T* objects = static_cast<T*>(memory);
    std::uninitialized_default_construct_n(objects, count);
    return objects;
}

// Plays every player from K processes; 2 when the run could not be set up,
// else report()'s status.
int playAll(const Options& options, const std::string& expected) {
    auto* outcomes = shared<Outcome>(options.players);
    auto* memory = shared<MemorySample>(1);
    if (outcomes == nullptr || memory == nullptr) {
        std::perror("hex-duel-revenge-players: mmap");
        return 2;
    }
    Totals totals;
    totals.loadBefore = loadAverage();
    totals.dropsBefore = listenDrops();
    totals.cpuBefore = cpuTicks(options.server);
    // The first player's time, once every process is there to connect it.
    const Nanoseconds start = now() + 20'000'000;
    std::vector<pid_t> processes;
    for (unsigned long share = 0; share < options.processes; ++share) {
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("hex-duel-revenge-players: fork");
            break;
        }
        if (pid == 0) {
            Run run(options, expected, share, start, outcomes, memory);
            std::fflush(nullptr);
            _exit(run.play() ? 0 : 2);
        }
        processes.push_back(pid);
    }
    bool setUp = processes.size() == options.processes;
    for (const pid_t pid : processes) {
        int status = 0;
        setUp &= waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!setUp)
        return 2;
    totals.cpuAfter = cpuTicks(options.server);
    totals.loadAfter = loadAverage();
    totals.dropsAfter = listenDrops();
    return report(options, outcomes, *memory, totals) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "%s\n", usage);
        return 2;
    }
    auto expected = readFile(options.expectedFile);
    if (!expected || expected->empty()) {
        std::fprintf(stderr, "hex-duel-revenge-players: cannot read %s\n",
                     options.expectedFile.c_str());
        return 2;
    }
    const unsigned long share = (options.players + options.processes - 1) / options.processes;
    if (!raiseDescriptorLimit(static_cast<rlim_t>(share) + spareDescriptors)) {
        std::fprintf(stderr, "hex-duel-revenge-players: cannot open %lu descriptors: %s\n",
                     options.players, std::strerror(errno));
        return 2;
    }
    return playAll(options, *expected);
}
