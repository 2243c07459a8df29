// The page-API object's path, image, menu and tray modules. Everything here
// runs on the GTK thread, the resource table included.
#include "src/platform/page_api_modules.hpp"

#include "mavo_base/fs/folders.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <variant>
#include <vector>

namespace mavo_agent_lib::platform {

namespace {

namespace fs = std::filesystem;
using Result = std::expected<Value, std::string>;

// --- arguments ------------------------------------------------------------

std::string invalid(std::string_view key, std::string_view command, std::string_view expected) {
    return fmt::format("invalid args `{}` for command `{}`: expected {}", key, command, expected);
}

std::expected<std::string, std::string> text_arg(const Value& args, const char* key, std::string_view command) {
    // The tests run in this order because `args` is const: a missing member can't be added by
    // `[]`, so its presence has to be known before it is read, and its type before `get` converts
    // it. The other argument readers below keep the same order.
    if (!args.is_object() || !args.contains(key) || !args[key].is_string())
        return std::unexpected(invalid(key, command, "a string"));
    return args[key].get<std::string>();
}

// The member `key` of an object, else null.
Value field(const Value& args, const char* key) {
    // Hands back a copy, so the caller can keep it apart from `args`. Callers don't get an error
    // for a missing member; they see null and fall through their own `is_object` tests.
    if (!args.is_object() || !args.contains(key)) return Value();
    return args[key];
}

std::optional<std::string> optional_text(const Value& args, const char* key) {
    // A member of the wrong type counts as absent here, where `text_arg` would refuse the call. An
    // `id` of 5 is therefore treated just like no `id` at all.
    if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
    return args[key].get<std::string>();
}

// A whole number from 0 up, however the page's JSON gave it.
std::optional<std::uint64_t> whole(const Value& v) {
    // The unsigned test comes first: a number above the signed 64-bit range would turn negative if
    // it were read as `int64_t`. -1 and 3.0 both end as `nullopt`, the latter because a
    // floating-point number is not an integer here even when it has no fraction.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return std::uint64_t(v.get<std::int64_t>());
    return std::nullopt;
}

std::expected<std::uint32_t, std::string> rid_arg(const Value& args, const char* key, std::string_view command) {
    auto rid = args.is_object() && args.contains(key) ? whole(args[key]) : std::nullopt;
    // The range is checked before the cast, which would otherwise cut off the high bits:
    // 4294967297 would become 1 and name somebody else's resource.
    if (!rid || *rid > UINT32_MAX) return std::unexpected(invalid(key, command, "a resource id"));
    return std::uint32_t(*rid);
}

std::expected<bool, std::string> bool_arg(const Value& args, const char* key, std::string_view command) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_boolean())
        return std::unexpected(invalid(key, command, "a boolean"));
    return args[key].get<bool>();
}

std::expected<std::string, std::string> bytes_arg(const Value& args, const char* key, std::string_view command) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_array())
        return std::unexpected(invalid(key, command, "an array of bytes"));
    // The string is a plain byte buffer and may hold zero bytes, so its size counts, not a
    // terminator. An empty array passes and gives an empty buffer; a single element outside 0 to
    // 255 refuses the whole array.
    std::string out;
    out.reserve(args[key].size());
    for (const auto& b : args[key]) {
        auto byte = whole(b);
        if (!byte || *byte > 255) return std::unexpected(invalid(key, command, "an array of bytes"));
        out += static_cast<char>(*byte);
    }
    return out;
}

std::expected<std::vector<std::string>, std::string> texts_arg(const Value& args, const char* key,
                                                               std::string_view command) {
    if (!args.is_object() || !args.contains(key) || !args[key].is_array())
        return std::unexpected(invalid(key, command, "an array of strings"));
    // One element that isn't a string refuses the whole list. An empty list passes, and `join`
    // then makes "." of it.
    std::vector<std::string> out;
    for (const auto& t : args[key]) {
        if (!t.is_string()) return std::unexpected(invalid(key, command, "an array of strings"));
        out.push_back(t.get<std::string>());
    }
    return out;
}

// --- path -----------------------------------------------------------------

// "a/b/../c/" -> "a/c/"; "" -> "."
std::string normal(const fs::path& p) {
    // This works on the text alone: no link is followed and the path need not exist. Only an empty
    // path normalizes to an empty one; "a/.." already comes out as ".".
    auto n = p.lexically_normal();
    return n.empty() ? std::string(".") : n.string();
}

