// The stores' files stay byte for byte what the program has always written (history, dictionary, style packs and
// their archive manifest, vocabulary presets, the credential vault, the settings' nested records): files written
// by the stores as they were (kept under fixtures/) read back into the records below, and writing those records
// gives the same bytes. QM_WRITE_STORE_FIXTURES=1 writes the fixtures anew instead (only ever from a known-good
// build).
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "persistence/credentials/credential_vault.hpp"
#include "persistence/credentials/creds_record.hpp"
#include "persistence/dictionary/dictionary_store.hpp"
#include "persistence/history/history_store.hpp"
#include "persistence/preferences/default_style_prompts.hpp"
#include "persistence/preferences/preferences_json.hpp"
#include "persistence/style_packs/style_pack.hpp"
#include "persistence/style_packs/style_pack_archive.hpp"
#include "persistence/style_packs/style_pack_store.hpp"
#include "persistence/vocab_presets/vocab_presets.hpp"
#include "support/byte_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

const testsupport::ByteFixtures kFixtures(fs::path(QM_PERSISTENCE_SOURCE_DIR) / "fixtures");
const std::string kAwkward = "引号\"反斜杠\\ 换行\n制表\t控制\x01 末尾空格 ";

std::string fixture(const std::string& name) { return kFixtures.text(name); }
void settle(const std::string& bytes, const std::string& name) { kFixtures.settle(bytes, name); }
bool writing_fixtures() { return testsupport::ByteFixtures::writing(); }
template <class... Args>
void settle_foreign(Args&&... args) {
    kFixtures.settle_foreign(std::forward<Args>(args)...);
}

TEST(StoreFixtures, History) {
    history::DictationSession full;
    full.id = "h1";
    full.created_at = "2026-03-01T08:00:00.1234567+00:00";
    full.raw_transcript = kAwkward;
    full.final_text = "润色后的文字";
    full.mode = prefs::PolishMode::Structured;
    full.style_pack_id = "builtin.light";
    full.translation_active = true;
    full.polish_source = "ark";
    full.app_bundle_id = "org.example.editor";
    full.app_name = "编辑器";
    full.insert_status = history::InsertStatus::CopiedFallback;
    full.error_code = "polishFailed";
    full.duration_ms = 18'446'744'073'709'551'615u;
    full.dictionary_entry_count = 4'294'967'295u;
    full.has_audio_recording = false;
    history::DictationSession bare;
    bare.id = "h2";
    bare.created_at = "2026-03-01T07:00:00+00:00";
    bare.mode = prefs::PolishMode::Raw;
    bare.insert_status = history::InsertStatus::PasteSent;
    const std::vector<history::DictationSession> entries = {full, bare};
    if (!writing_fixtures()) EXPECT_EQ(history::HistoryStore::read(fixture("history.json")).value(), entries);
    settle(history::HistoryStore::encode(entries).value(), "history.json");
    settle(history::serialize_dictation_session(full), "history_entry_compact.json");
}

TEST(StoreFixtures, Dictionary) {
    const std::vector<vocab::DictionaryEntry> entries = {
        {"d1", " 玻尿酸 ", kAwkward, true, 18'446'744'073'709'551'615u, "2026-03-01T08:00:00+00:00"},
        {"d2", "", std::nullopt, false, 0, ""},
    };
    if (!writing_fixtures()) EXPECT_EQ(vocab::DictionaryStore::read(fixture("dictionary.json")).value(), entries);
    settle(vocab::DictionaryStore::encode(entries).value(), "dictionary.json");
    settle(vocab::serialize_dictionary_entry(entries.front()), "dictionary_entry_compact.json");
}

