// The page bridge's frame reader on any bytes: it never crashes, a call it accepts carries an object of arguments
// that reads back, and a frame it refuses or drops is judged the same way twice.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/bridge_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto frame = qm::framework::read_page_frame(text, 16);
    if (frame.kind == qm::framework::PageFrame::Kind::Invoke) {
        auto args = nlohmann::json::parse(
            frame.args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), nullptr, false);
        if (!args.is_object()) std::abort();
    }
    const auto again = qm::framework::read_page_frame(text, 16);
    if (again.kind != frame.kind || again.refusal != frame.refusal || again.id_json != frame.id_json) std::abort();
    return 0;
}
