// The reader over an in-memory value, and the parts shared by both readers.
#include <limits>

#include "json/reader.hpp"

namespace qm::json {

// ---------------------------------------------------------------------------------------------------------------
// Numbers fitted to their types (shared by both readers)

Unexpected Number::unexpected() const {
    switch (kind) {
        case Kind::Unsigned: return Unexpected::of_unsigned(u);
        case Kind::Signed: return Unexpected::of_signed(i);
        case Kind::Float: return Unexpected::of_float(f);
    }
    return Unexpected::other("number");
}

namespace {

template <class T>
Result<T> fit_integer(Reader& r, std::string_view expected) {
    auto n = r.read_number(expected);
    if (!n) return fail(n.error());
    constexpr auto max = std::numeric_limits<T>::max();
    constexpr auto min = std::numeric_limits<T>::min();
    switch (n->kind) {
        case Number::Kind::Unsigned:
            if (n->u <= static_cast<std::uint64_t>(max)) return static_cast<T>(n->u);
            return fail(r.locate(Error(msg::invalid_value(Unexpected::of_unsigned(n->u), expected))));
        case Number::Kind::Signed:
            if (n->i >= 0 && static_cast<std::uint64_t>(n->i) <= static_cast<std::uint64_t>(max))
                return static_cast<T>(n->i);
            if constexpr (std::is_signed_v<T>) {
                if (n->i < 0 && n->i >= static_cast<std::int64_t>(min)) return static_cast<T>(n->i);
            }
            return fail(r.locate(Error(msg::invalid_value(Unexpected::of_signed(n->i), expected))));
        case Number::Kind::Float:
            return fail(r.locate(Error(msg::invalid_type(Unexpected::of_float(n->f), expected))));
    }
    return fail(r.locate(Error(msg::invalid_type(n->unexpected(), expected))));
}

double as_double(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned: return static_cast<double>(n.u);
        case Number::Kind::Signed: return static_cast<double>(n.i);
        case Number::Kind::Float: return n.f;
    }
    return 0;
}

}  // namespace

Result<std::uint8_t> Reader::read_u8() { return fit_integer<std::uint8_t>(*this, "u8"); }
Result<std::uint16_t> Reader::read_u16() { return fit_integer<std::uint16_t>(*this, "u16"); }
Result<std::uint32_t> Reader::read_u32() { return fit_integer<std::uint32_t>(*this, "u32"); }
Result<std::uint64_t> Reader::read_u64() { return fit_integer<std::uint64_t>(*this, "u64"); }
Result<std::int32_t> Reader::read_i32() { return fit_integer<std::int32_t>(*this, "i32"); }
Result<std::int64_t> Reader::read_i64() { return fit_integer<std::int64_t>(*this, "i64"); }

Result<double> Reader::read_f64() {
    auto n = read_number("f64");
    if (!n) return fail(n.error());
    return as_double(*n);
}

Result<float> Reader::read_f32() {
    auto n = read_number("f32", true);
    if (!n) return fail(n.error());
    if (n->kind == Number::Kind::Unsigned) return static_cast<float>(n->u);
    if (n->kind == Number::Kind::Signed) return static_cast<float>(n->i);
    return static_cast<float>(n->f);
}

// ---------------------------------------------------------------------------------------------------------------
// ValueReader

Unexpected unexpected_of(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return Unexpected::null();
        case nlohmann::json::value_t::boolean: return Unexpected::of_bool(value.get<bool>());
        case nlohmann::json::value_t::number_unsigned: return Unexpected::of_unsigned(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: {
            auto v = value.get<std::int64_t>();
            if (v >= 0) return Unexpected::of_unsigned(static_cast<std::uint64_t>(v));
            return Unexpected::of_signed(v);
        }
        case nlohmann::json::value_t::number_float: return Unexpected::of_float(value.get<double>());
        case nlohmann::json::value_t::string: return Unexpected::of_str(value.get<std::string>());
        case nlohmann::json::value_t::array: return Unexpected::seq();
        case nlohmann::json::value_t::object: return Unexpected::map();
        default: return Unexpected::other("binary data");
    }
}