// The path without its trailing separators (the root stays "/").
fs::path trimmed(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

std::optional<fs::path> user_folder(GUserDirectory which) {
    // The string belongs to GLib and must not be freed, so it is copied into the path. GLib gives
    // null for a folder the user's desktop has not set up, which becomes `nullopt` here.
    const char* dir = g_get_user_special_dir(which);
    if (!dir) return std::nullopt;
    return fs::path(dir);
}

std::optional<fs::path> base_directory(std::string_view name, const std::string& identifier) {
    auto home = mavo_base::fs::home_dir();
    auto data = mavo_base::fs::local_data_dir();
    // The `App...` folders are the general folder plus the program's identifier, so they need not
    // exist yet; nothing here creates them. `nullopt` means either an unknown name or a folder
    // that could not be found, and `path_command` reports both with the same message.
    if (name == "AppData" || name == "AppLocalData") return data ? std::optional(*data / identifier) : std::nullopt;
    if (name == "AppConfig") return fs::path(g_get_user_config_dir()) / identifier;
    if (name == "AppCache") return fs::path(g_get_user_cache_dir()) / identifier;
    if (name == "AppLog") return data ? std::optional(*data / identifier / "logs") : std::nullopt;
    if (name == "Resource") {
        // The program's own files (its first-run defaults) ship beside it.
        std::error_code ec;
        // The link names the running executable itself, so the answer doesn't depend on the
        // working directory or on how the program was started. With the `error_code` overload a
        // failed read becomes `nullopt`, not an exception.
        auto self = fs::read_symlink("/proc/self/exe", ec);
        return ec ? std::nullopt : std::optional(self.parent_path());
    }
    if (name == "Home") return home;
    if (name == "Temp") return mavo_base::fs::temp_dir();
    if (name == "Data" || name == "LocalData") return data;
    if (name == "Config") return fs::path(g_get_user_config_dir());
    if (name == "Cache") return fs::path(g_get_user_cache_dir());
    if (name == "Runtime") return fs::path(g_get_user_runtime_dir());
    if (name == "Executable") return home ? std::optional(*home / ".local" / "bin") : std::nullopt;
    if (name == "Desktop") return user_folder(G_USER_DIRECTORY_DESKTOP);
    if (name == "Document") return user_folder(G_USER_DIRECTORY_DOCUMENTS);
    if (name == "Download") return user_folder(G_USER_DIRECTORY_DOWNLOAD);
    if (name == "Audio") return user_folder(G_USER_DIRECTORY_MUSIC);
    if (name == "Picture") return user_folder(G_USER_DIRECTORY_PICTURES);
    if (name == "Public") return user_folder(G_USER_DIRECTORY_PUBLIC_SHARE);
    if (name == "Template") return user_folder(G_USER_DIRECTORY_TEMPLATES);
    if (name == "Video") return user_folder(G_USER_DIRECTORY_VIDEOS);
    return std::nullopt;
}

Result path_command(std::string_view op, const Value& args, const PageApiModuleContext& context) {
    const std::string command{op};
    if (op == "resolve_directory") {
        auto name = text_arg(args, "directory", command);
        if (!name) return std::unexpected(name.error());
        auto dir = base_directory(*name, context.identifier);
        if (!dir) return std::unexpected(fmt::format("unknown path: no folder `{}` on this desktop", *name));
        if (auto rest = optional_text(args, "path")) *dir /= *rest;
        return Value(normal(*dir));
    }
    if (op == "join" || op == "resolve") {
        auto parts = texts_arg(args, "paths", command);
        if (!parts) return std::unexpected(parts.error());
        fs::path p;
        // `resolve` is `join` started from the working directory. An absolute part replaces
        // everything before it, so in /home/u the parts "x", "/srv", "y" resolve to "/srv/y". If
        // the working directory can't be read, `p` stays empty and the result is relative.
        if (op == "resolve") {
            std::error_code ec;
            p = fs::current_path(ec);
        }
        for (const auto& part : *parts) p /= part;
        return Value(normal(p));
    }
    auto path = text_arg(args, "path", command);
    if (!path) return std::unexpected(path.error());
    // Normalizing takes the text as given, since a trailing separator is part of its result. The
    // operations after `trimmed` need it gone.
    if (op == "normalize") return Value(normal(*path));
    if (op == "is_absolute") return Value(fs::path(*path).is_absolute());
    // With a trailing separator the last component would be empty: "/a/b/" would have the parent
    // "/a/b" and no file name. Trimmed to "/a/b" it gives "/a" for `dirname` and "b" for
    // `basename`.
    const fs::path p = trimmed(*path);
    if (op == "dirname") {
        auto parent = p.parent_path();
        // A lone name such as "b" has an empty parent. The root needs its own test, because the
        // parent of "/" is "/" again and would never look empty.
        if (parent.empty() || p == p.root_path()) return std::unexpected("Couldn't get the parent directory");
        return Value(parent.string());
    }
    if (op == "extname") {
        auto ext = p.extension().string();
        // The extension still carries its dot, so a size below 2 covers both no extension
        // (".profile" has none) and a bare dot at the end ("notes."). "a.tar.gz" gives "gz".
        if (ext.size() < 2) return std::unexpected("Couldn't get the extension of the file");
        return Value(ext.substr(1));
    }
    // basename
    auto name = p.filename().string();
    // What reaches this point is `basename`, as the operations above have all returned. The suffix
    // is compared as plain text, so with ".txt" the name "a.txt" becomes "a", while with "txt" it
    // becomes "a.". A name equal to the suffix is kept whole, so the result is never empty.
    if (name.empty() || p == p.root_path()) return std::unexpected("Couldn't get the basename");
    if (auto ext = optional_text(args, "ext"); ext && !ext->empty() && name.size() > ext->size() &&
                                               name.ends_with(*ext))
        name.resize(name.size() - ext->size());
    return Value(name);
}

// --- resources --------------------------------------------------------------

struct Image {
    // The sizes and the buffer must agree: `rgba` holds exactly width * height * 4 bytes with no
    // padding between rows, 24 bytes for 2 x 3. `pixbuf_of` passes the buffer on with these sizes
    // and doesn't check them again.
    int width = 0;
    int height = 0;
    std::string rgba;  // rows of width * 4 bytes
};

// A menu is a tree made of table entries: `items` holds resource ids, not pointers. A child can be
// closed while its parent still lists it, so code that walks `items` looks up each id and skips
// those that are gone. One item can also stand in several menus.
struct MenuNode {
    std::string kind;  // Menu, Submenu, MenuItem, Check, Predefined
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::vector<std::uint32_t> items;  // Menu and Submenu
};

// A plain struct without a destructor. Copying it copies the icon pointer without taking a
// reference, so exactly one copy, the one in the table, may be passed to `release`.
struct Tray {
    GtkStatusIcon* icon = nullptr;  // held
    std::string id;
    // A resource id, with 0 for no menu. It is looked up when the menu is opened, so the menu may
    // be changed or closed after the tray was given it.
    std::uint32_t menu = 0;
    bool menu_on_left_click = true;
};

using Resource = std::variant<Image, MenuNode, Tray>;

// A `std::map` leaves its entries where they are when others are added or removed. The pointers
// from `find_resource` and the references the commands hold rely on that; they end only when their
// own entry is erased.
std::map<std::uint32_t, Resource>& resources() {
    static std::map<std::uint32_t, Resource> all;
    return all;
}

std::uint32_t add_resource(Resource r) {
    // Counting starts at 1, which leaves 0 free to mean "none" in `Tray::menu` and `tray_by_id`.
    // The number of a closed resource isn't taken up again by the next one, so an id left behind
    // in a menu's `items` finds nothing.
    static std::uint32_t next = 1;
    const std::uint32_t rid = next++;
    resources().emplace(rid, std::move(r));
    return rid;
}

template <class T>
T* find_resource(std::uint32_t rid) {
    auto it = resources().find(rid);
    // An id of another type gives null, just like an unknown one. Asking for an image with the id
    // of a menu is therefore answered with "image 4 not found".
    return it == resources().end() ? nullptr : std::get_if<T>(&it->second);
}

template <class T>
std::expected<T*, std::string> resource_arg(const Value& args, const char* key, std::string_view command,
                                            std::string_view what) {
    // The error from `rid_arg` is for an argument that is no id at all; the one at the end is for
    // an id that names nothing of type `T`. On success the pointer belongs to the table and must
    // not be deleted.
    auto rid = rid_arg(args, key, command);
    if (!rid) return std::unexpected(rid.error());
    if (T* r = find_resource<T>(*rid)) return r;
    return std::unexpected(fmt::format("{} {} not found", what, *rid));
}

// Has to run before an entry is erased, since erasing a `Tray` alone would leave its icon
// referenced and on the desktop. Images and menu nodes own nothing outside the table and pass
// through untouched. Clearing the pointer makes a second call do nothing.
void release(Resource& r) {
    if (auto* tray = std::get_if<Tray>(&r); tray && tray->icon) {
        // GTK 3 marks the whole status icon interface as deprecated; these macros silence the
        // compiler's warnings around its calls.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_visible(tray->icon, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_unref(tray->icon);
        tray->icon = nullptr;
    }
}

// --- image ----------------------------------------------------------------

Image image_of(GdkPixbuf* pixbuf) {
    // This always makes a new pixbuf, even when the source already has alpha, so it is freed below
    // and the caller's `pixbuf` stays the caller's. FALSE means that no colour is turned
    // transparent.
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    Image image;
    image.width = gdk_pixbuf_get_width(with_alpha);
    image.height = gdk_pixbuf_get_height(with_alpha);
    // Rows in a pixbuf may be padded, so each starts at `y * stride`, while only width * 4 bytes
    // of it are copied. This is what gives `Image::rgba` its gapless rows.
    const int stride = gdk_pixbuf_get_rowstride(with_alpha);
    const guchar* pixels = gdk_pixbuf_read_pixels(with_alpha);
    image.rgba.reserve(std::size_t(image.width) * image.height * 4);
    for (int y = 0; y < image.height; ++y)
        image.rgba.append(reinterpret_cast<const char*>(pixels) + std::size_t(y) * stride, std::size_t(image.width) * 4);
    g_object_unref(with_alpha);
    return image;
}

// A new pixbuf with the image's pixels (for icons).
GdkPixbuf* pixbuf_of(const Image& image) {
    // `g_bytes_new` copies the pixels, so the icon made from them outlives the image resource. The
    // pixbuf takes its own reference to the bytes, which is why ours can go right away. The caller
    // owns the returned pixbuf and must unref it.
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                             image.width * 4);
    g_bytes_unref(bytes);
    return p;
}

