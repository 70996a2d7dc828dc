/*
 * Turns the server's counts into two accounts of itself: a one-line status for the service
 * manager, and a metrics file in the Prometheus text format. Showing paces both. Its update()
 * writes the file on a fixed period and sends the status only when the text differs from what was
 * last sent, while due() gives the time at which update() next has work. Both judge by the same
 * fields, which update() alone moves on, so their conditions must change together.
 */
#include "status.h"

#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

namespace server {

namespace {

using Seconds = std::chrono::seconds;

// The status says at most this often what has changed.
constexpr auto statusPeriod = Seconds(1);
// The node exporter reads the file at each scrape, commonly every 15 s or
// more; its time of change tells a server that stopped writing it.
constexpr auto metricsPeriod = Seconds(5);

constexpr const char* prefix = "hex_duel_revenge_";

// The labels of the kinds of refusal and of end, in the order of their enums.
constexpr const char* refusalLabels[] = {
    "full",
    "games_per_address",
    "games_per_block",
    "starts_per_address",
    "starts_per_block",
    "not_allowed",
    "proxy_header",
    "proxy_headers_at_once",
    "no_process",
};
// This catches a missing or extra label but not a swapped one: the order must still be checked by
// hand against the enum, as metricsText() indexes by its values.
static_assert(std::size(refusalLabels) == refusalKinds);

constexpr const char* endLabels[] = {
    "status_0",         "status_1",           "status_2",       "status_other",
    "status_unknown",   "killed_for_time",    "killed_for_cpu", "killed_for_memory",
    "killed_by_signal", "killed_at_shutdown", "not_started",
};
static_assert(std::size(endLabels) == endKinds);

// Opens a metric. Its samples must follow under the same name before the next metric() call, since
// the format keeps the lines of one metric together.
void metric(std::string& text, const char* name, const char* type, const char* help) {
    text += std::string("# HELP ") + prefix + name + " " + help + "\n# TYPE " + prefix + name +
            " " + type + "\n";
}

// With a label, a line reads hex_duel_revenge_refusals_total{cause="full"} 3. The label and its
// value are given together or not at all, and the value is written unescaped, so it must hold no
// quote, backslash or newline.
void sample(std::string& text, const char* name, std::uint64_t value, const char* label = nullptr,
            const char* labelValue = nullptr) {
    text += std::string(prefix) + name;
    if (label != nullptr)
        text += std::string("{") + label + "=\"" + labelValue + "\"}";
    text += " " + std::to_string(value) + "\n";
}

}  // namespace

std::string statusText(const Activity& activity, const Gauges& gauges,
                       Activity::Clock::time_point now) {
    const auto refused = [&](Refusal why) { return activity.refusalsInLastMinute(why, now); };
    // The causes without a figure of their own. A new kind of refusal must be added here or to
    // another figure, or the status leaves it out; metricsText() picks it up through its loop.
    const std::uint64_t other = refused(Refusal::notAllowed) + refused(Refusal::proxyHeader) +
                                refused(Refusal::proxyHeadersAtOnce) + refused(Refusal::noProcess);
    char text[256];
    // Text longer than the buffer is cut to fit, and still ends in a null.
    std::snprintf(text, sizeof text,
                  "%zu of %lu games; refused in the last minute: %llu full, %llu per address, "
                  "%llu per block, %llu new-game rate, %llu other; %llu health checks",
                  gauges.games, gauges.bound,
                  static_cast<unsigned long long>(refused(Refusal::full)),
                  static_cast<unsigned long long>(refused(Refusal::gamesPerAddress)),
                  static_cast<unsigned long long>(refused(Refusal::gamesPerBlock)),
                  static_cast<unsigned long long>(refused(Refusal::startsPerAddress) +
                                                  refused(Refusal::startsPerBlock)),
                  static_cast<unsigned long long>(other),
                  static_cast<unsigned long long>(activity.checksInLastMinute(now)));
    return text;
}

// Gives running totals rather than counts of the last minute, so it needs no time: the reader
// works out rates from successive scrapes.
std::string metricsText(const Activity& activity, const Gauges& gauges) {
    std::string text;
    metric(text, "games", "gauge", "Games running now.");
    sample(text, "games", gauges.games);
    metric(text, "games_bound", "gauge", "Games the server runs at once at most (--games).");
    sample(text, "games_bound", gauges.bound);
    metric(text, "games_started_total", "counter",
           "Games started by this server, health checks' included.");
    sample(text, "games_started_total", activity.starts());
    metric(text, "games_ended_total", "counter",
           "Games ended, by exit status or by what ended them; health checks are counted "
           "apart.");
    // Every kind gets a sample, even at zero, so a series exists before its first event. The cast
    // needs the enum's values to run from 0 without gaps.
    for (std::size_t end = 0; end < endKinds; ++end)
        sample(text, "games_ended_total", activity.ends(static_cast<End>(end)), "end",
               endLabels[end]);
    metric(text, "health_checks_total", "counter",
           "Health checks of a front served: a game for its own connection (a PROXY LOCAL "
           "header) that ended within seconds as its reader hung up.");
    sample(text, "health_checks_total", activity.checks());
    metric(text, "refusals_total", "counter", "Connections that got no game, by cause.");
    for (std::size_t refusal = 0; refusal < refusalKinds; ++refusal)
        sample(text, "refusals_total", activity.refusals(static_cast<Refusal>(refusal)), "cause",
               refusalLabels[refusal]);
    metric(text, "games_taken_over_total", "counter",
           "Games taken over from the server before, at this server's start.");
    sample(text, "games_taken_over_total", activity.takenOver());
    metric(text, "log_lines_dropped_total", "counter",
           "Lines the log could not take at once, dropped rather than waited for.");
    sample(text, "log_lines_dropped_total", gauges.droppedLines);
    return text;
}

// Writes a file beside `path` and renames it into place, so that a reader finds the old text or
// the new, not half of one. On failure the old file stays, and errno tells the caller why.
bool replaceFile(const std::string& path, const std::string& text) {
    const std::string written = path + ".new";
    const int fd =
        open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    // The service's umask keeps its files its own; this one is for the
    // node exporter's user to read.
    bool whole = fchmod(fd, 0644) == 0;
    std::size_t done = 0;
    while (whole && done < text.size()) {
        const ssize_t result = write(fd, text.data() + done, text.size() - done);
        if (result < 0 && errno == EINTR)
            continue;
        // A write may take only part: if 1000 of 3000 bytes went, the next starts at 1000 with
        // 2000 left. A result of 0 counts as failure, or the loop might not end.
        whole = result > 0;
        done += whole ? static_cast<std::size_t>(result) : 0;
    }
    // Kept because close() may change errno; below, unlink() may do the same to the error of
    // rename().
    const int error = errno;
    close(fd);
    if (!whole || rename(written.c_str(), path.c_str()) != 0) {
        const int failed = whole ? errno : error;
        unlink(written.c_str());
        errno = failed;
        return false;
    }
    return true;
}

// An empty `metricsFile` means no metrics: the callers of writeMetrics() test for it.
Showing::Showing(const ManagerLink& manager, std::string metricsFile)
    : manager_(manager), metricsFile_(std::move(metricsFile)) {}

void Showing::writeMetrics(const Activity& activity, const Gauges& gauges) {
    const bool written = replaceFile(metricsFile_, metricsText(activity, gauges));
    // Said once for a run of failures, and once when they end.
    if (!written && !metricsFailing_)
        say("hex-duel-revenge-server: the metrics cannot be written to %s: %s",
            metricsFile_.c_str(), std::strerror(errno));
    if (written && metricsFailing_)
        say("hex-duel-revenge-server: the metrics are written to %s again", metricsFile_.c_str());
    metricsFailing_ = !written;
}

void Showing::update(const Activity& activity, const Gauges& gauges, Clock::time_point now) {
    if (!metricsFile_.empty() && now >= metricsDue_) {
        writeMetrics(activity, gauges);
        // Set whether or not the write succeeded, so a failure is retried after a full period, not
        // at every call.
        metricsDue_ = now + metricsPeriod;
    }
    // The status is rebuilt at most once a period, and only if events were counted, the time in
    // minuteChange_ has come or nothing was ever sent. Gauges are not compared, so a change in
    // them alone waits for one of these.
    if (!manager_.available() || now < statusCheckedAt_ + statusPeriod ||
        (activity.events() == checkedEvents_ && now < minuteChange_ && !said_.empty()))
        return;
    std::string text = statusText(activity, gauges, now);
    // If the notification fails, said_ keeps the last text sent, so a later check still sees the
    // difference.
    if (text != said_ && manager_.notify("STATUS=" + text))
        said_ = std::move(text);
    statusCheckedAt_ = now;
    checkedEvents_ = activity.events();
    minuteChange_ = activity.nextChange(now);
}

Showing::Clock::time_point Showing::due(const Activity& activity) const {
    auto due = metricsFile_.empty() ? Clock::time_point::max() : metricsDue_;
    if (manager_.available()) {
        // The clock's epoch stands for "at once", which leaves the period as the only wait. After
        // a check at 100 s, an event makes the status due at 101 s; without one, a minuteChange_
        // of 130 s makes it due then.
        const auto next = activity.events() != checkedEvents_ || said_.empty() ? Clock::time_point()
                                                                               : minuteChange_;
        due = std::min(due, std::max(next, statusCheckedAt_ + statusPeriod));
    }
    return due;
}

// Writes without regard to metricsDue_, so the file ends with the last counts and not those of up
// to a period before.
void Showing::finish(const Activity& activity, const Gauges& gauges) {
    if (!metricsFile_.empty())
        writeMetrics(activity, gauges);
}

}  // namespace server
