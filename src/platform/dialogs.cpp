/*
 * Asks for files, save paths and confirmations through GTK, reads and writes the clipboard, and
 * can take dialog answers from a JSON file instead of a user. Page arguments first pass through
 * file_dialog_options_from_page or message_options_from_page, which put defaults in place of
 * ill-typed members rather than failing. The show functions return at once and report later
 * through a callback kept on the heap until the response arrives, whereas ScriptedDialogs answers
 * before returning. pick_file and pick_save_path hand the request to the app's host and await its
 * callback over a one-shot channel. In file results an empty optional stands for a cancelled
 * dialog.
 */
#include "src/platform/dialogs.hpp"

#include "mavo_base/runtime/channel.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mavo_agent_lib::platform {

namespace {

// Nothing is returned alike for a non-object, a missing key and a value that is not a string, so
// callers choose one default for all three.
std::optional<std::string> text_member(const Value& v, const char* key) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Only a JSON true counts; 1 or "true" reads as false.
bool flag_member(const Value& v, const char* key) {
    if (!v.is_object()) return false;
    auto it = v.find(key);
    return it != v.end() && it->is_boolean() && it->get<bool>();
}

// Builds the form in which a request is logged. An unset title or path is written as null, so
// those keys are present in each logged line.
Value options_to_json(const FileDialogOptions& o) {
    Value filters = Value::array();
    for (const auto& f : o.filters) filters.push_back({{"name", f.name}, {"extensions", f.extensions}});
    return {{"title", o.title ? Value(*o.title) : Value()},
            {"defaultPath", o.default_path ? Value(*o.default_path) : Value()},
            {"filters", filters},
            {"directory", o.directory},
            {"multiple", o.multiple}};
}

}  // namespace

FileDialogOptions file_dialog_options_from_page(const Value& options) {
    FileDialogOptions o;
    o.title = text_member(options, "title");
    o.default_path = text_member(options, "defaultPath");
    o.directory = flag_member(options, "directory");
    o.multiple = flag_member(options, "multiple");
    if (options.is_object()) {
        auto it = options.find("filters");
        if (it != options.end() && it->is_array()) {
            for (const auto& f : *it) {
                FileFilter filter;
                // An entry without a usable name still becomes a filter, with an empty name, so
                // the list keeps one filter for each entry the page gave.
                filter.name = text_member(f, "name").value_or("");
                if (f.is_object() && f.contains("extensions") && f["extensions"].is_array())
                    for (const auto& e : f["extensions"])
                        if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
                o.filters.push_back(std::move(filter));
            }
        }
    }
    return o;
}

MessageDialogOptions message_options_from_page(const Value& args, bool confirm) {
    MessageDialogOptions o;
    o.message = text_member(args, "message").value_or("");
    o.title = text_member(args, "title");
    auto kind = text_member(args, "kind").value_or("info");
    // Anything other than "warning" or "error", including a misspelt kind, falls back to Info.
    o.kind = kind == "warning" ? MessageKind::Warning : kind == "error" ? MessageKind::Error : MessageKind::Info;
    o.confirm = confirm;
    o.ok_label = text_member(args, "okLabel");
    o.cancel_label = text_member(args, "cancelLabel");
    return o;
}

bool may_open_externally(std::string_view target) {
    return target.starts_with("https://") || target.starts_with("http://") || target.starts_with("mailto:");
}

// --- scripted answers -----------------------------------------------------

Value ScriptedDialogs::answer(std::string_view key, Value request) const {
    {
        // The inner block closes the log before the answers are read, so the request is on disk
        // even when the answers file is missing or malformed.
        std::ofstream log(answers_.string() + ".requests", std::ios::app);
        request["dialog"] = std::string(key);
        log << request.dump() << "\n";
    }
    std::ifstream in(answers_);
    // A missing file, text that does not parse and a root that is not an object all give null,
    // which each caller treats as cancel or no.
    if (!in) return nullptr;
    std::stringstream buf;
    buf << in.rdbuf();
    // The last argument turns exceptions off: bad JSON gives a discarded value, which the
    // is_object test below rejects.
    Value all = Value::parse(buf.str(), nullptr, false);
    if (!all.is_object()) return nullptr;
    auto it = all.find(std::string(key));
    return it == all.end() ? Value() : *it;
}

