// Style-pack archives against real archivers: what the export writes is checked by zipinfo and Python's zipfile
// and imports back equal; archives made by Info-ZIP zip, Python's zipfile, bsdtar and 7-Zip (and, for the xz and
// zstd methods no archiver here writes, by a small writer of raw ZIP records) import or are refused with the
// failure texts, leaving the data folder as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "logging/logger.hpp"
#include "persistence/preferences/preferences_store.hpp"
#include "persistence/style_packs/style_pack_archive.hpp"
#include "persistence/style_packs/style_pack_store.hpp"
#include "support/temp_dir.hpp"

namespace qm::stylepacks {
namespace {
namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_text;

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Runs a command line; its output is returned, its exit status checked by the caller.
std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, {}};
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Writes raw ZIP records (for the xz and zstd methods, which no archiver here writes), or a name given as raw
// bytes (code page 437, without the UTF-8 flag), from a JSON description:
//   [[name_hex, method, data_file], ...]
constexpr const char* kRawZipWriter = R"PY(
import json, struct, subprocess, sys, zlib, lzma, bz2
out_path, spec = sys.argv[1], json.load(open(sys.argv[2]))
out = bytearray(); cd = bytearray()
for name_hex, method, data_file, flags in spec:
    data = open(data_file, 'rb').read(); name = bytes.fromhex(name_hex)
    if method == 95: comp = lzma.compress(data, format=lzma.FORMAT_XZ)
    elif method == 93: comp = subprocess.run(['zstd', '-q', '-c'], input=data, capture_output=True, check=True).stdout
    elif method == 8:
        c = zlib.compressobj(6, zlib.DEFLATED, -15); comp = c.compress(data) + c.flush()
    else: comp = data
    crc = zlib.crc32(data); off = len(out)
    out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 63, flags, method, 0, 0x21, crc, len(comp), len(data), len(name), 0) + name + comp
    cd += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x033F, 63, flags, method, 0, 0x21, crc, len(comp), len(data),
                      len(name), 0, 0, 0, 0, 0o100644 << 16, off) + name
cdo = len(out); out += cd
out += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(spec), len(spec), len(cd), cdo, 0)
open(out_path, 'wb').write(out)
)PY";

// Python's zipfile: python3 this.py out.zip method zip64 folder (entries in sorted order, names relative).
constexpr const char* kPythonZipper = R"PY(
import os, sys, zipfile
out, method, zip64, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3] == '1', sys.argv[4]
with zipfile.ZipFile(out, 'w', compression=method) as z:
    for root, dirs, files in os.walk(folder):
        for f in sorted(files):
            full = os.path.join(root, f)
            rel = os.path.relpath(full, folder)
            with open(full, 'rb') as src, z.open(rel, 'w', force_zip64=zip64) as dst:
                dst.write(src.read())
)PY";

const std::string kManifest = R"({
  "schemaVersion": 1,
  "id": "Clinic Pack",
  "name": " 诊所话术 ",
  "description": " 面诊 ",
  "author": "  ",
  "version": " ",
  "baseMode": "formal",
  "tags": ["医美", " 医美 ", "", "Ab", "ab"],
  "promptFile": "prompt.md",
  "examplesFile": "examples.json",
  "iconFile": "assets/icon.png",
  "recommendedModel": null,
  "compatibleAppVersion": "1.0.54",
  "orionPackId": " origin-7 ",
  "extra": {"ignored": [1, 2]}
}
)";
const std::string kPrompt = "\xEF\xBB\xBF你是顾问。\r\n{{HOTWORDS}}\n";
const std::string kExamples = R"([{"title": null, "input": "嗯 那个", "output": "您好"}, {"input": "x", "extra": 1}])";
const std::string kIcon = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x07');