std::expected<Image, std::string> decode_image(const std::string& bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
    // A loader has to be closed before its last reference goes, even after a failed write; hence
    // the close stands left of `&& ok`. It gets the error slot only if the write succeeded, since
    // a `GError` already set must not be set again. Closing is also where data that stops too
    // early shows up as a failure.
    ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
    // The pixbuf is on loan from the loader, so `image_of` must copy it before the loader is
    // released below. It can be null without any error being set, which is what the fallback text
    // is for.
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::expected<Image, std::string> out =
        pixbuf ? std::expected<Image, std::string>(image_of(pixbuf))
               : std::unexpected(fmt::format("the image could not be read: {}",
                                             error ? error->message : "not an image in a known format"));
    g_clear_error(&error);
    g_object_unref(loader);
    return out;
}

Result image_command(std::string_view op, const Value& args) {
    const std::string command{op};
    if (op == "from_bytes") {
        auto bytes = bytes_arg(args, "bytes", command);
        if (!bytes) return std::unexpected(bytes.error());
        auto image = decode_image(*bytes);
        if (!image) return std::unexpected(image.error());
        return Value(add_resource(std::move(*image)));
    }
    if (op == "from_path") {
        auto path = text_arg(args, "path", command);
        if (!path) return std::unexpected(path.error());
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path->c_str(), &error);
        if (!pixbuf) {
            // The message belongs to `error`, so the text is put together before the error is
            // cleared.
            std::string why = fmt::format("the image could not be read: {}", error ? error->message : *path);
            g_clear_error(&error);
            return std::unexpected(why);
        }
        auto rid = add_resource(image_of(pixbuf));
        g_object_unref(pixbuf);
        return Value(rid);
    }
    if (op == "new") {
        auto rgba = bytes_arg(args, "rgba", command);
        if (!rgba) return std::unexpected(rgba.error());
        auto side = [&](const char* key) -> std::optional<int> {
            // `bytes_arg` has succeeded by now, so `args` is known to be an object and `contains`
            // is enough. Zero, negative, fractional and oversized sides all give `nullopt`.
            auto v = args.contains(key) ? whole(args[key]) : std::nullopt;
            return v && *v > 0 && *v <= 65535 ? std::optional(int(*v)) : std::nullopt;
        };
        auto width = side("width"), height = side("height");
        if (!width) return std::unexpected(invalid("width", command, "a size from 1 to 65535"));
        if (!height) return std::unexpected(invalid("height", command, "a size from 1 to 65535"));
        // The product is taken in `std::size_t` because it can exceed an `int`: 65535 x 65535 x 4
        // is 17179344900. This check keeps the rule that `Image` states about its buffer.
        if (rgba->size() != std::size_t(*width) * std::size_t(*height) * 4)
            return std::unexpected(fmt::format("the RGBA data holds {} bytes, not {} x {} x 4", rgba->size(), *width,
                                               *height));
        return Value(add_resource(Image{*width, *height, std::move(*rgba)}));
    }
    auto image = resource_arg<Image>(args, "rid", command, "image");
    if (!image) return std::unexpected(image.error());
    if (op == "size") return Value{{"width", (*image)->width}, {"height", (*image)->height}};
    // rgba
    Value bytes = Value::array();
    // Going through `unsigned char` keeps bytes above 127 positive where `char` is signed; 200
    // would otherwise reach the page as -56.
    for (unsigned char c : (*image)->rgba) bytes.push_back(c);
    return bytes;
}

