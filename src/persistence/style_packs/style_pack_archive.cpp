#include "persistence/style_packs/style_pack_archive.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "core/utf.hpp"
#include "logging/logger.hpp"
#include "json/reader.hpp"
#include "persistence/store_json/json_file.hpp"
#include "persistence/store_json/polish_mode_text.hpp"
#include "persistence/store_json/record_fields.hpp"
#include "persistence/store_json/stamp.hpp"

namespace qm::json {

template <>
struct Decode<stylepacks::ManifestMode> {
    static Result<stylepacks::ManifestMode> read(Reader& r) {
        auto name = r.read_string("a mode name");
        if (!name) return fail(name.error());
        auto mode = enum_from_name<prefs::PolishMode>(*name);
        if (!mode) return fail(r.locate(std::move(mode.error())));
        return stylepacks::ManifestMode(*mode);
    }
};
template <>
struct Encode<stylepacks::ManifestMode> {
    static void write(Writer& w, stylepacks::ManifestMode mode) { w.value(mode.value); }
};

}  // namespace qm::json

namespace qm::store_json {

// The manifest as an object (the origin keys also under their other spellings) or as the array of its values in
// this order, whose two origin values may be left off its end. Absent optional texts are written as null.
template <>
struct RecordFields<stylepacks::StylePackArchiveManifest> {
    static constexpr std::string_view name = "StylePackArchiveManifest";
    template <class Record, class Visit>
    static void each(Record& m, Visit&& field) {
        field("schemaVersion", m.schema_version);
        field("id", m.id);
        field("name", m.name);
        field("description", m.description);
        field("author", m.author);
        field("version", m.version);
        field("baseMode", m.base_mode);
        field("tags", m.tags);
        field("promptFile", m.prompt_file);
        field("examplesFile", m.examples_file);
        field("iconFile", m.icon_file);
        field("recommendedModel", m.recommended_model);
        field("compatibleAppVersion", m.compatible_app_version);
        field(Field("originPackId")
                  .also_read_as("orionPackId")
                  .also_read_as("origin_pack_id")
                  .also_read_as("orion_pack_id")
                  .or_default(),
              m.origin_pack_id);
        field(Field("originAuthorLogin")
                  .also_read_as("orionAuthorLogin")
                  .also_read_as("origin_author_login")
                  .also_read_as("orion_author_login")
                  .or_default(),
              m.origin_author_login);
    }
};

}  // namespace qm::store_json

