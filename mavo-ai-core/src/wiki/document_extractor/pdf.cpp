// The built-in PDF reader: the text layer through poppler, and for documents
// without one (scans) the printable bytes of each page's content streams
// through qpdf. Before either, every stream the readers may decode is
// inflated once through a counting sink that stops at a bound: a few
// kilobytes of compressed zeros can stand for gigabytes.

// No use of qpdf's old PointerHolder: its headers then stay quiet.
#define POINTERHOLDER_TRANSITION 4

#include <climits>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "mavo_ai_core/wiki/document_extractor.hpp"
#include "mavo_base/log/log.hpp"
#include "mavo_base/text/utf8.hpp"
#include "wiki/document_extractor/common.hpp"

namespace mavo_ai_core::wiki::document_extractor {

namespace {

// poppler reports its complaints through one process-wide function (by
// default onto standard error). They go to the log instead, and the last one
// of this thread names why a document did not load.
thread_local std::string t_poppler_last_error;

void poppler_message(const std::string& message, void*) {
    t_poppler_last_error = message;
    MAVO_LOG_DEBUG(kTarget, "poppler: {}", message);
}

void route_poppler_messages() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(&poppler_message, nullptr); });
}

// The rendered text of all pages in page order, or why the document could
// not be read.
std::expected<std::string, std::string> poppler_text(const std::string& bytes) {
    route_poppler_messages();
    t_poppler_last_error.clear();
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(std::string("the file is too large"));
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc)
        return std::unexpected(t_poppler_last_error.empty() ? std::string("the document could not be loaded")
                                                            : t_poppler_last_error);
    if (doc->is_locked()) return std::unexpected(std::string("the document is encrypted"));
    std::string text;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        const poppler::byte_array utf8 =
            page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        if (i > 0) text.push_back('\n');
        text.append(utf8.data(), utf8.size());
    }
    return mavo_base::text::decode_utf8_lossy(text);
}

// Keeps the printable ASCII bytes (space to tilde) of what flows through it.
// finish() may come once per content stream of a page, so it ends nothing.
class PrintableBytes final : public Pipeline {
public:
    PrintableBytes() : Pipeline("printable bytes", nullptr) {}
    void write(unsigned char const* data, size_t len) override {
        for (size_t i = 0; i < len; ++i)
            if (data[i] >= 0x20 && data[i] <= 0x7E) kept.push_back(static_cast<char>(data[i]));
    }
    void finish() override {}
    std::string kept;
};

// Counts the decoded bytes of one stream and stops the decoding (by throwing,
// which qpdf turns into a failed pipe) once the stream or the document goes
// over its bound.
class InflationMeter final : public Pipeline {
public:
    InflationMeter(const PdfInflationLimits& limits, std::uint64_t& document_total)
        : Pipeline("inflation meter", nullptr), limits_(limits), total_(document_total) {}
    void write(unsigned char const*, size_t len) override {
        // qpdf may pipe the stream again after a failure; the first bound
        // passed is the one that counts.
        if (over_stream || over_document) throw std::length_error("bound passed");
        stream_ += len;
        total_ += len;
        if (stream_ > limits_.per_stream) {
            over_stream = true;
            throw std::length_error("stream bound");
        }
        if (total_ > limits_.per_document) {
            over_document = true;
            throw std::length_error("document bound");
        }
    }
    void finish() override {}
    bool over_stream = false;
    bool over_document = false;

private:
    const PdfInflationLimits& limits_;
    std::uint64_t& total_;
    std::uint64_t stream_ = 0;
};

std::string mebibytes(std::uint64_t bytes) {
    if (bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
    return fmt::format("{} bytes", bytes);
}

}  // namespace