// --- menu -----------------------------------------------------------------

bool has_items(const MenuNode& n) { return n.kind == "Menu" || n.kind == "Submenu"; }

Value describe(std::uint32_t rid, const MenuNode& n) {
    // This is how the page learns of a node it gets back from `items`, `get` or a removal: `rid`
    // to call it by, `kind` to choose the right wrapper. `text` is left out for a top-level menu
    // and `checked` for anything but a check item.
    Value v{{"rid", rid}, {"id", n.id}, {"kind", n.kind}};
    if (n.kind != "Menu") v["text"] = n.text;
    if (n.kind == "Check") v["checked"] = n.checked;
    return v;
}

std::expected<std::vector<std::uint32_t>, std::string> item_rids(const Value& args, std::string_view command) {
    if (!args.is_object() || !args.contains("items") || !args["items"].is_array())
        return std::unexpected(invalid("items", command, "an array of menu items"));
    // Items must have been created before, since they are named by resource id. Each id is checked
    // before the list is returned, so callers change a menu either with the full list or not at
    // all. A "Menu" is refused as an item; nesting goes through "Submenu".
    std::vector<std::uint32_t> out;
    for (const auto& item : args["items"]) {
        auto rid = whole(item);
        auto* node = rid && *rid <= UINT32_MAX ? find_resource<MenuNode>(std::uint32_t(*rid)) : nullptr;
        if (!node || node->kind == "Menu") return std::unexpected(invalid("items", command, "an array of menu items"));
        out.push_back(std::uint32_t(*rid));
    }
    return out;
}

// The node with `id` in the tree under `rid`, depth first.
std::optional<std::uint32_t> find_by_id(std::uint32_t rid, const std::string& id, int depth = 0) {
    auto* node = find_resource<MenuNode>(rid);
    // A submenu can be put inside itself, so the depth limit is what ends the recursion for such a
    // tree.
    if (!node || depth > 32) return std::nullopt;
    for (auto child : node->items) {
        auto* c = find_resource<MenuNode>(child);
        if (!c) continue;
        // A child is compared before its own children, and these before its next sibling, so with
        // duplicate ids the first in reading order wins. The node the search starts from is not
        // compared itself.
        if (c->id == id) return child;
        if (auto found = find_by_id(child, id, depth + 1)) return found;
    }
    return std::nullopt;
}

// Everything a click needs, copied when the widget is built. It names the node by id and not by
// pointer, because the node may be closed while its menu is still on screen; the event is then
// sent all the same.
struct ItemSignal {
    std::uint32_t rid;
    std::string id;
    std::function<void(const std::string&, const Value&)> emit;
};

void on_item_activate(GtkMenuItem* item, gpointer data) {
    auto* s = static_cast<ItemSignal*>(data);
    // GTK flips a check item before it calls this handler, so the state read here is the new one.
    // Storing it in the node matters because the widgets are built afresh for each pop-up and take
    // their tick from there.
    if (GTK_IS_CHECK_MENU_ITEM(item))
        if (auto* node = find_resource<MenuNode>(s->rid))
            node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
    if (s->emit) s->emit(kMenuEvent, Value{{"id", s->id}});
}

