#include "polish/prompts.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"
#include "core/utf.hpp"
#include "persistence/preferences/default_style_prompts.hpp"
#include "polish/prompt_texts.hpp"

namespace qm::polish {

namespace pt = prompt_texts;

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    return text::replace_all(s, from, to);
}

// The front application's name as the premise shows it: trimmed, without line breaks, "#", "<" and ">", at most
// 100 characters.
std::string clean_front_app(std::string_view name) {
    std::string kept;
    for (char c : text::trim(name)) {
        if (c == '\n' || c == '\r' || c == '#' || c == '<' || c == '>') continue;
        kept.push_back(c);
    }
    return std::string(utf::truncate_scalars(kept, 100));
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

std::string_view polish_mode_log_name(PolishMode mode) {
    switch (mode) {
        case PolishMode::Raw: return "Raw";
        case PolishMode::Light: return "Light";
        case PolishMode::Structured: return "Structured";
        case PolishMode::Formal: return "Formal";
    }
    return "Light";
}

std::string build_hotword_block(const std::vector<std::string>& hotwords) {
    std::vector<std::string> lines;
    for (const auto& w : hotwords) {
        std::string_view t = text::trim(w);
        if (!t.empty()) lines.push_back(fmt::format("- {}", t));
    }
    if (lines.empty()) return std::string(pt::kBuiltinHotwordBlock);
    std::string out(pt::kHotwordListHeader);
    out.append(join(lines, "\n"));
    out.append(pt::kHotwordListTail);
    return out;
}

std::optional<std::string> build_context_premise(const PremiseInputs& premise) {
    std::vector<std::string> lines{"# 上下文"};
    std::vector<std::string> langs;
    for (const auto& l : premise.working_languages) {
        std::string_view t = text::trim(l);
        if (!t.empty()) langs.emplace_back(t);
    }
    if (!langs.empty())
        lines.push_back(fmt::format("用户的工作语言：{}。处理任何文本时请把这一前提带进考虑（识别专名、判定语气、决定写法）。",
                                    join(langs, "、")));
    if (premise.front_app) {
        std::string app = clean_front_app(*premise.front_app);
        if (!app.empty())
            lines.push_back(fmt::format(
                "当前前台应用：{}。请按这个应用的常见沟通风格调整语气——例如邮件类 app 偏正式、聊天类 app 偏口语、IDE / "
                "文档类 app 偏技术或结构化。不主动加入与用户原意无关的客套话。",
                app));
    }
    switch (premise.chinese_script) {
        case ChineseScriptPreference::Simplified:
            lines.emplace_back("中文输出偏好：简体中文。若最终输出包含中文，请统一使用简体字形（不要混用繁体）。");
            break;
        case ChineseScriptPreference::Traditional:
            lines.emplace_back("中文输出偏好：繁体中文。若最终输出包含中文，请统一使用繁体字形（不要混用简体）。");
            break;
        case ChineseScriptPreference::Auto: break;
    }
    switch (premise.output_language) {
        case OutputLanguagePreference::ZhCn:
            lines.emplace_back("最终输出语言偏好：简体中文。若回答可用中文表达，请优先使用简体中文。");
            break;
        case OutputLanguagePreference::ZhTw:
            lines.emplace_back("最終輸出語言偏好：繁體中文。若回答可用中文表達，請優先使用繁體中文。");
            break;
        case OutputLanguagePreference::En:
            lines.emplace_back("Output language preference: English. Prefer English when producing the final answer.");
            break;
        case OutputLanguagePreference::Ja:
            lines.emplace_back("出力言語の優先設定：日本語。最終回答は可能な限り日本語で出力してください。");
            break;
        case OutputLanguagePreference::Ko:
            lines.emplace_back("출력 언어 선호: 한국어. 최종 답변은 가능하면 한국어로 작성해 주세요.");
            break;
        case OutputLanguagePreference::Auto: break;
    }
    if (lines.size() == 1) return std::nullopt;
    return join(lines, "\n");
}

PolishPrompts build_polish_prompts(std::string_view raw_transcript, PolishMode mode,
                                   const std::vector<std::string>& hotwords, std::string_view pack_prompt,
                                   const PremiseInputs& premise, bool has_prior_turns) {
    std::string prompt(text::trim_end(pack_prompt));
    const auto placeholder = prefs::prompt_blocks::kHotwordsPlaceholder;
    if (prompt.find(placeholder) != std::string::npos) {
        prompt = replace_all(prompt, placeholder, build_hotword_block(hotwords));
    } else if (std::any_of(hotwords.begin(), hotwords.end(),
                           [](const std::string& w) { return !text::trim(w).empty(); })) {
        prompt = fmt::format("{}\n\n{}", prompt, build_hotword_block(hotwords));
    }
    if (auto p = build_context_premise(premise)) prompt = fmt::format("{}\n\n{}", *p, prompt);
    prompt = fmt::format("{}\n\n{}", prompt, pt::kSafetyBlock);
    if (mode == PolishMode::Light) prompt.append(pt::kLightModeRulesBlock);
    if (has_prior_turns) prompt = fmt::format("{}\n\n{}", prompt, pt::kMultiTurnRulesBlock);
    return {std::move(prompt), wrap_raw_transcript(raw_transcript)};
}

std::string build_reply_settings_block(const prefs::Preferences& p, std::string_view base_prompt) {
    const std::string addr(text::trim(p.replyAddressPreference));
    std::string address;
    if (addr == "nin")
        address = "称呼偏好：优先用“您”，不要用客户昵称或备注名。";
    else if (addr == "ni")
        address = "称呼偏好：优先用“你”，不要用客户昵称或备注名。";
    else
        address = "称呼偏好：按语境自然判断“你/您”，不要用客户昵称或备注名。";

    const unsigned probability = std::min<unsigned>(p.emojiProbabilityPercent, 50);
    std::string pool_kept;
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < p.emojiPool.size() && chars < 120;) {
        const char32_t cp = utf::decode_at(p.emojiPool, pos);
        if (is_control(cp) || cp == '#' || cp == '<' || cp == '>') continue;
        utf::append_utf8(pool_kept, cp);
        ++chars;
    }
    std::string pool(text::trim(pool_kept));
    if (pool.empty()) pool = "😊,😄,✨,💗,👍,🙌,🌸";
    const std::string emoji =
        probability == 0
            ? std::string("表情规则：不要主动添加 emoji。")
            : fmt::format("表情规则：emoji 出现概率约 {}%，只在语气需要变轻松时少量使用；可用表情：{}。", probability, pool);
    const std::uint32_t max_chars = std::clamp<std::uint32_t>(p.replyMaxChars, 40, 500);
    std::string block = fmt::format(
        "# 用户回复设置（高优先级）\n{}\n{}\n单条微信回复目标：普通客户回复尽量控制在 {} "
        "字以内；口播稿、小红书笔记、长内容生成可以按任务需要放宽。\n语言偏好：少模板腔，少“建议您可以 / 根据您的情况 / "
        "具体需要确认”，改成自然、直接、有推进感的真人行业口吻。",
        address, emoji, max_chars);
    return fmt::format("{}\n\n{}", base_prompt, block);
}