stylepacks::StylePack full_pack() {
    stylepacks::StylePack p;
    p.id = "imported.客户回访";
    p.name = kAwkward;
    p.description = "描述 / 斜杠 \x7f";
    p.author = "作者";
    p.version = "2.1.0";
    p.kind = stylepacks::StylePackKind::Imported;
    p.base_mode = prefs::PolishMode::Formal;
    p.prompt = "第一行\n第二行\r\n\"引号\"";
    p.examples = {{"标题", kAwkward, "输出"}, {std::nullopt, "", ""}};
    p.tags = {"回访", "", kAwkward};
    p.icon_path = "/图标/icon.png";
    p.created_at = "2026-03-01T08:00:00.1234567+00:00";
    p.updated_at = "2026-03-02T08:00:00+00:00";
    p.enabled = false;
    p.active = true;
    p.recommended_model = "doubao-pro";
    p.compatible_app_version = ">=0.9";
    p.origin_pack_id = "origin";
    p.origin_author_login = "login";
    return p;
}

stylepacks::StylePack bare_pack() {
    stylepacks::StylePack p;
    p.id = "builtin.light";
    p.kind = stylepacks::StylePackKind::Builtin;
    p.base_mode = prefs::PolishMode::Raw;
    return p;
}

TEST(StoreFixtures, StylePacks) {
    const std::vector<stylepacks::StylePack> packs = {full_pack(), bare_pack()};
    testsupport::TempDir dir;
    ASSERT_TRUE(stylepacks::encode_style_packs(dir / "style-packs.json", packs));
    if (!writing_fixtures()) {
        EXPECT_EQ(stylepacks::read_style_pack_list(fixture("style_packs.json")).value(), packs);
        EXPECT_EQ(stylepacks::read_style_pack_list(fixture("style_packs_compact.json")).value(), packs);
        auto value = json::parse_ordered(fixture("style_packs_compact.json")).value();
        EXPECT_EQ(stylepacks::read_style_pack_from_value(value.at(0)).value(), packs[0]);
        EXPECT_EQ(stylepacks::read_style_pack_examples(fixture("style_pack_examples.json")).value(),
                  packs[0].examples);
    }
    settle(testsupport::read_text(dir / "style-packs.json"), "style_packs.json");
    settle(stylepacks::serialize_style_packs(packs), "style_packs_compact.json");
    settle(stylepacks::serialize_style_packs({}), "style_packs_compact_empty.json");
    settle(stylepacks::write_style_pack_examples_pretty(packs[0].examples).value(), "style_pack_examples.json");

    auto write_list = [](const std::vector<stylepacks::StylePack>& list) {
        testsupport::TempDir out;
        EXPECT_TRUE(stylepacks::encode_style_packs(out / "style-packs.json", list));
        return testsupport::read_text(out / "style-packs.json");
    };
    settle_foreign("style_packs_foreign", stylepacks::read_style_pack_list, write_list);
    settle_foreign("style_pack_examples_foreign", stylepacks::read_style_pack_examples,
                   [](const auto& examples) { return stylepacks::write_style_pack_examples_pretty(examples).value(); });
}

TEST(StoreFixtures, StylePackManifest) {
    stylepacks::StylePackArchiveManifest full;
    full.schema_version = 4'294'967'295u;
    full.id = "imported.pack";
    full.name = kAwkward;
    full.description = "描述";
    full.author = "作者";
    full.version = "1.0.0";
    full.base_mode = prefs::PolishMode::Structured;
    full.tags = {"a", kAwkward};
    full.prompt_file = "prompt.md";
    full.examples_file = "examples.json";
    full.icon_file = "assets/icon.png";
    full.recommended_model = "m";
    full.compatible_app_version = ">=1";
    full.origin_pack_id = "o";
    full.origin_author_login = "l";
    stylepacks::StylePackArchiveManifest bare;
    bare.id = "p";
    if (!writing_fixtures()) {
        EXPECT_EQ(stylepacks::read_style_pack_archive_manifest(fixture("style_pack_manifest.json")).value(), full);
        EXPECT_EQ(stylepacks::read_style_pack_archive_manifest(fixture("style_pack_manifest_bare.json")).value(), bare);
    }
    settle(stylepacks::encode_style_pack_manifest(full).value(), "style_pack_manifest.json");
    settle(stylepacks::encode_style_pack_manifest(bare).value(), "style_pack_manifest_bare.json");
    auto write = [](const auto& m) { return stylepacks::encode_style_pack_manifest(m).value(); };
    settle_foreign("style_pack_manifest_foreign", stylepacks::read_style_pack_archive_manifest, write);
    settle_foreign("style_pack_manifest_positional", stylepacks::read_style_pack_archive_manifest, write);
}

