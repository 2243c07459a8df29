#pragma once
// What the record tests share: the error text of reading a record from a
// parsed value and from text, and a case of both.

#include "mavo_base/json/json.hpp"

#include <string>

namespace json_record_test_support {

template <class T>
std::string value_error(const std::string& text) {
    auto v = mavo_base::json::parse(text);
    if (!v) return "PARSE: " + v.error().message;
    auto r = mavo_base::json::from_value<T>(*v);
    return r ? std::string("OK") : r.error().message;
}

template <class T>
std::string text_error(const std::string& text) {
    auto r = mavo_base::json::from_text<T>(text);
    return r ? std::string("OK") : r.error().message;
}

struct Case {
    std::string input;
    std::string from_value;
    std::string from_text;
};

}  // namespace json_record_test_support
