// Build-time tool: renders the program's icon from its one vector source
// (resources/icons/tarnel.svg, through gdk-pixbuf's SVG loader) into the
// bundle's icon files and the default window icon (256 x 256 RGBA pixels,
// compiled into the program).
//
// usage: make_icons <icon.svg> <icons dir> <window_icon.cpp>
//
// The icons dir receives 32x32.png, 128x128.png, 128x128@2x.png,
// 256x256.png, 512x512.png, 1024x1024.png, icon.png, icon.ico (PNG entries)
// and icon.icns (PNG entries).

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

GdkPixbuf* render(const char* svg, int size) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(svg, size, size, FALSE, &error);
    if (!pixbuf) {
        std::cerr << "make_icons: cannot render " << svg << " at " << size << ": "
                  << (error ? error->message : "unknown error") << "\n";
        if (error) g_error_free(error);
        return nullptr;
    }
    if (!gdk_pixbuf_get_has_alpha(pixbuf)) {
        GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
        g_object_unref(pixbuf);
        pixbuf = with_alpha;
    }
    return pixbuf;
}

std::string png_bytes(GdkPixbuf* pixbuf) {
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr)) {
        std::cerr << "make_icons: cannot encode a PNG: " << (error ? error->message : "unknown error") << "\n";
        if (error) g_error_free(error);
        return {};
    }
    std::string out(buffer, size);
    g_free(buffer);
    return out;
}

bool write(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) std::cerr << "make_icons: cannot write " << path << "\n";
    return static_cast<bool>(out);
}

void le16(std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
void le32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
void be32(std::string& s, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// An ICO file whose entries are PNG images (sizes up to 256).
std::string ico(const std::vector<std::pair<int, std::string>>& images) {
    std::string head, data;
    le16(head, 0);
    le16(head, 1);
    le16(head, static_cast<unsigned>(images.size()));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (const auto& [size, png] : images) {
        head += static_cast<char>(size >= 256 ? 0 : size);
        head += static_cast<char>(size >= 256 ? 0 : size);
        head += '\0';  // no palette
        head += '\0';
        le16(head, 1);   // planes
        le16(head, 32);  // bits per pixel
        le32(head, static_cast<std::uint32_t>(png.size()));
        le32(head, offset);
        offset += static_cast<std::uint32_t>(png.size());
        data += png;
    }
    return head + data;
}

// An ICNS file with PNG entries of the given types ("ic07" 128, "ic08" 256,
// "ic09" 512, "ic10" 1024).
std::string icns(const std::vector<std::pair<std::string, std::string>>& images) {
    std::string body;
    for (const auto& [type, png] : images) {
        body += type;
        be32(body, static_cast<std::uint32_t>(png.size() + 8));
        body += png;
    }
    std::string out = "icns";
    be32(out, static_cast<std::uint32_t>(body.size() + 8));
    return out + body;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: make_icons <icon.svg> <icons dir> <window_icon.cpp>\n";
        return 2;
    }
    const char* svg = argv[1];
    fs::path dir = argv[2];
    fs::path cpp = argv[3];
    std::error_code ec;
    fs::create_directories(dir, ec);
    fs::create_directories(cpp.parent_path(), ec);

    std::map<int, GdkPixbuf*> sized;
    for (int size : {16, 32, 48, 128, 256, 512, 1024}) {
        GdkPixbuf* p = render(svg, size);
        if (!p) return 1;
        sized[size] = p;
    }
    std::map<int, std::string> png;
    for (auto& [size, p] : sized) png[size] = png_bytes(p);
    for (auto& [size, bytes] : png)
        if (bytes.empty()) return 1;

    bool ok = write(dir / "32x32.png", png[32]) && write(dir / "128x128.png", png[128]) &&
              write(dir / "128x128@2x.png", png[256]) && write(dir / "256x256.png", png[256]) &&
              write(dir / "512x512.png", png[512]) && write(dir / "1024x1024.png", png[1024]) &&
              write(dir / "icon.png", png[512]) &&
              write(dir / "icon.ico", ico({{16, png[16]}, {32, png[32]}, {48, png[48]}, {256, png[256]}})) &&
              write(dir / "icon.icns",
                    icns({{"ic07", png[128]}, {"ic08", png[256]}, {"ic09", png[512]}, {"ic10", png[1024]}}));
    if (!ok) return 1;

    // The window icon: 256 x 256 RGBA, rows without padding.
    GdkPixbuf* p = sized[256];
    const int rowstride = gdk_pixbuf_get_rowstride(p);
    const guchar* pixels = gdk_pixbuf_read_pixels(p);
    std::ostringstream out;
    out << "// Generated by make_icons from resources/icons/tarnel.svg. Do not edit.\n"
        << "#include \"src/platform/window_icon.hpp\"\n\n"
        << "namespace mavo_agent_lib::platform {\n\nnamespace {\n\n"
        << "alignas(16) const unsigned char kPixels[" << 256 * 256 * 4 << "] = {\n";
    for (int y = 0; y < 256; ++y) {
        const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * rowstride;
        for (int x = 0; x < 256 * 4; ++x) {
            out << static_cast<unsigned>(row[x]) << ',';
            if (x % 32 == 31) out << '\n';
        }
    }
    out << "};\n\n}  // namespace\n\n"
        << "std::span<const unsigned char> default_window_icon() { return {kPixels, sizeof kPixels}; }\n\n"
        << "}  // namespace mavo_agent_lib::platform\n";
    for (auto& [size, pb] : sized) g_object_unref(pb);
    return write(cpp, out.str()) ? 0 : 1;
}