TEST(StoreFixtures, VocabPresets) {
    vocab::VocabPresetStore store;
    store.custom = {{"c1", kAwkward, {"玻尿酸", "", kAwkward}}, {"c2", "", {}}};
    store.overrides = {{"builtin.med", "医美", {"热玛吉"}}};
    store.disabled_builtin_preset_ids = {"builtin.a", kAwkward};
    testsupport::TempDir dir;
    ASSERT_TRUE(vocab::save_vocab_presets_file(dir / "vocab-presets.json", store));
    ASSERT_TRUE(vocab::save_vocab_presets_file(dir / "empty.json", {}));
    if (!writing_fixtures()) {
        EXPECT_EQ(vocab::read_vocab_preset_store(fixture("vocab_presets.json")).value(), store);
        EXPECT_EQ(vocab::read_vocab_preset_store(fixture("vocab_presets_compact.json")).value(), store);
        EXPECT_EQ(vocab::read_vocab_preset_store(fixture("vocab_presets_empty.json")).value(),
                  vocab::VocabPresetStore{});
    }
    settle(testsupport::read_text(dir / "vocab-presets.json"), "vocab_presets.json");
    settle(testsupport::read_text(dir / "empty.json"), "vocab_presets_empty.json");
    settle(vocab::serialize_vocab_preset_store(store), "vocab_presets_compact.json");
    auto write = [](const vocab::VocabPresetStore& s) { return vocab::encode_vocab_presets(s).value(); };
    settle_foreign("vocab_presets_foreign", vocab::read_vocab_preset_store, write);
    settle_foreign("vocab_presets_positional", vocab::read_vocab_preset_store, write);
    // The pages' argument form reads as the file form does.
    settle_foreign(
        "vocab_presets_foreign",
        [](const std::string& text) { return vocab::vocab_preset_store_from_value(json::parse_ordered(text).value()); },
        vocab::serialize_vocab_preset_store, "compact");
}

TEST(StoreFixtures, CredentialVault) {
    creds::CredsRoot root;
    root.version = 4'294'967'295u;
    root.active = {"bailian", kAwkward};
    root.providers.asr["volcengine"] = {"key", "https://asr.example/", "模型", "app", "access", "res", kAwkward};
    root.providers.asr["whisper"] = {"only-key", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt};
    root.providers.asr["empty"] = {};
    root.providers.llm["ark"] = {"方舟", "k", "https://ark.example/v3", "doubao", 0.7,
                                 creds::HeaderMap{{"X-B", kAwkward}, {"X-A", "a"}}};
    root.providers.llm["openai"] = {std::nullopt, "k2", std::nullopt, std::nullopt, 1.0, creds::HeaderMap{}};
    root.providers.llm["tiny"] = {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1e-7, std::nullopt};
    root.providers.llm["huge"] = {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1.5e300, std::nullopt};
    if (!writing_fixtures()) EXPECT_EQ(creds::parse_creds_root(fixture("credentials.json")).value(), root);
    settle(creds::encode_creds_root(root), "credentials.json");
    settle(creds::encode_creds_root(creds::empty_creds_root()), "credentials_empty.json");
    settle_foreign("credentials_positional", creds::parse_creds_root, creds::encode_creds_root);
    settle_foreign("credentials_foreign", creds::parse_creds_root, creds::encode_creds_root);
    settle_foreign("credentials_empty", creds::parse_creds_root, creds::encode_creds_root);

    const creds::CredsChunkManifest chunked{"chunked", 1, "0f3c-生成", 18'446'744'073'709'551'615u};
    const creds::CredsChunkManifest legacy{"chunked", 1, std::nullopt, 3};
    for (const auto& [manifest, name] : {std::pair{chunked, "credentials_manifest.json"},
                                         std::pair{legacy, "credentials_manifest_legacy.json"}}) {
        if (!writing_fixtures()) {
            auto read = creds::parse_creds_chunk_manifest(fixture(name));
            ASSERT_TRUE(read) << name;
            EXPECT_EQ(read->storage, manifest.storage);
            EXPECT_EQ(read->version, manifest.version);
            EXPECT_EQ(read->generation, manifest.generation);
            EXPECT_EQ(read->chunks, manifest.chunks);
        }
        settle(creds::encode_creds_chunk_manifest(manifest), name);
    }
}

