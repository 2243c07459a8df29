// The page-API object's path, image, menu and tray modules on the native
// side: folders and path names, images from bytes, files and pixels, menus
// and their items, a menu shown as a GTK pop-up whose chosen item is sent to
// the page as an event, and a tray icon only where the desktop has a tray.

#include "tarnel_testsupport/process_env.hpp"
#include "src/platform/page_api_modules.hpp"
#include "src/tests/browser_rig.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

// Last: Xlib defines plain words (None, Always) as macros.
#include <gdk/gdkx.h>

namespace mavo_agent_lib::platform {
namespace page_api_modules_test {

namespace fs = std::filesystem;

// Collects the emitted events in the order they arrive. The emit function made by context_for
// keeps only a bare pointer to this object, so it has to outlive whatever may still call that
// function.
struct Sent {
    std::vector<std::pair<std::string, Value>> events;
};

// Builds a context whose window is the widget given here. With the default null the window
// function answers null, which is how a test plays a page whose window is gone.
PageApiModuleContext context_for(Sent* sent, GtkWidget* window = nullptr) {
    PageApiModuleContext c;
    c.identifier = "dev.mavo.tarnel";
    c.window = [window]() -> void* { return window; };
    // Event and payload are taken by reference but stored as copies, so a test may look at them
    // long after the emitting call has returned.
    c.emit = [sent](const std::string& event, const Value& payload) { sent->events.emplace_back(event, payload); };
    return c;
}

// Hands the command on unchanged, so the tests see the real answers. They take a success with
// value(), which throws when the command was refused and so fails the test, and a refusal with
// error().
std::expected<Value, std::string> run(const std::string& command, const Value& args,
                                      const PageApiModuleContext& c) {
    return run_page_api_module_command(command, args, c);
}

// A PNG of the given pixels, written by gdk-pixbuf.
std::string png_of(int width, int height, const std::string& rgba) {
    // GLib copies the pixels here and the pixbuf takes its own reference to the bytes, so this
    // function still has to drop both references at its end.
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    // Four bytes a pixel and no padding make a row width * 4 bytes long, so rgba must hold width *
    // height * 4 bytes: 8 for a 2 x 1 image.
    GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
    gchar* buffer = nullptr;
    gsize size = 0;
    // The null after "png" ends the list of save options. The buffer is allocated by gdk-pixbuf
    // and belongs to the caller from here on.
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(p, &buffer, &size, "png", nullptr, nullptr));
    // The size has to be given because a PNG holds zero bytes, and the copy has to be made before
    // the buffer is freed.
    std::string out(buffer, size);
    g_free(buffer);
    g_object_unref(p);
    g_bytes_unref(bytes);
    return out;
}

Value byte_array(const std::string& bytes) {
    Value a = Value::array();
    // Reading the characters as unsigned char keeps 0xff as 255. As a plain char it would become
    // -1 where char is signed, which is no byte value.
    for (unsigned char c : bytes) a.push_back(c);
    return a;
}

// Runs two tables, one of answers and one of refusals, through the same command function.
// XDG_DATA_HOME is set before the first table is built and removed at the end.
TEST(PageApiPath, FoldersAndNames) {
    Sent sent;
    auto c = context_for(&sent);
    // One expected value is built from HOME, and making a std::string from a null pointer is
    // undefined, so the test stops here when HOME is not set.
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
    // The app's folders are the data folder plus the context's identifier, so /xdg/data becomes
    // /xdg/data/dev.mavo.tarnel. For join, a later absolute part drops what came before it ("a",
    // "/b" gives "/b") and a relative result stays relative, while resolve puts "rel" under the
    // current folder. An empty path or an empty list comes out as ".".
    struct Case {
        const char* command;
        Value args;
        std::string want;
    } cases[] = {
        {"plugin:path|resolve_directory", {{"directory", "AppData"}}, "/xdg/data/dev.mavo.tarnel"},
        {"plugin:path|resolve_directory", {{"directory", "AppLog"}}, "/xdg/data/dev.mavo.tarnel/logs"},
        {"plugin:path|resolve_directory", {{"directory", "Home"}, {"path", "a/../b"}}, std::string(home) + "/b"},
        {"plugin:path|resolve_directory",
         {{"directory", "Resource"}},
         fs::read_symlink("/proc/self/exe").parent_path().string()},
        {"plugin:path|join", {{"paths", {"a", "b/../c", "d.txt"}}}, "a/c/d.txt"},
        {"plugin:path|join", {{"paths", {"a", "/b"}}}, "/b"},
        {"plugin:path|join", {{"paths", Value::array()}}, "."},
        {"plugin:path|resolve", {{"paths", {"/x", "y", "..", "z"}}}, "/x/z"},
        {"plugin:path|resolve", {{"paths", {"rel"}}}, (fs::current_path() / "rel").string()},
        {"plugin:path|normalize", {{"path", "/a//b/./c/../d"}}, "/a/b/d"},
        {"plugin:path|normalize", {{"path", ""}}, "."},
        {"plugin:path|dirname", {{"path", "/p/q/file.txt"}}, "/p/q"},
        {"plugin:path|dirname", {{"path", "/p/q/"}}, "/p"},
        {"plugin:path|basename", {{"path", "/p/q/file.tar.gz"}}, "file.tar.gz"},
        {"plugin:path|basename", {{"path", "/p/q/file.tar.gz"}, {"ext", ".gz"}}, "file.tar"},
        {"plugin:path|basename", {{"path", "/p/q/"}}, "q"},
        {"plugin:path|extname", {{"path", "/p/q/file.tar.gz"}}, "gz"},
    };
    for (const auto& k : cases) {
        auto r = run(k.command, k.args, c);
        // This has to be an ASSERT, since the next line reads the value, which a refused command
        // does not have.
        ASSERT_TRUE(r) << k.command << " " << k.args.dump() << ": " << r.error();
        EXPECT_EQ(*r, Value(k.want)) << k.command << " " << k.args.dump();
    }
    // The table above compares strings only, so the commands that answer with a boolean are
    // checked by themselves.
    EXPECT_EQ(run("plugin:path|is_absolute", {{"path", "/a"}}, c).value(), Value(true));
    EXPECT_EQ(run("plugin:path|is_absolute", {{"path", "a"}}, c).value(), Value(false));

    // These messages are compared whole. Neither "/" nor a bare "file" has a parent to give, so
    // dirname refuses them instead of answering ".". The last row passes an array where the
    // arguments should be an object, and this is reported like a path of the wrong type.
    struct Refusal {
        const char* command;
        Value args;
        const char* error;
    } refusals[] = {
        {"plugin:path|dirname", {{"path", "/"}}, "Couldn't get the parent directory"},
        {"plugin:path|dirname", {{"path", "file"}}, "Couldn't get the parent directory"},
        {"plugin:path|extname", {{"path", "/p/README"}}, "Couldn't get the extension of the file"},
        {"plugin:path|basename", {{"path", "/"}}, "Couldn't get the basename"},
        {"plugin:path|resolve_directory", {{"directory", "Nowhere"}}, "unknown path: no folder `Nowhere` on this desktop"},
        {"plugin:path|join", {{"paths", {"a", 1}}}, "invalid args `paths` for command `join`: expected an array of strings"},
        {"plugin:path|normalize", Value::array(), "invalid args `path` for command `normalize`: expected a string"},
    };
    for (const auto& k : refusals) {
        auto r = run(k.command, k.args, c);
        ASSERT_FALSE(r) << k.command << " " << k.args.dump();
        EXPECT_EQ(r.error(), k.error);
    }
    ::unsetenv("XDG_DATA_HOME");
}

// Images are made in three ways and then asked about through the resource id each of them got, so
// size and pixels are read back from what the module stored.
TEST(PageApiImage, FromBytesFileAndPixels) {
    Sent sent;
    auto c = context_for(&sent);
    // Two pixels: opaque red, half-clear blue.
    const std::string rgba("\xff\x00\x00\xff\x00\x00\xff\x80", 8);
    // The pixel string above is given its length, 8, because its second byte is zero and would
    // otherwise end it after one byte.
    const std::string png = png_of(2, 1, rgba);

    auto from_bytes = run("plugin:image|from_bytes", {{"bytes", byte_array(png)}}, c);
    ASSERT_TRUE(from_bytes) << from_bytes.error();
    EXPECT_EQ(run("plugin:image|size", {{"rid", *from_bytes}}, c).value(), (Value{{"width", 2}, {"height", 1}}));
    // PNG loses nothing and keeps colour and alpha apart, so even the half-clear pixel has to come
    // back as 00 00 ff 80, not with its blue scaled by the alpha.
    EXPECT_EQ(run("plugin:image|rgba", {{"rid", *from_bytes}}, c).value(), byte_array(rgba));

    testing::TempHome dir;
    const auto file = dir.path() / "two.png";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // from_path opens the file.
    std::ofstream(file, std::ios::binary) << png;
    auto from_path = run("plugin:image|from_path", {{"path", file.string()}}, c);
    ASSERT_TRUE(from_path) << from_path.error();
    // Loading the same picture again gives a new id, so closing one image does not take the other
    // away.
    EXPECT_NE(*from_path, *from_bytes);
    EXPECT_EQ(run("plugin:image|rgba", {{"rid", *from_path}}, c).value(), byte_array(rgba));

    // The same 8 bytes fit here too, since 1 x 2 x 4 is 8. Only the given width and height decide
    // the shape.
    auto made = run("plugin:image|new", {{"rgba", byte_array(rgba)}, {"width", 1}, {"height", 2}}, c);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(run("plugin:image|size", {{"rid", *made}}, c).value(), (Value{{"width", 1}, {"height", 2}}));

    // Closed, an image is gone.
    ASSERT_TRUE(run("plugin:resources|close", {{"rid", *made}}, c));
    // The id is put into the message as JSON prints it, hence dump(). The image commands speak of
    // an image and close speaks of a resource, and a second close is refused rather than ignored.
    EXPECT_EQ(run("plugin:image|size", {{"rid", *made}}, c).error(), "image " + made->dump() + " not found");
    EXPECT_EQ(run("plugin:resources|close", {{"rid", *made}}, c).error(),
              "resource " + made->dump() + " not found");

    // Only the start of each message is compared, as what follows may hold the reason. The number
    // 256 is one more than a byte can hold, 3 x 1 pixels would need 12 bytes where 8 are given, a
    // width of 0 is refused as an argument, and an id given as the string "1" is not turned into a
    // number.
    struct Refusal {
        const char* command;
        Value args;
        const char* starts;
    } refusals[] = {
        {"plugin:image|from_bytes", {{"bytes", byte_array("not an image")}}, "the image could not be read: "},
        {"plugin:image|from_bytes", {{"bytes", {1, 256}}}, "invalid args `bytes` for command `from_bytes`"},
        {"plugin:image|from_path", {{"path", (dir.path() / "none.png").string()}}, "the image could not be read: "},
        {"plugin:image|new", {{"rgba", byte_array(rgba)}, {"width", 3}, {"height", 1}},
         "the RGBA data holds 8 bytes, not 3 x 1 x 4"},
        {"plugin:image|new", {{"rgba", byte_array(rgba)}, {"width", 0}, {"height", 1}},
         "invalid args `width` for command `new`"},
        {"plugin:image|size", {{"rid", "1"}}, "invalid args `rid` for command `size`"},
    };
    for (const auto& k : refusals) {
        auto r = run(k.command, k.args, c);
        ASSERT_FALSE(r) << k.command << " " << k.args.dump();
        EXPECT_TRUE(r.error().starts_with(k.starts)) << r.error();
    }
}

// Builds a menu from items that are made first and then joined by their resource ids. The menu
// starts with "Open" alone and gets the separator and the submenu later, while the check item sits
// only inside the submenu.
TEST(PageApiMenu, MenusHoldItemsTheirTextsAndStates) {
    Sent sent;
    auto c = context_for(&sent);
    auto open = run("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "open"}, {"text", "Open"}}}}, c);
    auto check = run("plugin:menu|new", {{"kind", "Check"}, {"options", {{"text", "Wrap"}, {"checked", true}}}}, c);
    auto line = run("plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Separator"}}}}, c);
    ASSERT_TRUE(open && check && line);
    EXPECT_EQ((*open)["id"], "open");
    const Value check_id = (*check)["id"];
    EXPECT_TRUE(check_id.is_string() && !check_id.get<std::string>().empty()) << "an id is given when none is asked";
    auto sub = run("plugin:menu|new", {{"kind", "Submenu"}, {"options", {{"text", "More"}, {"items", {(*check)["rid"]}}}}}, c);
    auto menu = run("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {(*open)["rid"]}}}}}, c);
    ASSERT_TRUE(sub && menu);
    const Value rid = (*menu)["rid"];
    // Appended items go after those already there and keep their given order, which makes the
    // menu: Open, separator, More.
    ASSERT_TRUE(run("plugin:menu|append", {{"rid", rid}, {"items", {(*line)["rid"], (*sub)["rid"]}}}, c));

    auto items = run("plugin:menu|items", {{"rid", rid}}, c).value();
    // Only direct children are listed. The check item inside "More" is not counted, so there are
    // three items and not four.
    ASSERT_EQ(items.size(), 3u) << items.dump();
    EXPECT_EQ(items[0]["id"], "open");
    EXPECT_EQ(items[0]["text"], "Open");
    EXPECT_EQ(items[1]["kind"], "Predefined");
    EXPECT_EQ(items[2]["kind"], "Submenu");
    // Found in a submenu too.
    auto found = run("plugin:menu|get", {{"rid", rid}, {"id", check_id}}, c).value();
    // The state given when the item was made shows up again in what get returns for it.
    EXPECT_EQ(found["checked"], true) << found.dump();
    // An id that no item has gives null as a successful answer, not an error, so a page can ask
    // without handling a refusal.
    EXPECT_TRUE(run("plugin:menu|get", {{"rid", rid}, {"id", "none"}}, c).value().is_null());

    // From here the items are changed through their own ids and not through the menu. This also
    // works for the check item, which the menu holds only by way of the submenu.
    const Value open_rid = (*open)["rid"];
    ASSERT_TRUE(run("plugin:menu|set_text", {{"rid", open_rid}, {"text", "Open…"}}, c));
    EXPECT_EQ(run("plugin:menu|text", {{"rid", open_rid}}, c).value(), "Open…");
    ASSERT_TRUE(run("plugin:menu|set_enabled", {{"rid", open_rid}, {"enabled", false}}, c));
    EXPECT_EQ(run("plugin:menu|is_enabled", {{"rid", open_rid}}, c).value(), false);
    ASSERT_TRUE(run("plugin:menu|set_checked", {{"rid", (*check)["rid"]}, {"checked", false}}, c));
    EXPECT_EQ(run("plugin:menu|is_checked", {{"rid", (*check)["rid"]}}, c).value(), false);
    EXPECT_EQ(run("plugin:menu|is_checked", {{"rid", open_rid}}, c).error(), "only a check item is checked");

    // Positions count from 0, so 1 is the separator between Open and More. The answer describes
    // the item that was taken out.
    auto removed = run("plugin:menu|remove_at", {{"rid", rid}, {"position", 1}}, c).value();
    EXPECT_EQ(removed["kind"], "Predefined");
    // Removing an item from a menu does not close it: the separator's id is still good and goes
    // back in at the front, giving separator, Open, More.
    ASSERT_TRUE(run("plugin:menu|insert", {{"rid", rid}, {"items", {(*line)["rid"]}}, {"position", 0}}, c));
    items = run("plugin:menu|items", {{"rid", rid}}, c).value();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]["kind"], "Predefined");

    // A menu is never an item; an item holds none; desktop menus of other
    // systems are not here.
    EXPECT_FALSE(run("plugin:menu|append", {{"rid", rid}, {"items", {rid}}}, c));
    EXPECT_EQ(run("plugin:menu|append", {{"rid", open_rid}, {"items", {(*line)["rid"]}}}, c).error(),
              "only a menu or a submenu holds items");
    // Some requests are known but have no counterpart here, and they are refused with one shared
    // constant. "Separator" was accepted above as a predefined item, while "Quit" is not.
    EXPECT_EQ(run("plugin:menu|set_as_app_menu", {{"rid", rid}}, c).error(), kNotOnThisDesktop);
    EXPECT_EQ(run("plugin:menu|new", {{"kind", "Predefined"}, {"options", {{"item", "Quit"}}}}, c).error(),
              kNotOnThisDesktop);
    EXPECT_FALSE(run("plugin:menu|new", {{"kind", "Window"}}, c));
}

