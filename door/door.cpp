// hex-duel-revenge-web: the door through which a browser plays the game.
//
// One process, event-driven, for every browser: it serves the page's few
// files, upgrades the page's WebSocket, and bridges it to the one game server
// it is configured with, first telling that server, in a PROXY header, the
// browser's own address, so that the server's bounds per address hold for
// browser players as for anyone. systemd hands over the listening socket
// (hex-duel-revenge-web.socket); with a certificate and key among its
// credentials the door speaks only HTTPS and WSS.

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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "PageRules.h"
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
    // Seconds in which a connection must finish a TLS handshake or a request.
    unsigned long requestSeconds = 10;
};

void say(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

const char usage[] =
    "usage: hex-duel-revenge-web [--game-address ADDRESS] [--game-port PORT]\n"
    "                            [--source-address ADDRESS] [--connections N]\n"
    "                            [--connections-per-address N] [--request-seconds N]\n"
    "                            PAGE_FOLDER";

bool parseAddress(const char* text, asio::ip::address& address) {
    error_code error;
    address = asio::ip::make_address(text, error);
    return !error;
}

bool parseOptions(int argc, char** argv, Options& options) {
    const command_line::NumberOption numbers[] = {
        {"--game-port", &options.gamePort, 1, 65535},
        {"--connections", &options.connections, 1, 65536},
        {"--connections-per-address", &options.connectionsPerAddress, 1, 65536},
        {"--request-seconds", &options.requestSeconds, 1, 600},
    };
    const struct {
        const char* name;
        asio::ip::address* value;
    } addresses[] = {
        {"--game-address", &options.gameAddress},
        {"--source-address", &options.sourceAddress},
    };
    int at = 1;
    for (; at + 1 < argc && argv[at][0] == '-'; at += 2) {
        const std::string_view option(argv[at]);
        const char* value = argv[at + 1];
        const command_line::NumberOption* number = command_line::findNumberOption(numbers, option);
        const auto* address = std::find_if(std::begin(addresses), std::end(addresses),
                                           [&](const auto& entry) { return option == entry.name; });
        const bool good = number != nullptr ? command_line::readNumberOption(*number, value)
                                            : address != std::end(addresses) &&
                                                  parseAddress(value, *address->value);
        if (!good) {
            say("hex-duel-revenge-web: bad option or value: " + std::string(option));
            return false;
        }
    }
    if (at + 1 != argc)
        return false;
    options.page = argv[at];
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
            say("hex-duel-revenge-web: " + entry.path().string() + " is too large to serve");
            return std::nullopt;
        }
        std::ifstream file(entry.path(), std::ios::binary);
        page[name].assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (!file) {
            say("hex-duel-revenge-web: cannot read " + entry.path().string());
            return std::nullopt;
        }
    }
    if (error || page.count("index.html") == 0) {
        say("hex-duel-revenge-web: " + folder + " holds no index.html" +
            (error ? ": " + error.message() : ""));
        return std::nullopt;
    }
    return page;
}

// The browsers' connections at once, in all and from each address. A
// Connection holds its place until it is gone.
class Admission {
public:
    explicit Admission(const Options& options) : options_(options) {}

    class Ticket {
    public:
        Ticket(Admission& admission, asio::ip::address address)
            : admission_(admission), address_(std::move(address)) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { admission_.leave(address_); }

    private:
        Admission& admission_;
        asio::ip::address address_;
    };

    std::unique_ptr<Ticket> admit(const asio::ip::address& address) {
        auto& fromAddress = perAddress_[address];
        if (total_ >= options_.connections || fromAddress >= options_.connectionsPerAddress) {
            if (fromAddress == 0)
                perAddress_.erase(address);
            return nullptr;
        }
        ++total_;
        ++fromAddress;
        return std::make_unique<Ticket>(*this, address);
    }

private:
    void leave(const asio::ip::address& address) {
        --total_;
        const auto entry = perAddress_.find(address);
        if (--entry->second == 0)
            perAddress_.erase(entry);
    }

    const Options& options_;
    unsigned long total_ = 0;
    std::map<asio::ip::address, unsigned long> perAddress_;
};

struct Door {
    const Options& options;
    const Page& page;
    ssl::context* tls;  // nullptr: plain HTTP and WebSocket
    Admission admission;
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
    Bridge(websocket::stream<Stream> browser, beast::tcp_stream game,
           std::unique_ptr<Admission::Ticket> ticket)
        : browser_(std::move(browser)), game_(std::move(game)), ticket_(std::move(ticket)) {}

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

    websocket::stream<Stream> browser_;
    beast::tcp_stream game_;
    std::unique_ptr<Admission::Ticket> ticket_;
    std::array<char, pieceSize> piece_{};
    beast::flat_buffer typed_{messageLimit};
    bool ended_ = false;
};

// A browser's connection until it asks for a WebSocket: its requests for the
// page's files are answered, one at a time, and its upgrade checked.
template <class Stream>
class Visit : public std::enable_shared_from_this<Visit<Stream>> {
public:
    Visit(Door& door, Stream stream, std::unique_ptr<Admission::Ticket> ticket)
        : door_(door), stream_(std::move(stream)), ticket_(std::move(ticket)) {}

