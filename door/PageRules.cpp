/*
 * Pure string checks that keep no state between calls. Names and hosts are checked against a list
 * of allowed characters, so an unforeseen byte is refused rather than passed on. A result that is
 * a view either points into the caller's text, which must then outlive it, or at constant text;
 * the functions that build new text return strings of their own.
 */
#include "PageRules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace door {

namespace {

constexpr std::size_t longestName = 64;

bool nameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The cast matters: tolower is undefined for a negative char, which a byte above 0x7F can be.
std::string lowercase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    return lower;
}

}  // namespace

// The door also passes its folder's file names through here at start, so loading and requesting
// follow one rule.
std::optional<std::string> pageFile(std::string_view target) {
    // Without a '?', find gives npos and the whole target stays; "/?a=1" becomes "/" and so names
    // index.html.
    target = target.substr(0, target.find('?'));
    if (target == "/")
        return "index.html";
    // At least one character must follow the slash, which is what makes name.front() below valid.
    if (target.size() < 2 || target.front() != '/')
        return std::nullopt;
    const std::string_view name = target.substr(1);
    // Percent signs and slashes are no name characters, so no encoded or
    // nested path gets through; a leading dot would reach "." or "..".
    if (name.size() > longestName || name.front() == '.' ||
        !std::all_of(name.begin(), name.end(), nameCharacter))
        return std::nullopt;
    return std::string(name);
}

std::string_view contentType(std::string_view file) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
    }};
    // The comparison is case-sensitive: "a.css" finds its type, "a.CSS" gets the fallback.
    for (const auto& [extension, type] : types) {
        if (endsWith(file, extension))
            return type;
    }
    return "application/octet-stream";
}

bool sameSite(std::string_view origin, std::string_view host, bool secure) {
    if (origin.empty() || host.empty())
        return false;
    // A browser leaves the scheme's own port out of an Origin; a Host may
    // carry it or not.
    const std::string_view scheme = secure ? "https://" : "http://";
    const std::string_view defaultPort = secure ? ":443" : ":80";
    std::string site = lowercase(host);
    // The colon is part of the suffix, so over TLS "Example.org:443" becomes "example.org" while
    // "example.org:8443" keeps its port and must match it in the Origin.
    if (endsWith(site, defaultPort))
        site.resize(site.size() - defaultPort.size());
    return lowercase(origin) == std::string(scheme) + site;
}

std::string_view lastForwardedFor(std::string_view header) {
    const auto comma = header.rfind(',');
    std::string_view entry = comma == std::string_view::npos ? header : header.substr(comma + 1);
    const auto first = entry.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    // A non-blank was found, so the second search cannot fail: "a, [b] " gives "[b]" here and "b"
    // below.
    entry = entry.substr(first, entry.find_last_not_of(" \t") + 1 - first);
    if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']')
        entry = entry.substr(1, entry.size() - 2);
    return entry;
}

std::string printable(std::string_view text, std::size_t longest) {
    std::string shown;
    // Blanks become question marks too, so text from a browser can neither break a log line nor
    // add a word to it.
    for (const char c : text.substr(0, longest))
        shown += c > ' ' && c < 0x7F ? c : '?';
    if (text.size() > longest)
        shown += "...";
    return shown;
}

// At most 103 bytes: 16 and 80, two "..." and the space between.
std::string askedFor(std::string_view method, std::string_view target) {
    return printable(method, 16) + " " + printable(target);
}

std::string_view plainHost(std::string_view host) {
    constexpr std::size_t longestHost = 255;
    // No slash, blank or line break passes, so the host cannot add a path or another header to the
    // redirect.
    const bool plain = !host.empty() && host.size() <= longestHost &&
                       std::all_of(host.begin(), host.end(), [](char c) {
                           return nameCharacter(c) || c == ':' || c == '[' || c == ']';
                       });
    return plain ? host : std::string_view();
}

}  // namespace door