std::expected<void, std::string> pdf_inflation_check(const std::string& bytes, const std::string& name,
                                                     const PdfInflationLimits& limits) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    std::map<QPDFObjGen, QPDFXRefEntry> table;
    try {
        pdf.processMemoryFile(name.c_str(), bytes.data(), bytes.size());
        table = pdf.getXRefTable();
    } catch (const std::exception&) {
        // Not loadable here: the readers that follow say why.
        return {};
    }
    std::uint64_t total = 0;
    for (const auto& [og, entry] : table) {
        // Streams never sit inside object streams, so entries of type 2 are
        // passed over: resolving one would make qpdf inflate its object
        // stream whole before the bound could see it.
        if (entry.getType() != 1) continue;
        try {
            QPDFObjectHandle object = pdf.getObject(og);
            if (!object.isStream()) continue;
            // Images are never decoded for text; a scan's pages may
            // rightly inflate to gigabytes.
            QPDFObjectHandle dict = object.getDict();
            if (dict.getKey("/Subtype").isNameAndEquals("/Image")) continue;
            // A stream without filters is as large as the file that holds
            // it: nothing hides there.
            if (!dict.hasKey("/Filter")) continue;
            InflationMeter meter(limits, total);
            object.pipeStreamData(&meter, nullptr, 0, qpdf_dl_specialized, true, false);
            if (meter.over_stream)
                return std::unexpected(kPdfInflationRefusal + fmt::format("its object {} {} inflates to more than {}",
                                                                                  og.getObj(), og.getGen(),
                                                                                  mebibytes(limits.per_stream)));
            if (meter.over_document)
                return std::unexpected(kPdfInflationRefusal + fmt::format("its streams inflate to more than {} in all",
                                                                                  mebibytes(limits.per_document)));
        } catch (const std::exception& e) {
            MAVO_LOG_DEBUG(kTarget, "PDF object {} {} not measured: {}", og.getObj(), og.getGen(), e.what());
        }
    }
    return {};
}

std::expected<std::string, std::string> pdf_page_streams(const std::string& bytes, const std::string& name) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    try {
        pdf.processMemoryFile(name.c_str(), bytes.data(), bytes.size());
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("Failed to load PDF with the object reader: {}", e.what()));
    }
    std::vector<std::string> pieces;
    try {
        auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
        std::size_t number = 0;
        for (auto& page : pages) {
            ++number;
            pieces.push_back(fmt::format("\n## Page {}\n\n", number));
            PrintableBytes sink;
            try {
                page.pipeContents(&sink);
            } catch (const std::exception& e) {
                MAVO_LOG_DEBUG(kTarget, "PDF page {} has no readable content: {}", number, e.what());
                continue;
            }
            if (sink.kept.size() > 10) pieces.push_back(std::move(sink.kept));
        }
    } catch (const std::exception& e) {
        // The page tree itself is damaged beyond what qpdf can walk.
        if (pieces.empty())
            return std::unexpected(fmt::format("Failed to load PDF with the object reader: {}", e.what()));
    }
    if (pieces.empty()) return std::unexpected(std::string("No text content extracted from PDF"));
    std::string out = "# Extracted from PDF\n\n";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out += pieces[i];
    }
    out.push_back('\n');
    return out;
}

std::expected<std::string, std::string> extract_pdf(const std::filesystem::path& path) {
    MAVO_LOG_INFO(kTarget, "Extracting PDF with the built-in reader from: {}", path.string());
    auto bytes = read_whole_bytes(path);
    if (!bytes) {
        MAVO_LOG_WARN(kTarget, "PDF text extraction failed, trying the page streams: {}",
                      bytes.error().text());
        return std::unexpected(
            fmt::format("Failed to load PDF with the object reader: {}", bytes.error().text()));
    }
    if (auto bounded = pdf_inflation_check(*bytes, path.string()); !bounded) {
        MAVO_LOG_WARN(kTarget, "{}", bounded.error());
        return std::unexpected(bounded.error());
    }
    auto text = poppler_text(*bytes);
    if (text) {
        if (!mavo_base::text::trim(*text).empty())
            return "# Extracted from PDF\n\n" + *text + "\n";
    } else {
        MAVO_LOG_WARN(kTarget, "PDF text extraction failed, trying the page streams: {}", text.error());
    }
    return pdf_page_streams(*bytes, path.string());
}

}  // namespace mavo_ai_core::wiki::document_extractor
