#include <gtest/gtest.h>

#include <algorithm>

#include "core/utf.hpp"
#include "support/credentials_fixture.hpp"
#include "logging/logger.hpp"
#include "persistence/credentials/credential_keys.hpp"
#include "persistence/credentials/credential_vault.hpp"

namespace qm::creds {
namespace {

using testing_support::VaultTest;
using Op = platform::MemoryCredentialStore::Op;
using OpKind = platform::MemoryCredentialStore::OpKind;

CredsRoot record_with_asr_key(std::string key) {
    CredsRoot r = empty_creds_root();
    r.version = 1;
    r.providers.asr["volcengine"].api_key = std::move(key);
    return r;
}

TEST(VaultChunks, SplitsByUtf16UnitsNeverInsideACharacter) {
    EXPECT_EQ(split_payload_chunks(std::string(1000, 'a')).size(), 1u);
    auto two = split_payload_chunks(std::string(1001, 'a'));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].size(), 1000u);
    EXPECT_EQ(two[1], "a");

    // Unit 1000 would be the first half of a surrogate pair: the pair opens the second chunk.
    std::string payload = std::string(999, 'a') + "\xF0\x9F\x98\x80" + "b";
    auto pair = split_payload_chunks(payload);
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(pair[0], std::string(999, 'a'));
    EXPECT_EQ(pair[1], "\xF0\x9F\x98\x80" "b");

    std::string chinese;
    for (int i = 0; i < 1001; ++i) chinese += "中";
    auto cn = split_payload_chunks(chinese);
    ASSERT_EQ(cn.size(), 2u);
    EXPECT_EQ(utf::count_utf16_units(cn[0]), 1000u);

    std::string emoji;
    for (int i = 0; i < 501; ++i) emoji += "\xF0\x9F\x98\x80";
    EXPECT_EQ(utf::count_utf16_units(split_payload_chunks(emoji)[0]), 1000u);
}

TEST(VaultManifest, ReadsObjectAndArrayFormsAndRefusesOthers) {
    struct Case {
        const char* text;
        bool counts;
    } cases[] = {
        {R"({"wordlark_credentials_storage":"chunked","version":1,"chunks":3})", true},
        {R"( { "chunks" : 2 , "version":1, "x":[1], "wordlark_credentials_storage":"chunked", "generation":null } )",
         true},
        {R"(["chunked",1,"g1",2])", true},
        {R"({"wordlark_credentials_storage":"chunked","version":2,"chunks":3})", false},
        {R"({"wordlark_credentials_storage":"other","version":1,"chunks":3})", false},
        {R"({"wordlark_credentials_storage":"chunked","version":1})", false},
        {R"({"wordlark_credentials_storage":"chunked","version":1,"chunks":-1})", false},
        {R"({"wordlark_credentials_storage":"chunked","version":1,"chunks":1.5})", false},
        {R"({"wordlark_credentials_storage":"chunked","version":1,"chunks":1,"chunks":1})", false},
        {R"({"wordlark_credentials_storage":"chunked","version":1,"chunks":1,"generation":5})", false},
        {R"({"wordlark_credentials_storage":"chunked","version":1,"chunks":1} x)", false},
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_creds_chunk_manifest(c.text).has_value(), c.counts) << c.text;
    EXPECT_EQ(parse_creds_chunk_manifest(R"(["chunked",1,"g1",2])")->generation, "g1");
}

TEST_F(VaultTest, WriteStoresGenerationChunksAndManifestAndReadsBack) {
    CredsRoot r = record_with_asr_key(std::string(1500, 'k'));
    r.providers.llm["empty"] = CredsLlmEntry{};
    ASSERT_TRUE(vault->write_credentials_vault(r));

    auto manifest = parse_creds_chunk_manifest(*entry(kManifestEntry));
    ASSERT_TRUE(manifest);
    ASSERT_TRUE(manifest->generation);
    EXPECT_EQ(manifest->chunks, 2u);
    EXPECT_EQ(*entry(kManifestEntry),
              R"({"wordlark_credentials_storage":"chunked","version":1,"generation":")" + *manifest->generation +
                  R"(","chunks":2})");
    EXPECT_EQ(chunk_entries().size(), 2u);
    EXPECT_EQ(*entry(chunk_entry_name(*manifest->generation, 0)) + *entry(chunk_entry_name(*manifest->generation, 1)),
              encode_creds_root(prune_empty_provider_entries(r)));

    // The empty provider entry is neither written nor cached.
    EXPECT_EQ(vault->cached(), prune_empty_provider_entries(r));
    restart();
    auto back = vault->read_credentials_vault();
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, prune_empty_provider_entries(r));
}

