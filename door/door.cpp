// hex-duel-revenge-web: the door through which a browser plays the game.
//
// One process, event-driven, for every browser: it serves the page's few
// files, upgrades the page's WebSocket, and bridges it to the one game server
// it is configured with, first telling that server, in a PROXY header, the
// browser's own address, so that the server's bounds per address hold for
// browser players as for anyone. systemd hands over the listening socket
// (hex-duel-revenge-web.socket); with a certificate and key among its
// credentials the door speaks only HTTPS and WSS. Behind a proxy it trusts
// (--proxy-from), the browser's address is the one the proxy names, in a
// PROXY header or in X-Forwarded-For. Every connection it turns away gets
// a line in the log, summed up when there are many.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "PageRules.h"
#include "address_map.h"
#include "log.h"
#include "log_summary.h"
#include "networks.h"
#include "number_option.h"
#include "proxy_header.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;
using Clock = std::chrono::steady_clock;
using server::say;

// A request's header, all the door reads before it answers or upgrades; the
// page sends no bodies.
constexpr std::size_t requestLimit = 8192;
// The most a browser may send in one WebSocket message: a typed line is far
// shorter, and a longer one goes to the game in several messages.
constexpr std::size_t messageLimit = 4096;
// The game's output is passed on in pieces of at most this size, one piece
// in flight, so that a browser that reads slowly holds the game back instead
// of filling the door's memory.
constexpr std::size_t pieceSize = 4096;
// The most a page's file may weigh; the terminal's script is the largest.
constexpr std::uintmax_t fileLimit = 4U << 20;
// How soon a game server must take the door's connection.
constexpr auto connectTimeout = std::chrono::seconds(5);
// A WebSocket that answers no ping for this long is gone.
constexpr auto idleTimeout = std::chrono::seconds(60);
// Connections turned away that are still being answered, at most, and the
// time each has for its request. Past these a connection turned away is
// closed at once: a flood of them costs the door no more than this.
constexpr std::size_t refusalsAtOnce = 64;
constexpr auto refusalTime = std::chrono::seconds(1);
// What a browser turned away for the door's bounds is told to wait: about
// the time in which the requests that fill it end.
constexpr int retryAfterSeconds = 10;
// Lines of one kind of refusal a period, beyond which they are summed up
// once the period is over.
constexpr std::size_t refusalLinesAPeriod = 5;
constexpr auto summaryPeriod = std::chrono::seconds(10);
// How often the status and the due summaries are brought up to date.
constexpr auto tickPeriod = std::chrono::seconds(1);

constexpr std::string_view serverName = "hex-duel-revenge-web";

struct Options {
    asio::ip::address gameAddress = asio::ip::make_address("127.0.0.1");
    unsigned long gamePort = 6490;
    // Game servers trust the PROXY header from this address alone, which no
    // remote player's connection can come from.
    asio::ip::address sourceAddress = asio::ip::make_address("127.0.0.2");
    std::string page;
    unsigned long connections = 1024;
    unsigned long connectionsPerAddress = 64;
    // A network's share: more than an address, as the players behind one
    // router are, and still a small part of all.
    unsigned long connectionsPerBlock = 128;
    unsigned long ipv4BlockBits = 24;
    unsigned long ipv6BlockBits = 64;
    // Seconds in which a connection must finish a TLS handshake or a request.
    unsigned long requestSeconds = 10;
    // Proxies whose connections name the browser's own address.
    std::vector<server::Network> proxyFrom;
};

// Every option the door takes, with what --help says of it.
struct OptionEntry {
    const char* name;
    const char* argument;
    const char* help;
    unsigned long* number;
    unsigned long least;
    unsigned long most;
    asio::ip::address* address;
    std::vector<server::Network>* networks;
};

std::vector<OptionEntry> optionTable(Options& o) {
    const auto number = [](const char* name, const char* argument, const char* help,
                           unsigned long& value, unsigned long least, unsigned long most) {
        return OptionEntry{name, argument, help, &value, least, most, nullptr, nullptr};
    };
    const auto address = [](const char* name, const char* help, asio::ip::address& value) {
        return OptionEntry{name, "ADDRESS", help, nullptr, 0, 0, &value, nullptr};
    };
    return {
        address("--game-address", "the game server's address (default 127.0.0.1)", o.gameAddress),
        number("--game-port", "PORT", "the game server's TCP port (default 6490)", o.gamePort, 1,
               65535),
        address("--source-address",
                "the address the door connects to the game server from, the one the server "
                "takes PROXY headers from (default 127.0.0.2)",
                o.sourceAddress),
        number("--connections", "N", "connections at once, in all (default 1024)", o.connections, 1,
               65536),
        number("--connections-per-address", "N",
               "connections at once from one address (default 64)", o.connectionsPerAddress, 1,
               65536),
        number("--connections-per-block", "N",
               "connections at once from one network block (default 128)", o.connectionsPerBlock, 1,
               65536),
        number("--ipv4-block", "BITS", "the prefix length of an IPv4 block, in bits (default 24)",
               o.ipv4BlockBits, 8, 32),
        number("--ipv6-block", "BITS", "the prefix length of an IPv6 block, in bits (default 64)",
               o.ipv6BlockBits, 16, 128),
        number("--request-seconds", "N",
               "seconds in which a connection finishes its TLS handshake or a request "
               "(default 10)",
               o.requestSeconds, 1, 600),
        OptionEntry{"--proxy-from", "ADDRESS[/BITS]",
                    "a proxy whose connections name the browser's address, in a PROXY v2 "
                    "header or X-Forwarded-For, and whose X-Forwarded-Proto is believed; "
                    "may be given again (default none)",
                    nullptr, 0, 0, nullptr, &o.proxyFrom},
    };
}

