#include "polish/transcript_cleanup.hpp"

#include "core/utf.hpp"
#include "logging/logger.hpp"
#include "polish/script_conversion.hpp"

namespace qm::polish {
namespace {

std::optional<std::string_view> script_config(prefs::ChineseScriptPreference script) {
    switch (script) {
        case prefs::ChineseScriptPreference::Simplified: return "t2s.json";
        case prefs::ChineseScriptPreference::Traditional: return "s2t.json";
        case prefs::ChineseScriptPreference::Auto: break;
    }
    return std::nullopt;
}

std::string convert_script(std::string text, prefs::ChineseScriptPreference script) {
    auto config = script_config(script);
    if (!config) return text;
    auto converter = script_converter(*config);
    if (!converter) {
        log::warn("[coord] OpenCC init failed, skip script conversion: {}", converter.error());
        return text;
    }
    auto converted = (*converter)->convert(text);
    if (!converted) {
        log::warn("[coord] OpenCC could not convert the final text; it stays as it is");
        return text;
    }
    return std::move(*converted);
}

}  // namespace

std::string clean_up_final_text(std::string text, bool translation_active,
                                const std::optional<std::string>& step_failure,
                                prefs::ChineseScriptPreference script,
                                const std::vector<CorrectionRule>& rules, bool keep_as_is) {
    if (keep_as_is) return text;

    // A successful translation is in the target language already; everything else is Chinese to convert.
    const bool is_translation = translation_active && !step_failure.has_value();
    std::string converted = is_translation || text.empty() ? std::move(text) : convert_script(std::move(text), script);

    if (rules.empty()) return converted;
    std::string corrected = apply_correction_rules(converted, rules);
    if (corrected != converted) {
        log::info("[coord] correction rules adjusted final text ({} → {} chars)", utf::count_scalars(converted),
                  utf::count_scalars(corrected));
    }
    return corrected;
}

}  // namespace qm::polish