class ArchiveTest : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv appdata{"APPDATA", (dir.path() / "roaming").string()};
    ScopedEnv tmp{"TMPDIR", (dir.path() / "tmp").string()};
    fs::path data = dir.path() / "roaming" / "Quillmate";
    fs::path work = dir.path() / "work";
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<prefs::PreferencesStore> preferences;
    std::unique_ptr<StylePackStore> store;

    void SetUp() override {
        fs::create_directories(data);
        fs::create_directories(work);
        fs::create_directories(dir.path() / "tmp");
        preferences =
            std::make_unique<prefs::PreferencesStore>(prefs::open_preferences_store_at(data / "preferences.json"));
        auto opened = open_style_pack_store(*preferences, clock);
        ASSERT_TRUE(opened.has_value()) << opened.error().full_text();
        store = std::move(*opened);
        write_text(work / "raw_zip.py", kRawZipWriter);
        write_text(work / "py_zip.py", kPythonZipper);
    }

    // A folder holding the four entries of a pack.
    fs::path source(const std::string& name, const std::string& manifest = kManifest,
                    const std::string& icon_name = "icon.png") {
        fs::path folder = work / name;
        fs::create_directories(folder / "assets");
        write_text(folder / "manifest.json", manifest);
        write_text(folder / "prompt.md", kPrompt);
        write_text(folder / "examples.json", kExamples);
        write_text(folder / "assets" / icon_name, kIcon);
        return folder;
    }

    // Every file below the data folder with its content.
    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> out;
        for (auto& e : fs::recursive_directory_iterator(dir.path() / "roaming")) {
            out[e.path().string()] = e.is_regular_file() ? read_text(e.path()) : std::string("<dir>");
        }
        return out;
    }

    Result<StylePack> import(const fs::path& zip, const ZipLimits& limits = {}) {
        return import_style_pack_from_zip(*store, zip.string(), limits);
    }

    // A raw ZIP: entries of (name bytes, method, content, general-purpose flags).
    fs::path raw_zip(const std::string& name,
                     const std::vector<std::tuple<std::string, int, std::string, int>>& entries) {
        std::string spec = "[";
        int i = 0;
        for (auto& [entry_name, method, content, flags] : entries) {
            fs::path data_file = work / (name + "." + std::to_string(i++) + ".bin");
            write_text(data_file, content);
            std::string hex;
            for (unsigned char c : entry_name) hex += fmt::format("{:02x}", c);
            spec += fmt::format("{}[\"{}\",{},\"{}\",{}]", i > 1 ? "," : "", hex, method, data_file.string(), flags);
        }
        spec += "]";
        write_text(work / (name + ".json"), spec);
        fs::path zip = work / (name + ".zip");
        auto [status, out] = run("python3 " + shell_quote((work / "raw_zip.py").string()) + " " +
                                 shell_quote(zip.string()) + " " + shell_quote((work / (name + ".json")).string()));
        EXPECT_EQ(status, 0) << out;
        return zip;
    }

    void expect_imported_as_manifest_says(const StylePack& pack) {
        EXPECT_EQ(pack.id, "clinic-pack");
        EXPECT_EQ(pack.name, "诊所话术");
        EXPECT_EQ(pack.description, "面诊");
        EXPECT_EQ(pack.author, std::nullopt);
        EXPECT_EQ(pack.version, "1.0.0");
        EXPECT_EQ(pack.kind, StylePackKind::Imported);
        EXPECT_EQ(pack.base_mode, PolishMode::Formal);
        EXPECT_EQ(pack.prompt, kPrompt);  // not trimmed, the byte-order mark kept
        ASSERT_EQ(pack.examples.size(), 2u);
        EXPECT_EQ(pack.examples[0], (StylePackExample{std::nullopt, "嗯 那个", "您好"}));
        EXPECT_EQ(pack.examples[1], (StylePackExample{std::nullopt, "x", ""}));
        EXPECT_EQ(pack.tags, (std::vector<std::string>{"医美", "Ab", "ab"}));
        EXPECT_EQ(pack.compatible_app_version, "1.0.54");
        EXPECT_EQ(pack.origin_pack_id, "origin-7");
        EXPECT_EQ(pack.origin_author_login, std::nullopt);
        EXPECT_TRUE(pack.enabled);
        EXPECT_FALSE(pack.active);
        ASSERT_TRUE(pack.icon_path.has_value());
        EXPECT_EQ(fs::path(*pack.icon_path), data / "style-pack-assets" / pack.id / "icon.png");
        EXPECT_EQ(read_text(*pack.icon_path), kIcon);
        EXPECT_EQ(pack.created_at, pack.updated_at);
    }
};

TEST_F(ArchiveTest, ExportPassesZipToolsAndImportsBackEqual) {
    StylePack pack;
    pack.id = "my.pack";
    pack.name = "诊所 \"话术\"";
    pack.description = "line\nbreak";
    pack.version = "2.1";
    pack.base_mode = PolishMode::Structured;
    pack.prompt = "第一行\r\n第二行";
    pack.examples = {{"标题", "输入", "输出"}, {std::nullopt, "in", ""}};
    pack.tags = {"医美", "b"};
    pack.recommended_model = "gpt";
    pack.origin_author_login = "doc";
    fs::create_directories(store->assets_dir() / "my.pack");
    pack.icon_path = (store->assets_dir() / "my.pack" / "图标.png").string();
    write_text(*pack.icon_path, kIcon);
    {
        std::lock_guard lock(store->mutex());
        store->packs_locked().push_back(pack);
    }
    const fs::path target = work / "out" / "sub" / "pack.bin";  // no ZIP extension, folders missing
    ASSERT_TRUE(export_style_pack_to_zip(*store, "my.pack", target.string()).has_value());

    auto [zi_status, listing] = run("zipinfo " + shell_quote(target.string()));
    EXPECT_EQ(zi_status, 0) << listing;
    EXPECT_NE(listing.find("4 files"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("assets/\n"), std::string::npos) << "no directory entry";
    // Python's own check of every entry's checksum, the order, the methods, the modes and the UTF-8 flag.
    write_text(work / "check.py", R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    print(i.filename, i.compress_type, oct(i.external_attr >> 16), (i.flag_bits >> 11) & 1)
sys.stdout.write(z.read('manifest.json').decode())
print('|' + z.read('examples.json').decode() + '|' + z.read('prompt.md').decode() + '|')
)PY");
    auto [py_status, py_out] =
        run("python3 " + shell_quote((work / "check.py").string()) + " " + shell_quote(target.string()));
    ASSERT_EQ(py_status, 0) << py_out;
    const std::string expected_manifest = R"({
  "schemaVersion": 1,
  "id": "my.pack",
  "name": "诊所 \"话术\"",
  "description": "line\nbreak",
  "author": null,
  "version": "2.1",
  "baseMode": "structured",
  "tags": [
    "医美",
    "b"
  ],
  "promptFile": "prompt.md",
  "examplesFile": "examples.json",
  "iconFile": "assets/图标.png",
  "recommendedModel": "gpt",
  "compatibleAppVersion": null,
  "originPackId": null,
  "originAuthorLogin": "doc"
})";
    const std::string expected_examples = R"([
  {
    "title": "标题",
    "input": "输入",
    "output": "输出"
  },
  {
    "title": null,
    "input": "in",
    "output": ""
  }
])";
    EXPECT_EQ(py_out, "manifest.json 8 0o100644 0\nprompt.md 8 0o100644 0\nexamples.json 8 0o100644 0\n"
                      "assets/图标.png 8 0o100644 1\n" +
                          expected_manifest + "|" + expected_examples + "|第一行\r\n第二行|\n");

    auto back = import(target);
    ASSERT_TRUE(back.has_value()) << back.error().full_text();
    EXPECT_EQ(back->id, "my.pack-2");
    EXPECT_EQ(back->kind, StylePackKind::Imported);
    EXPECT_EQ(read_text(*back->icon_path), kIcon);
    EXPECT_EQ(fs::path(*back->icon_path).filename().string(), "图标.png");
    StylePack compared = *back;
    compared.id = pack.id;
    compared.icon_path = pack.icon_path;
    compared.created_at = compared.updated_at = std::nullopt;
    EXPECT_EQ(compared, pack);
    EXPECT_EQ(store->packs_locked().front().id, "my.pack-2");  // put first

    // An empty pack: three entries, a zero-byte prompt, "[]" examples, null icon; the target replaced.
    StylePack empty;
    empty.id = "empty";
    empty.icon_path = (work / "gone.png").string();
    {
        std::lock_guard lock(store->mutex());
        store->packs_locked().push_back(empty);
    }
    ASSERT_TRUE(export_style_pack_to_zip(*store, "empty", target.string()).has_value());
    auto [e_status, e_out] =
        run("python3 -c " +
            shell_quote("import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                        "print([(i.filename, i.file_size) for i in z.infolist()], z.read('examples.json'))") +
            " " + shell_quote(target.string()));
    EXPECT_EQ(e_out, "[('manifest.json', 350), ('prompt.md', 0), ('examples.json', 2)] b'[]'\n");
    EXPECT_TRUE(import(target).has_value());
}

