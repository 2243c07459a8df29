#pragma once
// mavo_base::json — the one JSON exchange layer of the program.
//
// Values: `Value` (nlohmann::json): object keys once, in byte order; int64,
// uint64 and double kept apart. Text is read by our own reader (positions,
// 127 nesting levels) and written by our own writer (number layout below).
//
// Declaring a record (one line per field, declaration order = array form and
// writing order):
//
//   struct WriteBlockOp {
//       std::string page;
//       std::optional<std::string> expected_hash;
//       std::optional<std::string> parent;
//       std::vector<WriteBlockOp> children;
//       std::optional<std::uint8_t> heading_level;
//       std::uint64_t count = 0;
//       static constexpr std::string_view json_name = "WriteBlockOp";
//       static auto json_fields() {
//           using namespace mavo_base::json;
//           using T = WriteBlockOp;
//           return std::tuple{
//               field("page", &T::page),                                 // required
//               field("expected_hash", &T::expected_hash, Read::Defaulted),
//               field("parent", &T::parent),                             // optional (std::optional)
//               field("children", &T::children, Read::Defaulted),        // T{}'s value when absent
//               field("heading_level", &T::heading_level).omit_when_none(),
//               field("count", &T::count).codec_as<Usize>(),             // E text "usize"
//               field("language", &T::language).default_to([] { return std::string("en"); }),
//               field("base_url", &T::base_url).alias("baseUrl"),
//           };
//       }
//   };
//   (or specialise mavo_base::json::Record<T> with `name` and `fields()`.)
//
// An enumeration (values 0..N-1 in text order), found by ADL:
//   enum class BlockKind { Heading, Paragraph };
//   constexpr auto json_enum(BlockKind) {
//       return mavo_base::json::enum_texts("BlockKind", "heading", "paragraph");
//   }
//
// A tagged union derives from std::variant; variants listed in its order:
//   struct InsertPos : std::variant<First, Last, After, Before> {
//       using variant::variant;
//       static mavo_base::json::TaggedSpec json_union() {
//           using namespace mavo_base::json;
//           return tagged_union("InsertPos", "type", NumericTag::Never,
//               unit_variant("first"), unit_variant("last"),
//               inline_variant("after"), inline_variant("before"));
//       }
//   };
// Alternatives are records (empty structs for unit variants);
// record_variant() names the payload "struct R" in errors, inline_variant()
// "struct variant InsertPos::After". Texts after the first are aliases that
// are read, never written.
// NumericTag::FromValue also takes the variant index as the tag from a Value.
// adjacent_union("SessionEntry", "type", "data", ...) keeps the payload under
// its own key; untagged_union("CustomMessageContent") tries each alternative.
//
// Reading and writing:
//   Result<T> from_value<T>(const Value&);   // errors without position
//   Result<T> from_text<T>(std::string_view); // " at line L column C"
//   Result<Value> parse(std::string_view);
//   std::string to_text(x), to_text_pretty(x); Value to_value(x);
//   int write_text_in_pieces(x, pretty, put);  // the text, a piece at a time
//   Result<T> ipc_arg<T>(args, "command", "name");  // IPC argument texts
// A per-type rule is a Codec<T> specialisation; a per-field one is
// `.codec_as<C>()`, e.g. a MappedCodec that reads a string.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "mavo_base/json/codec.hpp"
#include "mavo_base/json/reader.hpp"
#include "mavo_base/json/value.hpp"
#include "mavo_base/json/writer.hpp"

namespace mavo_base::json {

template <class T, class C = Codec<T>>
Result<T> from_value(const Value& v) {
    T out{};
    std::string e;
    if (!C::read(v, out, e)) return std::unexpected(Error{std::move(e)});
    return out;
}

// The whole text must hold one value, with only white space around it.
template <class T, class C = Codec<T>>
Result<T> from_text(std::string_view text) {
    TextReader in(text);
    T out{};
    if (!C::read(in, out) || !in.finish()) return std::unexpected(in.error());
    return out;
}

template <class T, class C = Codec<T>>
std::string to_text(const T& v) {
    std::string s;
    Writer w(s, false);
    C::write(w, v);
    return s;
}

template <class T, class C = Codec<T>>
std::string to_text_pretty(const T& v) {
    std::string s;
    Writer w(s, true);
    C::write(w, v);
    return s;
}

// The text of to_text_pretty(v) (pretty) or to_text(v), handed to `put` in
// pieces of about `piece` bytes cut between entries and elements, never
// whole in memory. Once `put` answers other than 0 it is handed nothing
// more; the answer is what this returns (0 when every piece went).
template <class T, class C = Codec<T>>
int write_text_in_pieces(const T& v, bool pretty, const std::function<int(std::string_view)>& put,
                         std::size_t piece = std::size_t{1} << 16) {
    std::string s;
    s.reserve(piece + piece / 4);
    int failed = 0;
    Writer w(s, pretty);
    w.drain_into([&](std::string_view text) { failed = failed ? failed : put(text); }, piece);
    C::write(w, v);
    w.drain();
    return failed;
}

template <class T, class C = Codec<T>>
Value to_value(const T& v) {
    return C::to_value(v);
}

// Reads argument `name` of IPC command `command` from the arguments object.
// An absent argument is none when T is a std::optional, else the error
// "invalid args `name` for command `command`: command command missing
// required key name"; a reader failure gives "invalid args `name` for
// command `command`: " and the reader's text.
template <class T, class C = Codec<T>>
Result<T> ipc_arg(const Value& args, std::string_view command, std::string_view name) {
    auto wrap = [&](std::string_view inner) {
        std::string s = "invalid args `";
        s += name;
        s += "` for command `";
        s += command;
        s += "`: ";
        s += inner;
        return Error{std::move(s)};
    };
    const Value* v = nullptr;
    if (auto o = args.get_ptr<const Value::object_t*>()) {
        auto it = o->find(std::string(name));
        if (it != o->end()) v = &it->second;
    }
    if (!v) {
        if constexpr (detail::is_optional<T>::value) {
            return T{};
        } else {
            std::string inner = "command ";
            inner += command;
            inner += " missing required key ";
            inner += name;
            return std::unexpected(wrap(inner));
        }
    }
    auto r = from_value<T, C>(*v);
    if (!r) return std::unexpected(wrap(r.error().message));
    return r;
}

}  // namespace mavo_base::json
