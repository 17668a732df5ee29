#include <gtest/gtest.h>

#include <regex>

#include "logging/logger.hpp"
#include "persistence/preferences/default_style_prompts.hpp"
#include "persistence/preferences/legacy_style_prompts.hpp"
#include "persistence/preferences/preferences_store.hpp"
#include "persistence/style_packs/builtin_style_packs.hpp"
#include "persistence/style_packs/style_pack_activation.hpp"
#include "persistence/style_packs/style_pack_store.hpp"
#include "persistence/style_packs/style_pack_sync.hpp"
#include "support/temp_dir.hpp"

namespace qm::stylepacks {
namespace {
namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_text;

StylePack imported(std::string id, PolishMode mode, bool enabled = true, std::string name = "导入") {
    StylePack p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.base_mode = mode;
    p.enabled = enabled;
    return p;
}

std::vector<std::string> ids_of(const std::vector<StylePack>& packs) {
    std::vector<std::string> out;
    for (auto& p : packs) out.push_back(p.id);
    return out;
}

std::vector<fs::path> kept_aside(const fs::path& folder, const std::string& name) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(folder)) {
        if (e.path().filename().string().starts_with(name + ".bad-")) out.push_back(e.path());
    }
    return out;
}

class StoreTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv appdata{"APPDATA", dir.path().string()};
    fs::path folder = dir.path() / "Quillmate";
    fs::path file = folder / "style-packs.json";
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<prefs::PreferencesStore> preferences;

    void SetUp() override {
        fs::create_directories(folder);
        preferences =
            std::make_unique<prefs::PreferencesStore>(prefs::open_preferences_store_at(folder / "preferences.json"));
    }
    std::unique_ptr<StylePackStore> open() {
        auto store = open_style_pack_store(*preferences, clock);
        EXPECT_TRUE(store.has_value()) << store.error().full_text();
        return store ? std::move(*store) : nullptr;
    }
    void write_packs(const std::vector<StylePack>& packs) { ASSERT_TRUE(encode_style_packs(file, packs).has_value()); }
};

TEST_F(StoreTest, FirstStartCreatesBuiltinsFromThePreferences) {
    ASSERT_TRUE(preferences->update([](prefs::Preferences& p) {
                                 p.enabledModes = {PolishMode::Light, PolishMode::Formal};
                                 p.styleSystemPrompts.formal = "我的正式提示";
                                 p.customStylePrompts.raw = "附加";
                             }).has_value());
    log::Capture capture;
    auto store = open();
    auto packs = list_style_packs(*store, "builtin.light");
    ASSERT_EQ(ids_of(packs),
              (std::vector<std::string>{"builtin.raw", "builtin.light", "builtin.structured", "builtin.formal"}));
    EXPECT_FALSE(packs[0].enabled);
    EXPECT_TRUE(packs[1].enabled);
    EXPECT_TRUE(packs[1].active);
    EXPECT_FALSE(packs[2].enabled);
    EXPECT_EQ(packs[3].prompt, "我的正式提示");
    EXPECT_EQ(packs[3].created_at, "2026-01-01T00:00:00+00:00");
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::is_directory(folder / "style-pack-assets"));
    // The sync emptied the custom additions and kept the prompts in agreement; the saved file holds that.
    auto snapshot = preferences->snapshot();
    EXPECT_EQ(snapshot.customStylePrompts, prefs::CustomStylePrompts{});
    EXPECT_EQ(snapshot.styleSystemPrompts.formal, "我的正式提示");
    EXPECT_EQ(prefs::load_preferences_file(preferences->path())->customStylePrompts, prefs::CustomStylePrompts{});
    EXPECT_TRUE(capture.contains("[style-pack] store ready: file=" + file.string() +
                                 " packs=4 changed=true active_pref=builtin.light enabled_modes=[Light, Formal]"));
    auto reread = read_style_pack_list(read_text(file));
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->size(), 4u);
}