const char usage[] = "usage: hex-duel-revenge-web [OPTION]... PAGE_FOLDER";

// TEXT, indented, in lines that fit a terminal of 80 columns.
void printIndented(std::string_view text) {
    constexpr std::size_t width = 76;
    while (!text.empty()) {
        std::size_t end = text.size();
        if (end > width) {
            end = text.rfind(' ', width);
            if (end == std::string_view::npos)
                end = width;
        }
        std::printf("    %.*s\n", static_cast<int>(end), text.data());
        text.remove_prefix(end < text.size() && text[end] == ' ' ? end + 1 : end);
    }
}

void printHelp() {
    Options defaults;
    std::printf(
        "%s\n\nServes the game's page in PAGE_FOLDER and bridges each browser's WebSocket\n"
        "to the game server, on the listening socket systemd hands over\n"
        "(hex-duel-revenge-web.socket). Numbers may be written in hexadecimal (0x...).\n\n",
        usage);
    for (const OptionEntry& option : optionTable(defaults)) {
        std::printf("%s %s\n", option.name, option.argument);
        printIndented(option.help);
    }
    std::printf(
        "--help\n    says this, and exits\n--version\n    says the door's version, "
        "and exits\n\nSee hex-duel-revenge-web(8).\n");
}

bool parseAddress(std::string_view text, asio::ip::address& address) {
    error_code error;
    address = asio::ip::make_address(text, error);
    return !error;
}

bool readOption(const OptionEntry& option, std::string_view value) {
    if (option.number != nullptr) {
        return command_line::readNumberOption(
            {option.name, option.number, option.least, option.most}, value);
    }
    if (option.address != nullptr)
        return parseAddress(value, *option.address);
    const auto network = server::parseNetwork(value);
    if (network)
        option.networks->push_back(*network);
    return network.has_value();
}

bool parseOptions(int argc, char** argv, Options& options) {
    const std::vector<OptionEntry> table = optionTable(options);
    int at = 1;
    for (; at + 1 < argc && argv[at][0] == '-'; at += 2) {
        const std::string_view option(argv[at]);
        const auto entry = std::find_if(table.begin(), table.end(),
                                        [&](const OptionEntry& e) { return option == e.name; });
        if (entry == table.end() || !readOption(*entry, argv[at + 1])) {
            say("hex-duel-revenge-web: bad option or value: %s", argv[at]);
            return false;
        }
    }
    if (at + 1 != argc)
        return false;
    options.page = argv[at];
    if (options.connectionsPerAddress > options.connectionsPerBlock) {
        say("hex-duel-revenge-web: --connections-per-address is more than "
            "--connections-per-block lets one address have");
        return false;
    }
    return true;
}

// The page's files, read once at start: a request never touches the file
// system, and a file changed later takes a restart.
using Page = std::map<std::string, std::string, std::less<>>;

std::optional<Page> readPage(const std::string& folder) {
    Page page;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!door::pageFile("/" + name) || !entry.is_regular_file(error))
            continue;
        if (entry.file_size(error) > fileLimit) {
            say("hex-duel-revenge-web: %s is too large to serve", entry.path().c_str());
            return std::nullopt;
        }
        std::ifstream file(entry.path(), std::ios::binary);
        page[name].assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (!file) {
            say("hex-duel-revenge-web: cannot read %s", entry.path().c_str());
            return std::nullopt;
        }
    }
    if (error || page.count("index.html") == 0) {
        say("hex-duel-revenge-web: %s holds no index.html%s", folder.c_str(),
            error ? (": " + error.message()).c_str() : "");
        return std::nullopt;
    }
    return page;
}

// A browser as the door counts and names it: its own address, or the one a
// trusted proxy gave for it, with a port where one is known.
struct Player {
    in6_addr address{};
    sockaddr_storage endpoint{};
    std::string text;
};

