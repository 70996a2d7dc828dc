// Stands in for the game where it is served, to try the bounds a served game
// is held in. It reads one command per line from standard input (the
// connection) and answers each with one line on standard output: "ok ..." when
// what it tried worked, "error NAME" with the errno's name when the system
// refused it. A bound that kills the process answers nothing: the connection
// closes.
//
//   id                  its PID and user
//   memory MIB          takes MIB MiB more and writes to every page
//   tasks N             starts N processes that live 20 s
//   threads N           starts N threads that live 20 s
//   call NAME           makes the system call NAME (harmless arguments)
//   wx                  maps memory both writable and executable
//   write PATH          creates PATH and writes to it
//   socket FAMILY       opens a socket: inet, inet6, unix or netlink
//   connect PORT        connects to 127.0.0.1:PORT over TCP, waiting 1 s at most
//   signal PID          sends signal 0 to PID (only asks whether it may)
//   trace PID           attaches to PID with ptrace
//   read PATH           reads PATH
//   stderr TEXT         writes TEXT to standard error
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>

namespace {

constexpr unsigned kLifeSeconds = 20;

void say(const std::string& line) {
    std::string text = line + "\n";
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = write(STDOUT_FILENO, data, left);
        if (written <= 0) {
            _exit(2);
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

std::string failure(int error) {
    const char* name = strerrorname_np(error);
    return std::string("error ") + (name ? name : std::to_string(error));
}

std::string outcome(long result) { return result < 0 ? failure(errno) : "ok"; }

long number(const std::string& text) {
    try {
        return std::stol(text);
    } catch (const std::exception&) {
        return -1;
    }
}

// Memory taken stays taken until the probe ends.
std::vector<std::vector<char>> taken;

std::string memory(long mebibytes) {
    constexpr size_t kMebibyte = 1 << 20;
    try {
        for (long i = 0; i < mebibytes; ++i) {
            taken.emplace_back(kMebibyte, '\1');
        }
    } catch (const std::bad_alloc&) {
        return failure(ENOMEM);
    }
    return "ok";
}

std::string tasks(long count) {
    for (long i = 0; i < count; ++i) {
        pid_t child = fork();
        if (child < 0) {
            return failure(errno) + " after " + std::to_string(i);
        }
        if (child == 0) {
            sleep(kLifeSeconds);
            _exit(0);
        }
    }
    return "ok";
}

void* live(void*) {
    sleep(kLifeSeconds);
    return nullptr;
}

std::string threads(long count) {
    for (long i = 0; i < count; ++i) {
        pthread_t thread;
        int error = pthread_create(&thread, nullptr, live, nullptr);
        if (error != 0) {
            return failure(error) + " after " + std::to_string(i);
        }
        pthread_detach(thread);
    }
    return "ok";
}

// System calls that no game makes, with arguments that would do nothing
// harmful even where they are allowed.
std::string call(const std::string& name) {
    if (name == "getcwd") {
        char directory[256];
        return outcome(syscall(SYS_getcwd, directory, sizeof directory));
    }
    if (name == "mount") {
        return outcome(mount("none", "/nonexistent", "tmpfs", 0, nullptr));
    }
    if (name == "reboot") {
        // Not one of the magic numbers: refused with EINVAL where allowed.
        return outcome(syscall(SYS_reboot, 0, 0, 0, nullptr));
    }
    if (name == "swapon") {
        return outcome(syscall(SYS_swapon, "/nonexistent", 0));
    }
    if (name == "unshare") {
        return outcome(syscall(SYS_unshare, CLONE_NEWUSER));
    }
    if (name == "personality") {
        // Another execution domain, then back to the one it had.
        long had = syscall(SYS_personality, 0xffffffffUL);
        long result = syscall(SYS_personality, 0x0008UL);
        if (result >= 0) {
            syscall(SYS_personality, static_cast<unsigned long>(had));
        }
        return outcome(result);
    }
    if (name == "sync") {
        return outcome(syscall(SYS_sync));
    }
    if (name == "setpriority") {
        // The priority it has already.
        return outcome(setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0)));
    }
    return "unknown call";
}

std::string write_file(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return failure(errno);
    }
    std::string result = outcome(write(fd, "x", 1));
    close(fd);
    return result;
}

std::string open_socket(const std::string& family) {
    int domain = family == "inet"      ? AF_INET
                 : family == "inet6"   ? AF_INET6
                 : family == "unix"    ? AF_UNIX
                 : family == "netlink" ? AF_NETLINK
                                       : -1;
    if (domain < 0) {
        return "unknown family";
    }
    int fd = socket(domain, family == "netlink" ? SOCK_RAW : SOCK_STREAM, 0);
    if (fd < 0) {
        return failure(errno);
    }
    close(fd);
    return "ok";
}

std::string connect_to(long port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return failure(errno);
    }
    // A firewall that drops the packets leaves connect waiting: a second
    // is plenty on a loopback.
    timeval wait{};
    wait.tv_sec = 1;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string result =
        outcome(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    close(fd);
    return result;
}

std::string read_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return failure(errno);
    }
    char buffer[64];
    ssize_t got = read(fd, buffer, sizeof buffer);
    close(fd);
    return got < 0 ? failure(errno) : "ok " + std::to_string(got);
}

std::string run(const std::string& command, const std::string& argument) {
    if (command == "id") {
        return "ok " + std::to_string(getpid()) + " " + std::to_string(getuid());
    }
    if (command == "memory") {
        return memory(number(argument));
    }
    if (command == "tasks") {
        return tasks(number(argument));
    }
    if (command == "threads") {
        return threads(number(argument));
    }
    if (command == "call") {
        return call(argument);
    }
    if (command == "write") {
        return write_file(argument);
    }
    if (command == "socket") {
        return open_socket(argument);
    }
    if (command == "connect") {
        return connect_to(number(argument));
    }
    if (command == "signal") {
        return outcome(kill(static_cast<pid_t>(number(argument)), 0));
    }
    if (command == "trace") {
        return outcome(
            ptrace(PTRACE_ATTACH, static_cast<pid_t>(number(argument)), nullptr, nullptr));
    }
    if (command == "wx") {
        void* map = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            return failure(errno);
        }
        munmap(map, 4096);
        return "ok";
    }
    if (command == "read") {
        return read_file(argument);
    }
    if (command == "stderr") {
        std::string text = argument + "\n";
        return outcome(write(STDERR_FILENO, text.data(), text.size()));
    }
    return "unknown command";
}

}  // namespace

int main() {
    std::string line;
    char byte;
    while (true) {
        ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got <= 0) {
            return got == 0 ? 0 : 1;
        }
        if (byte != '\n') {
            if (line.size() < 4096) {
                line += byte;
            }
            continue;
        }
        size_t space = line.find(' ');
        std::string command = line.substr(0, space);
        std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
        say(run(command, argument));
        line.clear();
    }
}