std::optional<std::vector<std::string>> ScriptedDialogs::open(const FileDialogOptions& options) const {
    // One string gives a list of one path. In an array, entries that are not strings are dropped,
    // so ["/a", 3] gives just "/a", and an empty array gives an empty list, not a cancel.
    Value a = answer("open", options_to_json(options));
    if (a.is_string()) return std::vector<std::string>{a.get<std::string>()};
    if (a.is_array()) {
        std::vector<std::string> out;
        for (const auto& p : a)
            if (p.is_string()) out.push_back(p.get<std::string>());
        return out;
    }
    return std::nullopt;
}

std::optional<std::string> ScriptedDialogs::save(const FileDialogOptions& options) const {
    Value a = answer("save", options_to_json(options));
    if (a.is_string()) return a.get<std::string>();
    return std::nullopt;
}

bool ScriptedDialogs::message(const MessageDialogOptions& options) const {
    Value a = answer("message", {{"message", options.message},
                                 {"title", options.title ? Value(*options.title) : Value()},
                                 {"confirm", options.confirm}});
    // Only a JSON true confirms; null, a missing key or the string "true" all count as no.
    return a.is_boolean() && a.get<bool>();
}

std::optional<std::string> ScriptedDialogs::print(const std::string& label) const {
    Value a = answer("print", {{"label", label}});
    if (a.is_string()) return a.get<std::string>();
    return std::nullopt;
}

std::optional<ScriptedDialogs> scripted_dialogs_from_env(bool automation) {
    // Tested before the environment is read, so the variable has no effect outside automation. An
    // empty value counts as unset.
    if (!automation) return std::nullopt;
    const char* path = std::getenv("TARNEL_DIALOG_ANSWERS");
    if (!path || !*path) return std::nullopt;
    return ScriptedDialogs(path);
}

// --- GTK ------------------------------------------------------------------

namespace {

// Carries the callback through GTK's untyped data pointer; made in show_file_chooser and deleted
// in on_chooser_response.
struct ChooserCall {
    std::function<void(std::optional<std::vector<std::string>>)> done;
};

// Runs once for each chooser and ends both lifetimes: it deletes the call and drops the reference
// that show_file_chooser got on creation.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* call = static_cast<ChooserCall*>(data);
    std::optional<std::vector<std::string>> result;
    if (response == GTK_RESPONSE_ACCEPT) {
        std::vector<std::string> paths;
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        // GTK hands over the list and its strings, so each string is freed once copied and the
        // list nodes after the loop.
        for (GSList* f = files; f; f = f->next) {
            paths.emplace_back(static_cast<const char*>(f->data));
            g_free(f->data);
        }
        g_slist_free(files);
        result = std::move(paths);
    }
    call->done(std::move(result));
    delete call;
    g_object_unref(dialog);
}

}  // namespace

