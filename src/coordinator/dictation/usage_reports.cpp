// The usage reports of dictations and QA questions, sent to the account service apart from the job that used them.
#include <utility>

#include "coordinator/dictation/dictation.hpp"
#include "framework/runtime.hpp"
#include "logging/logger.hpp"

namespace qm::coord {

void report_usage(Coordinator& c, UsageReport usage, std::string_view failure_log) {
    c.runtime().spawn_blocking([account = c.services().account, usage = std::move(usage),
                                failure_log = std::string(failure_log)] {
        TextStatus sent;
        if (const auto* audio = std::get_if<AudioUsage>(&usage)) {
            sent = account->meter_asr_usage(audio->event_id, audio->seconds);
        } else {
            const auto& text = std::get<TextUsage>(usage);
            sent = account->meter_text_usage(text.event_id, text.task, text.input_chars, text.output_chars);
        }
        if (!sent) log::warn("{}: {}", failure_log, sent.error());
    });
}

}  // namespace qm::coord
