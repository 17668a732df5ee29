// The JSON reader on any bytes: whatever it accepts, written out and read again, is the same value; the typed
// record readers either read a settings record or fail with an error, never worse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "persistence/preferences/preferences_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto value = qm::json::parse_ordered(text)) {
        qm::json::Writer writer;
        writer.json_value(*value);
        auto again = qm::json::parse_ordered(writer.text());
        if (!again || *again != *value) std::abort();
    }
    (void)qm::prefs::read_preferences_text(text);
    return 0;
}