// A display of the test's own and GTK on it.
struct Display {
    testing::Xvfb xvfb;
    GtkWidget* window = nullptr;
    // Returns false when there is no X server or GTK cannot open it. The order matters: GTK reads
    // DISPLAY while it is being initialised, so the variable has to name the test's server before
    // that, and the window can be made only afterwards.
    bool up() {
        if (xvfb.display().empty()) return false;
        tarnel_testsupport::set_process_env("DISPLAY", xvfb.display().c_str());
        ::setenv("NO_AT_BRIDGE", "1", 1);
        // Unlike gtk_init, this form reports a display that cannot be opened instead of ending the
        // process, so the test can fail with its own message.
        if (!gtk_init_check(nullptr, nullptr)) return false;
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
        gtk_widget_show_all(window);
        pump_until([&] { return gtk_widget_get_mapped(window); });
        return true;
    }
    // Pumps the loop until `done`; the limit only bounds a hang.
    template <class F>
    static bool pump_until(F done) {
        // Each round handles the waiting events without blocking and then sleeps 10 ms, so 6000
        // rounds are about 60 seconds of waiting at most. The condition may be called several
        // times in a round, so it must be cheap and change nothing.
        for (int i = 0; i < 6000 && !done(); ++i) {
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
            // Asks again after the events, so a condition that has just come true does not cost
            // another sleep.
            if (!done()) g_usleep(10000);
        }
        // One last look gives the result, which is false when the rounds ran out with the
        // condition still unmet.
        return done();
    }
};