TEST_F(VaultTest, ShrinkingWriteLeavesOnlyTheNewChunks) {
    ASSERT_TRUE(vault->write_credentials_vault(record_with_asr_key(std::string(3500, 'k'))));
    EXPECT_EQ(chunk_entries().size(), 4u);
    ASSERT_TRUE(vault->write_credentials_vault(record_with_asr_key("short")));
    auto manifest = parse_creds_chunk_manifest(*entry(kManifestEntry));
    ASSERT_TRUE(manifest);
    EXPECT_EQ(chunk_entries(), std::vector<std::string>{chunk_entry_name(*manifest->generation, 0)});
}

TEST_F(VaultTest, EarlierLayoutsAreReadAndReplacedByTheNextWrite) {
    std::string payload = encode_creds_root(record_with_asr_key(std::string(1200, 'x')));
    auto pieces = split_payload_chunks(payload);
    ASSERT_EQ(pieces.size(), 2u);

    struct Layout {
        std::string manifest;
        std::vector<std::string> names;
    } layouts[] = {
        {R"({"wordlark_credentials_storage":"chunked","version":1,"chunks":2})",
         {chunk_entry_name(0), chunk_entry_name(1)}},
        {R"({"wordlark_credentials_storage":"chunked","version":1,"generation":"G7","chunks":2})",
         {chunk_entry_name("G7", 0), chunk_entry_name("G7", 1)}},
    };
    for (const auto& layout : layouts) {
        store = std::make_shared<platform::MemoryCredentialStore>();
        restart();
        put_entry(kManifestEntry, layout.manifest);
        for (std::size_t i = 0; i < pieces.size(); ++i) put_entry(layout.names[i], pieces[i]);
        auto read = vault->read_credentials_vault();
        ASSERT_TRUE(read && *read) << layout.manifest;
        EXPECT_EQ((*read)->providers.asr.at("volcengine").api_key, std::string(1200, 'x'));

        CredsRoot changed = **read;
        changed.providers.asr["volcengine"].api_key = "new";
        ASSERT_TRUE(vault->write_credentials_vault(changed));
        for (const auto& old : layout.names) EXPECT_FALSE(entry(old)) << old;
        restart();
        EXPECT_EQ(vault->load_credentials().providers.asr.at("volcengine").api_key, "new");
    }
}

TEST_F(VaultTest, ManifestThatDoesNotCountFailsReadsAndIsOverwrittenWithoutDeletingChunks) {
    for (const char* manifest : {R"({"wordlark_credentials_storage":"chunked","version":2,"chunks":1})",
                                 R"({"wordlark_credentials_storage":"other","version":1,"chunks":1})", "garbage"}) {
        store = std::make_shared<platform::MemoryCredentialStore>();
        restart();
        put_entry(kManifestEntry, manifest);
        put_entry(chunk_entry_name(0), "{}");
        auto read = vault->read_credentials_vault();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), "invalid system credential vault manifest");
        EXPECT_FALSE(vault->load_credentials_for_update());
        ASSERT_TRUE(vault->write_credentials_vault(record_with_asr_key("k")));
        EXPECT_TRUE(entry(chunk_entry_name(0))) << manifest;
        EXPECT_TRUE(parse_creds_chunk_manifest(*entry(kManifestEntry)));
    }
}

TEST_F(VaultTest, HugeChunkCountInAManifestDoesNotHoldTheWrite) {
    put_entry(kManifestEntry,
              R"({"wordlark_credentials_storage":"chunked","version":1,"chunks":18446744073709551615})");
    put_entry(chunk_entry_name(0), "{");
    put_entry(chunk_entry_name(5), "}");
    ASSERT_TRUE(vault->write_credentials_vault(record_with_asr_key("k")));
    EXPECT_EQ(chunk_entries().size(), 1u);
}