TEST_F(StoreTest, EmptyFileIsLikeMissingWhileUnreadableFilesAreWarnedAndKeptAside) {
    write_text(file, "");
    {
        log::Capture capture;
        open();
        EXPECT_FALSE(capture.contains("[style-packs] load"));
    }
    for (std::string bad : {std::string("   "), std::string("{}"), std::string("[] x")}) {
        for (auto& p : kept_aside(folder, "style-packs.json")) fs::remove(p);
        write_text(file, bad);
        log::Capture capture;
        auto store = open();
        EXPECT_TRUE(capture.contains("[style-packs] load " + file.string() +
                                     " failed, using builtin defaults: decode failed: "))
            << bad;
        EXPECT_EQ(store->packs_locked().size(), 4u);
        auto aside = kept_aside(folder, "style-packs.json");
        ASSERT_EQ(aside.size(), 1u) << bad;
        EXPECT_EQ(read_text(aside[0]), bad);
        EXPECT_TRUE(capture.contains("[style-packs] kept unreadable"));
    }
}

TEST_F(StoreTest, AnUnreadableRecordIsSkippedAlone) {
    StylePack bad_mode = imported("bad", PolishMode::Raw);
    std::string bad = serialize_style_pack(bad_mode);
    bad.replace(bad.find("\"raw\""), 5, "\"medium\"");
    const std::string text = "[" + serialize_style_pack(imported("first", PolishMode::Formal)) + "," + bad + ",7," +
                             serialize_style_pack(imported("last", PolishMode::Light)) + "]";
    write_text(file, text);
    log::Capture capture;
    auto store = open();
    auto ids = ids_of(store->packs_locked());
    EXPECT_EQ(ids.size(), 6u);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "first"), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), "last"), ids.end());
    EXPECT_TRUE(capture.contains("[style-packs] load " + file.string() +
                                 ": skipped unreadable pack #2: unknown variant `medium`"));
    EXPECT_TRUE(capture.contains(
        "skipped unreadable pack #3: invalid type: integer `7`, expected struct StylePack at line 1 column"));
    // The next write keeps the file with the bad record aside first.
    ASSERT_TRUE(set_style_pack_enabled(*store, "first", false).has_value());
    auto aside = kept_aside(folder, "style-packs.json");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), text);
}

TEST_F(StoreTest, RepairsBuiltinsSortsAndWritesOnlyWhenChanged) {
    StylePack damaged = builtin_style_pack(PolishMode::Light);
    damaged.name = "  ";
    damaged.tags.clear();
    damaged.kind = StylePackKind::Imported;
    damaged.prompt = "我改过的提示";
    damaged.enabled = false;
    damaged.author.reset();
    std::vector<StylePack> stored{
        imported("zeta", PolishMode::Raw, true, "Z"), damaged,
        builtin_style_pack(PolishMode::Formal),       builtin_style_pack(PolishMode::Raw),
        builtin_style_pack(PolishMode::Structured),   imported("alpha", PolishMode::Raw, true, "A")};
    for (auto& p : stored) p.created_at = "c";
    write_packs(stored);
    auto store = open();
    auto packs = list_style_packs(*store, "");
    EXPECT_EQ(ids_of(packs), (std::vector<std::string>{"builtin.raw", "builtin.light", "builtin.structured",
                                                       "builtin.formal", "alpha", "zeta"}));
    EXPECT_EQ(packs[1].name, "医美咨询轻润色");
    EXPECT_EQ(packs[1].tags, builtin_style_pack(PolishMode::Light).tags);
    EXPECT_EQ(packs[1].kind, StylePackKind::Builtin);
    EXPECT_EQ(packs[1].prompt, "我改过的提示") << "a non-blank prompt stays";
    EXPECT_FALSE(packs[1].enabled);
    EXPECT_EQ(packs[1].author, "Tarnwick");
    EXPECT_EQ(preferences->snapshot().styleSystemPrompts.light, "我改过的提示");

    // Nothing to repair: the file is not rewritten, even though sorting changed the order.
    write_packs({imported("zeta", PolishMode::Raw), builtin_style_pack(PolishMode::Raw),
                 builtin_style_pack(PolishMode::Light), builtin_style_pack(PolishMode::Structured),
                 builtin_style_pack(PolishMode::Formal)});
    auto stamp_all = read_style_pack_list(read_text(file));
    for (auto& p : *stamp_all) p.created_at = "c";
    write_packs(*stamp_all);
    const std::string before = read_text(file);
    open();
    EXPECT_EQ(read_text(file), before);
}

