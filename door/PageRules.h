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

}  // namespace door
