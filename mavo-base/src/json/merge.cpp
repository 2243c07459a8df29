/*
 * Writes the program's JSON again with the members it did not write itself added back from an
 * earlier reading. The written text is parsed with its key order kept, then Merger walks it beside
 * the value that was read, streaming to one Writer as it goes. The written side decides values,
 * order and array length; the read side only adds object members.
 */
#include "mavo_base/json/merge.hpp"

#include <vector>

#include "mavo_base/json/reader.hpp"
#include "mavo_base/json/writer.hpp"

namespace mavo_base::json {

namespace {

// The program's own text, read with its keys in the order it wrote them.
using Ordered = nlohmann::ordered_json;

class Merger {
public:
    Merger(Writer& w, const ElementIdentity& identity) : w_(w), identity_(identity) {}

    // `read` is the counterpart of `known`, or null when there is none. A counterpart of another
    // kind is dropped, so an object that used to be an array is written as it stands.
    void emit(const Ordered& known, const Value* read) {
        switch (known.type()) {
            case Ordered::value_t::object: return object(known, read && read->is_object() ? read : nullptr);
            case Ordered::value_t::array: return array(known, read && read->is_array() ? read : nullptr);
            case Ordered::value_t::string: return w_.string(known.get_ref<const std::string&>());
            case Ordered::value_t::boolean: return w_.boolean(known.get<bool>());
            case Ordered::value_t::number_unsigned: return w_.u64(known.get<std::uint64_t>());
            case Ordered::value_t::number_integer: return w_.i64(known.get<std::int64_t>());
            case Ordered::value_t::number_float: return w_.f64(known.get<double>());
            default: return w_.null();
        }
    }

private:
    void object(const Ordered& known, const Value* read) {
        w_.begin_object();
        for (auto it = known.begin(); it != known.end(); ++it) {
            w_.key(it.key());
            const Value* inner = nullptr;
            if (read) {
                if (auto found = read->find(it.key()); found != read->end()) inner = &*found;
            }
            emit(it.value(), inner);
        }
        // Extra members follow the known ones: {"b":1} over a read {"a":2,"b":3} gives
        // {"b":1,"a":2}.
        if (read) {
            for (auto it = read->begin(); it != read->end(); ++it) {
                if (known.contains(it.key())) continue;
                w_.key(it.key());
                w_.value(it.value());
            }
        }
        w_.end_object();
    }

    // Position plays no part in pairing, and read elements without a partner are not written, so
    // removed elements stay removed.
    void array(const Ordered& known, const Value* read) {
        w_.begin_array();
        std::vector<bool> taken(read ? read->size() : 0, false);
        for (const auto& element : known) {
            w_.item();
            emit(element, read && element.is_object() ? match(element, *read, taken) : nullptr);
        }
        w_.end_array();
    }

    // The element of `read` that stands for `element`, each taken once.
    const Value* match(const Ordered& element, const Value& read, std::vector<bool>& taken) {
        if (!identity_) return nullptr;
        // The identity function takes a Value, so the ordered element is converted by way of its
        // text. An element without an id pairs with nothing and gets no extras.
        auto id = identity_(Value::parse(element.dump()));
        if (!id) return nullptr;
        for (std::size_t i = 0; i < read.size(); ++i) {
            if (taken[i] || !read[i].is_object()) continue;
            if (identity_(read[i]) == id) {
                taken[i] = true;
                return &read[i];
            }
        }
        return nullptr;
    }

    Writer& w_;
    const ElementIdentity& identity_;
};

}  // namespace

Result<std::string> keep_unknown_members(std::string_view written, const Value& as_read,
                                         const ElementIdentity& identity, bool pretty) {
    Ordered known = Ordered::parse(written, nullptr, /*allow_exceptions=*/false);
    if (known.is_discarded()) return std::unexpected(Error{"the written text is not JSON"});
    std::string out;
    Writer w(out, pretty);
    Merger(w, identity).emit(known, &as_read);
    return out;
}

}  // namespace mavo_base::json