void show_file_chooser(void* parent, FileDialogOptions options, bool save,
                       std::function<void(std::optional<std::vector<std::string>>)> done) {
    // Saving takes precedence: with save set, options.directory has no influence.
    GtkFileChooserAction action = save               ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(options.title ? options.title->c_str() : nullptr,
                                    parent ? GTK_WINDOW(parent) : nullptr, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!save) gtk_file_chooser_set_select_multiple(fc, options.multiple ? TRUE : FALSE);
    if (options.default_path && !options.default_path->empty()) {
        std::filesystem::path p(*options.default_path);
        std::error_code ec;
        // The overload with an error code does not throw, so a path that cannot be examined simply
        // counts as no folder.
        if (std::filesystem::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(fc, p.c_str());
        } else {
            if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
                gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
            // For "/home/u/new.txt", when no such folder exists but /home/u does, the chooser
            // starts in /home/u, and only a save dialog also fills in new.txt as the name.
            if (save) gtk_file_chooser_set_current_name(fc, p.filename().c_str());
        }
    }
    for (const auto& f : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        // Extensions come without a dot: "png" becomes the pattern "*.png".
        for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
        gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
    }
    auto* call = new ChooserCall{std::move(done)};
    g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), call);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void show_message_dialog(void* parent, MessageDialogOptions options, std::function<void(bool)> done) {
    // The question icon appears only for a confirm dialog of kind Info; a warning or an error
    // keeps its own icon even when it asks.
    GtkMessageType type = options.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                          : options.kind == MessageKind::Error ? GTK_MESSAGE_ERROR
                                                               : (options.confirm ? GTK_MESSAGE_QUESTION
                                                                                  : GTK_MESSAGE_INFO);
    // The message goes in as an argument to "%s", so a percent sign in it is shown and not read as
    // a format. No stock buttons are used because the labels are set below.
    GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL, type,
                                               GTK_BUTTONS_NONE, "%s", options.message.c_str());
    if (options.title) gtk_window_set_title(GTK_WINDOW(dialog), options.title->c_str());
    if (options.confirm)
        gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label ? options.cancel_label->c_str() : "_Cancel",
                              GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label ? options.ok_label->c_str() : "_OK", GTK_RESPONSE_OK);
    auto* call = new std::function<void(bool)>(std::move(done));
    // Closing the dialog by other means than a button gives a response different from OK and so
    // reports false. The callback runs before the dialog is destroyed.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         auto* fn = static_cast<std::function<void(bool)>*>(data);
                         (*fn)(response == GTK_RESPONSE_OK);
                         delete fn;
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     call);
    gtk_widget_show(dialog);
}

void clipboard_write_text(const std::string& text) {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // The length is given in bytes, so the text need not be measured again.
    gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
    // Asks for the text to be stored outside the program, so that it can outlast it where a
    // clipboard manager is running.
    gtk_clipboard_store(cb);
}

void clipboard_read_text(std::function<void(std::optional<std::string>)> done) {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    auto* call = new std::function<void(std::optional<std::string>)>(std::move(done));
    gtk_clipboard_request_text(
        cb,
        +[](GtkClipboard*, const gchar* text, gpointer data) {
            // GTK calls this once, with null when the clipboard holds no text. The string belongs
            // to GTK, so it is copied before the callback gets it.
            auto* fn = static_cast<std::function<void(std::optional<std::string>)>*>(data);
            (*fn)(text ? std::optional<std::string>(text) : std::nullopt);
            delete fn;
        },
        call);
}

// --- awaitable forms ---------------------------------------------------------

runtime::Task<std::optional<std::string>> pick_file(AppHandle app, FileDialogOptions options) {
    if (!app.host()) co_return std::nullopt;
    auto [tx, rx] = mavo_base::runtime::oneshot<std::optional<std::string>>();
    // std::function requires a copyable callable; sharing the sender meets that whether or not the
    // sender itself can be copied.
    auto sender = std::make_shared<mavo_base::runtime::OneShotSender<std::optional<std::string>>>(std::move(tx));
    // Overrides what the caller set, because the result has room for one file only.
    options.multiple = false;
    options.directory = false;
    app.host()->pick_files(std::move(options), [sender](std::optional<std::vector<std::string>> paths) {
        std::optional<std::string> first;
        // Cancelling and an empty list end the same way, as no path.
        if (paths && !paths->empty()) first = paths->front();
        sender->send(std::move(first));
    });
    // If the channel yields no value, the result is the same as for a cancelled dialog.
    auto got = co_await rx.recv();
    co_return got ? std::move(*got) : std::nullopt;
}

// Works like pick_file, except that the host already answers with a single path, so there is no
// list to reduce and the options go through unchanged.
runtime::Task<std::optional<std::string>> pick_save_path(AppHandle app, FileDialogOptions options) {
    if (!app.host()) co_return std::nullopt;
    auto [tx, rx] = mavo_base::runtime::oneshot<std::optional<std::string>>();
    auto sender = std::make_shared<mavo_base::runtime::OneShotSender<std::optional<std::string>>>(std::move(tx));
    app.host()->pick_save_path(std::move(options),
                               [sender](std::optional<std::string> path) { sender->send(std::move(path)); });
    auto got = co_await rx.recv();
    co_return got ? std::move(*got) : std::nullopt;
}

}  // namespace mavo_agent_lib::platform
