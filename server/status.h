// What the server shows of itself while it serves: a status line for the
// manager (systemctl status), at most once a second and only when it
// changes, and the metrics file for Prometheus's node exporter, whose
// textfile collector reads it, rewritten every few seconds. Neither costs
// more with more games, and neither ever waits on its reader.
#pragma once

#include "activity.h"
#include "handover.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace server {

// What the status and the metrics say beyond the activity.
struct Gauges {
    std::size_t games = 0;
    unsigned long bound = 0;
    std::size_t droppedLines = 0;
};

// "12 of 256 games; refused in the last minute: ...".
std::string statusText(const Activity& activity, const Gauges& gauges,
                       Activity::Clock::time_point now);
// The Prometheus text format, every series of every metric named whether
// it has counted anything or not.
std::string metricsText(const Activity& activity, const Gauges& gauges);
// Replaces PATH by TEXT whole, through a file beside it renamed over it, so
// that a reader sees the old or the new, never a part; readable by all.
// False, with errno set, if it could not.
bool replaceFile(const std::string& path, const std::string& text);

class Showing {
public:
    using Clock = Activity::Clock;

    // `metricsFile`: "" for none.
    Showing(const ManagerLink& manager, std::string metricsFile);

    // Says what is due at `now`.
    void update(const Activity& activity, const Gauges& gauges, Clock::time_point now);
    // When update has something to say, at the latest.
    Clock::time_point due(const Activity& activity) const;
    // Writes the metrics as they are at the end.
    void finish(const Activity& activity, const Gauges& gauges);

private:
    void writeMetrics(const Activity& activity, const Gauges& gauges);

    const ManagerLink& manager_;
    const std::string metricsFile_;
    // The status last sent, and when and at how many events it was last
    // made; the minute's counts change with no event when a second that
    // holds one falls out of it.
    std::string said_;
    Clock::time_point statusCheckedAt_{};
    std::uint64_t checkedEvents_ = 0;
    Clock::time_point minuteChange_ = Clock::time_point::max();
    Clock::time_point metricsDue_{};
    bool metricsFailing_ = false;
};

}  // namespace server
