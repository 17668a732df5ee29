#pragma once
// The process-wide logger: one file, quillmate.log, in the local data folder, plus the console.
// Lines read "<RFC 3339 UTC time> [LEVEL] <message>\n". Records made before init_logger() has run are kept (the
// first thousand) and written, with their own times, by write_early_records().
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::log {

enum class Level { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);

// The log folder: $LOCALAPPDATA/Quillmate/Logs (or its XDG stand-in), else <temp>/Quillmate.
std::filesystem::path log_dir();

// Installs the console and file sinks (rotating an oversized file first). Runs once; later calls do nothing.
void init_logger();

// Writes the records kept from before init_logger() through the sinks, in the order they were made; start-up
// calls it right after its banner line. Does nothing before init_logger().
void write_early_records();

// Writes one record through every installed sink (or keeps it until they exist). Records below INFO are dropped.
void write(Level level, std::string_view message);

template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}

// The text of a page-reported error as it is logged: line breaks become spaces, cut at 2048 bytes on a
// character boundary with "…(truncated)" appended.
std::string client_error_text(std::string_view message);
// Logs a page-reported error at ERROR as "[client] <text>".
void log_client_error(std::string_view message);

// Formats one line exactly as the sinks write it (without colour).
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view message);

// Collects every record written while it lives (for tests); records are kept even before init_logger().
class Capture {
public:
    struct Record {
        Level level;
        std::string message;
    };
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    // The messages in order, e.g. "[coord] ..." (without time or level).
    std::vector<std::string> messages() const;
    bool contains(std::string_view fragment) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace testing {
// Forgets the installed sinks so that a test can run init_logger() again with another environment.
void reset_logger();
}  // namespace testing

}  // namespace qm::log
