#include "handover.h"

#include "cgroup_bounds.h"
#include "log.h"
#include "networks.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <unordered_set>

namespace server {

namespace {

// The book of running games in the store.
constexpr const char* bookName = "games";
// How a server of the version before stored each game's pidfd.
constexpr std::string_view gamePrefix = "game-";
// What a stopping server leaves behind: its watcher's pidfd, and the
// lifeline whose closing the watcher waits for.
constexpr const char* watcherName = "watcher";
constexpr const char* lifelineName = "lifeline";
// Longest wait for the manager to read what was sent, so that a silent manager cannot hold up an
// exit for good.
constexpr int barrierMs = 5000;
// How long a new server waits for an earlier server's watcher to be gone.
constexpr int watcherEndMs = 2000;
// How long a watcher waits for the games it ends to be gone.
constexpr int gamesEndMs = 5000;

// Cuts the number before the next dash off REST. A field with no dash after it gives false even if
// its number is good, so this reads only fields that something follows.
template <typename Number>
bool parseField(std::string_view& rest, Number& value) {
    const auto dash = rest.find('-');
    const std::string_view field = rest.substr(0, dash);
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    // from_chars stops at the first character that does not fit: "12x" gives 12 without an error,
    // and only the end pointer shows the rest.
    if (field.empty() || error != std::errc() || end != field.data() + field.size())
        return false;
    rest = dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 1);
    return dash != std::string_view::npos;
}

// The watcher a stopping server leaves: waits until the manager has let the
// lifeline go (the unit is stopped) and ends the games, or until the next
// server ends it.
[[noreturn]] void watch(int lifeline, const std::vector<PinnedGame>& games) {
    pollfd watched{lifeline, POLLIN, 0};
    while (poll(&watched, 1, -1) < 0 && errno == EINTR) {
    }
    std::size_t ended = 0;
    std::vector<bool> killed;
    for (const PinnedGame& game : games) {
        killed.push_back(!readableWithin(game.pidfd, 0) && signalThroughPidfd(game.pidfd, SIGKILL));
        ended += killed.back() ? 1 : 0;
    }
    for (std::size_t at = 0; at < games.size(); ++at) {
        if (!killed[at])
            continue;
        const PinnedGame& game = games[at];
        readableWithin(game.pidfd, gamesEndMs);
        const double seconds =
            static_cast<double>(nanosecondsOf(CLOCK_MONOTONIC) - game.record.startNanoseconds) /
            1e9;
        say("game %d for %s killed at shutdown after %.1f s", game.record.pid,
            describeAddress(game.record.peer).text, seconds);
    }
    say("stopped: ended %zu games", ended);
    _exit(0);
}

}  // namespace

std::int64_t nanosecondsOf(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool readableWithin(int fd, int timeoutMs) {
    pollfd watched{fd, POLLIN, 0};
    return poll(&watched, 1, timeoutMs) > 0;
}

// Gives -1 with errno set on failure. The kernel makes every pidfd close-on-exec.
int openPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0U)); }

bool signalThroughPidfd(int pidfd, int signal) {
    return syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0U) == 0;
}

namespace {

// The kernel's pidfd_info, in its first layout, which every later kernel
// takes: Debian 12's headers predate it.
struct PidfdInfo {
    std::uint64_t mask;
    std::uint64_t cgroupId;
    std::uint32_t ids[11];
    std::int32_t exitCode;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr std::uint64_t pidfdInfoExit = 1U << 3;

}  // namespace

PidfdExit exitThroughPidfd(int pidfd) {
    PidfdInfo info{};
    info.mask = pidfdInfoExit;
    if (ioctl(pidfd, _IOWR(0xFF, 11, PidfdInfo), &info) != 0)
        return {};
    if ((info.mask & pidfdInfoExit) == 0)
        return {PidfdExit::Kind::notYet, 0};
    return {PidfdExit::Kind::status, info.exitCode};
}

std::optional<GameRecord> parseStoreName(std::string_view name) {
    if (name.substr(0, gamePrefix.size()) != gamePrefix)
        return std::nullopt;
    std::string_view rest = name.substr(gamePrefix.size());
    GameRecord record;
    // A name reads slot, pid, start, address: "game-3-1234-5000000000-" and 32 hex digits is slot
    // 3, pid 1234, started at 5 s on the monotonic clock. What is left after three fields must be
    // exactly two digits for each of the 16 address bytes.
    if (!parseField(rest, record.slot) || !parseField(rest, record.pid) ||
        !parseField(rest, record.startNanoseconds) || record.slot >= GameBook::slots ||
        record.pid <= 0 || record.startNanoseconds < 0 ||
        rest.size() != 2 * sizeof record.peer.s6_addr)
        return std::nullopt;
    for (std::size_t at = 0; at < sizeof record.peer.s6_addr; ++at) {
        const std::string_view digits = rest.substr(2 * at, 2);
        unsigned value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + 2, value, 16);
        if (error != std::errc() || end != digits.data() + 2 || digits[0] == '+')
            return std::nullopt;
        record.peer.s6_addr[at] = static_cast<unsigned char>(value);
    }
    return record;
}