namespace {

Error invalid_type(const nlohmann::json& found, std::string_view expected) {
    return Error(msg::invalid_type(unexpected_of(found), expected));
}

}  // namespace

Result<bool> ValueReader::read_bool() {
    if (current_->is_boolean()) return current_->get<bool>();
    return fail(invalid_type(*current_, "a boolean"));
}

Result<std::string> ValueReader::read_string(std::string_view expected) {
    if (current_->is_string()) return current_->get<std::string>();
    return fail(invalid_type(*current_, expected));
}

Result<Number> ValueReader::read_number(std::string_view expected, bool) {
    Number n;
    switch (current_->type()) {
        case nlohmann::json::value_t::number_unsigned:
            n.kind = Number::Kind::Unsigned;
            n.u = current_->get<std::uint64_t>();
            return n;
        case nlohmann::json::value_t::number_integer: {
            auto v = current_->get<std::int64_t>();
            if (v >= 0) {
                n.kind = Number::Kind::Unsigned;
                n.u = static_cast<std::uint64_t>(v);
            } else {
                n.kind = Number::Kind::Signed;
                n.i = v;
            }
            return n;
        }
        case nlohmann::json::value_t::number_float:
            n.kind = Number::Kind::Float;
            n.f = current_->get<double>();
            return n;
        default: return fail(invalid_type(*current_, expected));
    }
}

Result<bool> ValueReader::read_null() { return current_->is_null(); }

Status ValueReader::skip_value() { return {}; }

Result<nlohmann::json> ValueReader::read_any() { return *current_; }

Result<std::size_t> ValueReader::read_variant(std::span<const std::string_view> names) {
    std::string name;
    const nlohmann::json* member = nullptr;
    if (current_->is_string()) {
        name = current_->get<std::string>();
    } else if (current_->is_object()) {
        if (current_->size() != 1)
            return fail(Error(msg::invalid_value(Unexpected::map(), "map with a single key")));
        auto it = current_->begin();
        name = it.key();
        member = &it.value();
    } else {
        return fail(invalid_type(*current_, "string or map"));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] != name) continue;
        if (member && !member->is_null()) return fail(invalid_type(*member, "unit"));
        return i;
    }
    return fail(Error(msg::unknown_variant(name, names)));
}

Status ValueReader::begin_seq(std::string_view expected) {
    if (!current_->is_array()) return fail(invalid_type(*current_, expected));
    frames_.push_back(Frame{current_, 0, current_->end()});
    return {};
}

Result<bool> ValueReader::next_element() {
    if (frames_.empty()) return false;
    Frame& f = frames_.back();
    if (f.index >= f.container->size()) return false;
    current_ = &(*f.container)[f.index++];
    return true;
}

Status ValueReader::end_seq() {
    if (frames_.empty()) return {};
    Frame f = frames_.back();
    frames_.pop_back();
    current_ = f.container;
    if (f.index < f.container->size())
        return fail(Error(msg::invalid_length(f.container->size(), "fewer elements in array")));
    return {};
}

Status ValueReader::begin_map(std::string_view expected) {
    if (!current_->is_object()) return fail(invalid_type(*current_, expected));
    frames_.push_back(Frame{current_, 0, current_->begin()});
    return {};
}

Result<std::optional<std::string>> ValueReader::next_key() {
    if (frames_.empty()) return std::optional<std::string>{};
    Frame& f = frames_.back();
    if (f.member == f.container->end()) return std::optional<std::string>{};
    std::string key = f.member.key();
    f.pending = &f.member.value();
    ++f.member;
    ++f.index;
    return std::optional<std::string>(std::move(key));
}

Status ValueReader::begin_value() {
    if (!frames_.empty() && frames_.back().pending) current_ = frames_.back().pending;
    return {};
}