Player playerAt(const sockaddr_storage& endpoint) {
    Player player;
    player.endpoint = endpoint;
    const server::Peer peer = server::describePeer(endpoint);
    player.address = peer.address;
    player.text = peer.text;
    return player;
}

Player playerAt(const tcp::endpoint& endpoint) {
    sockaddr_storage storage{};
    std::memcpy(&storage, endpoint.data(), std::min<std::size_t>(endpoint.size(), sizeof storage));
    return playerAt(storage);
}

// Why the door turns a connection away: the line its log gets, and what the
// browser is told.
struct Refusal {
    http::status status;
    const char* why;
    const char* told;
};

const Refusal tooManyInAll{http::status::service_unavailable, "the door's connections are full",
                           "The game is full. Try again in a few seconds.\n"};
const Refusal tooManyFromAddress{http::status::service_unavailable,
                                 "too many connections from its address",
                                 "Too many connections from your address. Try again in a few "
                                 "seconds.\n"};
const Refusal tooManyFromBlock{http::status::service_unavailable,
                               "too many connections from its network",
                               "Too many connections from your network. Try again in a few "
                               "seconds.\n"};

// The browsers' connections at once: in all, from each address and from
// each block. A connection from a trusted proxy counts in all at once, and
// against its browser's address once the proxy names it.
class Admission {
public:
    explicit Admission(const Options& options) : options_(options) {}

    class Ticket {
    public:
        explicit Ticket(Admission& admission) : admission_(admission) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() {
            unbind();
            --admission_.total_;
        }

        // Counts the connection against `address` and its block instead of
        // any it counted against before; the refusal if either is full.
        const Refusal* bind(const in6_addr& address) {
            unbind();
            return admission_.take(address, bound_);
        }

    private:
        void unbind() {
            if (bound_)
                admission_.give(*bound_);
            bound_.reset();
        }

        Admission& admission_;
        std::optional<in6_addr> bound_;
    };

    std::unique_ptr<Ticket> admit() {
        if (total_ >= options_.connections)
            return nullptr;
        ++total_;
        return std::make_unique<Ticket>(*this);
    }

    unsigned long total() const { return total_; }

private:
    in6_addr blockOf(const in6_addr& address) const {
        return server::blockOf(address, static_cast<unsigned>(options_.ipv4BlockBits),
                               static_cast<unsigned>(options_.ipv6BlockBits));
    }

    const Refusal* take(const in6_addr& address, std::optional<in6_addr>& bound) {
        const in6_addr block = blockOf(address);
        const auto fromAddress = perAddress_.find(address);
        if (fromAddress != perAddress_.end() &&
            fromAddress->second >= options_.connectionsPerAddress)
            return &tooManyFromAddress;
        const auto fromBlock = perBlock_.find(block);
        if (fromBlock != perBlock_.end() && fromBlock->second >= options_.connectionsPerBlock)
            return &tooManyFromBlock;
        ++perAddress_[address];
        ++perBlock_[block];
        bound = address;
        return nullptr;
    }

    void give(const in6_addr& address) {
        const auto release = [](server::AddressMap<unsigned long>& counts, const in6_addr& key) {
            const auto entry = counts.find(key);
            if (--entry->second == 0)
                counts.erase(entry);
        };
        release(perAddress_, address);
        release(perBlock_, blockOf(address));
    }

    const Options& options_;
    unsigned long total_ = 0;
    server::AddressMap<unsigned long> perAddress_;
    server::AddressMap<unsigned long> perBlock_;
};

// One line per refusal, of each kind a few a period, the rest summed up.
class RefusalLog {
public:
    explicit RefusalLog(const Options& options)
        : blockBits_{static_cast<unsigned>(options.ipv4BlockBits),
                     static_cast<unsigned>(options.ipv6BlockBits)} {}

    void refused(const Player& player, const std::string& asked, const std::string& why) {
        auto kind = kinds_.find(why);
        if (kind == kinds_.end()) {
            kind = kinds_
                       .try_emplace(why, "refused", "requests (" + why + ")", refusalLinesAPeriod,
                                    summaryPeriod, blockBits_)
                       .first;
        }
        if (kind->second.ownLine(player.address, Clock::now()))
            say("refused %s: %s: %s", player.text.c_str(), asked.c_str(), why.c_str());
    }

    void sayDue(Clock::time_point now) {
        for (auto& [why, kind] : kinds_)
            kind.sayIfDue(now);
    }

private:
    server::LogSummary::BlockBits blockBits_;
    // Keyed by the door's own reasons, never by what a browser sent, so
    // that it stays as small as the list of reasons.
    std::map<std::string, server::LogSummary, std::less<>> kinds_;
};

