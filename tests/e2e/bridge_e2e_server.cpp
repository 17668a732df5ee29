// Serves the end-to-end test page over the page bridge with one test command, until standard input closes.
// Prints one JSON line first: {"origin": "...", "mainUrl": "..."} (the main window's address with its token).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/atomic_file.hpp"
#include "framework/app.hpp"
#include "framework/assets.hpp"

using namespace qm::framework;
using namespace qm::commands;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bridge_e2e_server <page folder>\n");
        return 2;
    }
    std::string page_dir = argv[1];
    std::vector<std::string> storage;
    std::vector<std::pair<std::string, std::string>> page_files = {{"/e2e.html", "e2e.html"}, {"/e2e.js", "e2e.js"}};
    storage.reserve(page_files.size());
    std::vector<Asset> assets(embedded_assets().begin(), embedded_assets().end());
    for (const auto& [url, file] : page_files) {
        auto bytes = qm::read_file_bytes(page_dir + "/" + file);
        if (!bytes) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 2;
        }
        storage.push_back(std::move(*bytes));
        assets.push_back(Asset{url, storage.back(), mime_for_path(url)});
    }

    AppConfig config;
    config.product_name = "青禾智语输入法";
    config.version = "1.0.54";
    config.identifier = "com.example.quillmate-e2e";
    WindowConfig main;
    main.label = "main";
    main.url = "e2e.html";
    config.windows = {main};
    config.assets = assets;
    config.csp = standard_csp(CspHosts{"accounts.example.test", "fonts.example.test", "fontfiles.example.test"});
    config.permissions = {PermissionSet{"default", {"main"}, {PermissionGroup::Application, PermissionGroup::Events}}};
    // QM_E2E_DISPLAY=1 opens the page in a real window when a display is there (manual checks of the display
    // back end); the browser test itself always runs headless.
    if (const char* display = std::getenv("QM_E2E_DISPLAY"); display && std::string(display) == "1") {
        config.allow_display = true;
        main.visible = true;
        config.windows = {main};
    }

    CommandTable table;
    table.add_sync("e2e_echo", [](Call& call) -> Reply {
        auto text = call.arg<std::string>("text");
        if (!text) return reject(text.error());
        std::fprintf(stderr, "e2e_echo called from %s\n", call.window_label().c_str());
        auto sent = call.app().emit_to(call.window_label(), "e2e:pong",
                                       nlohmann::json{{"text", *text}, {"label", call.window_label()}});
        if (!sent) return reject(sent.error().message());
        return reply_json(nlohmann::json{{"echo", *text}, {"label", call.window_label()}});
    });

    Builder builder(config);
    builder.invoke_handler(table.invoke_handler());
    auto app = builder.build();
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().full_text().c_str());
        return 1;
    }
    auto handle = app->handle();
    auto code = app->run([&](AppHandle& h, RunEvent& e) {
        if (e.kind != RunEvent::Kind::Ready) return;
        nlohmann::json line = {{"origin", h.bridge_origin()}, {"mainUrl", h.get_window("main")->url()}};
        std::printf("%s\n", line.dump().c_str());
        std::fflush(stdout);
        std::thread([h] {
            std::string ignored;
            while (std::getline(std::cin, ignored)) {
            }
            h.exit(0);
        }).detach();
    });
    if (!code) {
        std::fprintf(stderr, "%s\n", code.error().full_text().c_str());
        return 1;
    }
    return *code;
}
