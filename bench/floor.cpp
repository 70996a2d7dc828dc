// hex-duel-revenge-floor: what the stream of a game costs on its own. One
// process serves every connection the bytes of a recorded game on the
// game's schedule: epoll for the new connections, one heap of every
// player's next deadline (a heap for each thread, with --threads), one write
// for what the game writes between two of its pauses, TCP_NODELAY as the
// server sets it. One thread is the cheapest a player, but 20 writes a
// second for each of 10000 players are more than one processor's work. It is a measure, not a way
// to play: it reads nothing its players type, and bench/scale.py runs it
// with the same client right beside the server, so that a player's cost in
// the server and its games reads as a multiple of this floor.
//
// The recording (bench/CMakeLists.txt makes it from the game itself, linked
// with bench/recording_clock.cpp): the bytes of a whole game, and a schedule
// of `nanoseconds bytes` lines, one a pause, saying when the pause ends and
// how many bytes had been written before it. The bytes between two pauses
// go out at the end of the first; the connection closes at the last.
//
// With --processes, that many processes share the listening socket, each
// with its --threads: a process holds a descriptor a player it serves, and
// a process's open files may be bounded below the players at once.
//
// Its listening socket is descriptor 3 when handed over (LISTEN_FDS=1, as
// systemd-socket-activate and socket units hand it), or its own on
// 127.0.0.1 and --port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <queue>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Nanoseconds = std::int64_t;

struct Write {
    Nanoseconds at = 0;   // from the connection's start
    std::size_t end = 0;  // the bytes written by then, this write's included
};

struct Recording {
    std::string bytes;
    std::vector<Write> writes;  // the last one's time is the close
};

bool readFile(const char* path, std::string& contents) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream read;
    read << file.rdbuf();
    contents = read.str();
    return static_cast<bool>(file);
}

// The schedule's lines in order, each after the one before and within the
// bytes; false for anything else.
bool parseSchedule(const std::string& text, Recording& recording) {
    std::istringstream lines(text);
    Nanoseconds at = 0;
    std::size_t written = 0;
    Nanoseconds last = 0;
    std::size_t lastWritten = 0;
    while (lines >> at >> written) {
        if (at < last || written < lastWritten || written > recording.bytes.size())
            return false;
        // What was written before this pause went out when the last one ended.
        if (written > lastWritten)
            recording.writes.push_back({last, written});
        last = at;
        lastWritten = written;
    }
    if (!lines.eof() || recording.writes.empty())
        return false;
    if (lastWritten < recording.bytes.size())
        recording.writes.push_back({last, recording.bytes.size()});
    // The close, after the last pause.
    recording.writes.push_back({last, recording.bytes.size()});
    return true;
}

Nanoseconds now() {
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<Nanoseconds>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

struct Due {
    Nanoseconds at;
    int fd;
    std::size_t write;  // the next of the recording's writes
    bool operator>(const Due& other) const { return at > other.at; }
};

class Floor {
public:
    Floor(const Recording& recording, int listening)
        : recording_(recording), listening_(listening) {}

    int serve() {
        const int epoll = epoll_create1(EPOLL_CLOEXEC);
        epoll_event listen{};
        // One thread of those waiting is woken for a new connection.
        listen.events = EPOLLIN | EPOLLEXCLUSIVE;
        if (epoll < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, listening_, &listen) != 0) {
            std::perror("hex-duel-revenge-floor: epoll");
            return 1;
        }
        epoll_event events[16];
        for (;;) {
            timespec timeout{};
            timespec* wait = nullptr;
            if (!due_.empty()) {
                const Nanoseconds left = std::max<Nanoseconds>(due_.top().at - now(), 0);
                timeout.tv_sec = static_cast<time_t>(left / 1'000'000'000);
                timeout.tv_nsec = static_cast<long>(left % 1'000'000'000);
                wait = &timeout;
            }
            const int count = epoll_pwait2(epoll, events, 16, wait, nullptr);
            if (count < 0 && errno != EINTR) {
                std::perror("hex-duel-revenge-floor: epoll_pwait2");
                return 1;
            }
            if (count > 0)
                accepted();
            writeDue();
        }
    }

private:
    void accepted() {
        for (;;) {
            const int fd = accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                return;
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            due_.push({now() + recording_.writes[0].at, fd, 0});
        }
    }

    void writeDue() {
        const Nanoseconds time = now();
        while (!due_.empty() && due_.top().at <= time) {
            Due next = due_.top();
            due_.pop();
            const std::size_t begin = next.write == 0 ? 0 : recording_.writes[next.write - 1].end;
            const std::size_t end = recording_.writes[next.write].end;
            const bool written =
                end == begin || write(next.fd, recording_.bytes.data() + begin, end - begin) ==
                                    static_cast<ssize_t>(end - begin);
            if (!written || ++next.write == recording_.writes.size()) {
                // What the player typed is read before the close, which would
                // otherwise reset the connection instead of ending it.
                char typed[4096];
                while (read(next.fd, typed, sizeof typed) > 0) {
                }
                close(next.fd);
                continue;
            }
            next.at += recording_.writes[next.write].at - recording_.writes[next.write - 1].at;
            due_.push(next);
        }
    }

    const Recording& recording_;
    const int listening_;
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
};

int ownListeningSocket(unsigned long port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, SOMAXCONN) != 0)
        return -1;
    return fd;
}