TEST_F(ArchiveTest, ExportFailures) {
    EXPECT_EQ(export_style_pack_to_zip(*store, "nope", (work / "x.zip").string()).error().message(),
              "style pack nope not found");
    EXPECT_FALSE(fs::exists(work / "x.zip"));

    StylePack pack;
    pack.id = "folder-icon";
    pack.icon_path = work.string();  // a folder
    {
        std::lock_guard lock(store->mutex());
        store->packs_locked().push_back(pack);
    }
    EXPECT_EQ(export_style_pack_to_zip(*store, "folder-icon", (work / "y.zip").string()).error().message(),
              "read style pack icon failed: " + work.string());

    // An icon path outside the packs' assets folder, directly or through a link inside it, is never read: the
    // sign-in session file is refused as any other file.
    write_text(data / "commercial_session.json", R"({"accessToken":"SECRET"})");
    fs::create_directories(store->assets_dir() / "linked");
    fs::create_symlink(data / "commercial_session.json", store->assets_dir() / "linked" / "icon.png");
    for (const fs::path& icon : {data / "commercial_session.json", store->assets_dir() / "linked" / "icon.png",
                                 store->assets_dir() / ".." / "commercial_session.json"}) {
        StylePack outside;
        outside.id = "outside";
        outside.icon_path = icon.string();
        {
            std::lock_guard lock(store->mutex());
            std::erase_if(store->packs_locked(), [](const StylePack& p) { return p.id == "outside"; });
            store->packs_locked().push_back(outside);
        }
        const fs::path target = work / "outside.zip";
        EXPECT_EQ(export_style_pack_to_zip(*store, "outside", target.string()).error().message(),
                  "read style pack icon failed: " + icon.string());
        EXPECT_FALSE(fs::exists(target)) << icon;
    }

    write_text(work / "blocker", "file");
    EXPECT_EQ(
        export_style_pack_to_zip(*store, "builtin.light", (work / "blocker" / "z.zip").string()).error().message(),
        "create dir failed: " + (work / "blocker").string());
    fs::create_directories(work / "dir.zip");
    EXPECT_EQ(export_style_pack_to_zip(*store, "builtin.light", (work / "dir.zip").string()).error().message(),
              "create style pack zip failed: " + (work / "dir.zip").string());
}