TEST_F(StoreTest, AllDisabledOpensWithLightEnabled) {
    std::vector<StylePack> packs;
    for (PolishMode m : {PolishMode::Raw, PolishMode::Light, PolishMode::Structured, PolishMode::Formal}) {
        auto p = builtin_style_pack(m);
        p.enabled = false;
        p.created_at = "c";
        packs.push_back(p);
    }
    write_packs(packs);
    clock->advance(std::chrono::hours(5));
    auto store = open();
    auto light = get_style_pack(*store, "builtin.light");
    EXPECT_TRUE(light->enabled);
    EXPECT_EQ(light->updated_at, "2026-01-01T05:00:00+00:00");
    EXPECT_EQ(preferences->snapshot().enabledModes, std::vector<PolishMode>{PolishMode::Light});
}

TEST_F(StoreTest, ResolveFallsBackInOrder) {
    auto store = open();
    store->packs_locked().push_back(imported("mine", PolishMode::Formal));
    EXPECT_EQ(resolve_style_pack(*store, "mine")->id, "mine");
    EXPECT_EQ(resolve_style_pack(*store, "unknown")->id, "builtin.light");
    ASSERT_TRUE(set_style_pack_enabled(*store, "builtin.light", false).has_value());
    EXPECT_EQ(resolve_style_pack(*store, "unknown")->id, "builtin.raw");
    auto fallback = fallback_style_pack_store(clock);
    auto none = resolve_style_pack(*fallback, "builtin.light");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "no enabled style pack available");
    EXPECT_EQ(get_style_pack(*store, "nope").error().message(), "style pack nope not found");
}

TEST(UniqueImportedPackId, SlugsAndCounters) {
    std::vector<StylePack> packs{imported("my-pack-2", PolishMode::Raw), imported("taken", PolishMode::Raw),
                                 imported("taken-2", PolishMode::Raw)};
    const std::regex random_id("imported-[0-9a-f]{32}");
    EXPECT_TRUE(std::regex_match(unique_imported_pack_id({}, "  "), random_id));
    EXPECT_TRUE(std::regex_match(unique_imported_pack_id({}, "医美话术"), random_id));
    EXPECT_EQ(unique_imported_pack_id({}, "../.."), "-");
    EXPECT_TRUE(std::regex_match(unique_imported_pack_id({}, "_.._"), random_id)) << "never \"..\"";
    EXPECT_TRUE(std::regex_match(unique_imported_pack_id({}, "_._"), random_id)) << "never \".\"";
    EXPECT_EQ(unique_imported_pack_id({}, "Builtin.Light"), "imported.builtin.light");
    EXPECT_EQ(unique_imported_pack_id({}, "My Pack/2"), "my-pack-2");
    EXPECT_EQ(unique_imported_pack_id(packs, "My Pack/2"), "my-pack-2-2");
    EXPECT_EQ(unique_imported_pack_id(packs, "taken"), "taken-3");
    EXPECT_EQ(unique_imported_pack_id({}, "-._a\\b_.-"), "a-b");
}

TEST(PackIdSafety, OnlySinglePlainComponentsAreSafe) {
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/abs", "c:x", "x.", "x ", "a\nb", "a*", "a|b"}) {
        EXPECT_FALSE(is_safe_pack_id(bad)) << bad;
    }
    for (const char* good : {"builtin.light", "imported-0a1b", "my-pack-2", "医美", "...a"}) {
        EXPECT_TRUE(is_safe_pack_id(good)) << good;
    }
}