    void start() {
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            readRequest();
        } else {
            beast::get_lowest_layer(stream_).expires_after(requestTime());
            stream_.async_handshake(ssl::stream_base::server,
                                    [self = this->shared_from_this()](error_code error) {
                                        if (!error)
                                            self->readRequest();
                                    });
        }
    }

private:
    std::chrono::seconds requestTime() const {
        return std::chrono::seconds(door_.options.requestSeconds);
    }

    void readRequest() {
        parser_.emplace();
        parser_->header_limit(requestLimit);
        parser_->body_limit(0);
        beast::get_lowest_layer(stream_).expires_after(requestTime());
        http::async_read(stream_, buffer_, *parser_,
                         [self = this->shared_from_this()](error_code error, std::size_t) {
                             if (!error)
                                 self->answer(self->parser_->release());
                         });
    }

    void answer(http::request<http::empty_body> request) {
        const bool secure = door_.tls != nullptr;
        if (websocket::is_upgrade(request)) {
            if (request.target() != "/")
                return respond(request, http::status::not_found, "No such page.\n");
            if (!door::sameSite(request[http::field::origin], request[http::field::host], secure))
                return respond(request, http::status::forbidden,
                               "Play from the game's own page.\n");
            return connectGame(std::move(request));
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head)
            return respond(request, http::status::method_not_allowed, "Only GET and HEAD.\n");
        const auto name = door::pageFile(request.target());
        const auto file = name ? door_.page.find(*name) : door_.page.end();
        if (file == door_.page.end())
            return respond(request, http::status::not_found, "No such page.\n");
        respond(request, http::status::ok, file->second, door::contentType(file->first));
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

    // The game is reached before the browser's WebSocket is accepted, so
    // that a game server that is down or full is a refusal the page sees.
    void connectGame(http::request<http::empty_body> request) {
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
                say("hex-duel-revenge-web: cannot bind to " + source.address().to_string() + ": " +
                    error.message());
            }
            return respond(request, http::status::service_unavailable, "The game is closed.\n");
        }
        game->expires_after(connectTimeout);
        game->async_connect(server,
                            [self = this->shared_from_this(), game,
                             request = std::move(request)](error_code connectError) mutable {
                                if (connectError)
                                    return self->respond(request, http::status::service_unavailable,
                                                         "The game is closed.\n");
                                self->greetGame(std::move(game), std::move(request));
                            });
    }

    // Tells the game server whose game this is, before any byte of the game,
    // so that its bounds per address count the browser, not the door.
    void greetGame(std::shared_ptr<beast::tcp_stream> game,
                   http::request<http::empty_body> request) {
        setNoDelay(game->socket());
        auto& client = beast::get_lowest_layer(stream_).socket();
        error_code error;
        const tcp::endpoint player = client.remote_endpoint(error);
        const tcp::endpoint door = error ? tcp::endpoint() : client.local_endpoint(error);
        if (error)
            return;
        auto header = std::make_shared<std::vector<std::uint8_t>>(
            proxy::proxyHeader(*player.data(), *door.data()));
        asio::async_write(
            *game, asio::buffer(*header),
            [self = this->shared_from_this(), game, header, request = std::move(request)](
                error_code writeError, std::size_t) mutable {
                if (writeError)
                    return self->respond(request, http::status::service_unavailable,
                                         "The game is closed.\n");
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
                std::make_shared<Bridge<Stream>>(std::move(*browser), std::move(*game),
                                                 std::move(self->ticket_))
                    ->start();
            });
    }

    Door& door_;
    Stream stream_;
    std::unique_ptr<Admission::Ticket> ticket_;
    beast::flat_buffer buffer_{requestLimit};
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
                    say("hex-duel-revenge-web: accept: " + error.message());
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
        auto ticket = door_.admission.admit(peer.address());
        if (!ticket)
            return;
        beast::tcp_stream stream(std::move(socket));
        if (door_.tls == nullptr) {
            std::make_shared<Visit<beast::tcp_stream>>(door_, std::move(stream), std::move(ticket))
                ->start();
        } else {
            std::make_shared<Visit<beast::ssl_stream<beast::tcp_stream>>>(
                door_, beast::ssl_stream<beast::tcp_stream>(std::move(stream), *door_.tls),
                std::move(ticket))
                ->start();
        }
    }

    Door& door_;
    tcp::acceptor acceptor_;
    asio::steady_timer pause_{acceptor_.get_executor()};
    bool failing_ = false;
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
    Options options;
    if (!parseOptions(argc, argv, options)) {
        say(usage);
        return 1;
    }
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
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
    Door door{options, *page, tls ? &*tls : nullptr, Admission(options)};
    asio::io_context context(1);
    Listener listener(context, door, SD_LISTEN_FDS_START);
    listener.accept();
    asio::signal_set stop(context, SIGTERM, SIGINT);
    stop.async_wait([&](error_code, int) { context.stop(); });
    say(std::string("serving the page in ") + options.page + (tls ? " over TLS" : "") +
        " for the game at " + options.gameAddress.to_string() + " port " +
        std::to_string(options.gamePort));
    context.run();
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
        say(std::string("hex-duel-revenge-web: ") + error.what());
        return 1;
    }
}
