#include "commands/chat_reply_commands.hpp"

#include "commands/coordinator_state.hpp"
#include "coordinator/clipboard_reply.hpp"
#include "coordinator/coordinator.hpp"

namespace qm::commands {

namespace {

void add_start(CommandTable& table, std::string name, coord::ClipboardReplyMode mode) {
    table.add_sync(std::move(name), with_args<CoordState>({"coord"}, [mode](Call&, const CoordPtr& c) -> Reply {
        coord::start_clipboard_reply(*c, mode);
        return reply_null();
    }));
}

}  // namespace

void add_chat_reply_commands(CommandTable& table) {
    add_start(table, "start_clipboard_auto_reply", coord::ClipboardReplyMode::Auto);
    add_start(table, "start_clipboard_text_reply", coord::ClipboardReplyMode::Text);
    add_start(table, "start_clipboard_image_reply", coord::ClipboardReplyMode::Image);

    table.add_sync("start_chat_screenshot_reply", with_args<CoordState>({"coord"},
        [](Call&, const CoordPtr& c) -> Reply {
            coord::start_chat_screenshot_reply(*c);
            return reply_null();
        }));

    table.add_sync("retry_clipboard_reply_insertion", with_args<CoordState>({"coord"},
        [](Call&, const CoordPtr& c) -> Reply {
            if (auto filled = coord::retry_clipboard_reply_insertion(*c); !filled) return reject(filled.error());
            return reply_null();
        }));
}

}  // namespace qm::commands