TEST_F(StoreTest, CreateSaveEnableResetDelete) {
    auto store = open();
    StylePack templ = imported("  ", PolishMode::Structured);
    templ.kind = StylePackKind::Builtin;
    templ.enabled = false;
    templ.prompt = " 原样 ";
    auto created = create_style_pack_from_template(*store, templ);
    ASSERT_TRUE(created.has_value());
    EXPECT_TRUE(created->id.starts_with("imported-"));
    EXPECT_EQ(created->kind, StylePackKind::Imported);
    EXPECT_TRUE(created->enabled);
    EXPECT_EQ(created->prompt, " 原样 ");
    EXPECT_EQ(store->packs_locked().back().id, created->id);

    StylePack edit = *created;
    edit.name = "  新名字 ";
    edit.base_mode = PolishMode::Raw;
    edit.enabled = false;
    edit.icon_path = "/elsewhere.png";
    edit.kind = StylePackKind::Builtin;
    edit.version = " ";
    edit.author = "  ";
    edit.examples = {{" t ", " ", "\u3000"}, {std::nullopt, "", "只有输出"}};
    edit.tags = {"a", " a ", "", "b"};
    auto saved = save_style_pack(*store, edit);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->name, "新名字");
    EXPECT_EQ(saved->base_mode, PolishMode::Structured);
    EXPECT_TRUE(saved->enabled);
    EXPECT_EQ(saved->icon_path, std::nullopt);
    EXPECT_EQ(saved->kind, StylePackKind::Imported);
    EXPECT_EQ(saved->version, "1.0.0");
    EXPECT_EQ(saved->author, std::nullopt);
    EXPECT_EQ(saved->examples, (std::vector<StylePackExample>{{std::nullopt, "", "只有输出"}}));
    EXPECT_EQ(saved->tags, (std::vector<std::string>{"a", "b"}));
    edit.name = " ";
    EXPECT_EQ(save_style_pack(*store, edit).error().message(), "style pack name is empty");
    edit.id = "renamed";
    EXPECT_EQ(save_style_pack(*store, edit).error().message(), "style pack renamed not found");

    // Disabling the only enabled pack leaves builtin.light enabled.
    for (auto& p : store->packs_locked()) p.enabled = p.id == "builtin.light";
    auto still = set_style_pack_enabled(*store, "builtin.light", false);
    ASSERT_TRUE(still.has_value());
    EXPECT_TRUE(still->enabled);

    // Reset restores the shipped prompt, keeps enabled and creation time.
    StylePack light = *get_style_pack(*store, "builtin.light");
    light.prompt = "用户改的";
    ASSERT_TRUE(save_style_pack(*store, light).has_value());
    ASSERT_TRUE(set_style_pack_enabled(*store, "builtin.raw", true).has_value());
    ASSERT_TRUE(set_style_pack_enabled(*store, "builtin.light", false).has_value());
    clock->advance(std::chrono::minutes(1));
    auto reset = reset_builtin_style_pack(*store, "builtin.light");
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(reset->prompt, builtin_style_pack(PolishMode::Light).prompt);
    EXPECT_FALSE(reset->enabled);
    EXPECT_EQ(reset->created_at, "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(reset->updated_at, "2026-01-01T00:01:00+00:00");
    EXPECT_EQ(reset_builtin_style_pack(*store, created->id).error().message(),
              "style pack " + created->id + " is not a builtin pack");

    EXPECT_EQ(delete_style_pack(*store, "builtin.raw").error().message(), "builtin style pack cannot be deleted");
    EXPECT_EQ(delete_style_pack(*store, "nope").error().message(), "style pack nope not found");
    auto assets = folder / "style-pack-assets" / created->id;
    write_text(assets / "notes.txt", "x");
    ASSERT_TRUE(delete_style_pack(*store, created->id).has_value());
    EXPECT_FALSE(fs::exists(assets));
    EXPECT_FALSE(get_style_pack(*store, created->id).has_value());
    EXPECT_EQ(read_style_pack_list(read_text(file))->size(), 4u);
}

TEST_F(StoreTest, DeleteTouchesNothingOutsideTheAssetsFolder) {
    auto store = open();
    fs::path assets = folder / "style-pack-assets";
    write_text(folder / "keep.txt", "precious");
    write_text(dir.path() / "outside.png", "icon");
    write_text(assets / "withicon" / "icon.png", "icon");

    store->packs_locked().push_back(imported("..", PolishMode::Raw));
    auto outside = imported("outside", PolishMode::Raw);
    outside.icon_path = (dir.path() / "outside.png").string();
    store->packs_locked().push_back(outside);
    auto sneaky = imported("sneaky", PolishMode::Raw);
    sneaky.icon_path = (assets / ".." / "keep.txt").string();
    store->packs_locked().push_back(sneaky);
    auto inside = imported("withicon", PolishMode::Raw);
    inside.icon_path = (assets / "withicon" / "icon.png").string();
    store->packs_locked().push_back(inside);

    ASSERT_TRUE(delete_style_pack(*store, "..").has_value());
    ASSERT_TRUE(delete_style_pack(*store, "outside").has_value());
    ASSERT_TRUE(delete_style_pack(*store, "sneaky").has_value());
    EXPECT_EQ(read_text(folder / "keep.txt"), "precious");
    EXPECT_TRUE(fs::exists(dir.path() / "outside.png"));
    EXPECT_TRUE(fs::is_directory(assets));
    ASSERT_TRUE(delete_style_pack(*store, "withicon").has_value());
    EXPECT_FALSE(fs::exists(assets / "withicon"));
    EXPECT_TRUE(fs::is_directory(assets));
    EXPECT_EQ(style_pack_asset_dir(*store, "../x").error().message(), "unsafe style pack id: ../x");
}

