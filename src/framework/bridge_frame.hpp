#pragma once
// How the page bridge reads one incoming frame: a command call to run, a refusal to answer under the frame's own
// id, or a frame that cannot be answered at all (the session then ends). Kept apart from the server so that it can
// be exercised on any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::framework {

struct PageFrame {
    enum class Kind { Invoke, Refuse, Close };
    Kind kind = Kind::Close;
    std::string id_json;  // Invoke and Refuse: the id as the page wrote it
    std::uint64_t id = 0;  // Invoke
    std::string command;   // Invoke
    nlohmann::json args = nlohmann::json::object();  // Invoke: a JSON object
    std::string refusal;      // Refuse
};

// Parses and judges a frame; nesting deeper than `max_nesting` is dropped while parsing (with constant stack), so
// that such a frame can still be refused under its id.
PageFrame read_page_frame(const std::string& text, std::size_t max_nesting);

}  // namespace qm::framework
