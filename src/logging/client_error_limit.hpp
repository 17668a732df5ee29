#pragma once
// Keeps the pages from flooding the log through log_client_error. The log file rotates only when the program
// starts, so a page that reports errors in a loop would otherwise grow it without end during one run.
//
// Each window's page may write `per_period` records in every `period`; what comes beyond that in the period is
// counted, not written, and the count is reported once when that window's next record is let through. Over the
// whole run the pages together write at most `run_budget_bytes` of error text; after that they are only counted.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clock.hpp"

namespace qm::log {

class ClientErrorLimit {
public:
    struct Options {
        std::size_t per_period = 20;
        std::chrono::seconds period{60};
        std::size_t run_budget_bytes = 4 * 1024 * 1024;
    };
    struct Decision {
        bool write = false;        // log this record
        std::size_t dropped = 0;   // records of this window left out since its last written one
    };

    ClientErrorLimit();  // the shipped limits, real time
    ClientErrorLimit(Options options, std::shared_ptr<Clock> clock);

    // Decides on one record of `bytes` text from the page of window `label`.
    Decision admit(std::string_view label, std::size_t bytes);

private:
    struct Window {
        Clock::SteadyTime period_start{};
        std::size_t written = 0;
        std::size_t dropped = 0;
        bool started = false;
    };
    Options options_;
    std::shared_ptr<Clock> clock_;
    std::mutex mutex_;
    std::map<std::string, Window, std::less<>> windows_;
    std::size_t run_bytes_ = 0;
};

// Logs a page-reported error through the process-wide limit ("[client] <text>" at ERROR when let through; a WARN
// line with the number left out before it, when some were).
void log_client_error_limited(std::string_view window_label, std::string_view message);

}  // namespace qm::log
