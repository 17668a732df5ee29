// The medical workspace's readers of outside input on any bytes. The first byte picks the reader:
//   0: an image file (PNG, JPEG, WebP, BMP) decoded under a memory limit (smaller than the case images' own, so
//      that each input stays quick) and, when it decodes, fitted into the thumbnail box and written as PNG;
//   1..4: a store file of cases, to-dos, action keywords or face projects: whatever is read, written and read
//         again, is the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "image/image.hpp"
#include "json/reader.hpp"
#include "medical/action_keywords.hpp"
#include "medical/case_images.hpp"
#include "medical/cases.hpp"
#include "medical/face_advice.hpp"
#include "medical/memos_todos.hpp"
#include "persistence/store_json/store_file.hpp"

namespace {

using namespace qm::medical;

template <class T>
void round_trip(const StoreCodec<T>& codec, std::string_view text) {
    auto first = qm::json::read_text(text, codec.read);
    if (!first) return;
    auto written = encode_store_document(codec, *first);
    auto again = qm::json::read_text(written, codec.read);
    if (!again || !(*again == *first)) std::abort();
}

StoreCodec<std::vector<MedicalFaceProject>> projects_codec() {
    StoreCodec<std::vector<MedicalFaceProject>> codec;
    codec.read = [](qm::json::Reader& r) -> qm::json::Result<std::vector<MedicalFaceProject>> {
        auto any = r.read_any();
        if (!any) return qm::json::fail(any.error());
        auto list = face_projects_from_value(*any);
        if (!list) return qm::json::fail(list.error());
        return *list;
    };
    codec.write = [](qm::json::Writer& w, const std::vector<MedicalFaceProject>& list) {
        w.raw(face_projects_json(list));
    };
    codec.empty = [] { return std::vector<MedicalFaceProject>{}; };
    return codec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] % 5) {
        case 0: {
            auto decoded = qm::image::decode_rgba(rest, qm::image::DecodeLimits{16u << 20});
            if (!decoded) break;
            if (decoded->pixels.size() != std::size_t(decoded->width) * decoded->height * 4) std::abort();
            auto box = qm::image::fit_into(decoded->width, decoded->height, kThumbnailBox, kThumbnailBox);
            auto small = qm::image::resize_area(*decoded, box.width, box.height);
            if (!qm::image::encode_png(small)) std::abort();
            break;
        }
        case 1: round_trip(cases_codec(), text); break;
        case 2: round_trip(todos_codec(), text); break;
        case 3: {
            auto list = action_keywords_from_value(qm::json::parse(text).value_or(nlohmann::json()));
            if (list && merge_action_keywords(*list).size() != 4) std::abort();
            break;
        }
        case 4: round_trip(projects_codec(), text); break;
    }
    return 0;
}