ManagerLink ManagerLink::fromEnvironment() {
    ManagerLink link;
    const char* path = std::getenv("NOTIFY_SOCKET");
    // Copied before unsetenv, after which the pointer from getenv may no longer hold.
    const std::string socketPath = path == nullptr ? "" : path;
    unsetenv("NOTIFY_SOCKET");
    // Only a path or an abstract name that fits with a byte to spare is taken; otherwise the link
    // stays without a socket, and so unavailable.
    if (socketPath.empty() || socketPath.size() >= sizeof link.address_.sun_path ||
        (socketPath[0] != '/' && socketPath[0] != '@'))
        return link;
    link.address_.sun_family = AF_UNIX;
    std::memcpy(link.address_.sun_path, socketPath.data(), socketPath.size());
    // '@' stands for the abstract namespace, whose names start with a NUL.
    if (socketPath[0] == '@')
        link.address_.sun_path[0] = '\0';
    // The length covers just the bytes of the name. In the abstract namespace every byte counts,
    // so trailing zeros would address another socket: "@abc" is four bytes after the family.
    link.addressLength_ =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.size());
    // The sandbox lets the server make no socket with socket(2); one of a
    // pair sends to any address all the same.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
        say("hex-duel-revenge-server: socketpair: %s; games cannot be handed over",
            std::strerror(errno));
        return link;
    }
    // The other end is not needed, since each message carries its destination.
    close(pair[1]);
    link.socket_ = pair[0];
    return link;
}

