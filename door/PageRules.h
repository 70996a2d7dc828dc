#pragma once

// The door's decisions about a browser's request that need no network: which
// of the page's files a request names, how a file is labelled, and whether a
// WebSocket comes from the page's own site.

#include <optional>
#include <string>
#include <string_view>

namespace door {

// The page's file that an HTTP request target names ("/" names the page
// itself), or nothing. Only a plain name directly inside the page's folder
// is ever given: no folder, no hidden file, no escape of any kind, so that no
// request reaches anything beside the page's own files. A query is ignored.
std::optional<std::string> pageFile(std::string_view target);

// The Content-Type a page's file is served with.
std::string_view contentType(std::string_view file);

// Whether a WebSocket handshake's Origin is the site whose Host the browser
// asked for, over this door's scheme (https when the door serves TLS). A
// page of any other site, which a browser lets open a WebSocket anywhere,
// is refused, and so is a handshake without an Origin.
bool sameSite(std::string_view origin, std::string_view host, bool secure);

// The right-most entry of an X-Forwarded-For header's list, the one the
// proxy next to the door appended, without blanks or an IPv6 address's
// brackets; empty if there is none. Entries to its left came from the
// browser, or proxies before it, and prove nothing.
std::string_view lastForwardedFor(std::string_view header);

// TEXT as printable ASCII, each other byte a question mark, cut at LONGEST
// bytes, for a line of the log.
std::string printable(std::string_view text, std::size_t longest = 80);

// What a request asked for, for a line of the log: its method and target,
// whatever bytes they hold, as printable ASCII of bounded length.
std::string askedFor(std::string_view method, std::string_view target);

// The Host header fit to write back into a redirect: letters, digits and
// the marks of a name, an address or a port only; empty otherwise.
std::string_view plainHost(std::string_view host);

}  // namespace door