// Follows a choice the whole way: the popup command shows a GTK menu, activating an item in it
// calls the context's emit function, and the event lands in sent.
TEST(PageApiWindow, AShownMenusChosenItemReachesThePage) {
    Display d;
    ASSERT_TRUE(d.up()) << "no display (is Xvfb installed?)";
    Sent sent;
    auto c = context_for(&sent, d.window);
    auto item = run("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "save"}, {"text", "Save"}}}}, c);
    auto off = run("plugin:menu|new",
                   {{"kind", "MenuItem"}, {"options", {{"id", "off"}, {"text", "Off"}, {"enabled", false}}}}, c);
    auto menu = run("plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", {(*item)["rid"], (*off)["rid"]}}}}}, c);
    ASSERT_TRUE(item && off && menu);
    // The command answers once the menu is put up, without waiting for a choice. What the user
    // picks comes later, as an event.
    auto shown = run("plugin:menu|popup", {{"rid", (*menu)["rid"]}, {"at", {{"x", 20}, {"y", 30}}}}, c);
    ASSERT_TRUE(shown) << shown.error();
    auto* gtk_menu = static_cast<GtkWidget*>(shown_page_menu());
    ASSERT_NE(gtk_menu, nullptr);
    // The menu is shown by way of the main loop, so the test has to keep the loop running until
    // the widget is mapped before it can choose from it.
    ASSERT_TRUE(Display::pump_until([&] { return gtk_widget_get_mapped(gtk_menu); })) << "the menu shows";

    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_menu));
    // Has to hold before the second child is read, since children->next would be null with a
    // single item.
    ASSERT_EQ(g_list_length(children), 2u);
    auto* save = GTK_WIDGET(children->data);
    auto* disabled = GTK_WIDGET(children->next->data);
    // The list belongs to the caller, but the widgets in it still belong to the menu. Freeing the
    // list therefore leaves both item pointers good.
    g_list_free(children);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(save)), "Save");
    EXPECT_FALSE(gtk_widget_get_sensitive(disabled)) << "a disabled item cannot be chosen";
    // Chooses the item directly, with no pointer or key events to be simulated. TRUE also closes
    // the menu, so the menu widgets are not touched again after this line.
    gtk_menu_shell_activate_item(GTK_MENU_SHELL(gtk_menu), save, TRUE);
    Display::pump_until([&] { return !sent.events.empty(); });
    // Exactly one event is wanted: a choice reported twice would fail here, and the line must hold
    // before events[0] is read.
    ASSERT_EQ(sent.events.size(), 1u);
    EXPECT_EQ(sent.events[0].first, kMenuEvent);
    // The payload carries only the item's id, so the id is what the page has to tell its items
    // apart by.
    EXPECT_EQ(sent.events[0].second, (Value{{"id", "save"}}));

    // Without the window there is nothing to show it on.
    auto gone = context_for(&sent, nullptr);
    // The menu's id is still valid and only the context differs, so the refusal is about the
    // missing window and not about the menu.
    EXPECT_EQ(run("plugin:menu|popup", {{"rid", (*menu)["rid"]}}, gone).error(), "window is gone");
}

