/*
 * Turns numbers, strings and whole Value trees into JSON text by appending to a caller's
 * std::string. Floats pass through std::to_chars for their digits and then through layout, which
 * picks plain or exponent notation from a per-type exponent range. Writer::value walks a tree
 * recursively and hands each node to the Writer call for its kind. write_compact and write_pretty
 * run that walk into a fresh string and differ only in the flag given to Writer.
 */
#include "mavo_base/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace mavo_base::json {
namespace {

// Lays out the shortest digits of a finite non-zero float. `sci` is the
// scientific form that std::to_chars gives ("-1.2345e+03").
void layout(std::string& out, const char* sci, const char* end, int lo, int hi) {
    const char* p = sci;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    // The shortest round-trip form of a double needs at most 17 significant digits, so 40 is
    // ample.
    char digits[40];
    int n = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[n++] = *p;
        ++p;
    }
    int e = 0;
    if (p < end) {
        // to_chars writes a sign after the 'e' even for positive exponents, so one character is
        // skipped either way.
        ++p;  // 'e'
        bool neg = *p == '-';
        ++p;
        while (p < end) e = e * 10 + (*p++ - '0');
        if (neg) e = -e;
    }
    if (e >= lo && e <= hi) {
        if (e >= 0) {
            // All digits lie left of the point: "1e+03" has n = 1 and e = 3, so three zeros are
            // padded and ".0" keeps it recognisable as a float, giving "1000.0".
            if (n <= e + 1) {
                out.append(digits, n);
                out.append(e + 1 - n, '0');
                out += ".0";
            } else {
                // The point falls inside the digits: "1.2345e+03" splits after e + 1 = 4 digits
                // into "1234.5".
                out.append(digits, e + 1);
                out += '.';
                out.append(digits + e + 1, n - e - 1);
            }
        } else {
            // "1.2e-04" gets -e - 1 = 3 zeros after the point, giving "0.00012".
            out += "0.";
            out.append(-e - 1, '0');
            out.append(digits, n);
        }
        return;
    }
    // Outside the range the exponent is rewritten without zero padding, so "1e-07" becomes "1e-7".
    out += digits[0];
    if (n > 1) {
        out += '.';
        out.append(digits + 1, n - 1);
    }
    out += 'e';
    out += e < 0 ? '-' : '+';
    char eb[8];
    auto r = std::to_chars(eb, eb + sizeof eb, e < 0 ? -e : e);
    out.append(eb, r.ptr);
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_f64(std::string& out, double d) {
    // JSON has no NaN or infinity, so both become null.
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    if (d == 0) {
        // -0.0 compares equal to 0, so the sign has to come from signbit.
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    // Both bounds are inclusive: 1e15 is written out in full, while 1e16 becomes "1e+16".
    layout(out, buf, r.ptr, -5, 15);
}

void append_f32(std::string& out, float f) {
    if (!std::isfinite(f)) {
        out += "null";
        return;
    }
    if (f == 0) {
        out += std::signbit(f) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    // Passing the float unwidened selects the float overload, so 0.1f yields "0.1" rather than the
    // longer digits of its double value.
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    layout(out, buf, r.ptr, -6, 12);
}

void append_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    const char* p = s.data();
    const char* end = p + s.size();
    // Start of the pending stretch that needs no escaping; it is copied in one append when an
    // escape or the end is reached.
    const char* run = p;
    while (p < end) {
        // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and be taken for
        // control characters.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        out.append(run, p);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(esc, 6);
            }
        }
        run = ++p;
    }
    out.append(run, p);
    out += '"';
}

std::string format_f64(double d) {
    std::string s;
    append_f64(s, d);
    return s;
}

std::string format_f32(float f) {
    std::string s;
    append_f32(s, f);
    return s;
}

void Writer::value(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
        // Kinds with no JSON counterpart are written as null, which keeps the output parseable.
        case Value::value_t::binary: null(); break;
        case Value::value_t::boolean: boolean(*v.get_ptr<const Value::boolean_t*>()); break;
        case Value::value_t::number_integer: i64(*v.get_ptr<const Value::number_integer_t*>()); break;
        case Value::value_t::number_unsigned: u64(*v.get_ptr<const Value::number_unsigned_t*>()); break;
        case Value::value_t::number_float: f64(*v.get_ptr<const Value::number_float_t*>()); break;
        case Value::value_t::string: string(*v.get_ptr<const Value::string_t*>()); break;
        case Value::value_t::array:
            begin_array();
            for (const auto& e : *v.get_ptr<const Value::array_t*>()) {
                // Each element is announced by item() before its value, as each object member is
                // by key().
                item();
                value(e);
            }
            end_array();
            break;
        case Value::value_t::object:
            begin_object();
            for (const auto& [k, e] : *v.get_ptr<const Value::object_t*>()) {
                key(k);
                value(e);
            }
            end_object();
            break;
    }
}

std::string write_compact(const Value& v) {
    std::string s;
    Writer w(s, false);
    w.value(v);
    return s;
}

std::string write_pretty(const Value& v) {
    std::string s;
    Writer w(s, true);
    w.value(v);
    return s;
}

}  // namespace mavo_base::json