// Turns the nodes into widgets as they are at this moment; later changes to text or state show up
// only in the next menu built. A missing node, or one past the depth limit, gives an empty menu
// and not null, so callers can always use the result.
GtkWidget* build_menu(std::uint32_t rid, const PageApiModuleContext& context, int depth = 0) {
    GtkWidget* menu = gtk_menu_new();
    auto* node = find_resource<MenuNode>(rid);
    if (!node || depth > 32) return menu;
    for (auto child_rid : node->items) {
        auto* child = find_resource<MenuNode>(child_rid);
        if (!child) continue;
        GtkWidget* item = nullptr;
        if (child->kind == "Predefined") {
            item = gtk_separator_menu_item_new();
        } else if (child->kind == "Check") {
            item = gtk_check_menu_item_new_with_label(child->text.c_str());
            // This has to come before the signal is connected. GTK activates a check item when its
            // state is changed from code, so a ticked item would otherwise send the page a click
            // event while the menu is being built.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), child->checked);
        } else {
            item = gtk_menu_item_new_with_label(child->text.c_str());
        }
        if (child->kind == "Submenu") {
            // A submenu gets no signal of its own, as choosing it only opens the next level.
            // Separators have none either.
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(child_rid, context, depth + 1));
        } else if (child->kind != "Predefined") {
            // The closure owns the `ItemSignal` and deletes it through the destroy callback when
            // the item goes, so nothing else may free it.
            g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate),
                                  new ItemSignal{child_rid, child->id, context.emit},
                                  +[](gpointer data, GClosure*) { delete static_cast<ItemSignal*>(data); },
                                  GConnectFlags(0));
        }
        // Applied to submenus and separators as well, so a disabled submenu can't be opened.
        gtk_widget_set_sensitive(item, child->enabled);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    return menu;
}

// Pop-ups asked for by the page and tray menus share this one slot. It stays set after the user
// dismisses the menu, since GTK only hides it then; it is cleared when the widget is destroyed.
GtkWidget* shown_menu = nullptr;

// One pop-up menu at a time: the one shown before goes.
void remember_menu(GtkWidget* menu) {
    // Destroying the old menu runs its "destroy" handler, which sets `shown_menu` to null before
    // the new one is stored.
    if (shown_menu) gtk_widget_destroy(shown_menu);
    shown_menu = menu;
    // The handler also covers a menu that is destroyed from elsewhere, for example along with the
    // window it is attached to. The comparison keeps an older menu from clearing the slot of a
    // newer one.
    g_signal_connect(menu, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                         if (shown_menu == w) shown_menu = nullptr;
                     }),
                     nullptr);
}

void show_menu(GtkWidget* menu, GdkWindow* at_window, std::optional<GdkRectangle> at) {
    remember_menu(menu);
    // The call comes from the page, not from an input event: the menu takes
    // the pointer as if it had been clicked now.
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // The event owns a reference to its window and `gdk_event_free` drops it, so one has to be
    // taken here. `at_window` must therefore not be null.
    trigger->button.window = GDK_WINDOW(g_object_ref(at_window));
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.button = 1;
    if (pointer) gdk_event_set_device(trigger, pointer);
    // Both anchors are the north-west corner, so the menu's top left corner lands on the given
    // point. GTK may still shift the menu to keep it on the screen.
    if (at_window && at)
        gtk_menu_popup_at_rect(GTK_MENU(menu), at_window, &*at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                               trigger);
    else
        gtk_menu_popup_at_pointer(GTK_MENU(menu), trigger);
    gdk_event_free(trigger);
}

