/*
 * Rations the lines of repeated events: ownLine grants a set number a period, then tallies the
 * rest until sayIfDue prints one summary and opens the next period. The total and both tallies
 * fill and empty together, so a total above 0 means that neither map is empty. No timer runs here:
 * a summary comes out only when a caller passes in the time, and due() tells when that is worth
 * doing.
 */
#include "log_summary.h"

#include "log.h"
#include "networks.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

namespace server {

namespace {

using Tally = AddressMap<std::uint32_t>;

// The map must not be empty, as the result of max_element is dereferenced at once.
Tally::value_type most(const Tally& counts) {
    return *std::max_element(counts.begin(), counts.end(), [](const auto& left, const auto& right) {
        return left.second < right.second;
    });
}

// An address as text, and for a block (`bits` not 0) its prefix length.
std::string text(const in6_addr& address, unsigned bits = 0) {
    char buffer[INET6_ADDRSTRLEN] = "";
    unsigned most = 128;
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        inet_ntop(AF_INET, &address.s6_addr[12], buffer, sizeof buffer);
        most = 32;
    } else {
        inet_ntop(AF_INET6, &address, buffer, sizeof buffer);
    }
    std::string written(buffer);
    if (bits != 0 && bits != most)
        written += "/" + std::to_string(bits);
    return written;
}

}  // namespace

LogSummary::LogSummary(std::string verb, std::string noun, std::size_t linesAPeriod,
                       Clock::duration period, BlockBits blockBits)
    : verb_(std::move(verb)),
      noun_(std::move(noun)),
      linesAPeriod_(linesAPeriod),
      period_(period),
      blockBits_(blockBits) {}

void LogSummary::count(Tally& counts, const in6_addr& key) {
    // A full map still counts the keys it has; only new ones are turned away.
    const auto found = counts.find(key);
    if (found != counts.end())
        ++found->second;
    else if (counts.size() < trackedAddresses)
        counts.emplace(key, 1);
}

bool LogSummary::ownLine(const in6_addr& address, Clock::time_point now) {
    sayIfDue(now);
    // With nothing counted sayIfDue leaves the period alone, so a quiet one is ended here, and the
    // next starts at this event.
    if (counted_ == 0 && now - periodStart_ >= period_) {
        periodStart_ = now;
        lines_ = 0;
    }
    if (lines_ < linesAPeriod_) {
        ++lines_;
        return true;
    }
    ++counted_;
    count(perAddress_, address);
    count(perBlock_, blockOf(address, blockBits_.ipv4, blockBits_.ipv6));
    return false;
}

LogSummary::Clock::time_point LogSummary::due() const {
    return counted_ == 0 ? Clock::time_point::max() : periodStart_ + period_;
}

void LogSummary::sayIfDue(Clock::time_point now) {
    if (counted_ == 0 || (now != Clock::time_point::max() && now < due()))
        return;
    // A late call reports no more than one period: 90 s into a period of 60 s, the line says 60 s
    // and the next period starts at 60 s, not at 90. The cap also gives max() a finite time.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::min(now, periodStart_ + period_) - periodStart_);
    const auto [address, fromAddress] = most(perAddress_);
    const auto [block, fromBlock] = most(perBlock_);
    const unsigned blockBits = IN6_IS_ADDR_V4MAPPED(&block) ? blockBits_.ipv4 : blockBits_.ipv6;
    say("%s %zu more %s in %lld s, most from %s (%u) and %s (%u)", verb_.c_str(), counted_,
        noun_.c_str(), static_cast<long long>(seconds.count()), text(address).c_str(), fromAddress,
        text(block, blockBits).c_str(), fromBlock);
    // The summary is the first line of the next period.
    periodStart_ = std::min(now, periodStart_ + period_);
    lines_ = 1;
    counted_ = 0;
    perAddress_.clear();
    perBlock_.clear();
}

}  // namespace server
