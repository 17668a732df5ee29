#pragma once
// Conversion between simplified and traditional Chinese script with the conversion library's standard
// configurations ("t2s.json", "s2t.json") and its own dictionaries.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qm::polish {

class ScriptConverter {
public:
    virtual ~ScriptConverter() = default;
    // The whole text converted in one call; none when the library refuses the text.
    virtual std::optional<std::string> convert(std::string_view text) const = 0;
};

// The converter of one configuration, built from the library's data folder on first use and kept for the life of
// the process; any thread may use it. Error: the library's text (a failed build is tried again on the next call).
TextResult<std::shared_ptr<const ScriptConverter>> script_converter(std::string_view config);

}  // namespace qm::polish