// One archive per tool and method; each imports as the manifest says, or is refused with the given text.
TEST_F(ArchiveTest, ArchivesOfEveryToolAndMethod) {
    const fs::path src = source("src");
    const std::string q = shell_quote(src.string());
    struct Case {
        std::string name;
        std::string command;  // makes <name>.zip in the work folder from the source folder ("{zip}", "{src}")
        std::string refused;  // empty: imports
    } cases[] = {
        {"infozip-deflate", "cd {src} && zip -q -r -X {zip} manifest.json prompt.md examples.json assets", ""},
        {"infozip-stored", "cd {src} && zip -q -0 -r {zip} .", ""},
        {"infozip-bzip2", "cd {src} && zip -q -Z bzip2 -r {zip} .", ""},
        {"python-stored", "python3 {py} {zip} 0 0 {src}", ""},
        {"python-deflate", "python3 {py} {zip} 8 0 {src}", ""},
        {"python-bzip2", "python3 {py} {zip} 12 0 {src}", ""},
        {"python-lzma", "python3 {py} {zip} 14 0 {src}", ""},
        {"python-zip64", "python3 {py} {zip} 8 1 {src}", ""},
        {"bsdtar", "cd {src} && bsdtar --format zip -cf {zip} manifest.json prompt.md examples.json assets", ""},
        {"7z-deflate", "cd {src} && 7z a -tzip -bd {zip} . >/dev/null", ""},
        // A method the reader does not know is the failure of the first named entry it meets.
        {"7z-deflate64", "cd {src} && 7z a -tzip -mm=Deflate64 -bd {zip} . >/dev/null",
         "read style pack zip entry failed: manifest.json"},
        // PPMd is a method libarchive reads.
        {"7z-ppmd", "cd {src} && 7z a -tzip -mm=PPMd -bd {zip} . >/dev/null", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path zip = work / (c.name + ".zip");
        std::string command = c.command;
        for (auto [key, value] : {std::pair<std::string, std::string>{"{src}", q}, {"{zip}", shell_quote(zip.string())},
                                  {"{py}", shell_quote((work / "py_zip.py").string())}}) {
            for (std::size_t at; (at = command.find(key)) != std::string::npos;) command.replace(at, key.size(), value);
        }
        auto [status, out] = run(command);
        ASSERT_EQ(status, 0) << out;
        const auto before = snapshot();
        auto pack = import(zip);
        if (c.refused.empty()) {
            ASSERT_TRUE(pack.has_value()) << pack.error().full_text();
            expect_imported_as_manifest_says(*pack);
            ASSERT_TRUE(delete_style_pack(*store, pack->id).has_value());
        } else {
            ASSERT_FALSE(pack.has_value());
            EXPECT_EQ(pack.error().message(), c.refused);
            EXPECT_EQ(snapshot(), before);
        }
    }

    // The xz and zstd methods, from raw records.
    for (int method : {95, 93}) {
        SCOPED_TRACE(method);
        auto zip = raw_zip("raw" + std::to_string(method), {{"manifest.json", method, kManifest, 0},
                                                            {"prompt.md", method, kPrompt, 0},
                                                            {"examples.json", method, kExamples, 0},
                                                            {"assets/icon.png", method, kIcon, 0}});
        auto pack = import(zip);
        ASSERT_TRUE(pack.has_value()) << pack.error().full_text();
        expect_imported_as_manifest_says(*pack);
        ASSERT_TRUE(delete_style_pack(*store, pack->id).has_value());
    }
}

TEST_F(ArchiveTest, EntryNamesInCodePage437AndUtf8) {
    // "icün.png" as code page 437 bytes without the UTF-8 flag, and "图标.png" as UTF-8 with it.
    std::string manifest = kManifest;
    manifest.replace(manifest.find("assets/icon.png"), 15, "assets/icün.png");
    auto cp437 = raw_zip("cp437", {{"manifest.json", 8, manifest, 0},
                                   {"prompt.md", 8, kPrompt, 0},
                                   {"examples.json", 8, kExamples, 0},
                                   {"assets/ic\x81n.png", 8, kIcon, 0}});
    auto pack = import(cp437);
    ASSERT_TRUE(pack.has_value()) << pack.error().full_text();
    EXPECT_EQ(fs::path(*pack->icon_path).filename().string(), "icün.png");

    std::string manifest8 = kManifest;
    manifest8.replace(manifest8.find("assets/icon.png"), 15, "assets/图标.png");
    auto utf8 = raw_zip("utf8", {{"manifest.json", 8, manifest8, 0x800},
                                 {"prompt.md", 0, kPrompt, 0x800},
                                 {"examples.json", 0, kExamples, 0x800},
                                 {"assets/图标.png", 8, kIcon, 0x800}});
    pack = import(utf8);
    ASSERT_TRUE(pack.has_value()) << pack.error().full_text();
    EXPECT_EQ(fs::path(*pack->icon_path).filename().string(), "图标.png");

    // Python flags its UTF-8 names and is found; Info-ZIP here stores the UTF-8 bytes without the flag, which
    // read as code page 437 name another entry.
    const fs::path src = source("names", manifest8, "图标.png");
    auto [s1, o1] =
        run("cd " + shell_quote(src.string()) + " && zip -q -r " + shell_quote((work / "iz.zip").string()) + " .");
    ASSERT_EQ(s1, 0) << o1;
    pack = import(work / "iz.zip");
    ASSERT_FALSE(pack.has_value());
    EXPECT_EQ(pack.error().message(), "missing style pack icon entry: assets/图标.png");
    auto [s2, o2] = run("python3 " + shell_quote((work / "py_zip.py").string()) + " " +
                        shell_quote((work / "py.zip").string()) + " 8 0 " + shell_quote(src.string()));
    ASSERT_EQ(s2, 0) << o2;
    pack = import(work / "py.zip");
    ASSERT_TRUE(pack.has_value()) << pack.error().full_text();
}

// Hostile and damaged archives: each is refused with the failure text and leaves the data folder unchanged.
TEST_F(ArchiveTest, RefusalsLeaveTheDataFolderUnchanged) {
    auto manifest_with_icon = [](const std::string& icon_file) {
        std::string m = kManifest;
        m.replace(m.find("\"assets/icon.png\""), 17, "\"" + icon_file + "\"");
        return m;
    };
    auto pack_entries = [&](const std::string& manifest, const std::string& icon_entry) {
        return std::vector<std::tuple<std::string, int, std::string, int>>{
            {"manifest.json", 8, manifest, 0}, {"prompt.md", 8, kPrompt, 0}, {"examples.json", 8, kExamples, 0},
            {icon_entry, 8, kIcon, 0}};
    };
    struct Case {
        std::string name;
        fs::path zip;
        std::string refused;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"missing file", work / "nothing.zip", "open style pack zip failed: " + (work / "nothing.zip").string()});
    write_text(work / "text.zip", "not a zip at all");
    cases.push_back({"not a zip", work / "text.zip", "open style pack zip archive"});
    for (std::string bad : {"assets/..", "C:evil.png", "assets/CON.png", "assets/nul", "assets/com1.txt",
                            "assets/icon.png.", "assets/icon.png ", "assets/a:b.png"}) {
        cases.push_back({"icon " + bad,
                         raw_zip("icon" + std::to_string(cases.size()), pack_entries(manifest_with_icon(bad), bad)),
                         "invalid style pack icon file name"});
    }
    // An archive entry named "/" (a folder record) is no icon name, whether or not the archive holds it.
    cases.push_back(
        {"icon /", raw_zip("slash", pack_entries(manifest_with_icon("/"), "/")), "invalid style pack icon file name"});
    cases.push_back({"icon assets/", raw_zip("folder", pack_entries(manifest_with_icon("assets/"), "assets/")),
                     "invalid style pack icon file name"});
    // The mode only as one of its four names, by Info-ZIP zip.
    for (std::string mode : {R"({"light": null})", R"({"formal": null})", "null", "1", R"("Light")", R"(["raw"])"}) {
        std::string m = kManifest;
        m.replace(m.find("\"formal\""), 8, mode);
        const std::string name = "mode" + std::to_string(cases.size());
        const fs::path src = source(name, m);
        auto [s, o] = run("cd " + shell_quote(src.string()) + " && zip -q -r " +
                          shell_quote((work / (name + ".zip")).string()) + " .");
        EXPECT_EQ(s, 0) << o;
        cases.push_back(
            {"baseMode " + mode, work / (name + ".zip"), "decode style pack zip entry failed: manifest.json"});
    }
    cases.push_back({"icon entry missing",
                     raw_zip("noicon", pack_entries(manifest_with_icon("assets/other.png"), "assets/icon.png")),
                     "missing style pack icon entry: assets/other.png"});
    cases.push_back({"manifest in a folder", raw_zip("nested", {{"pack/manifest.json", 8, kManifest, 0}}),
                     "missing style pack zip entry: manifest.json"});
    cases.push_back({"manifest with BOM", raw_zip("bom", {{"manifest.json", 8, "\xEF\xBB\xBF" + kManifest, 0}}),
                     "decode style pack zip entry failed: manifest.json"});
    cases.push_back({"manifest not UTF-8", raw_zip("latin", {{"manifest.json", 0, "{\"id\":\"\xE9\"}", 0}}),
                     "read style pack zip entry failed: manifest.json"});
    cases.push_back({"prompt missing",
                     raw_zip("noprompt", {{"manifest.json", 8, kManifest, 0}, {"examples.json", 8, kExamples, 0}}),
                     "missing style pack zip entry: prompt.md"});
    for (std::string examples : {"", "null", "{}", "[] []"}) {
        cases.push_back({"examples " + examples,
                         raw_zip("ex" + std::to_string(cases.size()), {{"manifest.json", 8, kManifest, 0},
                                                                       {"prompt.md", 8, kPrompt, 0},
                                                                       {"examples.json", 8, examples, 0}}),
                         "decode style pack zip entry failed: examples.json"});
    }
    // Two entries of one name.
    cases.push_back({"duplicate entry",
                     raw_zip("dup", {{"manifest.json", 8, kManifest, 0}, {"manifest.json", 8, "{}", 0}}),
                     "open style pack zip archive"});
    // A symbolic link (Info-ZIP keeps it as a link with --symlinks).
    {
        const fs::path src = source("linked");
        fs::remove(src / "prompt.md");
        fs::create_symlink("/etc/passwd", src / "prompt.md");
        auto [s, o] = run("cd " + shell_quote(src.string()) + " && zip -q --symlinks -r " +
                          shell_quote((work / "symlink.zip").string()) + " .");
        ASSERT_EQ(s, 0) << o;
        cases.push_back({"symlink", work / "symlink.zip", "open style pack zip archive"});
    }
    // Encrypted entries count as missing.
    {
        const fs::path src = source("secret");
        auto [s, o] = run("cd " + shell_quote(src.string()) + " && zip -q -P secret -r " +
                          shell_quote((work / "encrypted.zip").string()) + " .");
        ASSERT_EQ(s, 0) << o;
        cases.push_back({"encrypted", work / "encrypted.zip", "missing style pack zip entry: manifest.json"});
    }
    // Truncated halfway.
    {
        const fs::path src = source("cut");
        auto [s, o] = run("cd " + shell_quote(src.string()) + " && zip -q -r " +
                          shell_quote((work / "whole.zip").string()) + " .");
        ASSERT_EQ(s, 0) << o;
        std::string bytes = read_text(work / "whole.zip");
        write_text(work / "truncated.zip", bytes.substr(0, bytes.size() / 2));
        cases.push_back({"truncated", work / "truncated.zip", "open style pack zip archive"});
        // A flipped data byte of a stored entry: the checksum catches it.
        auto stored = raw_zip(
            "crc2",
            {{"manifest.json", 8, kManifest, 0}, {"prompt.md", 0, kPrompt, 0}, {"examples.json", 8, kExamples, 0}});
        std::string s2 = read_text(stored);
        s2[s2.find("你是顾问") + 1] ^= 0x01;
        write_text(stored, s2);
        cases.push_back({"bad checksum", stored, "read style pack zip entry failed: prompt.md"});
    }
    // A prompt of 100 MB of spaces, deflated to about 100 KB.
    {
        write_text(work / "bomb.py", R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', compression=zipfile.ZIP_DEFLATED) as z:
    z.writestr('manifest.json', open(sys.argv[2]).read())
    z.writestr('examples.json', '[]')
    with z.open('prompt.md', 'w') as f:
        block = b' ' * (1 << 20)
        for _ in range(100): f.write(block)
)PY");
        write_text(work / "m.json", kManifest);
        auto [s, o] = run("python3 " + shell_quote((work / "bomb.py").string()) + " " +
                          shell_quote((work / "bomb.zip").string()) + " " + shell_quote((work / "m.json").string()));
        ASSERT_EQ(s, 0) << o;
        cases.push_back({"bomb", work / "bomb.zip", "read style pack zip entry failed: prompt.md"});
    }
    // A 2 GB archive is refused by its size before anything is read.
    {
        std::ofstream(work / "huge.zip").put('P');
        fs::resize_file(work / "huge.zip", 2ull << 30);
        cases.push_back({"2 GB", work / "huge.zip", "open style pack zip archive"});
    }

    const auto before = snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pack = import(c.zip);
        ASSERT_FALSE(pack.has_value()) << pack->id;
        EXPECT_EQ(pack.error().message(), c.refused);
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(store->packs_locked().size(), 4u);
    }
}