TEST_F(VaultTest, MissingChunkAndZeroChunksFailTheRead) {
    put_entry(kManifestEntry, R"({"wordlark_credentials_storage":"chunked","version":1,"chunks":3})");
    put_entry(chunk_entry_name(0), "{");
    put_entry(chunk_entry_name(1), "}");
    auto read = vault->read_credentials_vault();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "missing system credential vault chunk 2");

    put_entry(kManifestEntry, R"({"wordlark_credentials_storage":"chunked","version":1,"chunks":0})");
    read = vault->read_credentials_vault();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "decode system credential vault payload");
}

// The mend of the interrupted write: a failure between two chunk writes leaves the previous record readable, and
// the next write succeeds and clears the orphans.
TEST_F(VaultTest, FailureBetweenChunkWritesKeepsThePreviousRecord) {
    CredsRoot before = record_with_asr_key(std::string(2500, 'a'));
    ASSERT_TRUE(vault->write_credentials_vault(before));

    store->fail_sets_after(1);  // the first chunk is written, the second fails
    auto failed = vault->write_credentials_vault(record_with_asr_key(std::string(2500, 'b')));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "write system credential vault chunk 1");
    EXPECT_EQ(vault->cached(), prune_empty_provider_entries(before));
    store->clear_failures();

    restart();  // a new process reads the store itself
    auto read = vault->read_credentials_vault();
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, prune_empty_provider_entries(before));
    auto update = vault->load_credentials_for_update();
    ASSERT_TRUE(update);
    update->providers.asr["volcengine"].api_key = "after";
    ASSERT_TRUE(vault->write_credentials_vault(*update));
    EXPECT_EQ(chunk_entries().size(), 1u);  // the orphan chunk of the failed write is gone

    // A failure of the manifest write itself leaves the previous record as well.
    store->fail_when([](const Op& op) { return op.kind == OpKind::Set && op.user == kManifestEntry; });
    auto manifest_failed = vault->write_credentials_vault(record_with_asr_key("lost"));
    ASSERT_FALSE(manifest_failed);
    EXPECT_EQ(manifest_failed.error().message(), "write system credential vault manifest");
    store->clear_failures();
    restart();
    EXPECT_EQ(vault->load_credentials().providers.asr.at("volcengine").api_key, "after");
}

// A store damaged by an interrupted write of the earlier in-place layout: readers fall back, writers start from an
// empty record with a WARN instead of failing for ever.
TEST_F(VaultTest, UndecodablePayloadLetsWritersStartEmpty) {
    put_entry(kManifestEntry, R"({"wordlark_credentials_storage":"chunked","version":1,"chunks":2})");
    put_entry(chunk_entry_name(0), R"({"version":1,"providers":{"asr":{"volcengine":{"apiKey":"new)");
    put_entry(chunk_entry_name(1), R"(old-tail"}}}})" "garbage");

    log::Capture capture;
    EXPECT_EQ(vault->load_credentials(), empty_creds_root());
    EXPECT_EQ(vault->load_credentials(), empty_creds_root());
    auto messages = capture.messages();
    auto warns = std::count(messages.begin(), messages.end(),
                            "[vault] system credential read failed: decode system credential vault payload");
    EXPECT_EQ(warns, 2);  // the fallback is not cached: every load tries again and logs again

    auto update = vault->load_credentials_for_update();
    ASSERT_TRUE(update) << update.error().message();
    EXPECT_EQ(*update, empty_creds_root());
    EXPECT_TRUE(capture.contains("[vault] stored credentials cannot be decoded, starting from an empty record"));
    set_credential_field(*update, CredentialKey::AsrApiKey, "fresh");
    ASSERT_TRUE(vault->write_credentials_vault(*update));
    EXPECT_EQ(chunk_entries().size(), 1u);
    restart();
    EXPECT_EQ(vault->load_credentials().providers.asr.at("volcengine").api_key, "fresh");
}

