#include "asr/sherpa/onnx_metadata.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string_view>

namespace qm::asr {
namespace {

constexpr std::uint64_t kMetadataField = 14;
constexpr std::uint64_t kGraphField = 7;
constexpr std::uint64_t kMaxMetadataEntry = 64u << 20;

class Reader {
public:
    Reader(std::istream& in, std::uint64_t size) : in_(in), size_(size) {}
    std::uint64_t position() const { return pos_; }
    bool at_end() const { return pos_ >= size_; }

    std::optional<std::uint64_t> varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            char c;
            if (pos_ >= size_ || !in_.get(c)) return std::nullopt;
            ++pos_;
            const auto byte = static_cast<std::uint8_t>(c);
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return value;
        }
        return std::nullopt;
    }
    bool skip(std::uint64_t n) {
        if (n > size_ - pos_) return false;
        in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
        pos_ += n;
        return static_cast<bool>(in_);
    }
    std::optional<std::string> bytes(std::uint64_t n) {
        if (n > size_ - pos_) return std::nullopt;
        std::string s(n, '\0');
        if (n > 0 && !in_.read(s.data(), static_cast<std::streamsize>(n))) return std::nullopt;
        pos_ += n;
        return s;
    }

private:
    std::istream& in_;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
};

// Parses one metadata entry record (key = field 1, value = field 2) held in memory.
bool parse_entry(std::string_view data, std::string& key, std::string& value) {
    std::size_t i = 0;
    auto varint = [&](std::uint64_t& out) {
        out = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (i >= data.size()) return false;
            const auto byte = static_cast<std::uint8_t>(data[i++]);
            out |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return true;
        }
        return false;
    };
    while (i < data.size()) {
        std::uint64_t tag;
        if (!varint(tag)) return false;
        const auto field = tag >> 3;
        const auto wire = tag & 7;
        if (wire != 2) {
            std::uint64_t ignored;
            if (wire == 0) {
                if (!varint(ignored)) return false;
                continue;
            }
            return false;
        }
        std::uint64_t len;
        if (!varint(len) || len > data.size() - i) return false;
        const std::string_view piece = data.substr(i, len);
        i += len;
        if (field == 1) key.assign(piece);
        else if (field == 2) value.assign(piece);
    }
    return true;
}

}  // namespace

Result<OnnxModelInfo> read_onnx_model_info(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return fail(fmt::format("read model file failed: {}", path.string()), ec);
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(fmt::format("read model file failed: {}", path.string()),
                         std::make_error_code(std::errc::permission_denied));
    const auto damaged = [&] { return fail(fmt::format("model file is damaged: {}", path.string())); };
    if (size == 0) return damaged();

    Reader r(in, size);
    OnnxModelInfo info;
    while (!r.at_end()) {
        auto tag = r.varint();
        if (!tag || *tag == 0) return damaged();
        const auto field = *tag >> 3;
        switch (*tag & 7) {
            case 0:
                if (!r.varint()) return damaged();
                break;
            case 1:
                if (!r.skip(8)) return damaged();
                break;
            case 5:
                if (!r.skip(4)) return damaged();
                break;
            case 2: {
                auto len = r.varint();
                if (!len) return damaged();
                if (field == kMetadataField) {
                    if (*len > kMaxMetadataEntry) return damaged();
                    auto data = r.bytes(*len);
                    if (!data) return damaged();
                    std::string key, value;
                    if (!parse_entry(*data, key, value)) return damaged();
                    info.metadata[key] = value;
                } else {
                    if (field == kGraphField) info.has_graph = true;
                    if (!r.skip(*len)) return damaged();
                }
                break;
            }
            default:
                return damaged();
        }
    }
    if (!info.has_graph) return damaged();
    return info;
}

}  // namespace qm::asr