bool parseNumber(std::string_view text, unsigned long& value) {
    return std::from_chars(text.data(), text.data() + text.size(), value).ptr ==
           text.data() + text.size();
}

const char usage[] =
    "usage: hex-duel-revenge-floor --bytes FILE --schedule FILE [--port PORT] [--threads N]\n"
    "                              [--processes N]\n"
    "       (without --port, descriptor 3 is the listening socket, LISTEN_FDS=1)";

}  // namespace

int main(int argc, char** argv) {
    const char* bytesFile = nullptr;
    const char* scheduleFile = nullptr;
    unsigned long port = 0;
    unsigned long threads = 1;
    unsigned long processes = 1;
    for (int at = 1; at + 1 < argc; at += 2) {
        const std::string_view option(argv[at]);
        const std::string_view value(argv[at + 1]);
        if (option == "--bytes") {
            bytesFile = argv[at + 1];
        } else if (option == "--schedule") {
            scheduleFile = argv[at + 1];
        } else if ((option != "--port" || !parseNumber(value, port) || port < 1 || port > 65535) &&
                   (option != "--threads" || !parseNumber(value, threads) || threads < 1 ||
                    threads > 1024) &&
                   (option != "--processes" || !parseNumber(value, processes) || processes < 1 ||
                    processes > 64)) {
            std::fprintf(stderr, "%s\n", usage);
            return 2;
        }
    }
    if (argc % 2 == 0 || bytesFile == nullptr || scheduleFile == nullptr) {
        std::fprintf(stderr, "%s\n", usage);
        return 2;
    }
    Recording recording;
    std::string schedule;
    if (!readFile(bytesFile, recording.bytes) || !readFile(scheduleFile, schedule) ||
        !parseSchedule(schedule, recording)) {
        std::fprintf(stderr, "hex-duel-revenge-floor: no recording in %s and %s\n", bytesFile,
                     scheduleFile);
        return 2;
    }
    const char* handed = std::getenv("LISTEN_FDS");
    const int listening = port != 0
                              ? ownListeningSocket(port)
                              : (handed != nullptr && std::string_view(handed) == "1" ? 3 : -1);
    if (listening < 0 || fcntl(listening, F_SETFL, O_NONBLOCK) != 0) {
        std::fprintf(stderr, "hex-duel-revenge-floor: no listening socket\n%s\n", usage);
        return 2;
    }
    // A player gone makes the write fail, not the floor end.
    signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // The other processes end with the first, however it is stopped.
    const pid_t first = getpid();
    for (unsigned long process = 1; process < processes; ++process) {
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("hex-duel-revenge-floor: fork");
            return 2;
        }
        if (pid == 0) {
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != first)
                return 2;
            break;
        }
    }
    // Each thread serves the players it accepts, on a heap of its own; the
    // floor runs until it is stopped.
    for (unsigned long thread = 1; thread < threads; ++thread)
        std::thread([&recording, listening] { Floor(recording, listening).serve(); }).detach();
    return Floor(recording, listening).serve();
}
