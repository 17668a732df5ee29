#pragma once
// Byte-for-byte fixtures of the stores' files: the bytes a store writes are checked against a file kept under a
// suite's fixtures/ folder, or, with QM_WRITE_STORE_FIXTURES=1 set (only ever from a known-good build), kept as
// that file instead. Header-only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "support/temp_dir.hpp"

namespace qm::testsupport {

class ByteFixtures {
public:
    explicit ByteFixtures(std::filesystem::path dir) : dir_(std::move(dir)) {}

    static bool writing() { return std::getenv("QM_WRITE_STORE_FIXTURES") != nullptr; }

    std::string text(const std::string& name) const { return read_text(dir_ / name); }

    // Either keeps the bytes as the fixture, or checks them against it.
    void settle(const std::string& bytes, const std::string& name) const {
        if (writing()) {
            write_text(dir_ / name, bytes);
            return;
        }
        EXPECT_EQ(bytes, text(name)) << name;
    }

    // A file the program did not write itself (<name>.in.json: keys in another order, unknown keys, left-out
    // members, the positional form, other spellings the readers accept) is read by `read` and written by `write`;
    // what comes out is pinned as <name>.out.json (<name>.<form>.out.json for a second written form).
    template <class Read, class Write>
    void settle_foreign(const std::string& name, Read&& read, Write&& write, const std::string& form = "") const {
        auto record = read(text(name + ".in.json"));
        ASSERT_TRUE(record) << name << ": " << record.error().message();
        settle(write(*record), name + (form.empty() ? "" : "." + form) + ".out.json");
    }

private:
    std::filesystem::path dir_;
};

}  // namespace qm::testsupport