namespace qm::stylepacks {
namespace fs = std::filesystem;

namespace {

std::string decode_failed(std::string_view entry) {
    return fmt::format("decode style pack zip entry failed: {}", entry);
}

class ArchiveEntries {
public:
    explicit ArchiveEntries(std::vector<ZipEntry> entries) : entries_(std::move(entries)) {}
    // Null when no entry has the exact name or the entry cannot be opened (encrypted).
    const ZipEntry* find(std::string_view name) const {
        for (const auto& e : entries_) {
            if (e.name == name) return e.encrypted ? nullptr : &e;
        }
        return nullptr;
    }
    // The whole entry as UTF-8 text.
    Result<std::string> text(std::string_view name) const {
        const ZipEntry* e = find(name);
        if (!e) return fail(fmt::format("missing style pack zip entry: {}", name));
        if (e->read_error || !utf::is_valid_utf8(e->data)) {
            Error error(fmt::format("read style pack zip entry failed: {}", name));
            if (e->read_error) error = Error(*e->read_error).context(error.message());
            return fail(error);
        }
        return e->data;
    }

private:
    std::vector<ZipEntry> entries_;
};

}  // namespace

// ---- manifest and examples ----

Result<StylePackArchiveManifest> read_style_pack_archive_manifest(std::string_view bytes) {
    return store_json::read_document_text(bytes, store_json::read_record<StylePackArchiveManifest>);
}

Result<std::string> encode_style_pack_manifest(const StylePackArchiveManifest& m) {
    return store_json::encode_text(m, json::Layout::Pretty);
}

Result<std::string> encode_style_pack_examples(const std::vector<StylePackExample>& examples) {
    return write_style_pack_examples_pretty(examples);
}

// ---- helpers ----

std::optional<std::string> icon_file_name(std::string_view entry_name) {
    const std::size_t cut = entry_name.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? entry_name : entry_name.substr(cut + 1);
    if (!is_safe_pack_id(last)) return std::nullopt;
    return std::string(last);
}

// ---- export ----

Status export_style_pack_to_zip(const StylePackStore& store, std::string_view id, std::string_view target_path) {
    auto found = get_style_pack(store, id);
    if (!found) return fail(found.error());
    const StylePack pack = std::move(*found);
    const fs::path target{std::string(target_path)};
    if (target.has_parent_path()) {
        if (auto made = ensure_dir(target.parent_path()); !made) return fail(made.error());
    }

    // The icon goes in when the path has a usable last component and something exists there now.
    std::optional<std::string> icon_entry;
    if (pack.icon_path) {
        const fs::path icon(*pack.icon_path);
        const std::string file_name = icon.filename().string();
        std::error_code ec;
        if (!file_name.empty() && file_name != "." && file_name != ".." && utf::is_valid_utf8(file_name) &&
            fs::exists(fs::symlink_status(icon, ec)) && !ec) {
            icon_entry = "assets/" + file_name;
        }
        // Only a file of the packs' own assets folder is ever copied out: the path is the page's to set, and an
        // export must not hand out any other file the user can read.
        if (icon_entry && !path_lies_inside(icon, store.assets_dir()))
            return fail(fmt::format("read style pack icon failed: {}", *pack.icon_path));
    }

    ZipWriter zip;
    if (!zip.create(target, std::chrono::system_clock::now()))
        return fail(Error(zip.last_error()).context(fmt::format("create style pack zip failed: {}", target_path)));

    auto failed = [&](std::string_view message) { return fail(Error(zip.last_error()).context(std::string(message))); };
    StylePackArchiveManifest manifest;
    manifest.schema_version = 1;
    manifest.id = pack.id;
    manifest.name = pack.name;
    manifest.description = pack.description;
    manifest.author = pack.author;
    manifest.version = pack.version;
    manifest.base_mode = pack.base_mode;
    manifest.tags = pack.tags;
    manifest.prompt_file = std::string(kPromptEntry);
    manifest.examples_file = std::string(kExamplesEntry);
    manifest.icon_file = icon_entry;
    manifest.recommended_model = pack.recommended_model;
    manifest.compatible_app_version = pack.compatible_app_version;
    manifest.origin_pack_id = pack.origin_pack_id;
    manifest.origin_author_login = pack.origin_author_login;

    auto manifest_text = encode_style_pack_manifest(manifest);
    if (!manifest_text) return fail(manifest_text.error().context("encode style pack manifest"));
    if (!zip.begin_entry(kManifestEntry, manifest_text->size())) return failed("write style pack manifest entry");
    if (!zip.write(*manifest_text)) return failed("write style pack manifest body");

    if (!zip.begin_entry(kPromptEntry, pack.prompt.size())) return failed("write style pack prompt entry");
    if (!zip.write(pack.prompt)) return failed("write style pack prompt body");

    auto examples_text = encode_style_pack_examples(pack.examples);
    if (!examples_text) return fail(examples_text.error().context("encode style pack examples"));
    if (!zip.begin_entry(kExamplesEntry, examples_text->size())) return failed("write style pack examples entry");
    if (!zip.write(*examples_text)) return failed("write style pack examples body");

    if (icon_entry) {
        auto bytes = read_file_bytes(fs::path(*pack.icon_path));
        if (!bytes) {
            return fail(bytes.error().context(fmt::format("read style pack icon failed: {}", *pack.icon_path)));
        }
        if (!zip.begin_entry(*icon_entry, bytes->size())) return failed("write style pack icon entry");
        if (!zip.write(*bytes)) return failed("write style pack icon body");
    }
    if (!zip.finish()) return failed("finalize style pack zip");

    log::info("[style-pack] exported id={} target={} base_mode={} prompt_chars={} examples={} icon={}", pack.id,
              target_path, store_json::polish_mode_label(pack.base_mode), utf::count_scalars(pack.prompt),
              pack.examples.size(), pack.icon_path.has_value());
    return {};
}

// ---- import ----

Result<StylePack> import_style_pack_from_zip(StylePackStore& store, std::string_view zip_path,
                                             const ZipLimits& limits) {
    // Only the entries the manifest names are read, found by their names as stored; nothing else in the archive
    // is opened.
    auto read_named = [&](const std::vector<std::string>& names) -> Result<ArchiveEntries> {
        auto read = read_zip_entries(fs::path(std::string(zip_path)), names, limits);
        if (read) return ArchiveEntries(std::move(*read));
        const ZipReadError& why = read.error();
        switch (why.kind) {
            case ZipFailure::OpenFile:
                return fail(Error(why.detail).context(fmt::format("open style pack zip failed: {}", zip_path)));
            case ZipFailure::NotReadable:
                log::warn("[style-pack] refused archive {}: {}{}", zip_path, why.detail,
                          why.entry.empty() ? std::string() : " (entry " + why.entry + ")");
                return fail(Error(why.detail).context("open style pack zip archive"));
            case ZipFailure::EntryTooLarge:
                log::warn("[style-pack] refused archive {}: {} (entry {})", zip_path, why.detail, why.entry);
                return fail(Error(why.detail).context(fmt::format("read style pack zip entry failed: {}", why.entry)));
        }
        return fail("open style pack zip archive");
    };
    auto first = read_named({std::string(kManifestEntry)});
    if (!first) return fail(first.error());

    auto manifest_text = first->text(kManifestEntry);
    if (!manifest_text) return fail(manifest_text.error());
    auto manifest = read_style_pack_archive_manifest(*manifest_text);
    if (!manifest) return fail(manifest.error().context(decode_failed(kManifestEntry)));

    std::vector<std::string> named{manifest->prompt_file, manifest->examples_file};
    if (manifest->icon_file) named.push_back(*manifest->icon_file);
    auto second = read_named(named);
    if (!second) return fail(second.error());
    const ArchiveEntries& entries = *second;

    auto prompt = entries.text(manifest->prompt_file);
    if (!prompt) return fail(prompt.error());

    auto examples_text = entries.text(manifest->examples_file);
    if (!examples_text) return fail(examples_text.error());
    auto examples = read_style_pack_examples(*examples_text);
    if (!examples) return fail(examples.error().context(decode_failed(manifest->examples_file)));

    std::lock_guard lock(store.mutex());
    const std::string now = store_json::utc_stamp(store.clock());
    auto& packs = store.packs_locked();
    StylePack pack;
    pack.id = unique_imported_pack_id(packs, manifest->id);

    if (manifest->icon_file) {
        const std::string& icon_file = *manifest->icon_file;
        // A name without a final component ("/", "assets/") is refused as a name before it is looked up: the
        // archive's folder records of that name are never icons.
        auto file_name = icon_file_name(icon_file);
        if (!file_name) return fail("invalid style pack icon file name");
        const ZipEntry* icon = entries.find(icon_file);
        if (!icon) return fail(fmt::format("missing style pack icon entry: {}", icon_file));
        auto folder = style_pack_asset_dir(store, pack.id);
        if (!folder) return fail("invalid style pack icon file name");
        if (auto made = ensure_dir(*folder); !made) return fail(made.error());
        if (icon->read_error) {
            return fail(Error(*icon->read_error).context(fmt::format("read style pack icon failed: {}", icon_file)));
        }
        const fs::path target = *folder / fs::path(*file_name);
        const std::string write_failed = fmt::format("write style pack icon failed: {}", target.string());
        // The folder may be a link planted earlier: what is written must stay inside the assets folder.
        if (!path_lies_inside(target, store.assets_dir())) return fail(write_failed);
        if (auto written = write_file_atomically(target, icon->data); !written)
            return fail(written.error().context(write_failed));
        pack.icon_path = target.string();
    }

    pack.name = std::string(text::trim(manifest->name));
    pack.description = std::string(text::trim(manifest->description));
    pack.author = normalize_optional_text(manifest->author);
    pack.version = normalize_pack_version(manifest->version);
    pack.kind = StylePackKind::Imported;
    pack.base_mode = manifest->base_mode;
    pack.prompt = std::move(*prompt);
    pack.examples = std::move(*examples);
    pack.tags = normalize_pack_tags(manifest->tags);
    pack.created_at = now;
    pack.updated_at = now;
    pack.enabled = true;
    pack.active = false;
    pack.recommended_model = normalize_optional_text(manifest->recommended_model);
    pack.compatible_app_version = normalize_optional_text(manifest->compatible_app_version);
    pack.origin_pack_id = normalize_optional_text(manifest->origin_pack_id);
    pack.origin_author_login = normalize_optional_text(manifest->origin_author_login);

    packs.insert(packs.begin(), pack);
    if (auto written = store.write_locked(); !written) return fail(written.error());
    log::info("[style-pack] imported source={} installed_id={} manifest_id={} base_mode={} prompt_chars={} "
              "examples={} tags={} icon={}",
              zip_path, pack.id, manifest->id, store_json::polish_mode_label(pack.base_mode),
              utf::count_scalars(pack.prompt), pack.examples.size(), pack.tags.size(), pack.icon_path.has_value());
    return pack;
}

}  // namespace qm::stylepacks