struct Door {
    const Options& options;
    const Page& page;
    ssl::context* tls;  // nullptr: plain HTTP and WebSocket
    Admission admission;
    RefusalLog refusals;
    std::size_t refusing = 0;
    unsigned long games = 0;

    bool trusted(const in6_addr& address) const {
        return std::any_of(
            options.proxyFrom.begin(), options.proxyFrom.end(),
            [&](const server::Network& network) { return server::contains(network, address); });
    }
};

// A place among the connections being turned away, held until it is closed.
class RefusalPlace {
public:
    explicit RefusalPlace(Door& door) : door_(door) { ++door_.refusing; }
    RefusalPlace(const RefusalPlace&) = delete;
    RefusalPlace& operator=(const RefusalPlace&) = delete;
    ~RefusalPlace() { --door_.refusing; }

private:
    Door& door_;
};

void setNoDelay(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

// A browser's WebSocket bridged to its game, once both are open. Each side
// has one read and one write in flight at most; when either side ends, both
// are closed, so the game sees its player gone as it would on a terminal.
template <class Stream>
class Bridge : public std::enable_shared_from_this<Bridge<Stream>> {
public:
    Bridge(Door& door, websocket::stream<Stream> browser, beast::tcp_stream game,
           std::unique_ptr<Admission::Ticket> ticket)
        : door_(door),
          browser_(std::move(browser)),
          game_(std::move(game)),
          ticket_(std::move(ticket)) {
        ++door_.games;
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;
    ~Bridge() { --door_.games; }

    void start() {
        browser_.binary(true);
        fromGame();
        fromBrowser();
    }

private:
    void fromGame() {
        game_.async_read_some(asio::buffer(piece_), [self = this->shared_from_this()](
                                                        error_code error, std::size_t size) {
            if (error)
                return self->end();
            self->browser_.async_write(asio::buffer(self->piece_.data(), size),
                                       [self](error_code writeError, std::size_t) {
                                           if (writeError)
                                               return self->end();
                                           self->fromGame();
                                       });
        });
    }

    void fromBrowser() {
        browser_.async_read(typed_,
                            [self = this->shared_from_this()](error_code error, std::size_t) {
                                if (error)
                                    return self->end();
                                asio::async_write(self->game_, self->typed_.data(),
                                                  [self](error_code writeError, std::size_t) {
                                                      if (writeError)
                                                          return self->end();
                                                      self->typed_.clear();
                                                      self->fromBrowser();
                                                  });
                            });
    }

    // The game's end, the browser's, or a failure on either side.
    void end() {
        if (ended_)
            return;
        ended_ = true;
        error_code ignored;
        game_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        game_.close();
        if (browser_.is_open()) {
            browser_.async_close(websocket::close_code::normal,
                                 [self = this->shared_from_this()](error_code) {});
        }
    }

    Door& door_;
    websocket::stream<Stream> browser_;
    beast::tcp_stream game_;
    std::unique_ptr<Admission::Ticket> ticket_;
    std::array<char, pieceSize> piece_{};
    beast::flat_buffer typed_{messageLimit};
    bool ended_ = false;
};

// What the door knows of a connection, passed on from its plain beginning to
// its TLS.
struct Caller {
    Player player;
    // The connection's place among the door's; none for one turned away.
    std::unique_ptr<Admission::Ticket> ticket;
    // Why it is turned away, and its place among those being turned away.
    const Refusal* refusal = nullptr;
    std::unique_ptr<RefusalPlace> refusalPlace;
    // From a trusted proxy: each request names its browser, unless a PROXY
    // header named it first.
    bool viaProxy = false;
    bool namedByHeader = false;
    beast::flat_buffer buffer{requestLimit};
};

// Why a WebSocket's Origin is refused, for the log.
std::string whyOrigin(std::string_view origin) {
    if (origin.empty())
        return "no Origin";
    return "Origin " + door::printable(origin) + " is not the page's own site";
}

// A browser's connection until it asks for a WebSocket: its requests for the
// page's files are answered, one at a time, and its upgrade checked.
template <class Stream>
class Visit : public std::enable_shared_from_this<Visit<Stream>> {
public:
    static constexpr bool secure = !std::is_same_v<Stream, beast::tcp_stream>;

    Visit(Door& door, Stream stream, Caller caller)
        : door_(door), stream_(std::move(stream)), caller_(std::move(caller)) {}
    Visit(const Visit&) = delete;
    Visit& operator=(const Visit&) = delete;
    // A connection turned away that ends before it asked anything still has
    // its line.
    ~Visit() {
        if (caller_.refusal != nullptr && !said_)
            refused("a connection", caller_.refusal->why);
    }

    void start() {
        if constexpr (secure) {
            beast::get_lowest_layer(stream_).expires_after(requestTime());
            stream_.async_handshake(
                ssl::stream_base::server, caller_.buffer.data(),
                [self = this->shared_from_this()](error_code error, std::size_t used) {
                    if (error && self->caller_.refusal == nullptr)
                        return self->refused("a TLS connection", "no TLS handshake");
                    if (error)
                        return;
                    self->caller_.buffer.consume(used);
                    self->readRequest();
                });
        } else if (caller_.viaProxy) {
            readProxyHeader();
        } else {
            afterProxyHeader();
        }
    }

private:
    std::chrono::steady_clock::duration requestTime() const {
        if (caller_.refusal != nullptr)
            return refusalTime;
        return std::chrono::seconds(door_.options.requestSeconds);
    }

    // The line for a refusal of this connection: for the reason it was
    // turned away for, if it was.
    void refused(const std::string& asked, const std::string& why) {
        said_ = true;
        door_.refusals.refused(caller_.player, asked,
                               caller_.refusal != nullptr ? caller_.refusal->why : why);
    }

    // A trusted proxy may begin with a PROXY header naming its browser; a
    // connection that does not begin with one is HTTP or TLS, whose first
    // bytes no header starts with.
    void readProxyHeader() {
        auto& buffer = caller_.buffer;
        stream_.expires_after(requestTime());
        stream_.async_read_some(
            buffer.prepare(proxy::maxLength - buffer.size()),
            [self = this->shared_from_this()](error_code error, std::size_t size) {
                auto& caller = self->caller_;
                caller.buffer.commit(size);
                if (error)
                    return;
                const auto* data = static_cast<const std::uint8_t*>(caller.buffer.data().data());
                const proxy::Parsed parsed = proxy::parse(data, caller.buffer.size());
                using Status = proxy::Parsed::Status;
                if (parsed.status == Status::needMore && caller.buffer.size() < proxy::maxLength)
                    return self->readProxyHeader();
                if (parsed.status != Status::done) {
                    if (data[0] == '\r')
                        return self->refused("a connection", "bad PROXY header");
                    return self->afterProxyHeader();
                }
                caller.buffer.consume(parsed.length);
                if (!parsed.local) {
                    caller.namedByHeader = true;
                    if (!self->name(playerAt(parsed.source)))
                        return;
                }
                self->afterProxyHeader();
            });
    }

    // Counts the connection against its browser's address; false if that
    // turns it away with no room left to say so.
    bool name(Player player) {
        caller_.player = std::move(player);
        if (caller_.ticket == nullptr)
            return true;
        const Refusal* refusal = caller_.ticket->bind(caller_.player.address);
        if (refusal == nullptr)
            return true;
        caller_.ticket.reset();
        caller_.refusal = refusal;
        if (door_.refusing < refusalsAtOnce)
            caller_.refusalPlace = std::make_unique<RefusalPlace>(door_);
        return caller_.refusalPlace != nullptr;
    }

    void afterProxyHeader() {
        if constexpr (!secure) {
            if (door_.tls == nullptr)
                return readRequest();
            // A TLS door tells a browser that asks in plain HTTP where the
            // game is instead of leaving it an empty reply.
            stream_.expires_after(requestTime());
            beast::async_detect_ssl(
                stream_, caller_.buffer,
                [self = this->shared_from_this()](error_code error, bool isTls) {
                    if (error)
                        return;
                    if (!isTls) {
                        self->plainAtTlsDoor_ = true;
                        return self->readRequest();
                    }
                    auto& door = self->door_;
                    std::make_shared<Visit<beast::ssl_stream<beast::tcp_stream>>>(
                        door,
                        beast::ssl_stream<beast::tcp_stream>(std::move(self->stream_), *door.tls),
                        std::move(self->caller_))
                        ->start();
                    self->caller_.refusal = nullptr;
                });
        }
    }

    void readRequest() {
        parser_.emplace();
        parser_->header_limit(requestLimit);
        parser_->body_limit(0);
        beast::get_lowest_layer(stream_).expires_after(requestTime());
        http::async_read(stream_, caller_.buffer, *parser_,
                         [self = this->shared_from_this()](error_code error, std::size_t) {
                             if (!error)
                                 return self->answer(self->parser_->release());
                             self->unreadRequest(error);
                         });
    }

    // A request that never came whole. A connection that falls silent
    // between requests, as browsers keep them, or ends there, is no refusal.
    void unreadRequest(error_code error) {
        if (caller_.refusal != nullptr)
            return;
        if (!parser_->got_some() && caller_.buffer.size() == 0)
            return;
        if (error == beast::error::timeout)
            return refused("a request", "no whole request within " +
                                            std::to_string(door_.options.requestSeconds) + " s");
        if (error == http::error::end_of_stream || error == http::error::partial_message ||
            error == asio::error::eof || error == asio::error::connection_reset ||
            error == ssl::error::stream_truncated)
            return refused("a request", "closed before its request was whole");
        refused("a request", "bad request (" + error.message() + ")");
    }

    // The proxy's word on whose request this is and over which scheme the
    // browser asked; false if the request is answered for it.
    bool heedProxy(const http::request<http::empty_body>& request, const std::string& asked) {
        if (!caller_.viaProxy)
            return true;
        forwardedHttps_ = request["X-Forwarded-Proto"] == "https";
        if (caller_.namedByHeader)
            return true;
        // The last header of the name, as a proxy that adds one of its own
        // writes it, and its last entry.
        std::string_view last;
        for (auto [field, end] = request.equal_range("X-Forwarded-For"); field != end; ++field)
            last = field->value();
        if (last.empty())
            return true;
        asio::ip::address address;
        if (!parseAddress(door::lastForwardedFor(last), address)) {
            if (caller_.refusal != nullptr)
                return true;
            refuse(request, asked, http::status::bad_request, "bad X-Forwarded-For",
                   "The proxy sent a bad X-Forwarded-For.\n");
            return false;
        }
        if (!name(playerAt(tcp::endpoint(address, 0)))) {
            refused(asked, caller_.refusal->why);
            closeNow();
            return false;
        }
        return true;
    }

    void answer(http::request<http::empty_body> request) {
        const std::string asked =
            door::askedFor(websocket::is_upgrade(request) ? std::string_view("WebSocket")
                                                          : request.method_string(),
                           request.target());
        if (!heedProxy(request, asked))
            return;
        if (caller_.refusal != nullptr) {
            return refuse(request, asked, caller_.refusal->status, caller_.refusal->why,
                          caller_.refusal->told);
        }
        if (plainAtTlsDoor_)
            return redirectToTls(request, asked);
        if (websocket::is_upgrade(request)) {
            if (request.target() != "/") {
                return refuse(request, asked, http::status::not_found, "no such page",
                              "No such page.\n");
            }
            if (!door::sameSite(request[http::field::origin], request[http::field::host],
                                secure || forwardedHttps_)) {
                return refuse(request, asked, http::status::forbidden,
                              whyOrigin(request[http::field::origin]),
                              "Play from the game's own page.\n");
            }
            return connectGame(std::move(request), asked);
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            return refuse(request, asked, http::status::method_not_allowed, "only GET and HEAD",
                          "Only GET and HEAD.\n");
        }
        const auto name = door::pageFile(request.target());
        const auto file = name ? door_.page.find(*name) : door_.page.end();
        if (file == door_.page.end())
            return refuse(request, asked, http::status::not_found, "no such page",
                          "No such page.\n");
        respond(request, http::status::ok, file->second, door::contentType(file->first));
    }

    void redirectToTls(const http::request<http::empty_body>& request, const std::string& asked) {
        const std::string_view host = door::plainHost(request[http::field::host]);
        if (host.empty()) {
            return refuse(request, asked, http::status::bad_request, "plain HTTP at the TLS door",
                          "This game is served over HTTPS only.\n");
        }
        location_ = "https://" + std::string(host) + "/";
        refuse(request, asked, http::status::moved_permanently, "plain HTTP at the TLS door",
               "This game is served over HTTPS only: " + location_ + "\n");
    }

    void refuse(const http::request<http::empty_body>& request, const std::string& asked,
                http::status status, const std::string& why, std::string_view told) {
        refused(asked, why);
        respond(request, status, told);
    }

    void closeNow() {
        error_code ignored;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream_).close();
    }

    void respond(const http::request<http::empty_body>& request, http::status status,
                 std::string_view body, std::string_view type = "text/plain; charset=utf-8") {
        auto response =
            std::make_shared<http::response<http::string_body>>(status, request.version());
        response->set(http::field::server, serverName);
        response->set(http::field::content_type, type);
        // The page loads nothing from anywhere but here, and no script or
        // style written into it runs.
        response->set("Content-Security-Policy", "default-src 'self'");
        response->set("X-Content-Type-Options", "nosniff");
        response->set(http::field::cache_control, "no-cache");
        if (status == http::status::method_not_allowed)
            response->set(http::field::allow, "GET, HEAD");
        if (status == http::status::service_unavailable)
            response->set(http::field::retry_after, std::to_string(retryAfterSeconds));
        if (!location_.empty())
            response->set(http::field::location, location_);
        if (request.method() != http::verb::head)
            response->body() = body;
        response->prepare_payload();
        if (request.method() == http::verb::head)
            response->content_length(body.size());
        // Only a file served keeps the connection for another request.
        response->keep_alive(status == http::status::ok && request.keep_alive());
        http::async_write(
            stream_, *response,
            [self = this->shared_from_this(), response](error_code error, std::size_t) {
                if (error)
                    return;
                if (response->keep_alive())
                    return self->readRequest();
                error_code ignored;
                beast::get_lowest_layer(self->stream_)
                    .socket()
                    .shutdown(tcp::socket::shutdown_send, ignored);
            });
    }

    void gameClosed(const http::request<http::empty_body>& request, const std::string& asked,
                    const char* why) {
        refuse(request, asked, http::status::service_unavailable, why, "The game is closed.\n");
    }

    // The game is reached before the browser's WebSocket is accepted, so
    // that a game server that is down or full is a refusal the page sees.
    void connectGame(http::request<http::empty_body> request, const std::string& asked) {
        auto game = std::make_shared<beast::tcp_stream>(stream_.get_executor());
        const tcp::endpoint server(door_.options.gameAddress,
                                   static_cast<unsigned short>(door_.options.gamePort));
        const tcp::endpoint source(door_.options.sourceAddress, 0);
        error_code error;
        game->socket().open(server.protocol(), error);
        if (!error)
            game->socket().bind(source, error);
        if (error) {
            // A setting that is wrong for every player: said once, not per player.
            static bool said = false;
            if (!std::exchange(said, true)) {
                say("hex-duel-revenge-web: cannot bind to %s: %s",
                    source.address().to_string().c_str(), error.message().c_str());
            }
            return gameClosed(request, asked, "cannot connect from --source-address");
        }
        game->expires_after(connectTimeout);
        game->async_connect(
            server, [self = this->shared_from_this(), game, asked,
                     request = std::move(request)](error_code connectError) mutable {
                if (connectError)
                    return self->gameClosed(request, asked, "the game server takes no connection");
                self->greetGame(std::move(game), std::move(request), asked);
            });
    }

    // Tells the game server whose game this is, before any byte of the game,
    // so that its bounds per address count the browser, not the door.
    void greetGame(std::shared_ptr<beast::tcp_stream> game, http::request<http::empty_body> request,
                   const std::string& asked) {
        setNoDelay(game->socket());
        auto& client = beast::get_lowest_layer(stream_).socket();
        error_code error;
        const tcp::endpoint door = client.local_endpoint(error);
        if (error)
            return;
        auto header = std::make_shared<std::vector<std::uint8_t>>(proxy::proxyHeader(
            reinterpret_cast<const sockaddr&>(caller_.player.endpoint), *door.data()));
        asio::async_write(
            *game, asio::buffer(*header),
            [self = this->shared_from_this(), game, header, asked, request = std::move(request)](
                error_code writeError, std::size_t) mutable {
                if (writeError)
                    return self->gameClosed(request, asked, "the game server took no PROXY header");
                self->acceptBrowser(std::move(game), std::move(request));
            });
    }

    void acceptBrowser(const std::shared_ptr<beast::tcp_stream>& game,
                       http::request<http::empty_body> request) {
        game->expires_never();
        beast::get_lowest_layer(stream_).expires_never();
        setNoDelay(beast::get_lowest_layer(stream_).socket());
        auto browser = std::make_shared<websocket::stream<Stream>>(std::move(stream_));
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = requestTime();
        timeouts.idle_timeout = idleTimeout;
        timeouts.keep_alive_pings = true;
        browser->set_option(timeouts);
        browser->set_option(
            websocket::stream_base::decorator([](websocket::response_type& response) {
                response.set(http::field::server, serverName);
            }));
        browser->read_message_max(messageLimit);
        // The game's output is sent as it comes, in messages of its own.
        browser->auto_fragment(false);
        browser->async_accept(
            request, [self = this->shared_from_this(), browser, game](error_code error) {
                if (error)
                    return;
                std::make_shared<Bridge<Stream>>(self->door_, std::move(*browser), std::move(*game),
                                                 std::move(self->caller_.ticket))
                    ->start();
            });
    }

    Door& door_;
    Stream stream_;
    Caller caller_;
    bool said_ = false;
    bool forwardedHttps_ = false;
    bool plainAtTlsDoor_ = false;
    std::string location_;
    std::optional<http::request_parser<http::empty_body>> parser_;
};

class Listener {
public:
    Listener(asio::io_context& context, Door& door, int descriptor)
        : door_(door), acceptor_(context) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        error_code error;
        if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            error.assign(errno, asio::error::get_system_category());
        if (!error)
            acceptor_.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), descriptor,
                             error);
        if (error)
            throw beast::system_error(error);
    }

    void accept() {
        acceptor_.async_accept([this](error_code error, tcp::socket socket) {
            if (error) {
                // Out of descriptors or memory: try again shortly rather than spin.
                if (!failing_)
                    say("hex-duel-revenge-web: accept: %s", error.message().c_str());
                failing_ = true;
                pause_.expires_after(std::chrono::milliseconds(100));
                pause_.async_wait([this](error_code) { accept(); });
                return;
            }
            failing_ = false;
            welcome(std::move(socket));
            accept();
        });
    }