TEST_F(ArchiveTest, IconNamesThatClimbOutLandInThePackFolder) {
    auto climbing = [&](const std::string& icon_file) {
        std::string m = kManifest;
        std::string escaped;
        for (char c : icon_file) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        m.replace(m.find("\"assets/icon.png\""), 17, "\"" + escaped + "\"");
        return raw_zip("climb" + std::to_string(icon_file.size()),
                       {{"manifest.json", 8, m, 0}, {"prompt.md", 8, kPrompt, 0}, {"examples.json", 8, kExamples, 0},
                        {icon_file, 8, kIcon, 0}});
    };
    for (std::string icon_file : {"../../../../evil.png", "/etc/evil.png"}) {
        SCOPED_TRACE(icon_file);
        auto pack = import(climbing(icon_file));
        ASSERT_TRUE(pack.has_value()) << pack.error().full_text();
        EXPECT_EQ(fs::path(*pack->icon_path), data / "style-pack-assets" / pack->id / "evil.png");
        ASSERT_TRUE(delete_style_pack(*store, pack->id).has_value());
        EXPECT_FALSE(fs::exists(data / "style-pack-assets" / pack->id));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "evil.png"));
    EXPECT_FALSE(fs::exists(data / "evil.png"));

    // A link planted where the pack's folder goes does not carry the icon out of the assets folder.
    fs::create_directories(work / "outside");
    fs::create_symlink(work / "outside", data / "style-pack-assets" / "clinic-pack");
    auto pack = import(climbing("assets/icon.png"));
    ASSERT_FALSE(pack.has_value());
    EXPECT_EQ(pack.error().message(),
              "write style pack icon failed: " + (data / "style-pack-assets" / "clinic-pack" / "icon.png").string());
    EXPECT_TRUE(fs::is_empty(work / "outside"));
}

