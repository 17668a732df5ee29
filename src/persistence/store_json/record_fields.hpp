#pragma once
// One field table per stored record, used both to read it and to write it, so the two cannot drift apart. A
// record type R gets a specialisation of `RecordFields<R>`:
//
//   template <> struct store_json::RecordFields<MedicalTodoItem> {
//       static constexpr std::string_view name = "MedicalTodoItem";   // "expected struct MedicalTodoItem"
//       template <class Record, class Visit>
//       static void each(Record& t, Visit&& field) {                  // in the file's key order
//           field("id", t.id);
//           field("dueDate", t.due_date);                             // optional: null when absent
//           field(Field("lastNotifiedDate").omitted_when_absent(), t.last_notified_date);
//           field(Field("completed").or_default(), t.completed);      // a missing key keeps the preset value
//           field(Field("originPackId").also_read_as("orionPackId"), t.origin);  // other accepted spellings
//       }
//   };
//
// A table may give `static R preset()`: the record reading starts from (what missing keys keep); else R{}.
//
// Reading (`read_record<R>`) goes through json::StructReader: unknown keys are skipped, a missing required key is
// "missing field `x`", std::optional members are absent when missing or null. Writing (`write_record<R>`) gives the
// members in table order through json::Writer.
#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qm::store_json {

// One key of a field table and its rules.
struct Field {
    std::string_view key;
    bool keeps_default = false;  // reading: a missing key keeps the record's preset value
    bool omits_absent = false;   // writing: an absent optional member is not written (else it is null)
    std::array<std::string_view, 3> aliases{};  // reading: other keys accepted for the member (never written)

    constexpr Field(const char* k) : key(k) {}  // NOLINT: a bare key reads as a field with the default rules
    constexpr explicit Field(std::string_view k) : key(k) {}
    constexpr Field or_default() const {
        Field f = *this;
        f.keeps_default = true;
        return f;
    }
    // Up to three other spellings, in any number of calls.
    constexpr Field also_read_as(std::string_view other) const {
        Field f = *this;
        for (auto& a : f.aliases) {
            if (a.empty()) {
                a = other;
                return f;
            }
        }
        std::abort();  // a fourth spelling: widen `aliases`
    }
    constexpr Field omitted_when_absent() const {
        Field f = *this;
        f.omits_absent = true;
        return f;
    }
};

template <class R>
struct RecordFields;

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// The record from its object (or array) form.
template <class R>
json::Result<R> read_record(json::Reader& r) {
    R record{};
    if constexpr (requires { RecordFields<R>::preset(); }) record = RecordFields<R>::preset();
    json::StructReader reader(RecordFields<R>::name);
    RecordFields<R>::each(record, [&reader](const Field& f, auto& member) {
        reader.field(f.key, member);
        for (std::string_view a : f.aliases) {
            if (!a.empty()) reader.alias(a);
        }
        if (f.keeps_default) reader.or_default();
    });
    if (auto ok = reader.read(r); !ok) return json::fail(std::move(ok.error()));
    return record;
}

// The record as an object, its members in table order.
template <class R>
void write_record(json::Writer& w, const R& record) {
    w.begin_object();
    RecordFields<R>::each(record, [&w](const Field& f, const auto& member) {
        using M = std::remove_cvref_t<decltype(member)>;
        if constexpr (detail::is_optional<M>::value) {
            if (f.omits_absent && !member) return;
        }
        w.field(f.key, member);
    });
    w.end_object();
}

}  // namespace qm::store_json

// A record with a field table reads and writes as a member of other records and in lists, like any other value.
namespace qm::json {
template <class R>
    requires requires { qm::store_json::RecordFields<R>::name; }
struct Decode<R> {
    static Result<R> read(Reader& r) { return qm::store_json::read_record<R>(r); }
};
template <class R>
    requires requires { qm::store_json::RecordFields<R>::name; }
struct Encode<R> {
    static void write(Writer& w, const R& v) { qm::store_json::write_record<R>(w, v); }
};
}  // namespace qm::json
