#include "persistence/style_packs/style_pack_store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "core/uuid.hpp"
#include "logging/logger.hpp"
#include "json/reader.hpp"
#include "persistence/store_json/file_store.hpp"
#include "persistence/store_json/json_file.hpp"
#include "persistence/store_json/keep_aside.hpp"
#include "persistence/store_json/polish_mode_text.hpp"
#include "persistence/store_json/stamp.hpp"
#include "persistence/preferences/legacy_style_prompts.hpp"
#include "persistence/style_packs/builtin_style_packs.hpp"
#include "persistence/style_packs/style_pack_sync.hpp"
#include "platform/known_folders.hpp"

namespace qm::stylepacks {
namespace fs = std::filesystem;

namespace {

std::string not_found(std::string_view id) { return fmt::format("style pack {} not found", id); }

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

std::string hex_uuid() {
    std::string id = uuid_v4();
    std::erase(id, '-');
    return id;
}

StylePack* find_pack(std::vector<StylePack>& packs, std::string_view id) {
    auto it = std::find_if(packs.begin(), packs.end(), [&](const StylePack& p) { return p.id == id; });
    return it == packs.end() ? nullptr : &*it;
}

// The packs of the store file, and the records that could not be read (each skipped on its own).
struct LoadedPacks {
    std::vector<StylePack> packs;
    std::vector<Error> skipped;
};

// Loads the store file: empty list for a missing or empty file; read failures and a file that is not one JSON
// array are returned whole, while a record that does not read is skipped and reported in `skipped`.
Result<LoadedPacks> load_style_packs_file(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return LoadedPacks{};
    auto bytes = read_file_bytes(path);
    if (!bytes) {
        return fail(Error("read failed: " + (bytes.error().code() ? bytes.error().code().message() : path.string()),
                          bytes.error().code()));
    }
    if (bytes->empty()) return LoadedPacks{};
    auto decode_failed = [](const json::Error& e) {
        Error error = e.to_error();
        return fail(error.context("decode failed: " + error.message()));
    };
    json::TextReader outer{std::string_view(*bytes)};
    if (auto opened = outer.begin_seq(); !opened) return decode_failed(opened.error());
    LoadedPacks loaded;
    for (std::size_t n = 1;; ++n) {
        auto more = outer.next_element();
        if (!more) return decode_failed(more.error());
        if (!*more) break;
        // Each record is tried on a copy of the reader; a record that does not read is passed over whole.
        json::TextReader attempt = outer;
        if (auto pack = read_style_pack(attempt)) {
            loaded.packs.push_back(std::move(*pack));
            outer = attempt;
            continue;
        } else {
            loaded.skipped.push_back(pack.error().context(fmt::format("pack #{}", n)));
        }
        if (auto skipped = outer.skip_value(); !skipped) return decode_failed(skipped.error());
    }
    if (auto closed = outer.end_seq(); !closed) return decode_failed(closed.error());
    if (auto end = outer.end(); !end) return decode_failed(end.error());
    return loaded;
}

bool is_windows_device_name(std::string_view name) {
    // The part before the first dot names the device ("CON.png" is CON as well).
    std::string stem(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
        return true;
    if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9')
        return true;
    // COM¹ COM² COM³ and their LPT twins.
    for (std::string_view sup : {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"}) {
        if (stem == "COM" + std::string(sup) || stem == "LPT" + std::string(sup)) return true;
    }
    return false;
}

// Whether `inner` lies strictly inside `outer` (both made absolute and symlink-resolved as far as they exist).
}  // namespace

bool path_lies_inside(const fs::path& inner, const fs::path& outer) {
    std::error_code ec1, ec2;
    fs::path a = fs::weakly_canonical(inner, ec1);
    fs::path b = fs::weakly_canonical(outer, ec2);
    if (ec1 || ec2) return false;
    auto [end_b, end_a] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
    if (end_b != b.end()) return false;
    // At least one more component, and not a trailing empty one.
    return end_a != a.end() && !end_a->empty();
}

namespace {

void remove_pack_assets(const StylePackStore& store, const StylePack& pack) {
    std::error_code ec;
    if (pack.icon_path) {
        fs::path icon(*pack.icon_path);
        if (!path_lies_inside(icon, store.assets_dir())) {
            log::warn("[style-pack] icon of {} lies outside the assets folder, left in place: {}", pack.id,
                      icon.string());
            return;
        }
        fs::remove(icon, ec);
        fs::path folder = icon.parent_path();
        // The folder that held the icon goes too when it is now empty, but never the assets folder itself.
        if (path_lies_inside(folder, store.assets_dir()) && fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
        return;
    }
    auto dir = style_pack_asset_dir(store, pack.id);
    if (!dir) {
        log::warn("[style-pack] {}; assets left in place", dir.error().message());
        return;
    }
    fs::remove_all(*dir, ec);
}

}  // namespace

// ---- the store object ----

StylePackStore::StylePackStore(fs::path file_path, fs::path assets_dir, std::vector<StylePack> packs,
                               std::shared_ptr<Clock> clock)
    : file_path_(std::move(file_path)),
      assets_dir_(std::move(assets_dir)),
      clock_(clock ? std::move(clock) : system_clock()),
      packs_(std::move(packs)) {}

Status StylePackStore::write_locked() {
    if (keep_aside_reason_) {
        std::error_code ec;
        if (fs::exists(file_path_, ec)) {
            if (auto kept = store_json::keep_unreadable_aside(file_path_, "[style-packs]", *keep_aside_reason_);
                !kept) {
                return kept;
            }
        }
        keep_aside_reason_.reset();
    }
    return encode_style_packs(file_path_, packs_);
}

// ---- helpers ----

std::optional<std::string> normalize_optional_text(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::string_view trimmed = text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::vector<std::string> normalize_pack_tags(const std::vector<std::string>& tags) {
    std::vector<std::string> kept;
    for (const auto& tag : tags) {
        std::string t(text::trim(tag));
        if (t.empty() || std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
        kept.push_back(std::move(t));
    }
    return kept;
}

std::string normalize_pack_version(std::string_view version) {
    std::string_view trimmed = text::trim(version);
    return trimmed.empty() ? std::string("1.0.0") : std::string(trimmed);
}

bool is_safe_pack_id(std::string_view id) {
    if (id.empty() || id.size() > 255 || id == "." || id == "..") return false;
    if (id.back() == '.' || id.back() == ' ') return false;
    if (!utf::is_valid_utf8(id) || is_windows_device_name(id)) return false;
    for (char c : id) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
        if (std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) return false;
    }
    return true;
}

Result<fs::path> style_pack_asset_dir(const StylePackStore& store, std::string_view id) {
    if (!is_safe_pack_id(id)) return fail(fmt::format("unsafe style pack id: {}", id));
    return store.assets_dir() / fs::path(std::string(id));
}

std::string unique_imported_pack_id(const std::vector<StylePack>& packs, std::string_view wanted) {
    std::string slug;
    for (char c : text::trim(wanted)) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) continue;  // every byte of a non-ASCII character is dropped
        if (std::isalpha(u)) slug.push_back(static_cast<char>(std::tolower(u)));
        else if (std::isdigit(u) || c == '-' || c == '.' || c == '_') slug.push_back(c);
        else if (c == ' ' || c == '/' || c == '\\') slug.push_back('-');
    }
    for (char strip : {'-', '.', '_'}) {
        std::size_t first = slug.find_first_not_of(strip);
        if (first == std::string::npos) {
            slug.clear();
            break;
        }
        slug = slug.substr(first, slug.find_last_not_of(strip) - first + 1);
    }
    std::string id;
    // A slug that could not name a folder of its own ("." or ".." survive the stripping, e.g. from "_.._") is
    // treated like an empty one.
    if (slug.empty() || !is_safe_pack_id(slug)) id = "imported-" + hex_uuid();
    else if (slug.size() >= 8 && slug.starts_with("builtin.")) id = "imported." + slug;
    else id = slug;
    auto taken = [&](const std::string& candidate) {
        return std::any_of(packs.begin(), packs.end(), [&](const StylePack& p) { return p.id == candidate; });
    };
    if (!taken(id)) return id;
    for (unsigned n = 2;; ++n) {
        std::string candidate = fmt::format("{}-{}", id, n);
        if (!taken(candidate)) return candidate;
    }
}

bool ensure_one_enabled_pack(std::vector<StylePack>& packs, const Clock& clock) {
    if (packs.empty()) return false;
    if (std::any_of(packs.begin(), packs.end(), [](const StylePack& p) { return p.enabled; })) return false;
    StylePack* pack = find_pack(packs, builtin_pack_id(PolishMode::Light));
    if (!pack) pack = &packs.front();
    pack->enabled = true;
    pack->updated_at = store_json::utc_stamp(clock);
    return true;
}

Status encode_style_packs(const fs::path& file_path, const std::vector<StylePack>& packs) {
    return store_json::write_encoded(file_path, encode_style_pack_list(packs),
                                     "encode style packs failed");
}

// ---- opening ----

Result<std::unique_ptr<StylePackStore>> open_style_pack_store(prefs::PreferencesStore& preferences,
                                                              std::shared_ptr<Clock> clock) {
    if (!clock) clock = system_clock();
    auto file = store_json::data_file_path(kStylePacksFileName);
    if (!file) return fail(file.error());
    const fs::path file_path = *file;
    const fs::path assets_dir = file_path.parent_path() / kStylePackAssetsFolderName;
    if (auto ok = ensure_dir(assets_dir); !ok) return fail(ok.error());

    std::vector<StylePack> packs;
    std::optional<Error> load_error;
    if (auto loaded = load_style_packs_file(file_path); loaded) {
        packs = std::move(loaded->packs);
        // One bad record costs only itself; the file is still kept aside before the next write.
        for (const Error& skipped : loaded->skipped) {
            log::warn("[style-packs] load {}: skipped unreadable {}: {}", file_path.string(), skipped.message(),
                      skipped.source() ? skipped.source()->message() : std::string());
        }
        if (!loaded->skipped.empty()) load_error = Error("unreadable style pack records");
    } else {
        log::warn("[style-packs] load {} failed, using builtin defaults: {}", file_path.string(),
                  loaded.error().message());
        load_error = loaded.error();
    }

    prefs::Preferences prefs = preferences.snapshot();
    const std::string now = store_json::utc_stamp(*clock);
    bool changed = false;
    for (PolishMode mode : store_json::kAllPolishModes) {
        StylePack builtin = builtin_style_pack(mode);
        if (StylePack* stored = find_pack(packs, builtin.id)) {
            auto repair = [&](bool condition, auto&& apply) {
                if (condition) {
                    apply();
                    changed = true;
                }
            };
            repair(stored->kind != StylePackKind::Builtin, [&] { stored->kind = StylePackKind::Builtin; });
            repair(is_blank(stored->name), [&] { stored->name = builtin.name; });
            repair(is_blank(stored->description), [&] { stored->description = builtin.description; });
            repair(is_blank(stored->prompt), [&] { stored->prompt = builtin.prompt; });
            // A prompt that still holds an earlier built-in text gets the current one (the user's addition stays).
            if (auto upgraded = prefs::upgraded_style_prompt(mode, stored->prompt))
                repair(true, [&] { stored->prompt = std::move(*upgraded); });
            repair(is_blank(stored->version), [&] { stored->version = builtin.version; });
            repair(stored->examples.empty(), [&] { stored->examples = builtin.examples; });
            repair(stored->tags.empty(), [&] { stored->tags = builtin.tags; });
            repair(!stored->author, [&] { stored->author = builtin.author; });
            repair(!stored->compatible_app_version,
                   [&] { stored->compatible_app_version = builtin.compatible_app_version; });
            repair(!stored->created_at, [&] { stored->created_at = now; });
            repair(stored->base_mode != builtin.base_mode, [&] { stored->base_mode = builtin.base_mode; });
        } else {
            builtin.prompt = prefs.styleSystemPrompts[mode];
            builtin.enabled =
                std::find(prefs.enabledModes.begin(), prefs.enabledModes.end(), mode) != prefs.enabledModes.end();
            builtin.created_at = now;
            builtin.updated_at = now;
            packs.push_back(std::move(builtin));
            changed = true;
        }
    }

    std::stable_sort(packs.begin(), packs.end(), [](const StylePack& a, const StylePack& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        if (a.base_mode != b.base_mode) return a.base_mode < b.base_mode;
        return a.name < b.name;
    });
    if (ensure_one_enabled_pack(packs, *clock)) changed = true;

    const std::string active_before = prefs.activeStylePackId;
    const std::vector<PolishMode> modes_before = prefs.enabledModes;
    if (sync_prefs_with_style_packs(prefs, packs)) {
        if (auto saved = prefs::save_preferences(preferences, prefs); !saved) return fail(saved.error());
    }

    auto store = std::make_unique<StylePackStore>(file_path, assets_dir, std::move(packs), clock);
    if (load_error) store->keep_unreadable_file_before_next_write(*load_error);
    if (changed) {
        std::lock_guard lock(store->mutex());
        if (auto written = store->write_locked(); !written) return fail(written.error());
    }
    log::info("[style-pack] store ready: file={} packs={} changed={} active_pref={} enabled_modes={}",
              file_path.string(), store->packs_locked().size(), changed, active_before,
              polish_mode_list_label(modes_before));
    return store;
}

std::unique_ptr<StylePackStore> fallback_style_pack_store(std::shared_ptr<Clock> clock) {
    return std::make_unique<StylePackStore>(platform::temp_dir() / kStylePacksFallbackFileName,
                                            platform::temp_dir() / kStylePackAssetsFallbackFolderName,
                                            std::vector<StylePack>{}, std::move(clock));
}

// ---- reading operations ----

std::vector<StylePack> list_style_packs(const StylePackStore& store, std::string_view active_id) {
    std::vector<StylePack> copy;
    {
        std::lock_guard lock(store.mutex());
        copy = store.packs_locked();
    }
    for (auto& pack : copy) pack.active = pack.id == active_id;
    return copy;
}

Result<StylePack> get_style_pack(const StylePackStore& store, std::string_view id) {
    std::lock_guard lock(store.mutex());
    for (const auto& pack : store.packs_locked()) {
        if (pack.id == id) return pack;
    }
    return fail(not_found(id));
}

Result<StylePack> resolve_style_pack(const StylePackStore& store, std::string_view id) {
    std::vector<StylePack> copy;
    {
        std::lock_guard lock(store.mutex());
        copy = store.packs_locked();
    }
    auto enabled_with_id = [&](std::string_view wanted) {
        return std::find_if(copy.begin(), copy.end(), [&](const StylePack& p) { return p.enabled && p.id == wanted; });
    };
    if (auto it = enabled_with_id(id); it != copy.end()) return *it;
    if (auto it = enabled_with_id(builtin_pack_id(PolishMode::Light)); it != copy.end()) return *it;
    if (auto it = std::find_if(copy.begin(), copy.end(), [](const StylePack& p) { return p.enabled; });
        it != copy.end()) {
        return *it;
    }
    return fail("no enabled style pack available");
}

// ---- changing operations ----

Result<StylePack> create_style_pack_from_template(StylePackStore& store, const StylePack& templ) {
    std::lock_guard lock(store.mutex());
    auto& packs = store.packs_locked();
    std::string wanted = is_blank(templ.id) ? "imported-" + hex_uuid() : templ.id;
    StylePack pack = templ;
    pack.id = unique_imported_pack_id(packs, wanted);
    pack.kind = StylePackKind::Imported;
    pack.created_at = pack.updated_at = store_json::utc_stamp(store.clock());
    pack.enabled = true;
    pack.active = false;
    packs.push_back(pack);
    if (auto written = store.write_locked(); !written) return fail(written.error());
    log::info("[style-pack] created from template id={} base_mode={} prompt_chars={} examples={}", pack.id,
              store_json::polish_mode_label(pack.base_mode), utf::count_scalars(pack.prompt), pack.examples.size());
    return pack;
}

Result<StylePack> save_style_pack(StylePackStore& store, const StylePack& given) {
    std::lock_guard lock(store.mutex());
    StylePack* stored = find_pack(store.packs_locked(), given.id);
    if (!stored) return fail(not_found(given.id));
    StylePack updated = *stored;
    updated.name = std::string(text::trim(given.name));
    if (updated.name.empty()) return fail("style pack name is empty");
    updated.description = std::string(text::trim(given.description));
    updated.author = normalize_optional_text(given.author);
    updated.version = normalize_pack_version(given.version);
    updated.prompt = given.prompt;
    updated.examples.clear();
    for (const auto& example : given.examples) {
        StylePackExample e{normalize_optional_text(example.title), std::string(text::trim(example.input)),
                           std::string(text::trim(example.output))};
        if (e.input.empty() && e.output.empty()) continue;
        updated.examples.push_back(std::move(e));
    }
    updated.tags = normalize_pack_tags(given.tags);
    updated.recommended_model = normalize_optional_text(given.recommended_model);
    updated.compatible_app_version = normalize_optional_text(given.compatible_app_version);
    updated.updated_at = store_json::utc_stamp(store.clock());
    *stored = updated;
    if (auto written = store.write_locked(); !written) return fail(written.error());
    log::info("[style-pack] saved id={} kind={} base_mode={} prompt_chars={} examples={} tags={} version={}",
              updated.id, style_pack_kind_label(updated.kind), store_json::polish_mode_label(updated.base_mode),
              utf::count_scalars(updated.prompt), updated.examples.size(), updated.tags.size(), updated.version);
    return updated;
}

Result<StylePack> set_style_pack_enabled(StylePackStore& store, std::string_view id, bool enabled) {
    std::lock_guard lock(store.mutex());
    auto& packs = store.packs_locked();
    StylePack* pack = find_pack(packs, id);
    if (!pack) return fail(not_found(id));
    pack->enabled = enabled;
    pack->updated_at = store_json::utc_stamp(store.clock());
    if (ensure_one_enabled_pack(packs, store.clock())) pack->updated_at = store_json::utc_stamp(store.clock());
    StylePack answer = *pack;
    if (auto written = store.write_locked(); !written) return fail(written.error());
    log::info("[style-pack] set_enabled id={} enabled={} base_mode={}", answer.id, answer.enabled,
              store_json::polish_mode_label(answer.base_mode));
    return answer;
}

Result<StylePack> reset_builtin_style_pack(StylePackStore& store, std::string_view id) {
    auto mode = builtin_pack_mode(id);
    if (!mode) return fail(fmt::format("style pack {} is not a builtin pack", id));
    std::lock_guard lock(store.mutex());
    StylePack* stored = find_pack(store.packs_locked(), id);
    if (!stored) return fail(not_found(id));
    StylePack restored = builtin_style_pack(*mode);
    const std::string now = store_json::utc_stamp(store.clock());
    restored.enabled = stored->enabled;
    restored.created_at = stored->created_at ? stored->created_at : std::optional<std::string>(now);
    restored.updated_at = now;
    *stored = restored;
    if (auto written = store.write_locked(); !written) return fail(written.error());
    log::info("[style-pack] reset_builtin id={} base_mode={} prompt_chars={} examples={}", restored.id,
              store_json::polish_mode_label(restored.base_mode), utf::count_scalars(restored.prompt),
              restored.examples.size());
    return restored;
}

Status delete_style_pack(StylePackStore& store, std::string_view id) {
    std::lock_guard lock(store.mutex());
    auto& packs = store.packs_locked();
    auto it = std::find_if(packs.begin(), packs.end(), [&](const StylePack& p) { return p.id == id; });
    if (it == packs.end()) return fail(not_found(id));
    if (it->kind == StylePackKind::Builtin) return fail("builtin style pack cannot be deleted");
    StylePack removed = *it;
    remove_pack_assets(store, removed);
    packs.erase(it);
    ensure_one_enabled_pack(packs, store.clock());
    if (auto written = store.write_locked(); !written) return fail(written.error());
    log::info("[style-pack] removed imported id={} base_mode={}", removed.id,
              store_json::polish_mode_label(removed.base_mode));
    return {};
}

}  // namespace qm::stylepacks