// Only the entries the manifest names are read, found by their names as stored: a "\" is part of a name, and an
// entry nobody names may be huge, damaged or of an unknown method.
TEST_F(ArchiveTest, OnlyNamedEntriesAreReadByTheirStoredNames) {
    std::string manifest = kManifest;
    manifest.replace(manifest.find("\"prompt.md\""), 11, "\"text\\\\prompt.md\"");
    manifest.replace(manifest.find("\"assets/icon.png\""), 17, "\"assets\\\\icon.png\"");
    for (std::string tool : {"zip", "7z"}) {
        SCOPED_TRACE(tool);
        const fs::path src = work / ("named-" + tool);
        fs::create_directories(src);
        write_text(src / "manifest.json", manifest);
        write_text(src / "text\\prompt.md", kPrompt);
        write_text(src / "examples.json", kExamples);
        write_text(src / "assets\\icon.png", kIcon);
        // Unnamed: 20 MB of zeros (over the entry cap) and a folder with the same names as the named entries.
        write_text(src / "unused.bin", std::string(20u << 20, '\0'));
        fs::create_directories(src / "text");
        write_text(src / "text" / "prompt.md", "the wrong prompt");
        const fs::path zip = work / ("named-" + tool + ".zip");
        const std::string command =
            tool == "zip" ? "cd " + shell_quote(src.string()) + " && zip -q -r " + shell_quote(zip.string()) + " ."
                          : "cd " + shell_quote(src.string()) + " && 7z a -tzip -bd " + shell_quote(zip.string()) +
                                " . >/dev/null";
        auto [status, out] = run(command);
        ASSERT_EQ(status, 0) << out;
        auto pack = import(zip);
        ASSERT_TRUE(pack.has_value()) << pack.error().full_text();
        EXPECT_EQ(pack->prompt, kPrompt);
        ASSERT_TRUE(pack->icon_path.has_value());
        EXPECT_EQ(fs::path(*pack->icon_path).filename().string(), "icon.png");
        EXPECT_EQ(read_text(*pack->icon_path), kIcon);
        ASSERT_TRUE(delete_style_pack(*store, pack->id).has_value());
    }

    // A damaged entry nobody names changes nothing; a damaged named one is refused under its own name.
    auto damaged = [&](const std::string& name, const std::string& flipped_entry_text) {
        auto zip = raw_zip(name, {{"manifest.json", 8, kManifest, 0}, {"prompt.md", 0, kPrompt, 0},
                                  {"examples.json", 8, kExamples, 0}, {"assets/icon.png", 0, kIcon, 0},
                                  {"notes.txt", 0, "unused notes", 0}});
        std::string bytes = read_text(zip);
        bytes[bytes.find(flipped_entry_text) + 1] ^= 0x01;
        write_text(zip, bytes);
        return import(zip);
    };
    auto unused = damaged("damaged-unused", "unused notes");
    ASSERT_TRUE(unused.has_value()) << unused.error().full_text();
    ASSERT_TRUE(delete_style_pack(*store, unused->id).has_value());
    auto icon = damaged("damaged-icon", std::string(kIcon.data() + 8, 16));
    ASSERT_FALSE(icon.has_value());
    EXPECT_EQ(icon.error().message(), "read style pack icon failed: assets/icon.png");
    // An unknown method on an entry nobody names does not matter.
    auto odd = raw_zip("odd-method", {{"manifest.json", 8, kManifest, 0}, {"prompt.md", 8, kPrompt, 0},
                                      {"examples.json", 8, kExamples, 0}, {"assets/icon.png", 8, kIcon, 0},
                                      {"other.bin", 19, "x", 0}});
    auto with_odd = import(odd);
    ASSERT_TRUE(with_odd.has_value()) << with_odd.error().full_text();
}