TEST_F(StoreTest, AFailedWriteKeepsTheChangeInMemory) {
    fs::create_directories(dir.path() / "blocked");
    StylePackStore store(dir.path() / "blocked", folder / "assets", {builtin_style_pack(PolishMode::Light)}, clock);
    auto created = create_style_pack_from_template(store, imported("new", PolishMode::Raw));
    ASSERT_FALSE(created.has_value());
    EXPECT_TRUE(created.error().message().starts_with("rename failed: ")) << created.error().message();
    EXPECT_EQ(list_style_packs(store, "").size(), 2u);
}

// ---- preference sync ----

TEST(PreferenceSync, KeepsPreferencesInAgreement) {
    std::vector<StylePack> builtins;
    for (PolishMode m : {PolishMode::Raw, PolishMode::Light, PolishMode::Structured, PolishMode::Formal}) {
        builtins.push_back(builtin_style_pack(m));
    }
    prefs::Preferences p;
    p.activeStylePackId = "builtin.light";
    p.defaultMode = PolishMode::Formal;
    EXPECT_TRUE(sync_prefs_with_style_packs(p, builtins));
    EXPECT_EQ(p.activeStylePackId, "builtin.light");
    EXPECT_EQ(p.defaultMode, PolishMode::Light);
    EXPECT_FALSE(sync_prefs_with_style_packs(p, builtins)) << "a second sync changes nothing";

    auto packs = builtins;
    packs.insert(packs.begin(), imported("first", PolishMode::Formal));
    p.activeStylePackId = "gone";
    p.defaultMode = PolishMode::Structured;
    sync_prefs_with_style_packs(p, packs);
    EXPECT_EQ(p.activeStylePackId, "builtin.structured");
    packs[3].enabled = false;  // builtin.structured
    p.activeStylePackId = "gone";
    p.defaultMode = PolishMode::Structured;
    sync_prefs_with_style_packs(p, packs);
    EXPECT_EQ(p.activeStylePackId, "first");
    EXPECT_EQ(p.defaultMode, PolishMode::Formal);

    std::vector<StylePack> two{imported("f", PolishMode::Formal), builtins[0]};
    for (auto& b : builtins) {
        if (b.base_mode != PolishMode::Raw) two.push_back(b), two.back().enabled = false;
    }
    sync_prefs_with_style_packs(p, two);
    EXPECT_EQ(p.enabledModes, (std::vector<PolishMode>{PolishMode::Raw, PolishMode::Formal}));

    prefs::Preferences untouched;
    untouched.activeStylePackId = "missing";
    prefs::Preferences copy = untouched;
    EXPECT_FALSE(sync_prefs_with_style_packs(copy, {}));
    EXPECT_EQ(copy, untouched);

    prefs::Preferences prompts;
    prompts.styleSystemPrompts.light = "旧的";
    prompts.customStylePrompts.formal = "附加";
    EXPECT_TRUE(sync_builtin_prompts_to_prefs(prompts, builtins));
    EXPECT_EQ(prompts.styleSystemPrompts.light, builtins[1].prompt);
    EXPECT_EQ(prompts.customStylePrompts, prefs::CustomStylePrompts{});
    prefs::Preferences only_imported;
    only_imported.customStylePrompts.raw = "留着";
    EXPECT_FALSE(sync_builtin_prompts_to_prefs(only_imported, {imported("x", PolishMode::Raw)}));
    EXPECT_EQ(only_imported.customStylePrompts.raw, "留着");
}

// ---- activation ----

class FakeHost : public StyleChangeHost {
public:
    std::vector<std::string> events;
    std::vector<std::function<void()>> ui_tasks;
    std::shared_ptr<bool> tray_fails = std::make_shared<bool>(false);
    void emit_prefs_changed(const prefs::Preferences& p) override { events.push_back("all:" + p.activeStylePackId); }
    void emit_prefs_changed_to(std::string_view label, const prefs::Preferences& p) override {
        events.push_back(std::string(label) + ":" + p.activeStylePackId);
    }
    bool post_to_ui_thread(std::function<void()> task) override {
        ui_tasks.push_back(std::move(task));
        return true;
    }
    std::function<Status()> tray_refresh_job() override {
        return [fails = tray_fails]() -> Status {
            if (*fails) return fail("tray gone");
            return {};
        };
    }
};

