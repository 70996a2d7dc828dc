/*
 * Checks the functions that decide how a web request is answered: which file a target names, its
 * content type, whether an Origin matches the page's own site, and how header and request text is
 * reduced before use. File targets and origins run as parameterized tests, where each table row
 * holds the input and the expected answer and a PrintTo overload words the row for failure
 * messages. The other tests call one function directly with literal inputs. Nothing is shared
 * between tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "PageRules.h"

namespace {

using namespace std::string_view_literals;

struct Target {
    // A view rather than a C string, so a target may contain a NUL byte.
    std::string_view target;
    // Empty when the target must be refused.
    std::optional<std::string> file;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// Target. PrintToString quotes the text and escapes bytes such as NUL.
void PrintTo(const Target& target, std::ostream* out) {
    *out << testing::PrintToString(std::string(target.target));
}

class PageFileTest : public testing::TestWithParam<Target> {};

TEST_P(PageFileTest, NamesOnlyAFileOfThePageFolder) {
    EXPECT_EQ(door::pageFile(GetParam().target), GetParam().file);
}

// The NUL row needs its sv suffix: built from a plain literal, the view would stop at the NUL and
// test "/index.html" instead.
INSTANTIATE_TEST_SUITE_P(
    Targets, PageFileTest,
    testing::Values(Target{"/", "index.html"}, Target{"/?name=x", "index.html"},
                    Target{"/page.js", "page.js"}, Target{"/favicon.svg?v=1", "favicon.svg"},
                    Target{"/page.css", "page.css"},
                    // Nothing outside the folder, encoded or not, nor below it.
                    Target{"/..", std::nullopt}, Target{"/../etc/passwd", std::nullopt},
                    Target{"/%2e%2e/etc/passwd", std::nullopt}, Target{"/.hidden", std::nullopt},
                    Target{"/web/index.html", std::nullopt}, Target{"//index.html", std::nullopt},
                    Target{"/page.js/", std::nullopt}, Target{"/a\\b", std::nullopt},
                    Target{"/index.html\0x"sv, std::nullopt},
                    // An absolute URL or an asterisk is no path of the page.
                    Target{"http://elsewhere/index.html", std::nullopt}, Target{"*", std::nullopt},
                    Target{"", std::nullopt},
                    Target{"/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                           std::nullopt}));

// A plain TEST may reuse the fixture's name because the parameterized cases are registered under
// Targets/PageFileTest.
TEST(PageFileTest, KeepsANameOfTheLongestLength) {
    const std::string name(64, 'a');
    EXPECT_EQ(door::pageFile("/" + name), name);
}

TEST(ContentTypeTest, LabelsEachKindOfFile) {
    EXPECT_EQ(door::contentType("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(door::contentType("terminal.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(door::contentType("page.css"), "text/css; charset=utf-8");
    EXPECT_EQ(door::contentType("favicon.svg"), "image/svg+xml");
    // Without a dot the name has no extension, and in the next case only the last extension, map,
    // counts.
    EXPECT_EQ(door::contentType("html"), "application/octet-stream");
    EXPECT_EQ(door::contentType("page.js.map"), "application/octet-stream");
}

struct Site {
    const char* origin;
    const char* host;
    // Selects the scheme the origin must have and the default port that the host may spell out:
    // 443 if true, 80 if false.
    bool secure;
    bool same;
};

void PrintTo(const Site& site, std::ostream* out) {
    *out << site.origin << " for " << site.host << (site.secure ? " over TLS" : "");
}

class SameSiteTest : public testing::TestWithParam<Site> {};

TEST_P(SameSiteTest, AcceptsOnlyThePagesOwnSite) {
    const Site& site = GetParam();
    EXPECT_EQ(door::sameSite(site.origin, site.host, site.secure), site.same);
}

INSTANTIATE_TEST_SUITE_P(
    Sites, SameSiteTest,
    testing::Values(Site{"http://127.0.0.1:8080", "127.0.0.1:8080", false, true},
                    Site{"http://Game.Example", "game.example", false, true},
                    Site{"http://game.example", "game.example:80", false, true},
                    Site{"https://game.example", "game.example:443", true, true},
                    Site{"https://game.example:8443", "game.example:8443", true, true},
                    Site{"http://[::1]:8080", "[::1]:8080", false, true},
                    // Another port, host, scheme or a host's mere prefix is another site.
                    Site{"http://127.0.0.1:8081", "127.0.0.1:8080", false, false},
                    Site{"http://evil.example", "game.example", false, false},
                    Site{"http://game.example.evil", "game.example", false, false},
                    Site{"http://game.exampl", "game.example", false, false},
                    Site{"http://game.example", "game.example", true, false},
                    Site{"https://game.example", "game.example", false, false},
                    Site{"https://game.example:443", "game.example", true, false},
                    Site{"http://game.example:443", "game.example:443", true, false},
                    // A page without an origin of its own, or no Origin at all.
                    Site{"null", "game.example", false, false},
                    Site{"", "game.example", false, false}, Site{"http://", "", false, false}));

// What a proxy's X-Forwarded-For says of the browser: only what the proxy
// itself appended, at the right.
TEST(LastForwardedForTest, TakesTheEntryTheProxyAppended) {
    // Each pair is a header and the entry expected from it. Blanks and tabs around the entry go,
    // as do brackets that enclose an address. A trailing comma gives an empty result instead of
    // falling back to the entry before it, which the browser could have written itself.
    const std::pair<std::string_view, std::string_view> headers[] = {
        {"198.18.3.7", "198.18.3.7"},
        {"203.0.113.9, 198.51.100.1, 198.18.3.7", "198.18.3.7"},
        {"203.0.113.9,198.18.3.7 ", "198.18.3.7"},
        {"\t2001:db8:3::9\t", "2001:db8:3::9"},
        {"198.18.3.1, [2001:db8:3::9]", "2001:db8:3::9"},
        {"198.18.3.7,", ""},
        {" ", ""},
        {"", ""},
        {"[", "["},
    };
    for (const auto& [header, last] : headers)
        EXPECT_EQ(door::lastForwardedFor(header), last) << header;
}

TEST(AskedForTest, ShowsEveryByteAsPrintableTextOfBoundedLength) {
    EXPECT_EQ(door::askedFor("GET", "/page.js"), "GET /page.js");
    // Replacement is per byte, so the two-byte letter at the end becomes two question marks.
    // Spaces in the target are replaced too, leaving the one after the method as the only
    // separator.
    EXPECT_EQ(door::askedFor("GET", "/a b\nrefused 1.2.3.4:\x1b[2J\xd0\x9c"),
              "GET /a?b?refused?1.2.3.4:?[2J??");
    // The target keeps 80 bytes, the slash and 79 letters, before the dots; the method below keeps
    // 16.
    EXPECT_EQ(door::askedFor("GET", "/" + std::string(100, 'a')),
              "GET /" + std::string(79, 'a') + "...");
    EXPECT_EQ(door::askedFor(std::string(20, 'M'), "/"), std::string(16, 'M') + "... /");
}

TEST(PlainHostTest, KeepsOnlyAHostThatCannotChangeTheRedirect) {
    EXPECT_EQ(door::plainHost("game.example:8443"), "game.example:8443");
    EXPECT_EQ(door::plainHost("[::1]:8080"), "[::1]:8080");
    // One bad character empties the whole result; the host is not cut or repaired.
    for (const std::string_view bad :
         {"", "game.example/elsewhere", "a\r\nSet-Cookie: x", "game.example@evil", "game example"})
        EXPECT_EQ(door::plainHost(bad), "") << bad;
    EXPECT_EQ(door::plainHost(std::string(256, 'a')), "");
}

}  // namespace