// The entries' extended timestamp holds the time itself (seconds since the epoch, UTC), whatever the machine's
// zone; the MS-DOS fields hold the UTC date and time.
TEST_F(ArchiveTest, ExportedTimestampsAreUtc) {
    ScopedEnv zone{"TZ", "Asia/Shanghai"};
    tzset();
    const fs::path target = work / "stamped.zip";
    const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    ASSERT_TRUE(export_style_pack_to_zip(*store, "builtin.light", target.string()).has_value());
    write_text(work / "stamps.py", R"PY(
import struct, sys, time, zipfile
z = zipfile.ZipFile(sys.argv[1])
raw = open(sys.argv[1], 'rb').read()
for i in z.infolist():
    extra, at = i.extra, 0
    while at + 4 <= len(extra):
        kind, size = struct.unpack('<HH', extra[at:at + 4])
        if kind == 0x5455:
            print('central', i.filename, struct.unpack('<i', extra[at + 5:at + 9])[0])
        at += 4 + size
    name_len, extra_len = struct.unpack('<HH', raw[i.header_offset + 26:i.header_offset + 30])
    local = raw[i.header_offset + 30 + name_len:i.header_offset + 30 + name_len + extra_len]
    at = 0
    while at + 4 <= len(local):
        kind, size = struct.unpack('<HH', local[at:at + 4])
        if kind == 0x5455:
            print('local', i.filename, struct.unpack('<i', local[at + 5:at + 9])[0])
        at += 4 + size
    print('dos', i.filename, '%04d-%02d-%02dT%02d:%02d:%02d' % i.date_time)
)PY");
    auto [status, out] =
        run("TZ=UTC python3 " + shell_quote((work / "stamps.py").string()) + " " + shell_quote(target.string()));
    ASSERT_EQ(status, 0) << out;
    tzset();
    int stamps = 0;
    std::istringstream lines(out);
    for (std::string kind, name, value; lines >> kind >> name >> value;) {
        if (kind == "dos") {
            const std::string& dos = value;
            std::tm utc{};
            const time_t at = before;
            gmtime_r(&at, &utc);
            char expected[32];
            std::strftime(expected, sizeof expected, "%Y-%m-%dT%H", &utc);
            EXPECT_EQ(dos.substr(0, 13), expected) << name;
            continue;
        }
        ++stamps;
        EXPECT_NEAR(std::stoll(value), static_cast<long long>(before), 5) << kind << " " << name;
    }
    EXPECT_EQ(stamps, 6) << out;  // local and central, for the three entries
}

TEST_F(ArchiveTest, ImportingTwiceGivesTwoPacks) {
    const fs::path src = source("twice");
    auto [s, o] =
        run("cd " + shell_quote(src.string()) + " && zip -q -r " + shell_quote((work / "t.zip").string()) + " .");
    ASSERT_EQ(s, 0) << o;
    auto first = import(work / "t.zip");
    auto second = import(work / "t.zip");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id, "clinic-pack");
    EXPECT_EQ(second->id, "clinic-pack-2");
    EXPECT_EQ(store->packs_locked()[0].id, "clinic-pack-2");
    // The store file holds both.
    auto reopened = read_style_pack_list(read_text(data / "style-packs.json"));
    ASSERT_TRUE(reopened.has_value());
    EXPECT_EQ(reopened->size(), 6u);
}

