/*
 * Converts C++ values to and from JSON along two routes: a parsed Value tree, and text taken from
 * a TextReader or sent to a Writer. The compiler picks a Codec by type, and the codecs of
 * containers, records and unions call the codecs of their parts, so a whole structure is read or
 * written by one nested chain of calls. Records are described by a tuple of Field entries that
 * RecordIO walks; tagged unions use RecordIO as well, with the tag set aside. Field tables and
 * most union tables are built on first use and kept in function-local statics. A read from a Value
 * returns its error in a string, while a read from text leaves it in the reader. When a read
 * returns false, the output may be partly filled and must not be used.
 */
#pragma once
// Value rules per C++ type (codecs) and the record / enumeration / union
// machinery built on them. See json.hpp for how records are declared.

#include <array>
#include <cmath>
#include <concepts>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mavo_base/json/reader.hpp"
#include "mavo_base/json/value.hpp"
#include "mavo_base/json/writer.hpp"

namespace mavo_base::json {

// A codec is a type with these static members (value_type is the C++ type):
//   std::string expecting();                                  // E of errors
//   bool read(const Value&, value_type&, std::string& error);
//   bool read(TextReader&, value_type&);                      // error kept in the reader
//   void write(Writer&, const value_type&);
//   Value to_value(const value_type&);
// Codec<T> is the codec a type uses unless a field names another one.
template <class T>
struct Codec;

namespace detail {

// Tells field() whether a member defaults to Read::Optional and is_none() whether to ask
// has_value(). It matches std::optional itself, so a class derived from std::optional counts as an
// ordinary member.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Used when the next value has the wrong kind. The reader describes that value first, so the
// message can say what was found; if describing it fails, that failure is returned and no type
// error is raised over it.
inline bool text_type_error(TextReader& in, std::string_view expected) {
    std::string w;
    if (!in.describe_value(w)) return false;
    return in.fail_consumed(err::invalid_type(w, expected));
}

// Takes the int that peek() returns, so the end-of-input result -1 simply compares false. A
// leading '+' or '.' does not count as the start of a number.
inline bool is_number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// Key and name comparison without a library call: names are short.
inline bool same_text(std::string_view a, std::string_view b) {
    // The sizes must agree before the loop, because it indexes b with positions taken from a. The
    // comparison is byte by byte, so upper and lower case differ.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Scalars

template <>
struct Codec<bool> {
    using value_type = bool;
    static std::string expecting() { return "a boolean"; }
    static bool read(const Value& v, bool& out, std::string& e) {
        // get_ptr gives null when the value holds another kind, so the number 1 or the string
        // "true" ends in the type error below instead of being converted.
        if (auto p = v.get_ptr<const Value::boolean_t*>()) {
            out = *p;
            return true;
        }
        e = err::invalid_type(describe(v), "a boolean");
        return false;
    }
    static bool read(TextReader& in, bool& out) {
        int c = in.peek();
        // One character is enough to choose the literal; read_literal then checks the whole word.
        // out is set before that check, so its content means nothing when the read returns false.
        if (c == 't') {
            out = true;
            return in.read_literal("true", 4);
        }
        if (c == 'f') {
            out = false;
            return in.read_literal("false", 5);
        }
        return detail::text_type_error(in, "a boolean");
    }
    static void write(Writer& w, bool v) { w.boolean(v); }
    static Value to_value(bool v) { return Value(v); }
};

template <>
struct Codec<std::string> {
    using value_type = std::string;
    static std::string expecting() { return "a string"; }
    static bool read(const Value& v, std::string& out, std::string& e) {
        if (auto p = v.get_ptr<const Value::string_t*>()) {
            out = *p;
            return true;
        }
        e = err::invalid_type(describe(v), "a string");
        return false;
    }
    static bool read(TextReader& in, std::string& out) {
        if (in.peek() == '"') {
            // out may be a reused string, so it is emptied before the reader fills it.
            out.clear();
            return in.read_string(out);
        }
        return detail::text_type_error(in, "a string");
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static Value to_value(const std::string& v) { return Value(v); }
};

template <>
struct Codec<Value> {
    using value_type = Value;
    static std::string expecting() { return "any valid JSON value"; }
    // Takes whatever it is given and cannot fail, which is why the error parameter has no name. A
    // JSON null stays a null Value here, and is_none() later treats such a member as none.
    static bool read(const Value& v, Value& out, std::string&) {
        out = v;
        return true;
    }
    static bool read(TextReader& in, Value& out) { return in.parse_value(out); }
    static void write(Writer& w, const Value& v) { w.value(v); }
    static Value to_value(const Value& v) { return v; }
};

namespace detail {

// The name comes from width and signedness, not from the C++ spelling: where long and long long
// are both 64 bits wide, both are called "i64" in messages.
template <class I>
constexpr std::string_view int_name() {
    if constexpr (std::is_signed_v<I>) {
        if constexpr (sizeof(I) == 1) return "i8";
        else if constexpr (sizeof(I) == 2) return "i16";
        else if constexpr (sizeof(I) == 4) return "i32";
        else return "i64";
    } else {
        if constexpr (sizeof(I) == 1) return "u8";
        else if constexpr (sizeof(I) == 2) return "u16";
        else if constexpr (sizeof(I) == 4) return "u32";
        else return "u64";
    }
}

// IntCodec takes its name as a type, so a codec can report another name for the same integer type,
// as UsizeName does for std::uint64_t.
template <class I>
struct DefaultIntName {
    static constexpr std::string_view value = int_name<I>();
};

// 0: fits; 1: integer out of range (invalid value)
template <class I>
bool int_fits_u(std::uint64_t u, I& out) {
    // The limit is compared in 64 bits before narrowing. With an 8-bit unsigned target, 255 passes
    // and 300 is refused; a plain cast would have turned 300 into 44. out is untouched on refusal.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return false;
    out = static_cast<I>(u);
    return true;
}
template <class I>
bool int_fits_i(std::int64_t i, I& out) {
    if constexpr (std::is_unsigned_v<I>) {
        // Negatives must go before the cast: -1 as std::uint64_t is 18446744073709551615, which a
        // 64-bit unsigned target would accept as in range.
        if (i < 0) return false;
        return int_fits_u(static_cast<std::uint64_t>(i), out);
    } else {
        // Both limits are widened to 64 bits, so nothing is narrowed until the value is known to
        // fit. For an 8-bit signed target -128 passes and -129 is refused.
        if (i < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
            return false;
        out = static_cast<I>(i);
        return true;
    }
}

}  // namespace detail

// Integers; Name::value is the E text ("u8", "i32", "usize"...).
template <class I, class Name = detail::DefaultIntName<I>>
struct IntCodec {
    using value_type = I;
    static std::string expecting() { return std::string(Name::value); }
    static bool read(const Value& v, I& out, std::string& e) {
        switch (v.type()) {
            case Value::value_t::number_unsigned: {
                auto u = *v.get_ptr<const Value::number_unsigned_t*>();
                if (detail::int_fits_u(u, out)) return true;
                e = err::invalid_value(describe(v), Name::value);
                return false;
            }
            case Value::value_t::number_integer: {
                auto i = *v.get_ptr<const Value::number_integer_t*>();
                if (detail::int_fits_i(i, out)) return true;
                e = err::invalid_value(describe(v), Name::value);
                return false;
            }
            default: e = err::invalid_type(describe(v), Name::value); return false;
        }
    }
    static bool read(TextReader& in, I& out) {
        // Anything that cannot begin a number is reported as a wrong type before read_number is
        // tried, so a string or an object gets the message that names the expected integer.
        if (!detail::is_number_start(in.peek())) return detail::text_type_error(in, Name::value);
        Number n;
        if (!in.read_number(n)) return false;
        bool ok;
        switch (n.kind) {
            case Number::U64: ok = detail::int_fits_u(n.u, out); break;
            case Number::I64: ok = detail::int_fits_i(n.i, out); break;
            // The number has been consumed, but its kind is neither U64 nor I64. That makes it a
            // wrong type, not an integer out of range, just as in the Value overload.
            default: return in.fail_consumed(err::invalid_type(describe(n), Name::value));
        }
        if (!ok) return in.fail_consumed(err::invalid_value(describe(n), Name::value));
        return true;
    }
    static void write(Writer& w, I v) {
        // Narrow integers widen to 64 bits here, so the writer needs one call per signedness.
        // Signed types have to take the signed call, or a negative number would be written as a
        // huge positive one.
        if constexpr (std::is_signed_v<I>) w.i64(v);
        else w.u64(v);
    }
    static Value to_value(I v) {
        if constexpr (std::is_signed_v<I>) return Value(static_cast<std::int64_t>(v));
        else return Value(static_cast<std::uint64_t>(v));
    }
};

// std::is_integral_v also holds for bool and char. bool has its own codec above; plain char gets
// none, so a char member fails to compile rather than turning into a number. signed char and
// unsigned char are separate types and do pass, which the 8-bit integers depend on.
template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> : IntCodec<I> {};

namespace detail {
struct UsizeName {
    static constexpr std::string_view value = "usize";
};
}  // namespace detail

// For fields that hold sizes or counts: reads like u64, names "usize".
using Usize = IntCodec<std::uint64_t, detail::UsizeName>;

namespace detail {

// Nearest 32-bit float; beyond the range an infinity.
inline float to_f32(double d) {
    // Converting a double beyond the float range with a cast is undefined behaviour, so both ends
    // are settled before the cast at the bottom. The largest float is 2^128 - 2^104, and adding
    // half a step, 2^103, gives the cutoff 2^128 - 2^103. From there on the result is an infinity;
    // between the largest float and the cutoff it is the largest float. NaN fails all four
    // comparisons and reaches the cast, which keeps it NaN.
    constexpr double max = std::numeric_limits<float>::max();
    // Halfway between FLT_MAX and the next power of two rounds to infinity.
    constexpr double cutoff = max + 0x1p103;
    if (d >= cutoff) return std::numeric_limits<float>::infinity();
    if (d <= -cutoff) return -std::numeric_limits<float>::infinity();
    if (d > max) return std::numeric_limits<float>::max();
    if (d < -max) return -std::numeric_limits<float>::max();
    return static_cast<float>(d);
}

// Float fields accept integers too, so 3 reads as 3.0. The function returns false for a value that
// is not a number and leaves the wording of the error to the caller.
template <class F>
bool float_from_value(const Value& v, F& out) {
    switch (v.type()) {
        // No range check is needed for integers, since even 2^64 is far below the largest float.
        // Precision can be lost, however: 9007199254740993, which is 2^53 + 1, becomes
        // 9007199254740992 as a double.
        case Value::value_t::number_unsigned: out = static_cast<F>(*v.get_ptr<const Value::number_unsigned_t*>()); return true;
        case Value::value_t::number_integer: out = static_cast<F>(*v.get_ptr<const Value::number_integer_t*>()); return true;
        case Value::value_t::number_float: {
            double d = *v.get_ptr<const Value::number_float_t*>();
            if constexpr (std::is_same_v<F, float>) out = to_f32(d);
            else out = d;
            return true;
        }
        default: return false;
    }
}

// The text counterpart of float_from_value. It has no failure result because its caller has
// already read a number, and it applies the same rules: integers are cast directly, doubles go
// through to_f32 when F is float.
template <class F>
void float_from_number(const Number& n, F& out) {
    switch (n.kind) {
        case Number::U64: out = static_cast<F>(n.u); break;
        case Number::I64: out = static_cast<F>(n.i); break;
        case Number::F64:
            if constexpr (std::is_same_v<F, float>) out = to_f32(n.d);
            else out = n.d;
            break;
    }
}

}  // namespace detail

template <class F>
    requires(std::is_same_v<F, float> || std::is_same_v<F, double>)
struct Codec<F> {
    using value_type = F;
    static constexpr std::string_view name = std::is_same_v<F, float> ? "f32" : "f64";
    static std::string expecting() { return std::string(name); }
    static bool read(const Value& v, F& out, std::string& e) {
        if (detail::float_from_value(v, out)) return true;
        e = err::invalid_type(describe(v), name);
        return false;
    }
    static bool read(TextReader& in, F& out) {
        if (!detail::is_number_start(in.peek())) return detail::text_type_error(in, name);
        Number n;
        if (!in.read_number(n)) return false;
        detail::float_from_number(n, out);
        return true;
    }
    static void write(Writer& w, F v) {
        if constexpr (std::is_same_v<F, float>) w.f32(v);
        else w.f64(v);
    }
    // A 32-bit float enters a value as the double of exactly its value.
    static Value to_value(F v) {
        // NaN and the infinities have no JSON number, so they become the same null that an empty
        // optional gives. Reading that null back as a plain float is a type error, while an
        // optional float reads it as none.
        if (!std::isfinite(v)) return Value();
        return Value(static_cast<double>(v));
    }
};

// ---------------------------------------------------------------------------
// Containers, parameterised by the codec of their elements

template <class C>
struct OptionalCodec {
    using value_type = std::optional<typename C::value_type>;
    // The text is that of the inner codec, so a wrong type in an optional string is reported as "a
    // string" expected, without mention of null.
    static std::string expecting() { return C::expecting(); }
    static bool read(const Value& v, value_type& out, std::string& e) {
        // Null is taken here before the inner codec sees it. For an optional Value this means that
        // a JSON null reads as none, not as an optional holding a null; nested optionals likewise
        // end up with the outer one empty.
        if (v.is_null()) {
            out.reset();
            return true;
        }
        // emplace() builds a new inner object and the codec fills it in place, so nothing left
        // from an earlier value shows through. If the inner read fails, the optional is left
        // engaged with a partial value.
        return C::read(v, out.emplace(), e);
    }
    static bool read(TextReader& in, value_type& out) {
        // An 'n' commits the read to null, so a misspelt literal fails in read_literal and is not
        // handed to the inner codec.
        if (in.peek() == 'n') {
            out.reset();
            return in.read_literal("null", 4);
        }
        return C::read(in, out.emplace());
    }
    static void write(Writer& w, const value_type& v) {
        if (v) C::write(w, *v);
        else w.null();
    }
    static Value to_value(const value_type& v) { return v ? C::to_value(*v) : Value(); }
};

template <class C>
struct VectorCodec {
    using value_type = std::vector<typename C::value_type>;
    static std::string expecting() { return "a sequence"; }
    static bool read(const Value& v, value_type& out, std::string& e) {
        auto a = v.get_ptr<const Value::array_t*>();
        if (!a) {
            e = err::invalid_type(describe(v), "a sequence");
            return false;
        }
        out.clear();
        out.reserve(a->size());
        // Elements are added first and read in place, which saves a move but requires the element
        // type to be default constructible. After a failure the vector still holds the elements
        // read so far, the failed one last.
        for (const auto& x : *a)
            if (!C::read(x, out.emplace_back(), e)) return false;
        return true;
    }
    static bool read(TextReader& in, value_type& out) {
        if (in.peek() != '[') return detail::text_type_error(in, "a sequence");
        out.clear();
        bool more;
        if (!in.array_begin(more)) return false;
        // Short lists are the rule: room for a few at once, not 1, 2, 4.
        if (more && out.capacity() < 4) out.reserve(4);
        // array_begin and array_next report through `more` whether another element follows.
        // array_next has to run after each element and before the next one, so an empty array
        // skips the loop altogether.
        while (more) {
            if (!C::read(in, out.emplace_back()) || !in.array_next(more)) return false;
        }
        return true;
    }
    static void write(Writer& w, const value_type& v) {
        w.begin_array();
        for (const auto& x : v) {
            // The writer is told about each array element with item() just before it, as it is
            // told about object members with key().
            w.item();
            C::write(w, x);
        }
        w.end_array();
    }
    static Value to_value(const value_type& v) {
        Value out = Value::array();
        // The pointer refers to the array inside out, so elements go straight into their final
        // place. It is used until out is returned and no longer.
        auto& a = *out.get_ptr<Value::array_t*>();
        a.reserve(v.size());
        for (const auto& x : v) a.push_back(C::to_value(x));
        return out;
    }
};

// A map that keeps its keys in the order they were inserted (or read), for
// records whose maps must keep text order when written. Inserting an existing
// key replaces its value in place.
template <class T>
class OrderedMap {
public:
    using value_type = std::pair<std::string, T>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;

    // The iterators give access to the whole pair, key included. Code that changes `first` must
    // keep the keys unique itself, because find() stops at the first match and would hide a second
    // one.
    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }

    // A linear scan over the one vector that holds the items; there is no index beside it to keep
    // in step. Building a map of n different keys therefore costs about n * n / 2 key comparisons.
    iterator find(std::string_view k) {
        for (auto it = items_.begin(); it != items_.end(); ++it)
            if (it->first == k) return it;
        return items_.end();
    }
    const_iterator find(std::string_view k) const {
        for (auto it = items_.begin(); it != items_.end(); ++it)
            if (it->first == k) return it;
        return items_.end();
    }
    bool contains(std::string_view k) const { return find(k) != end(); }
    // Inserting a, b and then a again leaves the order a, b, with a holding the newer value. The
    // returned reference refers into the vector, so a later insertion or erasure can invalidate
    // it.
    T& insert_or_assign(std::string k, T v) {
        auto it = find(k);
        if (it != end()) {
            it->second = std::move(v);
            return it->second;
        }
        items_.emplace_back(std::move(k), std::move(v));
        return items_.back().second;
    }
    // As with std::map, looking up a missing key adds it, here at the end and with a
    // value-initialised T. Use find() or contains() to test for a key without changing the map.
    T& operator[](std::string_view k) {
        auto it = find(k);
        if (it != end()) return it->second;
        items_.emplace_back(std::string(k), T{});
        return items_.back().second;
    }
    bool erase(std::string_view k) {
        auto it = find(k);
        if (it == end()) return false;
        // Later items move down by one, so the order of the rest is kept, but references and
        // iterators to the erased item and those after it become invalid.
        items_.erase(it);
        return true;
    }
    // Equality compares the vectors item by item, so order counts: two maps with the same entries
    // inserted in a different order are not equal, unlike two std::map objects.
    friend bool operator==(const OrderedMap&, const OrderedMap&) = default;

private:
    std::vector<value_type> items_;
};

// Works for a map type M that has clear(), insert_or_assign() and iteration over key and value
// pairs. The result of insert_or_assign is ignored, which lets std::map and OrderedMap share this
// code although they return different things.
template <class M, class C>
struct MapCodec {
    using value_type = M;
    static std::string expecting() { return "a map"; }
    static bool read(const Value& v, M& out, std::string& e) {
        auto o = v.get_ptr<const Value::object_t*>();
        if (!o) {
            e = err::invalid_type(describe(v), "a map");
            return false;
        }
        out.clear();
        for (const auto& [k, x] : *o) {
            // The value is read into a fresh local and enters the map after it has succeeded. The
            // key of a failed entry is thus not added, though entries read before it remain.
            typename C::value_type item{};
            if (!C::read(x, item, e)) return false;
            out.insert_or_assign(k, std::move(item));
        }
        return true;
    }
    static bool read(TextReader& in, M& out) {
        if (in.peek() != '{') return detail::text_type_error(in, "a map");
        out.clear();
        bool more;
        if (!in.object_begin(more)) return false;
        while (more) {
            std::string_view kv;
            if (!in.object_key(kv)) return false;
            // The map needs a string of its own, and the copy is made while the view is current,
            // before the reader moves on to the colon and the value.
            std::string k(kv);
            if (!in.object_colon()) return false;
            typename C::value_type item{};
            if (!C::read(in, item)) return false;
            // A key that appears twice in the text is not an error for a map: the later value
            // replaces the earlier one. Records differ, since a repeated field fails there.
            out.insert_or_assign(std::move(k), std::move(item));
            if (!in.object_next(more)) return false;
        }
        return true;
    }
    static void write(Writer& w, const M& v) {
        w.begin_object();
        for (const auto& [k, x] : v) {
            w.key(k);
            C::write(w, x);
        }
        w.end_object();
    }
    static Value to_value(const M& v) {
        Value out = Value::object();
        auto& o = *out.get_ptr<Value::object_t*>();
        for (const auto& [k, x] : v) o.insert_or_assign(k, C::to_value(x));
        return out;
    }
};

// A two-element array, first element first.
template <class CA, class CB>
struct PairCodec {
    using value_type = std::pair<typename CA::value_type, typename CB::value_type>;
    static std::string expecting() { return "a tuple of size 2"; }
    static bool read(const Value& v, value_type& out, std::string& e) {
        auto a = v.get_ptr<const Value::array_t*>();
        if (!a) {
            e = err::invalid_type(describe(v), "a tuple of size 2");
            return false;
        }
        if (a->size() < 2) {
            e = err::invalid_length(a->size(), "a tuple of size 2");
            return false;
        }
        // Surplus elements are checked after both reads, so a bad element is reported ahead of a
        // wrong length. A lone element is different: the length check above refuses it before
        // anything is read.
        if (!CA::read((*a)[0], out.first, e) || !CB::read((*a)[1], out.second, e)) return false;
        if (a->size() > 2) {
            e = err::invalid_length(a->size(), "fewer elements in array");
            return false;
        }
        return true;
    }
    static bool read(TextReader& in, value_type& out) {
        if (in.peek() != '[') return detail::text_type_error(in, "a tuple of size 2");
        bool more;
        if (!in.array_begin(more)) return false;
        if (!more) return in.fail_consumed(err::invalid_length(0, "a tuple of size 2"));
        if (!CA::read(in, out.first) || !in.array_next(more)) return false;
        if (!more) return in.fail_consumed(err::invalid_length(1, "a tuple of size 2"));
        if (!CB::read(in, out.second) || !in.array_next(more)) return false;
        // The text reader does not know how long the array is, so a third element is reported
        // where it starts as trailing characters, whereas the Value overload gives the full
        // length. For [1,2,3] with two integers, the text route says "trailing characters" and the
        // Value route reports length 3.
        if (more) {
            in.peek();
            return in.fail_peeked("trailing characters");
        }
        return true;
    }
    static void write(Writer& w, const value_type& v) {
        w.begin_array();
        w.item();
        CA::write(w, v.first);
        w.item();
        CB::write(w, v.second);
        w.end_array();
    }
    static Value to_value(const value_type& v) {
        Value out = Value::array();
        out.push_back(CA::to_value(v.first));
        out.push_back(CB::to_value(v.second));
        return out;
    }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<Codec<T>> {};
template <class T>
struct Codec<std::vector<T>> : VectorCodec<Codec<T>> {};
// Maps are supported with std::string keys, matching JSON, where an object key is text. Other key
// types have no codec and fail to compile.
template <class T>
struct Codec<std::map<std::string, T>> : MapCodec<std::map<std::string, T>, Codec<T>> {};
// A map with the transparent comparator std::less<> is a different type from one with the default
// comparator, so the specialisation above does not cover it.
template <class T>
struct Codec<std::map<std::string, T, std::less<>>> : MapCodec<std::map<std::string, T, std::less<>>, Codec<T>> {};
template <class T>
struct Codec<OrderedMap<T>> : MapCodec<OrderedMap<T>, Codec<T>> {};
template <class A, class B>
struct Codec<std::pair<A, B>> : PairCodec<Codec<A>, Codec<B>> {};

// A codec that carries T through another JSON type B (a string by default):
// Derived supplies
//   static bool decode(const B&, T&, std::string& error);
//   static B encode(const T&);
// A decode failure read from text is placed on the value's last character.
template <class Derived, class T, class B = std::string>
struct MappedCodec {
    using value_type = T;
    static std::string expecting() { return Codec<B>::expecting(); }
    static bool read(const Value& v, T& out, std::string& e) {
        B b{};
        if (!Codec<B>::read(v, b, e)) return false;
        // decode must fill the error itself when it returns false, because the string is passed up
        // unchanged. If reading B fails, decode is not called and the error is that of B.
        return Derived::decode(b, out, e);
    }
    static bool read(TextReader& in, T& out) {
        B b{};
        if (!Codec<B>::read(in, b)) return false;
        std::string e;
        if (!Derived::decode(b, out, e)) return in.fail_consumed(std::move(e));
        return true;
    }
    static void write(Writer& w, const T& v) { Codec<B>::write(w, Derived::encode(v)); }
    static Value to_value(const T& v) { return Codec<B>::to_value(Derived::encode(v)); }
};

// ---------------------------------------------------------------------------
// Records

// How a field is read when its key is absent (object form) or its element
// is missing because the array ended (array form).
enum class Read {
    Required,   // missing field / invalid length
    Optional,   // none; in the array form the element must still be there
    Defaulted,  // the default (the record's own default or the field's)
};

// Marks a field without a default of its own. apply_default tests for this type at compile time,
// so a call of def is compiled only for fields where default_to() has supplied a function.
struct NoDefault {};

template <class T, class M, class C, class D>
struct Field {
    using record_type = T;
    using member_type = M;
    using codec = C;

    // Both keys are views. Since RecordIO keeps the field table in a static, the text they point
    // at must live as long as the program, as string literals do.
    std::string_view key;
    M T::*member;
    Read read = Read::Required;
    bool omit_none = false;
    std::string_view alias_key{};
    D def{};

    // A second key that reads as this field (never written). Both given in
    // one object is a duplicate of `key`.
    Field alias(std::string_view a) const {
        Field f = *this;
        // There is room for one alias, so a second call to alias() replaces the first. Like the
        // other modifiers, this one works on a copy and returns it, which is what allows the calls
        // to be chained.
        f.alias_key = a;
        return f;
    }
    // Leave the key out when the value is none (optional) or null (Value).
    Field omit_when_none() const {
        Field f = *this;
        f.omit_none = true;
        return f;
    }
    // Defaulted, with the default given by fn() instead of the record's own.
    template <class F>
    Field<T, M, C, F> default_to(F fn) const {
        // The function's type becomes part of the field's type, so the result is a new Field type.
        // It sets Read::Defaulted whatever the field had before, and keeps the other settings. fn
        // runs again each time the field is absent; its result is not cached.
        return {key, member, Read::Defaulted, omit_none, alias_key, fn};
    }
    // Reads and writes the value with codec C2. For a field of type
    // std::optional<X> or std::vector<X>, C2 may be a codec of X.
    template <class C2>
    auto codec_as() const;
};

namespace detail {
// Decides how a codec given to codec_as() meets the member's type M. If C2 already handles M, it
// is used as it is. If M is an optional or a vector and C2 handles something else, C2 is taken as
// the codec of the element and wrapped.
template <class C2, class M>
struct field_codec {
    using type = C2;
};
template <class C2, class X>
    requires(!std::is_same_v<typename C2::value_type, std::optional<X>>)
struct field_codec<C2, std::optional<X>> {
    using type = OptionalCodec<C2>;
};
template <class C2, class X>
    requires(!std::is_same_v<typename C2::value_type, std::vector<X>>)
struct field_codec<C2, std::vector<X>> {
    using type = VectorCodec<C2>;
};
}  // namespace detail

template <class T, class M, class C, class D>
template <class C2>
auto Field<T, M, C, D>::codec_as() const {
    using CC = typename detail::field_codec<C2, M>::type;
    // Stops a mismatch here, instead of deep inside RecordIO. Just one layer is wrapped: for an
    // optional vector of X, a codec of X becomes an optional codec of X, whose type is not the
    // member's, and the assertion fails.
    static_assert(std::is_same_v<typename CC::value_type, M>, "codec does not match the field's type");
    return Field<T, M, CC, D>{key, member, read, omit_none, alias_key, def};
}

// A field; std::optional members are Read::Optional, others Read::Required.
template <class T, class M>
Field<T, M, Codec<M>, NoDefault> field(std::string_view key, M T::*member) {
    return {key, member, detail::is_optional<M>::value ? Read::Optional : Read::Required};
}
// Overrides the choice made from the member's type. Read::Optional on a member that is not a
// std::optional is allowed: when the key is absent, the member takes a value-initialised value,
// such as 0 or an empty string.
template <class T, class M>
Field<T, M, Codec<M>, NoDefault> field(std::string_view key, M T::*member, Read read) {
    return {key, member, read};
}

// Record<T> gives `name` and `fields()`; by default taken from the type's
// own `json_name` and `json_fields()`; specialise it for types you cannot
// change.
template <class T>
struct Record;

// json_name alone marks a type as describing itself. A type that has it but lacks json_fields()
// still matches and then fails to compile when the fields are asked for.
template <class T>
concept HasMemberRecord = requires {
    { T::json_name } -> std::convertible_to<std::string_view>;
};

template <class T>
    requires HasMemberRecord<T>
struct Record<T> {
    static constexpr std::string_view name = T::json_name;
    static auto fields() { return T::json_fields(); }
};

// True both for types with the members and for types with their own Record specialisation. For the
// rest Record<T> is an incomplete type, which makes the requirement fail quietly instead of
// stopping the build.
template <class T>
concept IsRecord = requires {
    { Record<T>::name } -> std::convertible_to<std::string_view>;
    Record<T>::fields();
};

namespace detail {

// How surplus array elements are reported. Plain records use FewerInArray when read from a Value
// and Trailing when read from text; tagged unions use InSequence on both routes.
enum class TooLong {
    FewerInArray,  // "invalid length L, expected fewer elements in array"
    Trailing,      // "trailing characters"
    InSequence,    // "invalid length L, expected M elements in sequence"
};

// An empty struct without a record description counts as a record with no fields, so union
// variants without members need no declaration. A struct that has data but no description is
// refused at compile time, since its members would otherwise be dropped without notice.
template <class T>
auto record_fields() {
    if constexpr (IsRecord<T>) {
        return Record<T>::fields();
    } else {
        static_assert(std::is_empty_v<T>, "type is not a record");
        return std::tuple<>{};
    }
}

// The field work behind record codecs and internally tagged unions. The fields sit in a tuple and
// have different types, so a field number known at run time is compared with each tuple index in
// turn until the matching typed entry is found.
template <class T>
struct RecordIO {
    using Fields = decltype(record_fields<T>());
    static constexpr std::size_t N = std::tuple_size_v<Fields>;
    // Fields already read are tracked as bits of one std::uint64_t, a bit per field index. A 65th
    // field would need a shift by 64, which is undefined.
    static_assert(N <= 64, "records hold at most 64 fields");
    using Seq = std::make_index_sequence<N>;

    static const Fields& fields() {
        // Built the first time it is needed and then shared. C++ guarantees that the
        // initialisation of a local static runs once even when several threads arrive together.
        static const Fields f = record_fields<T>();
        return f;
    }
    static const std::string& struct_name() {
        static const std::string s = [] {
            if constexpr (IsRecord<T>) return "struct " + std::string(Record<T>::name);
            else return std::string("struct");
        }();
        return s;
    }

    template <class F>
    static bool key_matches(const F& f, std::string_view k) {
        // An empty alias_key means that there is no alias. Without the empty() test, a JSON key
        // that is itself an empty string would match such a field.
        return same_text(k, f.key) || (!f.alias_key.empty() && same_text(k, f.alias_key));
    }

    // Index of the field that `k` names, or -1.
    static int match(std::string_view k) {
        return match_impl(k, Seq{});
    }
    template <std::size_t... I>
    static int match_impl([[maybe_unused]] std::string_view k, std::index_sequence<I...>) {
        const auto& fs = fields();
        // The fold stops at the first match, so if two fields declared the same key or alias, the
        // one declared earlier would take it. With no match idx keeps its -1, which callers treat
        // as an unknown key.
        int idx = -1;
        (void)((key_matches(std::get<I>(fs), k) ? (idx = static_cast<int>(I), true) : false) || ...);
        (void)fs;
        return idx;
    }

    static std::string_view key_of(int idx) {
        return key_of_impl(idx, Seq{});
    }
    template <std::size_t... I>
    static std::string_view key_of_impl(int idx, std::index_sequence<I...>) {
        // Gives the main key even when the input used the alias, so a duplicate is named by the
        // key the record declares. An index outside the fields would give an empty view; callers
        // pass one that match() has found.
        std::string_view k;
        (void)((idx == static_cast<int>(I) ? (k = std::get<I>(fields()).key, true) : false) || ...);
        return k;
    }

    template <class F>
    static void apply_default(const F& f, T& out) {
        using D = std::remove_cvref_t<decltype(f.def)>;
        // The test is made at compile time because NoDefault cannot be called. A function given to
        // default_to() thus takes priority over what the record's constructor put into the member.
        if constexpr (!std::is_same_v<D, NoDefault>) {
            out.*(f.member) = f.def();
        } else {
            // An absent optional field is reset explicitly, so an initialiser in the struct does
            // not survive for it. A member declared with an initial value that should hold when
            // the key is missing needs Read::Defaulted instead.
            if (f.read == Read::Optional) out.*(f.member) = typename F::member_type{};
            // Defaulted without a default of its own: `out` was default-
            // constructed, so the member already holds the record's default.
        }
    }

    // Fields not read, in declaration order: the first required one is
    // missing; the others take none or their default.
    static bool settle(uint64_t seen, T& out, std::string& missing) {
        return settle_impl(seen, out, missing, Seq{});
    }
    template <std::size_t... I>
    static bool settle_impl(uint64_t seen, T& out, std::string& missing, std::index_sequence<I...>) {
        bool ok = true;
        (void)((((seen >> I) & 1) ? true : settle_one(std::get<I>(fields()), out, missing, ok)) && ...);
        return ok;
    }
    template <class F>
    static bool settle_one(const F& f, T& out, std::string& missing, bool& ok) {
        // Read::Required is the one mode that fails here. ok is needed beside the return value
        // because the result of the fold is discarded by the caller.
        if (f.read == Read::Required) {
            missing = err::missing_field(f.key);
            ok = false;
            return false;
        }
        apply_default(f, out);
        return true;
    }

    // ---- from a Value

    template <std::size_t... I>
    static bool read_field_value(int idx, const Value& v, T& out, std::string& e, std::index_sequence<I...>) {
        // The fold itself says no more than whether a field had this index, and it stops there.
        // The outcome of the codec is therefore carried out in ok, which may be false although the
        // index matched.
        bool ok = true;
        (void)((idx == static_cast<int>(I)
                    ? (ok = std::remove_cvref_t<decltype(std::get<I>(fields()))>::codec::read(
                           v, out.*(std::get<I>(fields()).member), e),
                       true)
                    : false) ||
               ...);
        return ok;
    }

    static bool read_object(const Value::object_t& obj, T& out, std::string& e, std::string_view skip_key = {}) {
        uint64_t seen = 0;
        for (const auto& [k, v] : obj) {
            // A union passes its tag key here, so the tag is not taken for a member. If the
            // variant has a field with that same key, it is not filled from the tag and counts as
            // absent.
            if (!skip_key.empty() && k == skip_key) continue;
            int idx = match(k);
            // Keys that name no field are ignored, which lets a record read objects that carry
            // more than it knows.
            if (idx < 0) continue;
            // An object with both the key and the alias of one field reaches the same index twice.
            // For the field at index 2 the first sets seen to binary 100, and the second finds
            // that bit set and fails.
            if ((seen >> idx) & 1) {
                e = err::duplicate_field(key_of(idx));
                return false;
            }
            seen |= uint64_t{1} << idx;
            if (!read_field_value(idx, v, out, e, Seq{})) return false;
        }
        return settle(seen, out, e);
    }

    static bool read_array(const Value::array_t& arr, std::size_t start, T& out, std::string& e,
                           const std::string& name, TooLong mode) {
        return read_array_impl(arr, start, out, e, name, mode, Seq{});
    }
    template <std::size_t... I>
    static bool read_array_impl(const Value::array_t& arr, std::size_t start, T& out, std::string& e,
                                const std::string& name, TooLong mode, std::index_sequence<I...>) {
        // start is the number of leading elements to pass over: 0 for a plain record, 1 for a
        // union whose first element is the tag. It must not exceed the array's size, or the
        // unsigned subtraction wraps; the union codec rejects an empty array before it calls with
        // 1.
        std::size_t avail = arr.size() - start;
        bool ok = true;
        [[maybe_unused]] auto one = [&](const auto& f, std::size_t i) {
            using F = std::remove_cvref_t<decltype(f)>;
            if (i < avail) return ok = F::codec::read(arr[start + i], out.*(f.member), e);
            // When the array has ended, a Defaulted field is the only kind that may be missing; an
            // optional one must still be there, as null if need be. The length in the error is the
            // field's index: with required a and b, the array [1] fails at b with length 1.
            if (f.read == Read::Defaulted) {
                apply_default(f, out);
                return true;
            }
            e = err::invalid_length(i, err::struct_with(name, N));
            return ok = false;
        };
        (void)(one(std::get<I>(fields()), I) && ...);
        if (!ok) return false;
        // Checked after the fields have been read, so an error in an element comes first.
        // InSequence counts without the tag: for a variant of two fields, a tag followed by three
        // elements is reported as length 3, while the other modes give the size of the whole
        // array.
        if (avail > N) {
            if (mode == TooLong::InSequence) e = err::invalid_length(avail, err::elements_in_sequence(N));
            else e = err::invalid_length(arr.size(), "fewer elements in array");
            return false;
        }
        return true;
    }

    // ---- from text

    template <std::size_t... I>
    static bool read_field_text(int idx, TextReader& in, T& out, std::index_sequence<I...>) {
        // The text counterpart of read_field_value. No error string is passed along, because the
        // codec leaves its error in the reader.
        bool ok = true;
        (void)((idx == static_cast<int>(I)
                    ? (ok = std::remove_cvref_t<decltype(std::get<I>(fields()))>::codec::read(
                           in, out.*(std::get<I>(fields()).member)),
                       true)
                    : false) ||
               ...);
        return ok;
    }

    // The cursor is on '{'.
    static bool read_object(TextReader& in, T& out, std::string_view skip_key = {}) {
        bool more;
        if (!in.object_begin(more)) return false;
        return read_object_rest(in, more, out, skip_key, {});
    }

    // The object's '{' (and maybe some keys that are not fields) consumed;
    // `more` says whether an entry follows. A key equal to `skip_key` is
    // passed over, one equal to `dup_key` is a duplicate.
    static bool read_object_rest(TextReader& in, bool more, T& out, std::string_view skip_key,
                                 std::string_view dup_key) {
        uint64_t seen = 0;
        while (more) {
            std::string_view k;
            if (!in.object_key(k)) return false;
            // Used when a union has already consumed its tag as the first key. A second tag then
            // fails at once, before the variant's own fields are considered.
            if (!dup_key.empty() && same_text(k, dup_key)) return in.fail_consumed(err::duplicate_field(dup_key));
            // The skipped key is given the same -1 as an unknown key, so its value is passed over
            // in the branch below.
            int idx = (!skip_key.empty() && same_text(k, skip_key)) ? -1 : match(k);
            if (idx < 0) {
                if (!in.object_colon() || !in.skip_value()) return false;
            } else {
                // The test comes right after the key, before the repeated value is read, so the
                // duplicate is reported even if that value would itself fail to read.
                if ((seen >> idx) & 1) return in.fail_consumed(err::duplicate_field(key_of(idx)));
                seen |= uint64_t{1} << idx;
                if (!in.object_colon() || !read_field_text(idx, in, out, Seq{})) return false;
            }
            if (!in.object_next(more)) return false;
        }
        // settle() can run only after the whole object has been read, because a field may stand
        // anywhere in it. Its message goes through a local string, as errors of the text route
        // belong in the reader.
        std::string missing;
        if (!settle(seen, out, missing)) return in.fail_consumed(std::move(missing));
        return true;
    }

    // The array's '[' (and, for a union, its tag) are consumed; `more` says
    // whether an element follows.
    static bool read_array(TextReader& in, bool more, T& out, const std::string& name, TooLong mode,
                           std::size_t before = 0) {
        return read_array_text_impl(in, more, out, name, mode, before, Seq{});
    }
    template <std::size_t... I>
    static bool read_array_text_impl(TextReader& in, bool more, T& out, const std::string& name, TooLong mode,
                                     std::size_t, std::index_sequence<I...>) {
        bool ok = true;
        [[maybe_unused]] auto one = [&](const auto& f, std::size_t i) {
            using F = std::remove_cvref_t<decltype(f)>;
            // `more` is captured by reference and updated by array_next after each element, so the
            // call for the next field sees whether there is still something to read. Once it is
            // false, the remaining fields must be Defaulted.
            if (more) return ok = F::codec::read(in, out.*(f.member)) && in.array_next(more);
            if (f.read == Read::Defaulted) {
                apply_default(f, out);
                return true;
            }
            return ok = in.fail_consumed(err::invalid_length(i, err::struct_with(name, N)));
        };
        (void)(one(std::get<I>(fields()), I) && ...);
        if (!ok) return false;
        if (more) {
            // Without InSequence the first surplus element is enough to fail, and the rest is not
            // read. With it the message states the full length, so the remaining elements have to
            // be counted first.
            if (mode != TooLong::InSequence) {
                in.peek();
                return in.fail_peeked("trailing characters");
            }
            // Starts at N because that many elements have been read as fields. With two fields and
            // four elements after the tag, the loop skips two and the error gives length 4.
            std::size_t count = N;
            while (more) {
                if (!in.skip_value() || !in.array_next(more)) return false;
                ++count;
            }
            return in.fail_consumed(err::invalid_length(count, err::elements_in_sequence(N)));
        }
        return true;
    }

    // ---- writing

    template <class F>
    static bool is_none(const F& f, const T& v) {
        using M = typename F::member_type;
        // Resolved by the member's type at compile time. For members that are neither an optional
        // nor a Value the answer is false, so omit_when_none() has no effect on them, even if they
        // are empty strings or lists.
        if constexpr (is_optional<M>::value) return !(v.*(f.member)).has_value();
        else if constexpr (std::is_same_v<M, Value>) return (v.*(f.member)).is_null();
        else return false;
    }

    // Writes the members in declaration order, without the braces. The caller opens and closes the
    // object, which lets a tagged union put its tag in front of the same fields.
    static void write_fields(Writer& w, const T& v) {
        std::apply(
            [&](const auto&... f) {
                [[maybe_unused]] auto one = [&](const auto& fd) {
                    using F = std::remove_cvref_t<decltype(fd)>;
                    if (fd.omit_none && is_none(fd, v)) return;
                    w.key(fd.key);
                    F::codec::write(w, v.*(fd.member));
                };
                (one(f), ...);
            },
            fields());
    }

    static void fields_to_value(Value::object_t& o, const T& v) {
        std::apply(
            [&](const auto&... f) {
                [[maybe_unused]] auto one = [&](const auto& fd) {
                    using F = std::remove_cvref_t<decltype(fd)>;
                    if (fd.omit_none && is_none(fd, v)) return;
                    // Stored under the main key; the alias plays no part in output. Fields left
                    // out by omit_none leave no entry, in the same way as in write_fields.
                    o.insert_or_assign(std::string(fd.key), F::codec::to_value(v.*(fd.member)));
                };
                (one(f), ...);
            },
            fields());
    }
};

}  // namespace detail

// Accepts an object, matched by key, or an array, matched by position in the field list. The order
// of fields() is therefore part of the format: reordering the fields changes how arrays are read.
// A type must not qualify as a record and as a union at once, since neither specialisation would
// be preferred and the codec would be ambiguous.
template <class T>
    requires IsRecord<T>
struct Codec<T> {
    using value_type = T;
    using IO = detail::RecordIO<T>;
    static std::string expecting() { return IO::struct_name(); }
    // out should arrive newly default constructed. A Defaulted field without its own function is
    // left alone when absent, so in a reused object it would keep the earlier value instead of the
    // record's default.
    static bool read(const Value& v, T& out, std::string& e) {
        if (auto o = v.get_ptr<const Value::object_t*>()) return IO::read_object(*o, out, e);
        if (auto a = v.get_ptr<const Value::array_t*>())
            return IO::read_array(*a, 0, out, e, IO::struct_name(), detail::TooLong::FewerInArray);
        e = err::invalid_type(describe(v), IO::struct_name());
        return false;
    }
    static bool read(TextReader& in, T& out) {
        int c = in.peek();
        if (c == '{') return IO::read_object(in, out);
        if (c == '[') {
            bool more;
            if (!in.array_begin(more)) return false;
            // Surplus elements are reported as trailing characters here and as a wrong length when
            // reading from a Value, because the text reader has not counted the whole array.
            return IO::read_array(in, more, out, IO::struct_name(), detail::TooLong::Trailing);
        }
        return detail::text_type_error(in, IO::struct_name());
    }
    static void write(Writer& w, const T& v) {
        w.begin_object();
        IO::write_fields(w, v);
        w.end_object();
    }
    static Value to_value(const T& v) {
        Value out = Value::object();
        IO::fields_to_value(*out.get_ptr<Value::object_t*>(), v);
        return out;
    }
};

// ---------------------------------------------------------------------------
// Unit-variant enumerations: the value i of the enumeration has texts[i].

template <std::size_t N>
struct EnumSpec {
    // The views are stored, not the text, and codecs keep the spec for the life of the program, so
    // the names must be long-lived, as literals are.
    std::string_view name;
    std::array<std::string_view, N> texts;
    bool index_from_value = false;     // a Value may give the index 0..N-1
    bool empty_object_unit = false;    // {"Png": {}} reads like {"Png": null}

    constexpr EnumSpec with_index_from_value() const {
        EnumSpec s = *this;
        s.index_from_value = true;
        return s;
    }
    constexpr EnumSpec with_empty_object_unit() const {
        EnumSpec s = *this;
        s.empty_object_unit = true;
        return s;
    }
};

// N is deduced from the number of texts, so adding an enumerator means adding its text at the same
// position. Nothing here compares the count with the enumeration.
template <class... S>
constexpr EnumSpec<sizeof...(S)> enum_texts(std::string_view name, S... texts) {
    return {name, {std::string_view(texts)...}};
}

// An enumeration takes part when `json_enum(E)` is found by argument-
// dependent lookup and returns an EnumSpec.
template <class E>
concept IsEnum = std::is_enum_v<E> && requires(E e) { json_enum(e); };

template <class E>
    requires IsEnum<E>
struct Codec<E> {
    using value_type = E;
    static const auto& shape() {
        // E{} serves to find the right json_enum by its argument type. The spec is fetched once
        // and then shared by lookups, errors and writing.
        static const auto s = json_enum(E{});
        return s;
    }
    static constexpr std::size_t N = std::tuple_size_v<decltype(std::remove_cvref_t<decltype(json_enum(E{}))>::texts)>;

    static std::string expecting() { return "string or map"; }

    static int lookup(std::string_view s) {
        // The position in texts is the enumerator's value, so the index found here can be cast
        // directly to E.
        const auto& t = shape().texts;
        for (std::size_t i = 0; i < N; ++i)
            if (detail::same_text(t[i], s)) return static_cast<int>(i);
        return -1;
    }
    static std::string unknown(std::string_view s) { return err::unknown_variant(s, shape().texts.data(), N); }

    static bool read(const Value& v, E& out, std::string& e) {
        if (auto s = v.get_ptr<const Value::string_t*>()) {
            int i = lookup(*s);
            if (i < 0) {
                e = unknown(*s);
                return false;
            }
            out = static_cast<E>(i);
            return true;
        }
        if (auto o = v.get_ptr<const Value::object_t*>()) {
            // Checked before begin() is dereferenced, which also covers the empty object. A
            // variant given as a map has exactly one entry, the name with an empty payload.
            if (o->size() != 1) {
                e = err::invalid_value("map", "map with a single key");
                return false;
            }
            const auto& [k, x] = *o->begin();
            int i = lookup(k);
            if (i < 0) {
                e = unknown(k);
                return false;
            }
            bool unit = x.is_null() || (shape().empty_object_unit && x.is_object() && x.empty());
            if (!unit) {
                e = err::invalid_type(describe(x), "unit");
                return false;
            }
            out = static_cast<E>(i);
            return true;
        }
        // Both integer kinds a Value can hold are accepted if not negative. With three texts, 2 is
        // the last valid index and 3 gives the index error, while -1 fails this condition and ends
        // in the type error below.
        if (shape().index_from_value && (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0))) {
            std::uint64_t u = v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
            if (u >= N) {
                e = err::invalid_value(describe(v), "variant index 0 <= i < " + std::to_string(N));
                return false;
            }
            out = static_cast<E>(u);
            return true;
        }
        e = err::invalid_type(describe(v), "string or map");
        return false;
    }

    // Text takes the name or the one-entry map, but not an index, whatever index_from_value says.
    // A number in the text therefore fails with "expected value".
    static bool read(TextReader& in, E& out) {
        int c = in.peek();
        std::string_view k;
        if (c == '"') {
            if (!in.read_key(k)) return false;
            int i = lookup(k);
            if (i < 0) return in.fail_consumed(unknown(k));
            out = static_cast<E>(i);
            return true;
        }
        if (c != '{') return in.fail_peeked("expected value");
        bool more;
        if (!in.object_begin(more)) return false;
        if (!more) return in.fail_consumed("expected value");
        if (in.peek() != '"') return in.fail_peeked("expected value");
        if (!in.read_key(k)) return false;
        int i = lookup(k);
        if (i < 0) return in.fail_consumed(unknown(k));
        if (!in.object_colon()) return false;
        int vc = in.peek();
        if (vc == 'n') {
            if (!in.read_literal("null", 4)) return false;
        } else if (vc == '{' && shape().empty_object_unit) {
            // The mark is set in front of the inner '{'. If the object turns out to have entries,
            // the reader goes back so that the type error describes the value as a whole; an empty
            // one counts as unit.
            TextReader::Mark m = in.mark();
            bool inner;
            if (!in.object_begin(inner)) return false;
            if (inner) {
                in.rewind(m);
                return detail::text_type_error(in, "unit");
            }
        } else {
            return detail::text_type_error(in, "unit");
        }
        // The outer object must end after its one entry. The next character is looked at before
        // object_next runs, so a comma is refused here and running out of input gets its own
        // message.
        c = in.peek();
        if (c == '}') {
            if (!in.object_next(more)) return false;
        } else if (c == -1) {
            return in.fail_peeked("EOF while parsing an object");
        } else {
            return in.fail_peeked("expected value");
        }
        out = static_cast<E>(i);
        return true;
    }

    // The enumerator's value is used as an index without a check, so enumerators must run from 0
    // to N-1 without gaps. A value cast from elsewhere must be inside that range too.
    static std::string_view text_of(E v) { return shape().texts[static_cast<std::size_t>(v)]; }
    static void write(Writer& w, E v) { w.string(text_of(v)); }
    static Value to_value(E v) { return Value(std::string(text_of(v))); }
};

// ---------------------------------------------------------------------------
// Unions. The C++ type derives from (or is) a std::variant; the shape lists
// its alternatives in the variant's order.

enum class NumericTag {
    Never,      // the tag must be a string
    FromValue,  // reading from a Value also takes the variant index
    Always,     // text too
};

struct VariantSpec {
    // The list must hold at least one name, since writing takes names[0] without a test. The names
    // after the first are read as aliases and also appear in the list of an unknown-variant error.
    std::vector<std::string_view> names;  // names[0] is written; all are read
    bool inline_members = false;          // "struct variant U::V" rather than "struct R"
};

// A variant whose payload is a record of its own (named "struct R" in
// errors).
template <class... S>
VariantSpec record_variant(std::string_view name, S... aliases) {
    return {{name, std::string_view(aliases)...}, false};
}
// A variant without members (its alternative is an empty struct).
template <class... S>
VariantSpec unit_variant(std::string_view name, S... aliases) {
    return {{name, std::string_view(aliases)...}, true};
}
// A variant whose members stand in the union itself ("struct variant U::V").
template <class... S>
VariantSpec inline_variant(std::string_view name, S... aliases) {
    return {{name, std::string_view(aliases)...}, true};
}

struct TaggedSpec {
    std::string_view name;
    std::string_view tag;
    NumericTag numeric = NumericTag::Never;
    // The position in this list is the index in the std::variant, so both must have the same
    // order. The codec can verify the count but not the order; swapped entries would compile and
    // tie a tag to the wrong type.
    std::vector<VariantSpec> variants;
};

template <class... V>
TaggedSpec tagged_union(std::string_view name, std::string_view tag, NumericTag numeric, V... variants) {
    return {name, tag, numeric, {variants...}};
}

// Tag and payload side by side: {"type": "Message", "data": {...}}, or
// the array [tag, payload]. The payload is read by its own codec.
struct AdjacentSpec {
    std::string_view name;
    std::string_view tag;
    std::string_view content;
    std::vector<VariantSpec> variants;
};

template <class... V>
AdjacentSpec adjacent_union(std::string_view name, std::string_view tag, std::string_view content, V... variants) {
    return {name, tag, content, {variants...}};
}

// Carries a name and no variant list: the alternatives of the std::variant are tried in their own
// order, and no tag is looked for.
struct UntaggedSpec {
    std::string_view name;
};

inline UntaggedSpec untagged_union(std::string_view name) { return {name}; }

// Union<U>::shape() gives the TaggedSpec or UntaggedSpec; by default U's own
// static `json_union()`.
template <class U>
struct Union;

template <class U>
    requires requires { U::json_union(); }
// The return type of json_union() does more than carry data: it is what selects the tagged,
// adjacent or untagged codec through the concepts further down.
struct Union<U> {
    static auto shape() { return U::json_union(); }
};

namespace detail {
// Lets a class derived from std::variant be used as its base. The compiler deduces A... from the
// base class, which std::variant_size_v and std::variant_alternative_t could not do on the derived
// type itself.
template <class... A>
std::variant<A...>& as_variant(std::variant<A...>& v) {
    return v;
}
template <class... A>
const std::variant<A...>& as_variant(const std::variant<A...>& v) {
    return v;
}
template <class U>
using variant_of = std::remove_cvref_t<decltype(as_variant(std::declval<U&>()))>;
}  // namespace detail

template <class U>
concept IsTaggedUnion = requires {
    { Union<U>::shape() } -> std::same_as<TaggedSpec>;
};
template <class U>
concept IsAdjacentUnion = requires {
    { Union<U>::shape() } -> std::same_as<AdjacentSpec>;
};
template <class U>
concept IsUntaggedUnion = requires {
    { Union<U>::shape() } -> std::same_as<UntaggedSpec>;
};

template <class U>
    requires IsTaggedUnion<U>
struct Codec<U> {
    using value_type = U;
    using V = detail::variant_of<U>;
    static constexpr std::size_t N = std::variant_size_v<V>;
    using Seq = std::make_index_sequence<N>;

    // What the codec needs besides the shape, worked out once: the names of all variants with
    // their aliases for unknown-tag errors, and the struct names used in length errors of the
    // array form.
    struct Prepared {
        TaggedSpec shape;
        std::vector<std::string_view> all_names;
        std::vector<std::string> struct_names;
        std::string expecting;
    };
    static const Prepared& prep() {
        static const Prepared p = [] {
            Prepared r{Union<U>::shape(), {}, {}, {}};
            for (const auto& v : r.shape.variants)
                for (auto n : v.names) r.all_names.push_back(n);
            r.struct_names.resize(r.shape.variants.size());
            fill_struct_names(r, Seq{});
            r.expecting = "internally tagged enum " + std::string(r.shape.name);
            return r;
        }();
        return p;
    }
    template <std::size_t... I>
    static void fill_struct_names(Prepared& r, std::index_sequence<I...>) {
        // Runs on first use of the codec, not at compile time, so a shape with too few or too many
        // entries stops the program the first time this union is read or written. The check also
        // keeps the indexing below in bounds.
        if (r.shape.variants.size() != N) std::abort();  // the shape must list every alternative
        [[maybe_unused]] auto one = [&](std::size_t i, auto tag) {
            using A = std::variant_alternative_t<decltype(tag)::value, V>;
            if (!r.shape.variants[i].inline_members && IsRecord<A>) {
                r.struct_names[i] = detail::RecordIO<A>::struct_name();
            } else {
                // Inline members are named after the variant: the record's
                // own name when it has one, else the written tag.
                std::string variant_name(r.shape.variants[i].names[0]);
                if constexpr (IsRecord<A>) variant_name = std::string(Record<A>::name);
                r.struct_names[i] = "struct variant " + std::string(r.shape.name) + "::" + variant_name;
            }
        };
        (one(I, std::integral_constant<std::size_t, I>{}), ...);
    }

    static std::string expecting() { return prep().expecting; }

    // An alias gives the same index as the main name. The index is at once the position in the
    // shape and in the std::variant.
    static int lookup(std::string_view s) {
        const auto& vs = prep().shape.variants;
        for (std::size_t i = 0; i < vs.size(); ++i)
            for (auto n : vs[i].names)
                if (detail::same_text(n, s)) return static_cast<int>(i);
        return -1;
    }
    static std::string unknown(std::string_view s) {
        const auto& names = prep().all_names;
        return err::unknown_variant(s, names.data(), names.size());
    }
    static std::string bad_index(const std::string& w) {
        return err::invalid_value(w, "variant index 0 <= i < " + std::to_string(N));
    }

    static bool tag_from_value(const Value& t, int& idx, std::string& e) {
        if (auto s = t.get_ptr<const Value::string_t*>()) {
            idx = lookup(*s);
            if (idx < 0) {
                e = unknown(*s);
                return false;
            }
            return true;
        }
        // FromValue and Always both allow an index when reading from a Value. Negative integers do
        // not pass the condition and are reported as a wrong type, while an index of N or more
        // gets the range error, before it is narrowed to int.
        if (prep().shape.numeric != NumericTag::Never &&
            (t.is_number_unsigned() || (t.is_number_integer() && t.get<std::int64_t>() >= 0))) {
            std::uint64_t u = t.is_number_unsigned() ? t.get<std::uint64_t>() : static_cast<std::uint64_t>(t.get<std::int64_t>());
            if (u >= N) {
                e = bad_index(describe(t));
                return false;
            }
            idx = static_cast<int>(u);
            return true;
        }
        e = err::invalid_type(describe(t), "variant identifier");
        return false;
    }

    static bool tag_from_text(TextReader& in, int& idx) {
        int c = in.peek();
        if (c == '"') {
            std::string_view s;
            if (!in.read_key(s)) return false;
            idx = lookup(s);
            if (idx < 0) return in.fail_consumed(unknown(s));
            return true;
        }
        // Text requires Always before it takes an index. Under the other two modes a number falls
        // through to the type error, so the same document can be accepted as a Value and refused
        // as text when the mode is FromValue.
        if (prep().shape.numeric == NumericTag::Always && detail::is_number_start(c)) {
            Number n;
            if (!in.read_number(n)) return false;
            if (n.kind == Number::U64) {
                if (n.u >= N) return in.fail_consumed(bad_index(describe(n)));
                idx = static_cast<int>(n.u);
                return true;
            }
            return in.fail_consumed(err::invalid_type(describe(n), "variant identifier"));
        }
        return detail::text_type_error(in, "variant identifier");
    }

    // Builds alternative `idx` in `out` and hands it to fn.
    template <class Fn>
    static bool with_alternative(int idx, U& out, Fn&& fn) {
        return with_alt_impl(idx, out, fn, Seq{});
    }
    template <class Fn, std::size_t... I>
    static bool with_alt_impl(int idx, U& out, Fn& fn, std::index_sequence<I...>) {
        // Turns the run-time index into a compile-time one and passes it to fn as a type. emplace
        // builds the alternative from scratch, which gives RecordIO the default-constructed object
        // it relies on for defaults. out has already changed its alternative when fn fails.
        bool ok = false;
        (void)((idx == static_cast<int>(I)
                    ? (ok = fn(std::integral_constant<std::size_t, I>{},
                               static_cast<V&>(out).template emplace<I>()),
                       true)
                    : false) ||
               ...);
        return ok;
    }

    static bool read(const Value& v, U& out, std::string& e) {
        const auto& p = prep();
        if (auto o = v.get_ptr<const Value::object_t*>()) {
            // A Value gives access by key, so the tag can stand anywhere and one lookup finds it.
            // The fields are read afterwards with the tag key skipped.
            auto it = o->find(std::string(p.shape.tag));
            if (it == o->end()) {
                e = err::missing_field(p.shape.tag);
                return false;
            }
            int idx = -1;
            if (!tag_from_value(it->second, idx, e)) return false;
            return with_alternative(idx, out, [&](auto I, auto& alt) {
                using A = std::variant_alternative_t<decltype(I)::value, V>;
                return detail::RecordIO<A>::read_object(*o, alt, e, p.shape.tag);
            });
        }
        if (auto a = v.get_ptr<const Value::array_t*>()) {
            if (a->empty()) {
                e = err::missing_field(p.shape.tag);
                return false;
            }
            int idx = -1;
            if (!tag_from_value((*a)[0], idx, e)) return false;
            return with_alternative(idx, out, [&](auto I, auto& alt) {
                using A = std::variant_alternative_t<decltype(I)::value, V>;
                return detail::RecordIO<A>::read_array(*a, 1, alt, e, p.struct_names[I],
                                                       detail::TooLong::InSequence);
            });
        }
        e = err::invalid_type(describe(v), p.expecting);
        return false;
    }

    static bool read(TextReader& in, U& out) {
        const auto& p = prep();
        int c = in.peek();
        if (c == '{') {
            TextReader::Mark start = in.mark();
            bool more;
            if (!in.object_begin(more)) return false;
            // Fast path, the tag first (as written): one pass. Should the
            // variant fail, the two passes below find the error that the
            // tag-anywhere reading reports first.
            if (more) {
                std::string_view k;
                if (!in.object_key(k)) return false;
                if (detail::same_text(k, p.shape.tag)) {
                    int idx = -1;
                    // A bad tag is returned without trying the slower route: with the tag as the
                    // first key, the first pass below would meet the same error at the same place.
                    if (!in.object_colon() || !tag_from_text(in, idx) || !in.object_next(more)) return false;
                    bool ok = with_alternative(idx, out, [&](auto I, auto& alt) {
                        using A = std::variant_alternative_t<decltype(I)::value, V>;
                        return detail::RecordIO<A>::read_object_rest(in, more, alt, {}, p.shape.tag);
                    });
                    if (ok) return true;
                }
                // Reached when the tag is not first or the variant failed. In {"type": "A", "x":
                // bad, "type": "B"} the fast path stops at x, but reading the tag first finds the
                // repeated tag, and that is the error to report. The second attempt builds the
                // alternative anew, so no half-read members remain.
                in.rewind(start);
                if (!in.object_begin(more)) return false;
            }
            // First pass: find the tag wherever it stands; the rest is only
            // checked for syntax. Second pass: read the variant's members.
            bool seen = false;
            int idx = -1;
            while (more) {
                std::string_view k;
                if (!in.object_key(k)) return false;
                if (detail::same_text(k, p.shape.tag)) {
                    // Two tags are refused even if they name the same variant. The keys of the
                    // variant itself are not compared here; repeated fields are found in the
                    // second pass.
                    if (seen) return in.fail_consumed(err::duplicate_field(p.shape.tag));
                    seen = true;
                    if (!in.object_colon() || !tag_from_text(in, idx)) return false;
                } else if (!in.object_colon() || !in.skip_value()) {
                    return false;
                }
                if (!in.object_next(more)) return false;
            }
            if (!seen) return in.fail_consumed(err::missing_field(p.shape.tag));
            in.rewind(start);
            return with_alternative(idx, out, [&](auto I, auto& alt) {
                using A = std::variant_alternative_t<decltype(I)::value, V>;
                // idx is known now, so the object is read again from its '{' with the tag key
                // skipped. Values that the first pass merely skipped are checked against the field
                // types here.
                return detail::RecordIO<A>::read_object(in, alt, p.shape.tag);
            });
        }
        if (c == '[') {
            bool more;
            if (!in.array_begin(more)) return false;
            if (!more) return in.fail_consumed(err::missing_field(p.shape.tag));
            int idx = -1;
            // In the array form the tag has to be the first element, so a single pass is enough
            // and no mark is needed.
            if (!tag_from_text(in, idx) || !in.array_next(more)) return false;
            return with_alternative(idx, out, [&](auto I, auto& alt) {
                using A = std::variant_alternative_t<decltype(I)::value, V>;
                return detail::RecordIO<A>::read_array(in, more, alt, p.struct_names[I],
                                                       detail::TooLong::InSequence);
            });
        }
        return detail::text_type_error(in, p.expecting);
    }

    static void write(Writer& w, const U& u) {
        const auto& p = prep();
        const V& v = u;
        w.begin_object();
        w.key(p.shape.tag);
        // index() selects the entry in the shape, so the union must hold a value; a variant left
        // valueless by an exception has no matching entry.
        w.string(p.shape.variants[v.index()].names[0]);
        std::visit(
            [&](const auto& alt) {
                using A = std::remove_cvref_t<decltype(alt)>;
                detail::RecordIO<A>::write_fields(w, alt);
            },
            v);
        w.end_object();
    }
    static Value to_value(const U& u) {
        const auto& p = prep();
        const V& v = u;
        Value out = Value::object();
        auto& o = *out.get_ptr<Value::object_t*>();
        std::visit(
            [&](const auto& alt) {
                using A = std::remove_cvref_t<decltype(alt)>;
                detail::RecordIO<A>::fields_to_value(o, alt);
            },
            v);
        // The tag is set after the fields, so it wins if a member happens to use the same key.
        o.insert_or_assign(std::string(p.shape.tag), Value(std::string(p.shape.variants[v.index()].names[0])));
        return out;
    }
};

template <class U>
    requires IsAdjacentUnion<U>
struct Codec<U> {
    using value_type = U;
    using V = detail::variant_of<U>;
    static constexpr std::size_t N = std::variant_size_v<V>;
    using Seq = std::make_index_sequence<N>;

    // Holds no struct names, unlike the internally tagged codec, because the payload is read by
    // the codec of its own type and that codec words its errors.
    struct Prepared {
        AdjacentSpec shape;
        std::vector<std::string_view> all_names;
        std::string expecting;
    };
    static const Prepared& prep() {
        static const Prepared p = [] {
            Prepared r{Union<U>::shape(), {}, {}};
            if (r.shape.variants.size() != N) std::abort();  // the shape must list every alternative
            for (const auto& v : r.shape.variants)
                for (auto n : v.names) r.all_names.push_back(n);
            r.expecting = "adjacently tagged enum " + std::string(r.shape.name);
            return r;
        }();
        return p;
    }
    static std::string expecting() { return prep().expecting; }

    static int lookup(std::string_view s) {
        const auto& vs = prep().shape.variants;
        for (std::size_t i = 0; i < vs.size(); ++i)
            for (auto n : vs[i].names)
                if (detail::same_text(n, s)) return static_cast<int>(i);
        return -1;
    }
    static std::string unknown(std::string_view s) {
        const auto& names = prep().all_names;
        return err::unknown_variant(s, names.data(), names.size());
    }
    // Adjacent unions take the tag as a string only; there is no numeric form on either route.
    static bool tag_from_value(const Value& t, int& idx, std::string& e) {
        if (auto s = t.get_ptr<const Value::string_t*>()) {
            idx = lookup(*s);
            if (idx >= 0) return true;
            e = unknown(*s);
            return false;
        }
        e = err::invalid_type(describe(t), "variant identifier");
        return false;
    }
    static bool tag_from_text(TextReader& in, int& idx) {
        if (in.peek() != '"') return detail::text_type_error(in, "variant identifier");
        std::string_view s;
        if (!in.read_key(s)) return false;
        idx = lookup(s);
        if (idx < 0) return in.fail_consumed(unknown(s));
        return true;
    }

    template <class Fn, std::size_t... I>
    static bool with_alt_impl(int idx, U& out, Fn& fn, std::index_sequence<I...>) {
        bool ok = false;
        (void)((idx == static_cast<int>(I)
                    ? (ok = fn(std::integral_constant<std::size_t, I>{}, static_cast<V&>(out).template emplace<I>()),
                       true)
                    : false) ||
               ...);
        return ok;
    }
    template <class Fn>
    static bool with_alternative(int idx, U& out, Fn&& fn) {
        return with_alt_impl(idx, out, fn, Seq{});
    }

    static bool read(const Value& v, U& out, std::string& e) {
        const auto& p = prep();
        // Both forms are first reduced to a pointer to the tag and one to the payload, which lets
        // the object and the array share the checks below. The pointers refer into v, which is not
        // changed meanwhile. Other keys of an object are ignored.
        const Value* tag = nullptr;
        const Value* content = nullptr;
        if (auto o = v.get_ptr<const Value::object_t*>()) {
            auto t = o->find(std::string(p.shape.tag));
            auto c = o->find(std::string(p.shape.content));
            if (t != o->end()) tag = &t->second;
            if (c != o->end()) content = &c->second;
            if (!tag) {
                e = err::missing_field(p.shape.tag);
                return false;
            }
        } else if (auto a = v.get_ptr<const Value::array_t*>()) {
            if (a->size() < 2) {
                e = err::invalid_length(a->size(), p.expecting);
                return false;
            }
            tag = &(*a)[0];
            content = &(*a)[1];
        } else {
            e = err::invalid_type(describe(v), p.expecting);
            return false;
        }
        // The order of checks decides which error is reported when several apply: an unknown tag,
        // then a missing payload, then surplus elements, and last an error within the payload.
        int idx = -1;
        if (!tag_from_value(*tag, idx, e)) return false;
        if (!content) {
            e = err::missing_field(p.shape.content);
            return false;
        }
        if (auto a = v.get_ptr<const Value::array_t*>(); a && a->size() > 2) {
            e = err::invalid_length(a->size(), "fewer elements in array");
            return false;
        }
        return with_alternative(idx, out, [&](auto I, auto& alt) {
            using A = std::variant_alternative_t<decltype(I)::value, V>;
            return Codec<A>::read(*content, alt, e);
        });
    }

    static bool read(TextReader& in, U& out) {
        const auto& p = prep();
        int c = in.peek();
        if (c == '[') {
            bool more;
            if (!in.array_begin(more)) return false;
            if (!more) return in.fail_consumed(err::invalid_length(0, p.expecting));
            int idx = -1;
            if (!tag_from_text(in, idx) || !in.array_next(more)) return false;
            if (!more) return in.fail_consumed(err::invalid_length(1, p.expecting));
            // The payload is read as soon as the tag is known, before the closing bracket is seen.
            // A bad payload is thus reported ahead of a surplus element, the reverse of the Value
            // overload.
            if (!with_alternative(idx, out, [&](auto I, auto& alt) {
                    using A = std::variant_alternative_t<decltype(I)::value, V>;
                    return Codec<A>::read(in, alt);
                }))
                return false;
            if (!in.array_next(more)) return false;
            if (more) {
                in.peek();
                return in.fail_peeked("trailing characters");
            }
            return true;
        }
        if (c != '{') return detail::text_type_error(in, p.expecting);
        bool more;
        if (!in.object_begin(more)) return false;
        // idx doubles as the mark that the tag has been seen: it stays -1 until tag_from_text
        // succeeds, and a second tag finds it set.
        int idx = -1;
        // have_content says that the payload key was met, content_done that the payload was also
        // read. They differ when the payload comes before the tag, since its type is then unknown.
        bool have_content = false;
        bool content_done = false;
        TextReader::Mark content_at{};
        while (more) {
            std::string_view k;
            if (!in.object_key(k)) return false;
            if (detail::same_text(k, p.shape.tag)) {
                if (idx >= 0) return in.fail_consumed(err::duplicate_field(p.shape.tag));
                if (!in.object_colon() || !tag_from_text(in, idx)) return false;
            } else if (k == p.shape.content) {
                if (have_content) return in.fail_consumed(err::duplicate_field(p.shape.content));
                have_content = true;
                if (!in.object_colon()) return false;
                if (idx >= 0) {
                    // Tag already known: read the payload straight away.
                    content_done = true;
                    if (!with_alternative(idx, out, [&](auto I, auto& alt) {
                            using A = std::variant_alternative_t<decltype(I)::value, V>;
                            return Codec<A>::read(in, alt);
                        }))
                        return false;
                } else {
                    // peek() comes before mark() so that the mark is taken once the reader has
                    // looked at the start of the payload. The value is then skipped, and its
                    // fields are checked when the reader returns to it.
                    in.peek();
                    content_at = in.mark();
                    if (!in.skip_value()) return false;
                }
            } else if (!in.object_colon() || !in.skip_value()) {
                return false;
            }
            // The loop goes on to the closing brace even after the payload has been read, so a
            // repeated tag or payload later in the object is still refused.
            if (!in.object_next(more)) return false;
        }
        if (idx < 0) return in.fail_consumed(err::missing_field(p.shape.tag));
        if (!have_content) return in.fail_consumed(err::missing_field(p.shape.content));
        if (content_done) return true;
        // The payload came before the tag: go back and read it now.
        TextReader::Mark end = in.mark();
        // For {"data": {...}, "type": "Message"} the first pass ends behind the object with the
        // tag known; the reader goes back to the payload, reads it, and then returns to `end`.
        // Without that last step the caller would continue in the middle of the object.
        in.rewind(content_at);
        if (!with_alternative(idx, out, [&](auto I, auto& alt) {
                using A = std::variant_alternative_t<decltype(I)::value, V>;
                return Codec<A>::read(in, alt);
            }))
            return false;
        in.rewind(end);
        return true;
    }

    static void write(Writer& w, const U& u) {
        const auto& p = prep();
        const V& v = u;
        w.begin_object();
        w.key(p.shape.tag);
        w.string(p.shape.variants[v.index()].names[0]);
        w.key(p.shape.content);
        // The payload goes through Codec<A>, so each alternative needs a codec, even an empty
        // struct. An internally tagged union can do without one there, as it uses RecordIO
        // directly.
        std::visit(
            [&](const auto& alt) {
                using A = std::remove_cvref_t<decltype(alt)>;
                Codec<A>::write(w, alt);
            },
            v);
        w.end_object();
    }
    static Value to_value(const U& u) {
        const auto& p = prep();
        const V& v = u;
        Value out = Value::object();
        auto& o = *out.get_ptr<Value::object_t*>();
        o.insert_or_assign(std::string(p.shape.tag), Value(std::string(p.shape.variants[v.index()].names[0])));
        o.insert_or_assign(std::string(p.shape.content), std::visit(
                                                            [&](const auto& alt) {
                                                                using A = std::remove_cvref_t<decltype(alt)>;
                                                                return Codec<A>::to_value(alt);
                                                            },
                                                            v));
        return out;
    }
};

template <class U>
    requires IsUntaggedUnion<U>
struct Codec<U> {
    using value_type = U;
    using V = detail::variant_of<U>;
    static constexpr std::size_t N = std::variant_size_v<V>;
    using Seq = std::make_index_sequence<N>;

    // One message stands for the failure of the whole union; the errors of the single alternatives
    // are dropped, since none of them is known to be the intended one.
    static const std::string& no_match() {
        static const std::string s =
            "data did not match any variant of untagged enum " + std::string(Union<U>::shape().name);
        return s;
    }
    static std::string expecting() { return std::string(Union<U>::shape().name); }

    static bool read(const Value& v, U& out, std::string& e) {
        if (try_value(v, out, Seq{})) return true;
        e = no_match();
        return false;
    }
    // The first alternative that reads without error wins, so the order in the std::variant
    // matters. With double before std::int64_t, the number 5 becomes a double, because float
    // codecs accept integers; the stricter type has to come first. The same goes for records:
    // unknown keys are ignored, so one without required fields accepts any object that gives its
    // known keys the right types.
    template <std::size_t... I>
    static bool try_value(const Value& v, U& out, std::index_sequence<I...>) {
        std::string ignored;
        [[maybe_unused]] auto one = [&](auto tag) {
            using A = std::variant_alternative_t<decltype(tag)::value, V>;
            // Each attempt reads into its own local, which is moved into the union after success.
            // If nothing matches, out keeps what it held before.
            A a{};
            if (!Codec<A>::read(v, a, ignored)) return false;
            static_cast<V&>(out).template emplace<decltype(tag)::value>(std::move(a));
            return true;
        };
        return (one(std::integral_constant<std::size_t, I>{}) || ...);
    }

    static bool read(TextReader& in, U& out) {
        TextReader::Mark start = in.mark();
        // Skipping the value first does two things: broken syntax is reported as such, not as a
        // failed match, and the mark behind the value tells where a successful attempt has to
        // stop.
        if (!in.skip_value()) return false;
        TextReader::Mark end = in.mark();
        if (try_text(in, start, end, out, Seq{})) return true;
        // The last failed attempt can leave the reader anywhere within the value, so it is moved
        // behind the value before the error is raised.
        in.rewind(end);
        return in.fail_consumed(no_match());
    }
    template <std::size_t... I>
    static bool try_text(TextReader& in, TextReader::Mark start, TextReader::Mark end, U& out,
                         std::index_sequence<I...>) {
        [[maybe_unused]] auto one = [&](auto tag) {
            using A = std::variant_alternative_t<decltype(tag)::value, V>;
            // An earlier attempt may have consumed part of the value, so each one begins again
            // from the same mark.
            in.rewind(start);
            A a{};
            // Success also requires that the codec stopped exactly where skip_value() did. This
            // guarantees that the reader is behind the value after a match and needs no further
            // rewind.
            if (!Codec<A>::read(in, a) || in.cursor() != end.p) return false;
            static_cast<V&>(out).template emplace<decltype(tag)::value>(std::move(a));
            return true;
        };
        return (one(std::integral_constant<std::size_t, I>{}) || ...);
    }

    static void write(Writer& w, const U& u) {
        // Nothing records which alternative was written. Reading the output again may therefore
        // pick an earlier alternative that accepts the same JSON, so the choice is stable only
        // when the alternatives differ in what they accept.
        std::visit(
            [&](const auto& alt) {
                using A = std::remove_cvref_t<decltype(alt)>;
                Codec<A>::write(w, alt);
            },
            static_cast<const V&>(u));
    }
    static Value to_value(const U& u) {
        return std::visit(
            [&](const auto& alt) {
                using A = std::remove_cvref_t<decltype(alt)>;
                return Codec<A>::to_value(alt);
            },
            static_cast<const V&>(u));
    }
};

}  // namespace mavo_base::json
