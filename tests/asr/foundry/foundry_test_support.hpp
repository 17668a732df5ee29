#pragma once
// Shared pieces of the Foundry Local tests: a runtime on a private folder, packages made with `zip` from the
// signed test DLLs, a loopback package feed, and the stand-in core library placed in the runtime folder.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asr/foundry/code_signing_fixture.hpp"
#include "asr/foundry/foundry_provisioning.hpp"
#include "asr/foundry/foundry_runtime.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace qm::testsupport {

namespace fs = std::filesystem;

// Zips the files (archive name -> source file) into `out` with Info-ZIP; `method` is passed as -Z.
inline void make_package(const fs::path& out, const std::vector<std::pair<std::string, fs::path>>& files,
                         const std::string& method = "deflate") {
    const fs::path tree = out.string() + ".tree";
    fs::remove_all(tree);
    for (const auto& [name, source] : files) {
        fs::create_directories((tree / name).parent_path());
        if (source.empty()) write_text(tree / name, "<package/>");
        else fs::copy_file(source, tree / name, fs::copy_options::overwrite_existing);
    }
    fs::remove(out);
    const std::string cmd = "cd '" + tree.string() + "' && zip -q -r -Z " + method + " '" + out.string() + "' .";
    if (std::system(cmd.c_str()) != 0) std::abort();
    fs::remove_all(tree);
}

// The three runtime packages, each with its DLL (signed by the test publisher) and a managed assembly beside it.
inline std::map<std::string, fs::path> good_packages(const fs::path& dir, const std::string& signed_file = "good.dll") {
    std::map<std::string, fs::path> out;
    for (const auto& p : asr::foundry::kFoundryRuntimePackages) {
        const fs::path file = dir / (std::string(p.id) + ".nupkg");
        make_package(file, {{"runtimes/win-x64/native/" + std::string(p.dll), signed_dlls() / signed_file},
                            {"lib/net8.0/Managed.dll", signed_dlls() / "plain.dll"},
                            {std::string(p.id) + ".nuspec", {}}});
        out[std::string(p.id)] = file;
    }
    return out;
}

// A NuGet v3 feed on 127.0.0.1: "/v3/index.json" names "/flat" (no trailing slash) as the package base address;
// packages are served at their flat-container addresses. `routes` may replace any answer by path.
class FakeFeed {
public:
    using Route = std::function<CannedResponse()>;
    explicit FakeFeed(std::map<std::string, fs::path> packages) : packages_(std::move(packages)) {
        server_ = std::make_unique<FakeHttpServer>([this](const RecordedRequest& r) { return answer(r); });
    }
    std::string index_url() const { return server_->base() + "/v3/index.json"; }
    std::vector<RecordedRequest> requests() const { return server_->requests(); }
    void route(const std::string& path, Route r) {
        std::lock_guard lock(mutex_);
        routes_[path] = std::move(r);
    }

private:
    CannedResponse answer(const RecordedRequest& r) {
        const std::string path = r.target();
        {
            std::lock_guard lock(mutex_);
            if (auto it = routes_.find(path); it != routes_.end()) return it->second();
        }
        if (path == "/v3/index.json")
            return {200, R"({"version":"3.0.0","resources":[{"@id":"x","@type":"SearchQueryService"},)"
                         R"({"@id":")" + server_->base() + R"(/flat","@type":"PackageBaseAddress/3.0.0"}]})"};
        for (const auto& [id, file] : packages_) {
            for (const auto& p : asr::foundry::kFoundryRuntimePackages)
                if (p.id == id && path == "/flat/" + asr::foundry::nuget_package_url("", id, p.version).substr(1))
                    return {200, slurp(file)};
        }
        return {404, "not found"};
    }

    std::map<std::string, fs::path> packages_;
    std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::unique_ptr<FakeHttpServer> server_;
};

// A runtime whose Foundry Local folder is <dir>/foundry-local, trusting the test root, stalls found after 1 s.
inline std::shared_ptr<asr::FoundryLocalRuntime> make_runtime(const fs::path& dir, std::string nuget_index = {},
                                                              std::string nightly_index = {}) {
    asr::foundry::FoundryNativeConfig c;
    const fs::path root = dir / "foundry-local";
    c.foundry_local_dir = [root]() -> Result<fs::path> {
        fs::create_directories(root);
        return root;
    };
    c.nuget_index_url = std::move(nuget_index);
    c.nightly_index_url = std::move(nightly_index);
    c.trusted_roots = [] { return signed_dlls().root_pem; };
    c.stall_timeout = std::chrono::seconds(1);
    auto rt = std::make_shared<asr::FoundryLocalRuntime>(std::move(c));
    rt->temp_root = dir / "tmp";
    return rt;
}

// Puts the three DLL names and the stand-in core library into the runtime folder.
inline fs::path install_fake_runtime(const fs::path& dir) {
    const fs::path runtime = dir / "foundry-local" / "runtime";
    fs::create_directories(runtime);
    for (const auto& p : asr::foundry::kFoundryRuntimePackages) write_text(runtime / std::string(p.dll), "dll");
    fs::copy_file(QM_FAKE_FOUNDRY_CORE, asr::foundry::foundry_core_library_path(runtime),
                  fs::copy_options::overwrite_existing);
    return runtime;
}

inline fs::path fake_app_data(const fs::path& dir) { return dir / "foundry-local" / "app-data"; }
inline void fake_control(const fs::path& dir, const std::string& json) {
    fs::create_directories(fake_app_data(dir));
    write_text(fake_app_data(dir) / "fake-control.json", json);
}
// A command of the stand-in held until the test lets it go: it answers once let_go() was called, or when the hold
// ends (also when an assert ends a test early). The hold is the stand-in's whole control while it lasts.
class HeldCommand {
public:
    HeldCommand(const fs::path& dir, const std::string& command) : file_(dir / ("let-go-" + command)) {
        fs::remove(file_);
        fake_control(dir, R"({"hold": {")" + command + R"(": ")" + file_.string() + R"("}})");
    }
    ~HeldCommand() { let_go(); }
    HeldCommand(const HeldCommand&) = delete;
    HeldCommand& operator=(const HeldCommand&) = delete;
    void let_go() {
        if (!fs::exists(file_)) write_text(file_, "");
    }

private:
    fs::path file_;
};

// The commands the stand-in received, one per line: "<command> <data>".
inline std::vector<std::string> fake_calls(const fs::path& dir) {
    std::vector<std::string> out;
    std::istringstream in(slurp(fake_app_data(dir) / "fake-calls.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}
inline std::vector<std::string> fake_commands(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& l : fake_calls(dir)) out.push_back(l.substr(0, l.find(' ')));
    return out;
}

}  // namespace qm::testsupport