Result menu_command(std::string_view op, const Value& args, const PageApiModuleContext& context) {
    const std::string command{op};
    if (op == "new") {
        auto kind = text_arg(args, "kind", command);
        if (!kind) return std::unexpected(kind.error());
        if (*kind != "Menu" && *kind != "Submenu" && *kind != "MenuItem" && *kind != "Check" &&
            *kind != "Predefined")
            return std::unexpected(invalid("kind", command, "Menu, Submenu, MenuItem, Check or Predefined"));
        // Every argument is checked before `add_resource` is called, so a refused call leaves no
        // entry behind in the table.
        const Value options = field(args, "options");
        MenuNode node;
        node.kind = *kind;
        if (node.kind == "Predefined") {
            // The one predefined item with a meaning in a pop-up menu here.
            auto item = optional_text(options, "item");
            // Leaving out the item's name also gives a separator, since that is what `build_menu`
            // draws for every "Predefined" node.
            if (item && *item != "Separator") return std::unexpected(kNotOnThisDesktop);
        }
        node.text = optional_text(options, "text").value_or("");
        if (options.is_object() && options.contains("enabled") && options["enabled"].is_boolean())
            node.enabled = options["enabled"].get<bool>();
        if (options.is_object() && options.contains("checked") && options["checked"].is_boolean())
            node.checked = options["checked"].get<bool>();
        if (has_items(node) && options.is_object() && options.contains("items")) {
            auto items = item_rids(options, command);
            if (!items) return std::unexpected(items.error());
            node.items = std::move(*items);
        }
        auto id = optional_text(options, "id");
        const bool given = id && !id->empty();
        // The default id contains the resource id, which exists only after the node is stored; so
        // the node goes in first and gets its id afterwards. An untitled check item stored as 7
        // becomes "Check-7". An empty id counts as not given.
        const std::uint32_t rid = add_resource(node);
        auto* stored = find_resource<MenuNode>(rid);
        stored->id = given ? *id : fmt::format("{}-{}", stored->kind, rid);
        return Value{{"rid", rid}, {"id", stored->id}};
    }
    // These are turned down before `rid` is looked at, so the page gets the same answer whether or
    // not its menu exists.
    if (op == "set_as_app_menu" || op == "set_as_window_menu" || op == "create_default" ||
        op == "set_as_windows_menu_for_nsapp" || op == "set_as_help_menu_for_nsapp" || op == "set_accelerator" ||
        op == "set_icon")
        return std::unexpected(kNotOnThisDesktop);
    auto node = resource_arg<MenuNode>(args, "rid", command, "menu");
    if (!node) return std::unexpected(node.error());
    MenuNode& n = **node;
    if (op == "append" || op == "prepend" || op == "insert") {
        if (!has_items(n)) return std::unexpected("only a menu or a submenu holds items");
        auto items = item_rids(args, command);
        if (!items) return std::unexpected(items.error());
        // The new items keep their order wherever they go: prepending 4 and 5 to a menu of 9 gives
        // 4, 5, 9.
        std::size_t at = op == "append" ? n.items.size() : 0;
        if (op == "insert") {
            auto position = args.contains("position") ? whole(args["position"]) : std::nullopt;
            if (!position) return std::unexpected(invalid("position", command, "a position"));
            // A position past the end is no error: with 3 items, position 10 becomes 3 and the new
            // ones are appended.
            at = std::min<std::size_t>(*position, n.items.size());
        }
        n.items.insert(n.items.begin() + std::ptrdiff_t(at), items->begin(), items->end());
        return Value();
    }
    if (op == "remove" || op == "remove_at") {
        std::optional<std::size_t> at;
        if (op == "remove_at") {
            auto position = args.contains("position") ? whole(args["position"]) : std::nullopt;
            if (!position) return std::unexpected(invalid("position", command, "a position"));
            if (*position < n.items.size()) at = *position;
        } else {
            auto item = rid_arg(args, "item", command);
            if (!item) return std::unexpected(item.error());
            // The scan runs on to the end, so an item listed more than once loses its last place:
            // removing 5 from 5, 7, 5 leaves 5, 7.
            for (std::size_t i = 0; i < n.items.size(); ++i)
                if (n.items[i] == *item) at = i;
        }
        // An item that isn't in the menu, or a position past the end, is answered with null and
        // changes nothing.
        if (!at) return Value();
        const std::uint32_t removed = n.items[*at];
        n.items.erase(n.items.begin() + std::ptrdiff_t(*at));
        // Only the link from this menu is cut. The item stays in the table with its own id and can
        // be put into another menu until the page closes it.
        auto* r = find_resource<MenuNode>(removed);
        return r ? describe(removed, *r) : Value();
    }
    if (op == "items") {
        Value out = Value::array();
        for (auto rid : n.items)
            if (auto* c = find_resource<MenuNode>(rid)) out.push_back(describe(rid, *c));
        return out;
    }
    if (op == "get") {
        auto id = text_arg(args, "id", command);
        if (!id) return std::unexpected(id.error());
        // `value()` can't throw here, since `resource_arg` has already read the same `rid`.
        auto rid = find_by_id(rid_arg(args, "rid", command).value(), *id);
        return rid ? describe(*rid, *find_resource<MenuNode>(*rid)) : Value();
    }
    if (op == "text") return Value(n.text);
    if (op == "set_text") {
        auto text = text_arg(args, "text", command);
        if (!text) return std::unexpected(text.error());
        n.text = *text;
        return Value();
    }
    if (op == "is_enabled") return Value(n.enabled);
    if (op == "set_enabled") {
        auto on = bool_arg(args, "enabled", command);
        if (!on) return std::unexpected(on.error());
        n.enabled = *on;
        return Value();
    }
    if (op == "is_checked" || op == "set_checked") {
        // Both operations are limited to check items, so `checked` given to another kind at
        // creation is never reported or shown.
        if (n.kind != "Check") return std::unexpected("only a check item is checked");
        if (op == "is_checked") return Value(n.checked);
        auto on = bool_arg(args, "checked", command);
        if (!on) return std::unexpected(on.error());
        n.checked = *on;
        return Value();
    }
    // popup: at a position in the main window (logical pixels), or at the
    // pointer.
    if (!has_items(n)) return std::unexpected("only a menu or a submenu can be shown");
    // The window is checked before any menu is built, so a failure leaves no widget without an
    // owner. `gtk_widget_get_window` gives null until the widget has been realized, and
    // `show_menu` needs a real window.
    auto* window = context.window ? static_cast<GtkWidget*>(context.window()) : nullptr;
    GdkWindow* at_window = window ? gtk_widget_get_window(window) : nullptr;
    if (!at_window) return std::unexpected("window is gone");
    std::optional<GdkRectangle> at;
    // Both coordinates must be numbers, otherwise the menu opens at the pointer. Fractions are cut
    // off, so 10.9 becomes 10; the rectangle of 1 x 1 stands for a single point.
    if (const Value p = field(args, "at"); p.is_object() && p.contains("x") && p["x"].is_number() &&
                                                   p.contains("y") && p["y"].is_number())
        at = GdkRectangle{int(p["x"].get<double>()), int(p["y"].get<double>()), 1, 1};
    GtkWidget* menu = build_menu(*rid_arg(args, "rid", command), context);
    // Attaching ties the menu to the window, so it is destroyed with it, and gives it a screen to
    // open on. It has to happen before the menu is shown.
    gtk_menu_attach_to_widget(GTK_MENU(menu), window, nullptr);
    show_menu(menu, at_window, at);
    return Value();
}

// --- tray -----------------------------------------------------------------

// A tray exists where a program owns the desktop's system-tray selection.
bool desktop_has_tray() {
    GdkDisplay* display = gdk_display_get_default();
    // Under Wayland there is no such selection to ask for, so the answer is no. The display type
    // must be known before the X11 calls below, which work only on an X11 display.
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    GdkScreen* screen = gdk_display_get_default_screen(display);
    // The selection has one name per screen, "_NET_SYSTEM_TRAY_S0" for screen 0.
    const auto name = fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
}

// Holds the context by value because the signals arrive long after the call that made the tray has
// returned. The tray is named by id, so a handler can tell when it has been closed.
struct TraySignal {
    std::uint32_t rid;
    PageApiModuleContext context;
};