// The records nested in the settings (the dictation trigger with its keys, the chords, the two prompt sets), in
// both layouts. A prompt that is the built-in text is shown as "(built-in)", so that the fixtures do not hold the
// built-in prompts.
template <class Record>
std::string nested_records(const Record& w) {
    auto prompts = w.styleSystemPrompts;
    const auto builtin = prefs::default_style_system_prompts();
    for (auto mode : {prefs::PolishMode::Raw, prefs::PolishMode::Light, prefs::PolishMode::Structured,
                      prefs::PolishMode::Formal}) {
        if (prompts[mode] == builtin[mode]) prompts[mode] = "(built-in)";
    }
    std::string out;
    for (auto layout : {json::Layout::Pretty, json::Layout::Compact}) {
        out += json::to_text(w.hotkey, layout) + "\n";
        out += json::to_text(w.qaHotkey, layout) + "\n";
        out += json::to_text(w.customComboHotkey, layout) + "\n";
        out += json::to_text(w.switchStyleHotkey, layout) + "\n";
        out += json::to_text(w.dictationHotkey, layout) + "\n";
        out += json::to_text(w.translationHotkey, layout) + "\n";
        out += json::to_text(prompts, layout) + "\n";
        out += json::to_text(w.customStylePrompts, layout) + "\n";
    }
    return out;
}

TEST(StoreFixtures, PreferencesNestedRecords) {
    prefs::Preferences p = prefs::default_preferences();
    p.hotkey = {prefs::HotkeyTrigger::Custom, prefs::HotkeyMode::Hold,
                std::vector<prefs::HotkeyKey>{{"ControlLeft"}, {kAwkward}}};
    p.dictationHotkey = {"D", {"ctrl", "alt", kAwkward}};
    p.qaHotkey = std::nullopt;
    p.customComboHotkey = prefs::ComboBinding{"K", {}};
    p.translationHotkey = {"", {"shift"}};
    p.styleSystemPrompts.raw = kAwkward;
    p.styleSystemPrompts.formal = "";
    p.customStylePrompts.light = "多用短句";
    settle(nested_records(p), "preferences_nested.out.json");
    // The settings file holds them as written alone, and reads them back.
    auto read = prefs::read_preferences_text(prefs::encode_preferences_pretty(p).value());
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(nested_records(*read), nested_records(p));

    // Other forms (positional, unknown keys, members left out) are written back in the program's form.
    settle_foreign(
        "preferences_nested_foreign",
        [](const std::string& text) {
            auto wire = prefs::read_preferences_text(text);
            return wire ? Result<prefs::UserPreferencesWire>(std::move(*wire)) : fail(wire.error().to_error());
        },
        nested_records<prefs::UserPreferencesWire>);
    settle_foreign(
        "preferences_nested_foreign",
        [](const std::string& text) {
            auto wire = prefs::read_preferences_value(json::parse(text).value());
            return wire ? Result<prefs::UserPreferencesWire>(std::move(*wire)) : fail(wire.error().to_error());
        },
        nested_records<prefs::UserPreferencesWire>, "value");
}

}  // namespace
}  // namespace qm
