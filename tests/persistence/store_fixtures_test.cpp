// The history and dictionary files stay byte for byte what the program has always written: files written by the
// stores as they were (kept under fixtures/) read back into the records below, and writing those records gives
// the same bytes. QM_WRITE_STORE_FIXTURES=1 writes the fixtures anew instead (only ever from a known-good build).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "persistence/dictionary/dictionary_store.hpp"
#include "persistence/history/history_store.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(QM_PERSISTENCE_SOURCE_DIR) / "fixtures";
const std::string kAwkward = "引号\"反斜杠\\ 换行\n制表\t控制\x01 末尾空格 ";

std::string fixture(const std::string& name) {
    std::ifstream in(kFixtures / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Either keeps the bytes as the fixture, or checks them against it.
void settle(const std::string& bytes, const std::string& name) {
    if (std::getenv("QM_WRITE_STORE_FIXTURES")) {
        std::ofstream(kFixtures / name, std::ios::binary) << bytes;
        return;
    }
    EXPECT_EQ(bytes, fixture(name)) << name;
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
    if (!std::getenv("QM_WRITE_STORE_FIXTURES")) EXPECT_EQ(history::read_history_list(fixture("history.json")).value(), entries);
    settle(history::encode_history(entries).value(), "history.json");
    settle(history::serialize_dictation_session(full), "history_entry_compact.json");
}

TEST(StoreFixtures, Dictionary) {
    const std::vector<vocab::DictionaryEntry> entries = {
        {"d1", " 玻尿酸 ", kAwkward, true, 18'446'744'073'709'551'615u, "2026-03-01T08:00:00+00:00"},
        {"d2", "", std::nullopt, false, 0, ""},
    };
    if (!std::getenv("QM_WRITE_STORE_FIXTURES")) EXPECT_EQ(vocab::read_dictionary(fixture("dictionary.json")).value(), entries);
    settle(vocab::encode_dictionary(entries).value(), "dictionary.json");
    settle(vocab::serialize_dictionary_entry(entries.front()), "dictionary_entry_compact.json");
}

}  // namespace
}  // namespace qm