void show_tray_menu(const TraySignal& s, guint button, guint32 time) {
    auto* tray = find_resource<Tray>(s.rid);
    // No menu set, or one closed since, means that the click opens nothing; the event for the page
    // has been sent by then.
    if (!tray || !tray->menu || !find_resource<MenuNode>(tray->menu)) return;
    GtkWidget* menu = build_menu(tray->menu, s.context);
    remember_menu(menu);
    // The position function gets the icon as its data and places the menu next to it. The button
    // and time come from the click, which GTK needs for taking the pointer.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, tray->icon, button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// Used both on creation and for `set_icon`, with `args` being the object that holds the image id
// under `key`. If the image isn't found, the icon keeps what it showed before.
Result set_tray_icon(Tray& tray, const Value& args, const char* key, std::string_view command) {
    auto image = resource_arg<Image>(args, key, command, "image");
    if (!image) return std::unexpected(image.error());
    // The status icon takes its own reference to the pixbuf, so ours is dropped below. Closing the
    // image afterwards doesn't change the tray.
    GdkPixbuf* pixbuf = pixbuf_of(**image);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_from_pixbuf(tray.icon, pixbuf);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(pixbuf);
    return Value();
}

std::uint32_t tray_by_id(const std::string& id) {
    // Returns 0 when no tray has the id, which callers test as false.
    for (auto& [rid, r] : resources())
        if (auto* t = std::get_if<Tray>(&r); t && t->id == id) return rid;
    return 0;
}

Result tray_command(std::string_view op, const Value& args, const PageApiModuleContext& context) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const std::string command{op};
    if (op == "get_by_id" || op == "remove_by_id") {
        auto id = text_arg(args, "id", command);
        if (!id) return std::unexpected(id.error());
        const std::uint32_t rid = tray_by_id(*id);
        if (op == "get_by_id") return rid ? Value(rid) : Value();
        if (!rid) return Value(false);
        // `release` first, then `erase`: once the entry is gone, the icon pointer is lost and the
        // icon could no longer be taken down.
        release(resources().at(rid));
        resources().erase(rid);
        return Value(true);
    }
    if (op == "set_icon_as_template") return std::unexpected(kNotOnThisDesktop);
    if (op == "new") {
        if (!desktop_has_tray()) return std::unexpected(kNotOnThisDesktop);
        const Value options = field(args, "options");
        Tray tray;
        tray.id = optional_text(options, "id").value_or("");
        // An id already in use is refused because `get_by_id` and `remove_by_id` act on the first
        // match only. The test is made before the icon exists, so there is nothing to clean up.
        if (!tray.id.empty() && tray_by_id(tray.id)) return std::unexpected(fmt::format("tray icon `{}` exists", tray.id));
        if (options.is_object() && options.contains("menu") && !options["menu"].is_null()) {
            auto menu = resource_arg<MenuNode>(options, "menu", command, "menu");
            if (!menu) return std::unexpected(menu.error());
            // Dereferencing is fine because `resource_arg` has just read the same member. The id
            // is kept, not the pointer, so closing the menu later leaves nothing dangling.
            tray.menu = *rid_arg(options, "menu", command);
        }
        if (options.is_object() && options.contains("showMenuOnLeftClick") && options["showMenuOnLeftClick"].is_boolean())
            tray.menu_on_left_click = options["showMenuOnLeftClick"].get<bool>();
        tray.icon = gtk_status_icon_new();
        if (options.is_object() && options.contains("icon") && !options["icon"].is_null()) {
            if (auto set = set_tray_icon(tray, options, "icon", command); !set) {
                // The tray isn't in the table yet, so `release` will not see it and the new icon
                // has to be dropped by hand. Any early return added between its creation and
                // `add_resource` needs the same.
                g_object_unref(tray.icon);
                return set;
            }
        } else if (GList* icons = gtk_window_get_default_icon_list()) {
            // Without an icon of its own the tray takes the first of the program's default window
            // icons. The caller owns only the list, not the pixbufs in it, so the list alone is
            // freed.
            gtk_status_icon_set_from_pixbuf(tray.icon, GDK_PIXBUF(icons->data));
            g_list_free(icons);
        }
        if (auto tip = optional_text(options, "tooltip")) gtk_status_icon_set_tooltip_text(tray.icon, tip->c_str());
        if (auto title = optional_text(options, "title")) gtk_status_icon_set_title(tray.icon, title->c_str());
        // The copy in the table takes over the reference to the icon. From here on work goes
        // through `stored`, and the local `tray` must not be released.
        const std::uint32_t rid = add_resource(tray);
        auto* stored = find_resource<Tray>(rid);
        if (stored->id.empty()) stored->id = fmt::format("tray-{}", rid);
        // Each signal gets a `TraySignal` of its own, since each closure deletes its data when the
        // icon goes; a shared one would be deleted twice.
        auto* left = new TraySignal{rid, context};
        g_signal_connect_data(stored->icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                                  auto* s = static_cast<TraySignal*>(data);
                                  auto* t = find_resource<Tray>(s->rid);
                                  if (!t) return;
                                  if (s->context.emit)
                                      s->context.emit(kTrayIconEvent, Value{{"id", t->id}, {"button", "Left"}});
                                  // "activate" carries neither button nor time, so the left button
                                  // is given as 1 and the time is taken from the event being
                                  // handled.
                                  if (t->menu_on_left_click) show_tray_menu(*s, 1, gtk_get_current_event_time());
                              }),
                              left, +[](gpointer data, GClosure*) { delete static_cast<TraySignal*>(data); },
                              GConnectFlags(0));
        auto* right = new TraySignal{rid, context};
        g_signal_connect_data(stored->icon, "popup-menu",
                              G_CALLBACK(+[](GtkStatusIcon*, guint button, guint time, gpointer data) {
                                  auto* s = static_cast<TraySignal*>(data);
                                  auto* t = find_resource<Tray>(s->rid);
                                  if (!t) return;
                                  if (s->context.emit)
                                      s->context.emit(kTrayIconEvent, Value{{"id", t->id}, {"button", "Right"}});
                                  // The right button opens the menu whatever `menu_on_left_click`
                                  // says; that setting concerns the left button alone.
                                  show_tray_menu(*s, button, time);
                              }),
                              right, +[](gpointer data, GClosure*) { delete static_cast<TraySignal*>(data); },
                              GConnectFlags(0));
        gtk_status_icon_set_visible(stored->icon, TRUE);
        return Value{{"rid", rid}, {"id", stored->id}};
    }
    auto tray = resource_arg<Tray>(args, "rid", command, "tray icon");
    if (!tray) return std::unexpected(tray.error());
    Tray& t = **tray;
    if (op == "set_icon") return set_tray_icon(t, args, "icon", command);
    if (op == "set_menu") {
        // An explicit null takes the menu away, while a missing `menu` is an error from
        // `resource_arg`. `args` is known to be an object, as its `rid` has been read above.
        if (args.contains("menu") && args["menu"].is_null()) {
            t.menu = 0;
            return Value();
        }
        auto menu = resource_arg<MenuNode>(args, "menu", command, "menu");
        if (!menu) return std::unexpected(menu.error());
        t.menu = *rid_arg(args, "menu", command);
        return Value();
    }
    if (op == "set_tooltip" || op == "set_title") {
        // Text that is missing or null clears the value: a null tooltip removes it, while the
        // title is set to an empty string.
        auto text = optional_text(args, op == "set_tooltip" ? "tooltip" : "title");
        if (op == "set_tooltip")
            gtk_status_icon_set_tooltip_text(t.icon, text ? text->c_str() : nullptr);
        else
            gtk_status_icon_set_title(t.icon, text ? text->c_str() : "");
        return Value();
    }
    if (op == "set_visible") {
        auto on = bool_arg(args, "visible", command);
        if (!on) return std::unexpected(on.error());
        // Hiding keeps the tray in the table with its id, menu and signals, so it can be shown
        // again; removing it goes through `release`.
        gtk_status_icon_set_visible(t.icon, *on);
        return Value();
    }
    if (op == "set_show_menu_on_left_click") {
        auto on = bool_arg(args, "onLeft", command);
        if (!on) return std::unexpected(on.error());
        t.menu_on_left_click = *on;
        return Value();
    }
    // set_temp_dir_path: icons are handed to the desktop as pixels here, never
    // written to files, so there is nothing to place.
    return Value();
    // The macro is only an instruction to the compiler, so it does its work even though no call
    // ever runs past the return above.
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// The last operation of each module has no test of its own: `basename`, `rgba`, `popup` and
// `set_temp_dir_path` are whatever is left after the others. This list is what limits the names,
// so a new command needs both an entry here and its branch ahead of that last one.
constexpr std::string_view kCommands[] = {
    "plugin:path|resolve_directory", "plugin:path|resolve", "plugin:path|normalize", "plugin:path|join",
    "plugin:path|dirname", "plugin:path|extname", "plugin:path|basename", "plugin:path|is_absolute",
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size", "plugin:resources|close",
    "plugin:menu|new", "plugin:menu|append", "plugin:menu|prepend", "plugin:menu|insert", "plugin:menu|remove",
    "plugin:menu|remove_at", "plugin:menu|items", "plugin:menu|get", "plugin:menu|popup",
    "plugin:menu|create_default", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_window_menu",
    "plugin:menu|text", "plugin:menu|set_text", "plugin:menu|is_enabled", "plugin:menu|set_enabled",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|is_checked", "plugin:menu|set_checked",
    "plugin:menu|set_icon",
    "plugin:tray|new", "plugin:tray|get_by_id", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_menu", "plugin:tray|set_tooltip", "plugin:tray|set_title", "plugin:tray|set_visible",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_icon_as_template",
    "plugin:tray|set_show_menu_on_left_click",
};

}  // namespace