private:
    void welcome(tcp::socket socket) {
        error_code error;
        const auto peer = socket.remote_endpoint(error);
        if (error)
            return;
        Caller caller;
        caller.player = playerAt(peer);
        caller.viaProxy = door_.trusted(caller.player.address);
        caller.ticket = door_.admission.admit();
        if (caller.ticket == nullptr)
            caller.refusal = &tooManyInAll;
        else if (!caller.viaProxy)
            caller.refusal = caller.ticket->bind(caller.player.address);
        if (caller.refusal != nullptr) {
            caller.ticket.reset();
            // Turned away: answered while there is room for that, else
            // closed at once.
            if (door_.refusing >= refusalsAtOnce) {
                door_.refusals.refused(caller.player, "a connection", caller.refusal->why);
                return;
            }
            caller.refusalPlace = std::make_unique<RefusalPlace>(door_);
        }
        std::make_shared<Visit<beast::tcp_stream>>(door_, beast::tcp_stream(std::move(socket)),
                                                   std::move(caller))
            ->start();
    }

    Door& door_;
    tcp::acceptor acceptor_;
    asio::steady_timer pause_{acceptor_.get_executor()};
    bool failing_ = false;
};

// Once a second: the summaries that are due, and the status systemd shows
// when it changed.
class Ticker {
public:
    Ticker(asio::io_context& context, Door& door) : door_(door), timer_(context) {}