Status ValueReader::end_map() {
    if (frames_.empty()) return {};
    Frame f = frames_.back();
    frames_.pop_back();
    current_ = f.container;
    if (f.member != f.container->end())
        return fail(Error(msg::invalid_length(f.container->size(), "fewer elements in map")));
    return {};
}

Result<Form> ValueReader::begin_struct(std::string_view expected) {
    if (current_->is_array()) {
        frames_.push_back(Frame{current_, 0, current_->end()});
        return Form::Array;
    }
    if (current_->is_object()) {
        frames_.push_back(Frame{current_, 0, current_->begin()});
        return Form::Object;
    }
    return fail(invalid_type(*current_, expected));
}

// ---------------------------------------------------------------------------------------------------------------
// StructReader

StructReader::StructReader(std::string_view name) : name_(name), expected_("struct " + std::string(name)) {}

StructReader& StructReader::alias(std::string_view other_key) {
    if (!members_.empty()) members_.back().aliases.emplace_back(other_key);
    return *this;
}

StructReader& StructReader::or_default() {
    if (!members_.empty()) members_.back().rule = Missing::Keep;
    return *this;
}

StructReader& StructReader::or_default(std::function<void()> set_when_missing_from_object) {
    or_default();
    if (!members_.empty()) members_.back().missing_from_object = std::move(set_when_missing_from_object);
    return *this;
}

StructReader& StructReader::required() {
    if (!members_.empty()) members_.back().rule = Missing::Required;
    return *this;
}

StructReader& StructReader::all_or_default() {
    for (auto& m : members_) m.rule = Missing::Keep;
    return *this;
}

std::optional<std::size_t> StructReader::find(std::string_view key) const {
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (members_[i].key == key) return i;
        for (const auto& a : members_[i].aliases)
            if (a == key) return i;
    }
    return std::nullopt;
}

Status StructReader::read_members(Reader& r) const {
    std::vector<bool> seen(members_.size(), false);
    for (;;) {
        auto key = r.next_key();
        if (!key) return fail(key.error());
        if (!*key) break;
        auto idx = find(**key);
        if (!idx) {
            if (auto st = r.begin_value(); !st) return st;
            if (auto st = r.skip_value(); !st) return st;
            continue;
        }
        const Member& m = members_[*idx];
        if (seen[*idx]) return fail(Error(msg::duplicate_field(m.key)));
        if (auto st = r.begin_value(); !st) return st;
        if (auto st = m.read(r); !st) return st;
        seen[*idx] = true;
    }
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (seen[i]) continue;
        const Member& m = members_[i];
        switch (m.rule) {
            case Missing::Required: return fail(Error(msg::missing_field(m.key)));
            case Missing::AbsentInObject:
                if (m.reset) m.reset();
                break;
            case Missing::Keep:
                if (m.missing_from_object) m.missing_from_object();
                break;
        }
    }
    return {};
}

Status StructReader::read_elements(Reader& r) const {
    for (std::size_t i = 0; i < members_.size(); ++i) {
        auto more = r.next_element();
        if (!more) return fail(more.error());
        if (!*more) {
            if (members_[i].rule == Missing::Keep) continue;
            return fail(Error(msg::invalid_length(
                i, "struct " + name_ + " with " + std::to_string(members_.size()) + " elements")));
        }
        if (auto st = members_[i].read(r); !st) return st;
    }
    return {};
}

Status StructReader::read(Reader& r) const {
    auto form = r.begin_struct(expected_);
    if (!form) return fail(form.error());
    Status inner = *form == Form::Object ? read_members(r) : read_elements(r);
    Status end = *form == Form::Object ? r.end_map() : r.end_seq();
    if (!inner) return fail(r.locate(std::move(inner.error())));
    if (!end) return fail(r.locate(std::move(end.error())));
    return {};
}

}  // namespace qm::json