TEST_F(StoreTest, ActivationEnablesSyncsSavesAndAnnounces) {
    auto store = open();
    store->packs_locked().push_back(imported("mine", PolishMode::Formal, false));
    ASSERT_TRUE(preferences->update([](prefs::Preferences& p) { p.enabledModes = {PolishMode::Light}; }).has_value());
    FakeHost host;
    StyleContext ctx{*preferences, *store, host};

    auto active = set_active_style_pack(ctx, "mine");
    ASSERT_TRUE(active.has_value());
    EXPECT_TRUE(active->enabled);
    auto p = preferences->snapshot();
    EXPECT_EQ(p.activeStylePackId, "mine");
    EXPECT_EQ(p.defaultMode, PolishMode::Formal);
    EXPECT_NE(std::find(p.enabledModes.begin(), p.enabledModes.end(), PolishMode::Formal), p.enabledModes.end());
    EXPECT_EQ(host.events, (std::vector<std::string>{"all:mine", "main:mine"}));
    ASSERT_EQ(host.ui_tasks.size(), 1u);
    *host.tray_fails = true;
    log::Capture capture;
    auto task = host.ui_tasks[0];
    host.ui_tasks.clear();  // the job holds nothing of the host's
    task();
    EXPECT_TRUE(capture.contains("[tray] refresh after style change failed: tray gone"));

    ASSERT_TRUE(set_default_polish_mode(ctx, PolishMode::Formal).has_value());
    EXPECT_EQ(preferences->snapshot().activeStylePackId, "builtin.formal");
    EXPECT_TRUE(get_style_pack(*store, "builtin.formal")->enabled);
    EXPECT_EQ(set_active_style_pack(ctx, "nope").error().message(), "style pack nope not found");
}

TEST_F(StoreTest, AFailedPreferenceSaveAnnouncesNothing) {
    auto store = open();
    write_text(dir.path() / "not-a-folder", "x");
    prefs::PreferencesStore broken(dir.path() / "not-a-folder" / "preferences.json", prefs::Preferences{});
    FakeHost host;
    StyleContext ctx{broken, *store, host};
    auto result = set_active_style_pack(ctx, "builtin.raw");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(host.events.empty());
    EXPECT_TRUE(host.ui_tasks.empty());
    EXPECT_EQ(broken.snapshot().activeStylePackId, "builtin.light");
}

}  // namespace
}  // namespace qm::stylepacks

namespace qm::stylepacks {
namespace {

TEST_F(StoreTest, BuiltinPacksHoldingAnOldDefaultPromptGetTheCurrentOne) {
    const prefs::StyleSystemPrompts old_defaults = prefs::legacy_default_style_system_prompts();
    const prefs::StyleSystemPrompts current = prefs::default_style_system_prompts();
    std::vector<StylePack> stored;
    for (PolishMode mode : {PolishMode::Raw, PolishMode::Light, PolishMode::Structured, PolishMode::Formal}) {
        StylePack pack = builtin_style_pack(mode);
        pack.created_at = "c";
        pack.prompt = old_defaults[mode];
        stored.push_back(pack);
    }
    stored[2].prompt += "\n\n# 用户自定义附加要求\n多推进";
    stored[3].prompt = "我自己的医生助理提示";
    write_packs(stored);
    auto store = open();
    auto packs = list_style_packs(*store, "");
    EXPECT_EQ(packs[0].prompt, current.raw);
    EXPECT_EQ(packs[1].prompt, current.light);
    EXPECT_EQ(packs[2].prompt, current.structured + "\n\n# 用户自定义附加要求\n多推进");
    EXPECT_EQ(packs[3].prompt, "我自己的医生助理提示");
    // The store copies the packs' prompts into the preferences, so both now hold the current text.
    EXPECT_EQ(preferences->snapshot().styleSystemPrompts.raw, current.raw);
    EXPECT_EQ(read_style_pack_list(read_text(file))->at(1).prompt, current.light);
}

}  // namespace
}  // namespace qm::stylepacks
