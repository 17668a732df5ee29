#pragma once
// A workspace in a private folder: the application data folder is <tmp>/com.tarnwick.quillmate, the signed-in
// account is whatever the test sets, and the clock is a manual one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/clock.hpp"
#include "medical/workspace.hpp"
#include "support/temp_dir.hpp"

namespace qm::medical::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void spit(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string golden(const std::string& name) {
    std::string text = slurp(fs::path(QM_MEDICAL_GOLDEN_DIR) / name);
    while (!text.empty() && text.back() == '\n') text.pop_back();  // the stores write no final line break
    return text;
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class WorkspaceTest : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::optional<std::string> account;
    std::shared_ptr<Workspace> ws;

    void SetUp() override {
        WorkspaceServices options;
        fs::path base = tmp.path() / "com.tarnwick.quillmate";
        options.app_data_dir = [base]() -> Result<fs::path> { return base; };
        options.account_id = [this] { return account; };
        options.clock = clock;
        ws = std::make_shared<Workspace>(std::move(options));
    }
    fs::path app_dir() const { return tmp.path() / "com.tarnwick.quillmate"; }
    fs::path workspace_dir() const { return app_dir() / "工作后台"; }
    fs::path shared_root() const { return app_dir() / "学习知识库"; }
};

}  // namespace qm::medical::testing