std::string wrap_raw_transcript(std::string_view raw) {
    std::string cut;
    if (utf::count_scalars(raw) > kMaxTranscriptChars) {
        cut = std::string(utf::truncate_scalars(raw, kMaxTranscriptChars)) + "…[truncated]";
        raw = cut;
    }
    std::string neutral;
    neutral.reserve(raw.size());
    // Any Unicode white space counts, wherever a tag may hold it: a transcript must never close the envelope with
    // a tag the model reads as one.
    auto skip_space = [&raw](std::size_t j) {
        while (j < raw.size()) {
            std::size_t next = j;
            if (!text::is_unicode_whitespace(utf::decode_at(raw, next)) || next == j) break;
            j = next;
        }
        return j;
    };
    constexpr std::string_view kName = "raw_transcript";
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '<') {
            neutral.push_back(raw[i]);
            continue;
        }
        std::size_t j = skip_space(i + 1);
        if (j < raw.size() && raw[j] == '/') ++j;
        j = skip_space(j);
        bool tag = j + kName.size() <= raw.size() && text::equals_ignore_ascii_case(raw.substr(j, kName.size()), kName);
        if (tag) {
            j = skip_space(j + kName.size());
            tag = j < raw.size() && raw[j] == '>';
        }
        if (!tag) {
            neutral.push_back('<');
            continue;
        }
        neutral.append("&lt;").append(raw.substr(i + 1, j - i));
        i = j;
    }
    return fmt::format(
        "下面是本次语音输入的原始转写。请按 system prompt 中当前 mode 的任务描述进行整理后输出，整理结果会被原样插入到当前 app "
        "的光标位置。\n\n<raw_transcript>\n{}\n</raw_transcript>\n\n只输出整理后的文本正文。",
        neutral);
}

