#include "game_book.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace server {

namespace {

// The file's first bytes: a book of another layout is no book.
constexpr std::array<char, 16> magic = {'h', 'e', 'x', '-', 'g', 'a', 'm', 'e',
                                        '-', 'b', 'o', 'o', 'k', '-', '1', '\n'};

// A slot's record as it lies in the file; a pid of 0 marks a free slot.
struct Entry {
    std::int64_t startNanoseconds;
    unsigned char peer[16];
    std::int32_t pid;
    std::uint32_t unused;
};
static_assert(sizeof(Entry) == 32, "records pack without padding");

constexpr off_t entriesStart = 64;
constexpr off_t bookSize = entriesStart + static_cast<off_t>(GameBook::slots * sizeof(Entry));

off_t offsetOf(unsigned long slot) {
    return entriesStart + static_cast<off_t>(slot * sizeof(Entry));
}

bool writeWhole(int fd, const void* data, std::size_t size, off_t offset) {
    ssize_t written = 0;
    while ((written = pwrite(fd, data, size, offset)) < 0 && errno == EINTR) {
    }
    return written == static_cast<ssize_t>(size);
}

}  // namespace

std::optional<GameBook> GameBook::create(const std::string& folder) {
    // Of one fixed size, in a folder in memory: slots never written hold no
    // page. Without a name, it lasts as long as a descriptor of it, such as
    // the one in the manager's store.
    const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::nullopt;
    GameBook book(fd);
    if (ftruncate(fd, bookSize) != 0 || !writeWhole(fd, magic.data(), magic.size(), 0))
        return std::nullopt;
    return book;
}

std::optional<GameBook> GameBook::adopt(int fd) {
    GameBook book(fd);
    struct stat status {};
    std::array<char, magic.size()> start{};
    if (fstat(fd, &status) != 0 || status.st_size != bookSize ||
        pread(fd, start.data(), start.size(), 0) != static_cast<ssize_t>(start.size()) ||
        start != magic)
        return std::nullopt;
    return book;
}

std::optional<GameBook> GameBook::readOf(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* descriptors = opendir(folder.c_str());
    if (descriptors == nullptr)
        return std::nullopt;
    std::optional<GameBook> found;
    while (const dirent* entry = readdir(descriptors)) {
        // The book has no name left to find it by: it is the one file of
        // its size and its first bytes. stat() looks through the link, and
        // keeps sockets and pidfds unopened.
        const std::string path = folder + "/" + entry->d_name;
        struct stat status {};
        if (entry->d_name[0] == '.' || stat(path.c_str(), &status) != 0 ||
            !S_ISREG(status.st_mode) || status.st_size != bookSize)
            continue;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && (found = adopt(fd)))
            break;
    }
    closedir(descriptors);
    return found;
}

GameBook::GameBook(GameBook&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

GameBook& GameBook::operator=(GameBook&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
}

GameBook::~GameBook() {
    if (fd_ >= 0)
        close(fd_);
}

bool GameBook::write(const GameRecord& record) const {
    if (record.slot >= slots || record.pid <= 0)
        return false;
    Entry entry{};
    entry.startNanoseconds = record.startNanoseconds;
    std::memcpy(entry.peer, record.peer.s6_addr, sizeof entry.peer);
    entry.pid = record.pid;
    return writeWhole(fd_, &entry, sizeof entry, offsetOf(record.slot));
}

bool GameBook::erase(unsigned long slot) const {
    const Entry none{};
    return slot < slots && writeWhole(fd_, &none, sizeof none, offsetOf(slot));
}

std::vector<GameRecord> GameBook::records() const {
    std::vector<GameRecord> found;
    // Read, not mapped: a slot never written reads as zeros and stays
    // without a page.
    std::vector<Entry> chunk(2048);
    for (unsigned long first = 0; first < slots; first += chunk.size()) {
        const ssize_t got = pread(fd_, chunk.data(), chunk.size() * sizeof(Entry), offsetOf(first));
        if (got <= 0)
            break;
        const auto whole = static_cast<std::size_t>(got) / sizeof(Entry);
        for (std::size_t at = 0; at < whole; ++at) {
            const Entry& entry = chunk[at];
            if (entry.pid <= 0)
                continue;
            GameRecord record;
            record.slot = first + at;
            record.pid = entry.pid;
            record.startNanoseconds = entry.startNanoseconds;
            std::memcpy(record.peer.s6_addr, entry.peer, sizeof entry.peer);
            found.push_back(record);
        }
    }
    return found;
}

}  // namespace server