bool ManagerLink::send(const std::string& text, const int* fd) const {
    if (socket_ < 0)
        return false;
    iovec data{const_cast<char*>(text.data()), text.size()};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_un*>(&address_);
    message.msg_namelen = addressLength_;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // SCM_RIGHTS gives the receiver a duplicate, so the caller still owns FD and may close it once
    // this returns.
    if (fd != nullptr) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), fd, sizeof(int));
    }
    ssize_t sent = 0;
    // MSG_DONTWAIT makes a full queue an error instead of a wait, so a busy manager cannot stall
    // the server.
    while ((sent = sendmsg(socket_, &message, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 && errno == EINTR) {
    }
    if (sent < 0) {
        // Logs the first line only, such as "FDSTORE=1". Without a newline find gives npos, which
        // becomes -1, and a negative precision prints the whole text.
        say("hex-duel-revenge-server: telling the manager %.*s: %s",
            static_cast<int>(text.find('\n')), text.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// True means that the message was sent, not that the manager has read it or stored the descriptor.
bool ManagerLink::keep(int fd, const std::string& name) const {
    return send("FDSTORE=1\nFDNAME=" + name, &fd);
}

bool ManagerLink::release(const std::string& name) const {
    return send("FDSTOREREMOVE=1\nFDNAME=" + name, nullptr);
}

bool ManagerLink::notify(const std::string& text) const { return send(text, nullptr); }

void ManagerLink::waitUntilRead() const {
    // The manager closes the descriptor sent with the barrier once it has
    // read all that came before; the other end then hangs up.
    int pair[2];
    if (socket_ < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return;
    const bool sent = send("BARRIER=1", &pair[1]);
    close(pair[1]);
    if (sent)
        readableWithin(pair[0], barrierMs);
    close(pair[0]);
}

Inheritance inherit(const ManagerLink& manager) {
    Inheritance inheritance;
    char** names = nullptr;
    const int count = sd_listen_fds_with_names(1, &names);
    const std::unique_ptr<char*, void (*)(char**)> freeNames(names, [](char** list) {
        for (char** name = list; list != nullptr && *name != nullptr; ++name)
            std::free(*name);
        std::free(list);
    });
    // Games whose pidfds a server of the version before stored: the book
    // takes them over, and the store lets them go.
    std::vector<PinnedGame> stored;
    for (int at = 0; at < count; ++at) {
        const int fd = SD_LISTEN_FDS_START + at;
        const std::string_view name = names != nullptr && names[at] != nullptr ? names[at] : "";
        if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) > 0) {
            ++inheritance.listeners;
            inheritance.listener = fd;
        } else if (name == bookName && !inheritance.book) {
            inheritance.book = GameBook::adopt(fd);
            if (!inheritance.book) {
                say("hex-duel-revenge-server: the book of games is of another layout; the games "
                    "it names are not taken over");
                manager.release(bookName);
            }
        } else if (const auto record = parseStoreName(name)) {
            stored.push_back({*record, fd});
            manager.release(std::string(name));
        } else if (name == watcherName) {
            inheritance.watchers.push_back(fd);
        } else {
            inheritance.leftBehind.push_back(fd);
            if (name != lifelineName && !name.empty())
                manager.release(std::string(name));
        }
    }
    if (!manager.available()) {
        for (const PinnedGame& game : stored)
            close(game.pidfd);
        return inheritance;
    }
    if (inheritance.book) {
        inheritance.games = runningGames(*inheritance.book, procsFileOf());
    } else {
        // Where the unit's RuntimeDirectory= is, which no game can enter.
        const char* folder = std::getenv("RUNTIME_DIRECTORY");
        if (folder == nullptr) {
            errno = ENOENT;
        } else {
            inheritance.book = GameBook::create(folder);
        }
        if (!inheritance.book || !manager.keep(inheritance.book->fd(), bookName)) {
            say("hex-duel-revenge-server: no book of games in the store (%s: %s); games will "
                "not outlive this server",
                folder == nullptr ? "RUNTIME_DIRECTORY" : folder, std::strerror(errno));
            inheritance.book.reset();
        }
    }
    inheritance.games.insert(inheritance.games.end(), stored.begin(), stored.end());
    return inheritance;
}

std::string procsFileOf(const std::string& cgroupFile) {
    // cgroup v2 alone at /sys/fs/cgroup, or beside v1 at .../unified; or v1
    // alone, where systemd's own hierarchy tracks a unit's processes.
    std::vector<std::string> candidates;
    std::ifstream cgroups(cgroupFile);
    for (const auto& [controllers, path] : readMembership(cgroups)) {
        const std::string procs = path + "/cgroup.procs";
        if (controllers.empty()) {
            candidates.push_back("/sys/fs/cgroup" + procs);
            candidates.push_back("/sys/fs/cgroup/unified" + procs);
        } else if (controllers == "name=systemd") {
            candidates.push_back("/sys/fs/cgroup/systemd" + procs);
        }
    }
    for (const std::string& candidate : candidates) {
        if (access(candidate.c_str(), R_OK) == 0)
            return candidate;
    }
    return "";
}

BookedGames findBookedGames(const std::vector<GameRecord>& records, const std::string& procsFile,
                            pid_t server) {
    BookedGames found;
    std::vector<PinnedGame> opened;
    for (const GameRecord& record : records) {
        const int pidfd = openPidfd(record.pid);
        if (pidfd >= 0) {
            opened.push_back({record, pidfd});
        } else {
            found.gone.push_back(record.slot);
        }
    }
    // Read only once every pidfd is open, so that a pid listed is the
    // process its pidfd holds.
    std::unordered_set<pid_t> inService;
    std::ifstream procs(procsFile);
    for (pid_t pid = 0; procs >> pid;)
        inService.insert(pid);
    found.listed = !inService.empty();
    for (const PinnedGame& game : opened) {
        if (inService.count(game.record.pid) != 0 && game.record.pid != server &&
            !readableWithin(game.pidfd, 0)) {
            found.running.push_back(game);
        } else {
            close(game.pidfd);
            found.gone.push_back(game.record.slot);
        }
    }
    return found;
}

std::vector<PinnedGame> runningGames(const GameBook& book, const std::string& procsFile) {
    const BookedGames found = findBookedGames(book.records(), procsFile, getpid());
    if (!found.listed && !found.gone.empty())
        say("hex-duel-revenge-server: %zu games of the book are not taken over: no list of the "
            "service's processes to find them in (%s)",
            found.gone.size(), procsFile.empty() ? "no cgroup v2" : procsFile.c_str());
    for (const unsigned long slot : found.gone)
        book.erase(slot);
    return found.running;
}

void endWatchers(const ManagerLink& manager, Inheritance& inheritance) {
    // The watchers go first: once they are gone, letting the lifelines go
    // ends nothing.
    for (const int watcher : inheritance.watchers) {
        if (signalThroughPidfd(watcher, SIGKILL))
            readableWithin(watcher, watcherEndMs);
        close(watcher);
    }
    manager.release(watcherName);
    manager.release(lifelineName);
    for (const int fd : inheritance.leftBehind)
        close(fd);
    inheritance.watchers.clear();
    inheritance.leftBehind.clear();
}

bool leaveWatcher(const ManagerLink& manager, const std::vector<PinnedGame>& games, int listener) {
    int lifeline[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lifeline) != 0) {
        say("hex-duel-revenge-server: socketpair: %s", std::strerror(errno));
        return false;
    }
    const pid_t watcher = fork();
    if (watcher == 0) {
        // The watcher must not hold the manager's end itself, or it would never see it hang up.
        close(lifeline[0]);
        // Otherwise the watcher would keep the listening socket open after the server is gone.
        close(listener);
        watch(lifeline[1], games);
    }
    close(lifeline[1]);
    const int watcherPidfd = watcher > 0 ? openPidfd(watcher) : -1;
    // The watcher's pidfd goes in first: a lifeline stored without it would
    // end the games when the next server lets it go.
    const bool left = watcherPidfd >= 0 && manager.keep(watcherPidfd, watcherName) &&
                      manager.keep(lifeline[0], lifelineName);
    if (watcher < 0 || watcherPidfd < 0)
        say("hex-duel-revenge-server: no watcher for the games: %s", std::strerror(errno));
    // The caller exits next, so the manager gets time to read the messages first.
    manager.waitUntilRead();
    if (watcherPidfd >= 0)
        close(watcherPidfd);
    // If the lifeline was not stored, this closes its last copy: the watcher wakes at once and
    // ends the games.
    close(lifeline[0]);
    return left;
}

}  // namespace server