// Asks for the same icon twice, first on a bare X server and then after a window of the test has
// taken the selection that marks a system tray. No real tray program runs, so what is checked are
// the answers and the bookkeeping of ids, not a drawn icon.
TEST(PageApiWindow, ATrayIconOnlyWhereTheDesktopHasATray) {
    Display d;
    ASSERT_TRUE(d.up()) << "no display (is Xvfb installed?)";
    Sent sent;
    auto c = context_for(&sent, d.window);
    const Value options = {{"id", "main-tray"}, {"tooltip", "Tarnel"}};
    // A bare X server has no tray: a clear refusal, nothing made.
    EXPECT_EQ(run("plugin:tray|new", {{"options", options}}, c).error(), kNotOnThisDesktop);
    // The refused request must not leave its id behind, or the second attempt below would be
    // turned down as a duplicate.
    EXPECT_TRUE(run("plugin:tray|get_by_id", {{"id", "main-tray"}}, c).value().is_null());

    // A desktop whose tray holds the tray selection.
    GtkWidget* tray_owner = gtk_invisible_new();
    // A selection is owned by a GdkWindow, so the invisible widget has to be realized before its
    // window is handed over below.
    gtk_widget_realize(tray_owner);
    GdkScreen* screen = gdk_screen_get_default();
    // Each X screen has a tray selection of its own with the screen number at the end, so on
    // screen 0 the name is _NET_SYSTEM_TRAY_S0.
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
    ASSERT_TRUE(gdk_selection_owner_set(gtk_widget_get_window(tray_owner), gdk_atom_intern(selection.c_str(), FALSE),
                                        GDK_CURRENT_TIME, FALSE));
    // A menu may be made without options. It is then empty, which is enough to be given to a tray
    // icon.
    auto menu = run("plugin:menu|new", {{"kind", "Menu"}}, c);
    // Works on a copy, because the plain options are used again below for the duplicate.
    Value with_menu = options;
    with_menu["menu"] = (*menu)["rid"];
    auto made = run("plugin:tray|new", {{"options", with_menu}}, c);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)["id"], "main-tray");
    // The lookup answers with the bare resource id, not with an object like the one that new
    // returns.
    EXPECT_EQ(run("plugin:tray|get_by_id", {{"id", "main-tray"}}, c).value(), (*made)["rid"]);
    EXPECT_TRUE(run("plugin:tray|set_tooltip", {{"rid", (*made)["rid"]}, {"tooltip", "busy"}}, c));
    EXPECT_TRUE(run("plugin:tray|set_visible", {{"rid", (*made)["rid"]}, {"visible", false}}, c));
    // The id stays taken while the icon is hidden, as it is since the line before, so a second
    // icon with the same id is refused.
    EXPECT_EQ(run("plugin:tray|new", {{"options", options}}, c).error(), "tray icon `main-tray` exists");
    EXPECT_EQ(run("plugin:tray|set_icon_as_template", {{"rid", (*made)["rid"]}, {"asTemplate", true}}, c).error(),
              kNotOnThisDesktop);
    // Removing by id answers true when there was such an icon, and afterwards the id is unknown
    // again.
    EXPECT_EQ(run("plugin:tray|remove_by_id", {{"id", "main-tray"}}, c).value(), true);
    EXPECT_TRUE(run("plugin:tray|get_by_id", {{"id", "main-tray"}}, c).value().is_null());
    // Gives the selection up together with its window, so the display is left without a tray. It
    // comes last because the icon needs the tray until it is removed.
    gtk_widget_destroy(tray_owner);
}

}  // namespace page_api_modules_test
}  // namespace mavo_agent_lib::platform