// While the stored record cannot be decoded, readers use the legacy file: a write that starts from the empty record
// keeps that file until a record holding its keys is written.
TEST_F(VaultTest, UndecodableRecordKeepsTheLegacyFileUntilItsKeysAreWritten) {
    put_entry(kManifestEntry, R"({"wordlark_credentials_storage":"chunked","version":1,"chunks":1})");
    put_entry(chunk_entry_name(0), "garbage");
    testsupport::write_text(legacy_file(),
                            R"({"version":1,"providers":{"asr":{"bailian":{"apiKey":"legacy-key"}},"llm":{}}})");
    EXPECT_EQ(vault->load_credentials().providers.asr.at("bailian").api_key, "legacy-key");

    auto update = vault->load_credentials_for_update();
    ASSERT_TRUE(update);
    set_credential_field(*update, CredentialKey::AsrApiKey, "fresh");  // the active provider's entry only
    ASSERT_TRUE(vault->write_credentials_vault(*update));
    EXPECT_TRUE(std::filesystem::exists(legacy_file()));

    auto holding = *update;
    holding.providers.asr["bailian"].api_key = "legacy-key";
    ASSERT_TRUE(vault->write_credentials_vault(holding));
    EXPECT_FALSE(std::filesystem::exists(legacy_file()));
}

TEST_F(VaultTest, UnreadableStoreFallsBackForReadersAndFailsWriters) {
    store->fail_when([](const Op& op) { return op.kind == OpKind::Get; }, "store locked");
    log::Capture capture;
    EXPECT_EQ(vault->load_credentials(), empty_creds_root());
    EXPECT_EQ(vault->load_credentials(), empty_creds_root());
    EXPECT_FALSE(vault->cached());
    auto messages = capture.messages();
    auto warns = std::count(messages.begin(), messages.end(),
                            "[vault] system credential read failed: read system credential vault credentials.v1");
    EXPECT_EQ(warns, 2);
    auto update = vault->load_credentials_for_update();
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().message(), "read system credential vault credentials.v1");
    EXPECT_EQ(update.error().full_text(), "read system credential vault credentials.v1: store locked");
}

TEST_F(VaultTest, CacheAnswersWithoutTouchingTheStore) {
    ASSERT_TRUE(vault->write_credentials_vault(record_with_asr_key("k")));
    store->clear_operations();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(vault->load_credentials().providers.asr.at("volcengine").api_key, "k");
    EXPECT_TRUE(store->operations().empty());
}

// ---- legacy forms ------------------------------------------------------------------------------------------

TEST_F(VaultTest, LegacyFileMigratesOnceAndIsRemoved) {
    testsupport::write_text(legacy_file(), R"({"version":3,"active":{"asr":"bailian","llm":"openai"},
        "providers":{"asr":{"bailian":{"apiKey":"b-key"}},"llm":{"openai":{"apiKey":"o-key"},"empty":{}}}})");
    put_entry("ark.api_key", "per-key");
    auto loaded = vault->load_credentials();
    EXPECT_EQ(loaded.version, 3u);
    EXPECT_EQ(loaded.active.asr, "bailian");
    EXPECT_TRUE(loaded.providers.llm.contains("empty"));  // the load caches the file record as read
    EXPECT_FALSE(std::filesystem::exists(legacy_file()));
    for (const auto& name : legacy_entry_names()) EXPECT_FALSE(entry(name)) << name;
    restart();
    auto stored = vault->read_credentials_vault();
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->providers.asr.at("bailian").api_key, "b-key");
    EXPECT_FALSE((*stored)->providers.llm.contains("empty"));
}

TEST_F(VaultTest, PerKeyEntriesMigrateIntoTheDefaultProviders) {
    put_entry("volcengine.app_key", "app");
    put_entry("ark.api_key", "ark-key");
    put_entry("asr.model", "");
    auto loaded = vault->load_credentials_for_update();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->version, 0u);
    EXPECT_EQ(loaded->providers.asr.at("volcengine").app_key, "app");
    EXPECT_EQ(loaded->providers.llm.at("ark").api_key, "ark-key");
    for (const auto& name : legacy_entry_names()) EXPECT_FALSE(entry(name)) << name;
    EXPECT_TRUE(entry(kManifestEntry));

    // Once the vault holds a record the legacy forms are never consulted again.
    put_entry("ark.api_key", "stale");
    testsupport::write_text(legacy_file(), R"({"providers":{"llm":{"ark":{"apiKey":"stale-file"}}}})");
    restart();
    EXPECT_EQ(vault->load_credentials().providers.llm.at("ark").api_key, "ark-key");
    EXPECT_EQ(entry("ark.api_key"), "stale");
    EXPECT_FALSE(std::filesystem::exists(legacy_file()));  // removed by the load that read the vault
}