std::vector<ChatMessage> build_chat_messages(std::string_view system_prompt, const std::vector<PriorTurn>& prior_turns,
                                             std::string_view user_message) {
    std::vector<ChatMessage> out;
    out.reserve(prior_turns.size() * 2 + 2);
    out.push_back({"system", std::string(system_prompt)});
    for (auto it = prior_turns.rbegin(); it != prior_turns.rend(); ++it) {
        out.push_back({"user", wrap_raw_transcript(it->raw_transcript)});
        out.push_back({"assistant", it->output});
    }
    out.push_back({"user", std::string(user_message)});
    return out;
}

std::string translation_system_prompt(std::string_view target) {
    const std::string_view t = text::trim(target);
    const bool english = text::ascii_lower(t).find("english") != std::string::npos ||
                         t.find("英文") != std::string_view::npos || t.find("英語") != std::string_view::npos ||
                         t.find("英语") != std::string_view::npos;
    std::string prompt;
    if (english) {
        prompt = std::string(pt::kEnglishTranslationPrompt);
    } else {
        prompt.append(pt::kTranslationHead).append(target).append(pt::kTranslationMiddle).append(target);
        prompt.append(pt::kTranslationTail);
    }
    return fmt::format("{}\n\n{}", prompt, pt::kSafetyBlock);
}

PolishPrompts build_translation_prompts(std::string_view raw_transcript, std::string_view target,
                                        const PremiseInputs& premise) {
    PremiseInputs forced = premise;
    forced.output_language = OutputLanguagePreference::Auto;
    std::string system = translation_system_prompt(target);
    if (auto p = build_context_premise(forced)) system = fmt::format("{}\n\n{}", *p, system);
    return {std::move(system), wrap_raw_transcript(raw_transcript)};
}

std::string polish_translate_system_prompt(std::string_view target) {
    std::string out = translation_system_prompt(target);
    out.append(pt::kPolishTranslateIntro);
    out.append(pt::kPolishedSourceMarker).append("\n（这里放润色后的源文，保持原语言）\n");
    out.append(pt::kTranslationMarker).append("\n（这里放翻译成「").append(target).append("」的译文）");
    return out;
}

std::string selection_qa_system_prompt(const PremiseInputs& premise) {
    if (auto p = build_context_premise(premise)) return fmt::format("{}\n\n{}", *p, pt::kSelectionQaPrompt);
    return std::string(pt::kSelectionQaPrompt);
}

bool differs_from_builtin_raw_prompt(std::string_view prompt) {
    static const std::string raw = prefs::default_style_system_prompts().raw;
    return prompt != raw;
}

PromptPreviewParts preview_prompt_parts(std::string_view pack_prompt, const std::vector<std::string>& hotwords,
                                        const PremiseInputs& premise, bool multi_turn) {
    PremiseInputs no_app = premise;
    no_app.front_app.reset();
    PromptPreviewParts parts;
    parts.single_turn_prompt =
        build_polish_prompts("", PolishMode::Light, hotwords, pack_prompt, no_app, multi_turn).system;
    parts.context_premise = build_context_premise(no_app).value_or("");
    parts.hotword_block = build_hotword_block(hotwords);
    parts.history_instruction = multi_turn ? std::string(pt::kMultiTurnRulesBlock) : std::string();
    parts.includes_context_premise = !parts.context_premise.empty();
    parts.includes_hotword_block = !parts.hotword_block.empty();
    parts.includes_history_instruction = multi_turn;
    return parts;
}

}  // namespace qm::polish