    void tick() {
        door_.refusals.sayDue(Clock::now());
        const std::string status = "browser games at once: " + std::to_string(door_.games) +
                                   ", connections: " + std::to_string(door_.admission.total()) +
                                   " of " + std::to_string(door_.options.connections);
        if (status != shown_) {
            sd_notify(0, ("STATUS=" + status).c_str());
            shown_ = status;
        }
        timer_.expires_after(tickPeriod);
        timer_.async_wait([this](error_code error) {
            if (!error)
                tick();
        });
    }

private:
    Door& door_;
    asio::steady_timer timer_;
    std::string shown_;
};

// With a certificate and its key among the service's credentials
// (LoadCredential=certificate: and key:), the door speaks TLS only.
std::optional<ssl::context> tlsContext() {
    const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
    if (credentials == nullptr)
        return std::nullopt;
    const std::string folder(credentials);
    struct stat status {};
    if (stat((folder + "/certificate").c_str(), &status) != 0)
        return std::nullopt;
    ssl::context context(ssl::context::tls_server);
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                        ssl::context::single_dh_use);
    context.use_certificate_chain_file(folder + "/certificate");
    context.use_private_key_file(folder + "/key", ssl::context::pem);
    return context;
}

int serve(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        printHelp();
        return 0;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("hex-duel-revenge-web %s\n", HEX_VERSION);
        return 0;
    }
    Options options;
    if (!parseOptions(argc, argv, options)) {
        say("%s (--help says more)", usage);
        return 1;
    }
    // The journal may fall behind; the door never waits for it.
    if (!server::logWithoutWaiting()) {
        say("hex-duel-revenge-web: standard error cannot be made non-blocking: %s",
            std::strerror(errno));
        return 1;
    }
    const int count = sd_listen_fds(1);
    if (count != 1 || sd_is_socket(SD_LISTEN_FDS_START, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
        say("hex-duel-revenge-web: expected one listening stream socket from systemd "
            "(hex-duel-revenge-web.socket hands it over)");
        return 1;
    }
    const auto page = readPage(options.page);
    if (!page)
        return 1;
    auto tls = tlsContext();
    // The connections still open at a stop end with the context, and give
    // their places back to the door's admission then: the door outlives it.
    Door door{options, *page, tls ? &*tls : nullptr, Admission(options), RefusalLog(options)};
    asio::io_context context(1);
    Listener listener(context, door, SD_LISTEN_FDS_START);
    listener.accept();
    Ticker ticker(context, door);
    ticker.tick();
    asio::signal_set stop(context, SIGTERM, SIGINT);
    stop.async_wait([&](error_code, int) { context.stop(); });
    say("serving the page in %s%s for the game at %s port %lu", options.page.c_str(),
        tls ? " over TLS" : "", options.gameAddress.to_string().c_str(), options.gamePort);
    context.run();
    door.refusals.sayDue(Clock::time_point::max());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Asio reports a failure to set up (a bad certificate, a socket it
    // cannot take) by throwing. A connection's failures come back as error
    // codes and end that connection alone; anything else that throws, such
    // as memory running out, ends the door, which systemd starts again.
    try {
        return serve(argc, argv);
    } catch (const std::exception& error) {
        say("hex-duel-revenge-web: %s", error.what());
        return 1;
    }
}