bool is_page_api_module_command(std::string_view command) {
    // The whole name has to match, case included. Callers are expected to ask this first, as the
    // dispatcher below looks only at the part before the bar and doesn't consult the list.
    for (auto c : kCommands)
        if (c == command) return true;
    return false;
}

std::expected<Value, std::string> run_page_api_module_command(std::string_view command, const Value& args,
                                                              const PageApiModuleContext& context) {
    // "plugin:menu|get" splits into the module "plugin:menu" and the operation "get". The
    // operation alone is what the modules put into their error messages.
    const auto bar = command.find('|');
    const auto module = command.substr(0, bar);
    const auto op = command.substr(bar + 1);
    if (module == "plugin:path") return path_command(op, args, context);
    if (module == "plugin:image") return image_command(op, args);
    if (module == "plugin:menu") return menu_command(op, args, context);
    if (module == "plugin:tray") return tray_command(op, args, context);
    if (module == "plugin:resources") {
        auto rid = rid_arg(args, "rid", "close");
        if (!rid) return std::unexpected(rid.error());
        // Closing works for every type of resource. Menus and trays that still hold the id aren't
        // searched or changed; they skip it at their next lookup. Closing the same id twice gives
        // the "not found" error.
        auto it = resources().find(*rid);
        if (it == resources().end()) return std::unexpected(fmt::format("resource {} not found", *rid));
        release(it->second);
        resources().erase(it);
        return Value();
    }
    return std::unexpected(fmt::format("Command {} not found", command));
}

// The pointer is only lent: the widget is destroyed when the next menu is shown, so it shouldn't
// be kept. It is null before the first menu and after the last one was destroyed.
void* shown_page_menu() { return shown_menu; }

}  // namespace mavo_agent_lib::platform
