/*
 * Turns the bytes of an HTTP body into UTF-8 text. decode_body_text picks the encoding from a byte
 * order mark first, then from the charset that charset_of finds in the Content-Type, then falls
 * back to UTF-8. UTF-16 is decoded here, and other names go to ICU, whose UTF-16 output runs
 * through the same utf16_lossy. Bad UTF-16 input gives replacement characters, not an error.
 */
#include "mavo_base/http/charset.hpp"

#include "mavo_base/text/ascii.hpp"
#include "mavo_base/text/lines.hpp"
#include "mavo_base/text/utf8.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

namespace mavo_base::http {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string lower(std::string_view s) { return text::ascii_lower(s); }

std::string_view trim(std::string_view s) { return text::trim_of(s, text::kSpaceTab); }

// Reads two bytes at a time and joins surrogate pairs. A unit that cannot be paired becomes one
// U+FFFD, so decoding goes on after damage.
std::string utf16_lossy(std::string_view in, bool little_endian) {
  std::string out;
  out.reserve(in.size());
  auto unit = [&](std::size_t i) -> char16_t {
    auto a = static_cast<unsigned char>(in[i]);
    auto b = static_cast<unsigned char>(in[i + 1]);
    return little_endian ? static_cast<char16_t>(a | (b << 8)) : static_cast<char16_t>((a << 8) | b);
  };
  std::size_t i = 0;
  while (i + 1 < in.size()) {
    char16_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < in.size()) {
        char16_t v = unit(i);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          i += 2;
          // For D83D DE00: 0x3D << 10 is 0xF400, plus 0x10000 is 0x1F400, plus 0x200 gives
          // U+1F600.
          text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      // The unit after a lone high surrogate has not been consumed, so the next round decodes it
      // on its own and a valid character there is kept.
      out += kReplacement;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      text::append_utf8(out, u);
    }
  }
  if (i < in.size()) out += kReplacement;  // a dangling odd byte
  return out;
}

// Any other charset ICU knows; nullopt when it does not know the name.
std::optional<std::string> icu_lossy(std::string_view in, const std::string& charset) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(charset.c_str(), &status),
                                                          &ucnv_close);
  if (U_FAILURE(status) || !conv) return std::nullopt;
  UChar sub = 0xFFFD;
  status = U_ZERO_ERROR;
  ucnv_setSubstString(conv.get(), &sub, 1, &status);
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  std::vector<UChar> utf16(in.size() * 2 + 16);
  status = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(conv.get(), utf16.data(), static_cast<int32_t>(utf16.size()), in.data(),
                            static_cast<int32_t>(in.size()), &status);
  // On overflow ICU returns the full length needed, so n sizes the second try, which converts the
  // input again from its start.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    utf16.resize(static_cast<std::size_t>(n) + 1);
    status = U_ZERO_ERROR;
    n = ucnv_toUChars(conv.get(), utf16.data(), static_cast<int32_t>(utf16.size()), in.data(),
                      static_cast<int32_t>(in.size()), &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  std::string_view units(reinterpret_cast<const char*>(utf16.data()),
                         static_cast<std::size_t>(n) * sizeof(UChar));
  // UChar is host order; on the little-endian hosts we build for that is LE.
  return utf16_lossy(units, std::endian::native == std::endian::little);
}

}  // namespace

// Walks the parameters after the first ';' and returns the first charset, lowercased and without
// quotes: text/html; Charset="UTF-8" gives utf-8. An empty value counts as no charset.
std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    auto eq = param.find('=');
    if (eq != std::string_view::npos && lower(trim(param.substr(0, eq))) == "charset") {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      if (value.empty()) return std::nullopt;
      return lower(value);
    }
    // next is relative to rest, which starts at pos + 1. In "a;b;c" pos goes from 1 to 1 + 1 + 1 =
    // 3, the second ';'.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
  // A byte order mark outranks the header and is cut off, so it does not show up in the text.
  if (bytes.starts_with("\xEF\xBB\xBF")) return text::decode_utf8_lossy(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return utf16_lossy(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return utf16_lossy(bytes.substr(2), false);
  std::string charset = charset_of(content_type).value_or("utf-8");
  if (charset == "utf-8" || charset == "utf8") return text::decode_utf8_lossy(bytes);
  if (charset == "utf-16le") return utf16_lossy(bytes, true);
  if (charset == "utf-16be" || charset == "utf-16") return utf16_lossy(bytes, false);
  // An unknown charset name or a failed conversion ends in the UTF-8 fallback below.
  if (auto text = icu_lossy(bytes, charset)) return *text;
  return text::decode_utf8_lossy(bytes);
}

}  // namespace mavo_base::http