// A damaged manifest or examples entry is refused under the entry's name; the reader's error beneath it says
// where in the entry it stopped.
TEST_F(ArchiveTest, DamagedEntriesReportTheirLineAndColumn) {
    std::string negative = kManifest;
    negative.replace(negative.find("\"schemaVersion\": 1"), 18, "\"schemaVersion\": -1");
    std::string comma = kManifest;
    comma.replace(comma.find("\"name\""), 0, ",");
    std::string wrong_tag = kManifest;
    wrong_tag.replace(wrong_tag.find("\"Ab\""), 4, "7");
    const std::string examples_cut = "[\n  {\"input\": \"a\"},\n  {\"input\": 5}\n]";
    struct Case {
        std::string name;
        std::string manifest;
        std::string examples;
        std::string entry;
        std::string cause;
    } cases[] = {
        {"negative schema version", negative, kExamples, "manifest.json",
         "invalid value: integer `-1`, expected u32 at line 2 column 21"},
        {"stray comma", comma, kExamples, "manifest.json", "key must be a string at line 4 column 3"},
        {"number among the tags", wrong_tag, kExamples, "manifest.json",
         "invalid type: integer `7`, expected a string at line 9 column 38"},
        {"number as an input", kManifest, examples_cut, "examples.json",
         "invalid type: integer `5`, expected a string at line 3 column 13"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto zip = raw_zip("damaged" + std::to_string(&c - cases),
                           {{"manifest.json", 8, c.manifest, 0}, {"prompt.md", 8, kPrompt, 0},
                            {"examples.json", 8, c.examples, 0}, {"assets/icon.png", 8, kIcon, 0}});
        auto pack = import(zip);
        ASSERT_FALSE(pack.has_value());
        EXPECT_EQ(pack.error().message(), "decode style pack zip entry failed: " + c.entry);
        ASSERT_NE(pack.error().source(), nullptr);
        EXPECT_EQ(pack.error().source()->message(), c.cause);
    }
}

TEST(ArchiveManifest, ReaderCases) {
    const std::string base =
        R"("schemaVersion":1,"id":"i","name":"","description":"d","version":"v","baseMode":"raw","tags":[],)"
        R"("promptFile":"p","examplesFile":"e")";
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    } cases[] = {
        {"{" + base + "}", ""},
        {"{" + base + "}\r\n\t \n", ""},
        {"{" + base + R"(,"orionPackId":"o","x":{"y":[1]}})", ""},
        {"{" + base + R"(,"originPackId":"a","origin_pack_id":"b"})",
         "duplicate field `originPackId` at line 1 column 168"},
        {"{" + base + R"(,"orion_author_login":"a","orionAuthorLogin":"b"})",
         "duplicate field `originAuthorLogin` at line 1 column 176"},
        {R"({"schemaVersion":1,"id":"i","name":"","description":"d","version":"v","baseMode":"raw","promptFile":"p","examplesFile":"e"})",
         "missing field `tags` at line 1 column 123"},
        {"{}", "missing field `schemaVersion` at line 1 column 2"},
        {"{" + base.substr(base.find("\"id\"")) + "}", "missing field `schemaVersion` at line 1 column 115"},
        {R"({"schemaVersion":2,)" + base.substr(base.find("\"id\"")) + "}", ""},
        {R"({"schemaVersion":-1,)" + base.substr(base.find("\"id\"")) + "}",
         "invalid value: integer `-1`, expected u32 at line 1 column 19"},
        {R"({"schemaVersion":1.5,)" + base.substr(base.find("\"id\"")) + "}",
         "invalid type: floating point `1.5`, expected u32 at line 1 column 20"},
        {R"({"schemaVersion":4294967296,)" + base.substr(base.find("\"id\"")) + "}",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
        {"{" + std::string(base).replace(base.find("\"raw\""), 5, "\"Raw\"") + "}",
         "unknown variant `Raw`, expected one of `raw`, `light`, `structured`, `formal` at line 1 column 86"},
        {"{" + std::string(base).replace(base.find("\"raw\""), 5, R"({"raw":null})") + "}",
         "invalid type: map, expected a mode name at line 1 column 81"},
        {"[1,\"i\",\"n\",\"d\",null,\"v\",{\"light\":null},[],\"p\",\"e\",null,null,null]", "x"},
        {"{" + std::string(base).replace(base.find("\"name\":\"\""), 9, "\"name\":null") + "}",
         "invalid type: null, expected a string at line 1 column 39"},
        {"{" + base + "} {}", "x"},
        {"[1,\"i\",\"n\",\"d\",null,\"v\",\"light\",[],\"p\",\"e\",null,null,null]", ""},
        {"[1,\"i\",\"n\",\"d\",null,\"v\",\"light\",[],\"p\",\"e\",null,null]", "x"},
        {"[1,\"i\",\"n\",\"d\",null,\"v\",\"light\",[],\"p\",\"e\",null,null,null,\"o\",\"a\",null]", "x"},
        {"\"text\"", "invalid type: string \"text\", expected struct StylePackArchiveManifest at line 1 column 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = read_style_pack_archive_manifest(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(m.has_value()) << m.error().message();
        } else {
            ASSERT_FALSE(m.has_value());
            if (c.error != "x") {
                EXPECT_EQ(m.error().message(), c.error);
            }
        }
    }
    auto aliased = read_style_pack_archive_manifest("{" + base + R"(,"orion_pack_id":"o","origin_author_login":"a"})");
    ASSERT_TRUE(aliased.has_value());
    EXPECT_EQ(aliased->origin_pack_id, "o");
    EXPECT_EQ(aliased->origin_author_login, "a");
    auto array = read_style_pack_archive_manifest(
        "[7,\"i\",\"n\",\"d\",\"au\",\"v\",\"formal\",[\"t\"],\"p\",\"e\",\"ic\",\"m\",\"c\",\"o\"]");
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(array->schema_version, 7u);
    EXPECT_EQ(array->icon_file, "ic");
    EXPECT_EQ(array->origin_pack_id, "o");
    EXPECT_EQ(array->origin_author_login, std::nullopt);

    // What the encoder writes reads back equal.
    StylePackArchiveManifest full = *array;
    full.origin_author_login = "login";
    auto text = encode_style_pack_manifest(full);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(read_style_pack_archive_manifest(*text), full);
}

}  // namespace
}  // namespace qm::stylepacks