TEST_F(VaultTest, NothingToMigrateLeavesTheStoreUntouched) {
    put_entry("asr.model", "");  // empty values produce no entry
    EXPECT_EQ(vault->load_credentials(), empty_creds_root());
    restart();
    EXPECT_EQ(*vault->load_credentials_for_update(), empty_creds_root());
    EXPECT_FALSE(entry(kManifestEntry));
    EXPECT_TRUE(entry("asr.model"));
}

TEST_F(VaultTest, UnparsableLegacyFileIsLoggedWithoutItsValuesAndKept) {
    testsupport::write_text(legacy_file(),
                            R"({"providers":{"llm":{"x":{"apiKey":"sk-secret-1","temperature":"sk-secret-2"}}}})");
    log::Capture capture;
    EXPECT_EQ(vault->load_credentials(), empty_creds_root());
    EXPECT_EQ(vault->cached(), empty_creds_root());
    EXPECT_TRUE(std::filesystem::exists(legacy_file()));
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_TRUE(capture.messages()[0].starts_with("[vault] parse legacy " + legacy_file().string() + " failed: "));
    EXPECT_FALSE(capture.contains("sk-secret")) << capture.messages()[0];

    ASSERT_TRUE(vault->write_credentials_vault(record_with_asr_key("k")));
    EXPECT_FALSE(std::filesystem::exists(legacy_file()));
}

TEST_F(VaultTest, WithoutAppDataNoLegacyFileIsReadOrLogged) {
    testsupport::ScopedEnv no_appdata("APPDATA", std::nullopt);
    testsupport::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    testsupport::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_FALSE(legacy_credentials_path());
    EXPECT_EQ(legacy_credentials_path().error().message(), "APPDATA not set");
    log::Capture capture;
    EXPECT_EQ(vault->load_credentials(), empty_creds_root());
    EXPECT_TRUE(capture.messages().empty());
}

TEST_F(VaultTest, FirstLoadOfAStoredRecordRemovesALeftoverLegacyFile) {
    ASSERT_TRUE(vault->write_credentials_vault(record_with_asr_key("k")));
    testsupport::write_text(legacy_file(), "{}");
    restart();
    EXPECT_EQ(vault->load_credentials().providers.asr.at("volcengine").api_key, "k");
    EXPECT_FALSE(std::filesystem::exists(legacy_file()));
}

TEST_F(VaultTest, UnreadablePerKeyEntryFailsTheMigration) {
    put_entry("ark.api_key", "k");
    store->fail_when([](const Op& op) { return op.kind == OpKind::Get && op.user == "volcengine.resource_id"; });
    auto strict = vault->load_credentials_for_update();
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().message(), "read legacy vault volcengine.resource_id");

    log::Capture capture;
    EXPECT_EQ(vault->load_credentials(), empty_creds_root());
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{
                  "[vault] legacy credential migration failed: read legacy vault volcengine.resource_id",
                  "[vault] read legacy vault credentials failed: read legacy vault volcengine.resource_id"}));
    EXPECT_EQ(vault->cached(), empty_creds_root());
    EXPECT_TRUE(entry("ark.api_key"));
}

TEST_F(VaultTest, FailedMigrationWriteKeepsLegacySourcesAndReturnsTheirRecord) {
    testsupport::write_text(legacy_file(), R"({"providers":{"asr":{"volcengine":{"apiKey":"file-key"}}}})");
    store->fail_when([](const Op& op) { return op.kind == OpKind::Set; });
    EXPECT_FALSE(vault->load_credentials_for_update());
    auto loaded = vault->load_credentials();
    EXPECT_EQ(loaded.providers.asr.at("volcengine").api_key, "file-key");
    EXPECT_TRUE(std::filesystem::exists(legacy_file()));
}

}  // namespace
}  // namespace qm::creds
