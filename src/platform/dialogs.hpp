#pragma once
// Native dialogs, clipboard and the opener as the page's framework facility
// offers them ("plugin:dialog|open" and its siblings), and the awaitable forms
// the program's commands use.
//
// Under automation the dialogs can be answered from a file instead of shown:
// with --automation, TARNEL_DIALOG_ANSWERS names a JSON object read anew at
// each dialog: {"open": path | [paths] | null, "save": path | null,
// "message": true | false, "print": path of a PDF file | null}. A missing
// key cancels. Every request is appended
// as one JSON line to the same path with ".requests" added, so a test can see
// what was asked.

#include "src/support/runtime.hpp"
#include "src/platform/ipc.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mavo_agent_lib::platform {

// The page's dialog options ({title, defaultPath, filters:[{name,
// extensions}], directory, multiple}); unknown or ill-typed members are
// ignored.
FileDialogOptions file_dialog_options_from_page(const Value& options);
// The page's message arguments ({message, title, kind, okLabel,
// cancelLabel}); `confirm` for ask/confirm.
MessageDialogOptions message_options_from_page(const Value& args, bool confirm);

// Addresses the opener hands to the system: web and mail addresses only, so
// a page can never start a local program or open a file with one.
bool may_open_externally(std::string_view target);

class ScriptedDialogs {
public:
    explicit ScriptedDialogs(std::filesystem::path answers) : answers_(std::move(answers)) {}

    std::optional<std::vector<std::string>> open(const FileDialogOptions& options) const;
    std::optional<std::string> save(const FileDialogOptions& options) const;
    bool message(const MessageDialogOptions& options) const;
    // Where to print the document of the labelled window as PDF; nothing
    // cancels the print.
    std::optional<std::string> print(const std::string& label) const;

    const std::filesystem::path& answers_file() const { return answers_; }

private:
    Value answer(std::string_view key, Value request) const;
    std::filesystem::path answers_;
};

// The scripted answers when automation is on and TARNEL_DIALOG_ANSWERS is set;
// nothing otherwise (the variable alone never changes a normal run).
std::optional<ScriptedDialogs> scripted_dialogs_from_env(bool automation);

// GTK side, main thread only. `parent` is the GtkWindow the dialog belongs to
// (may be null).
void show_file_chooser(void* parent, FileDialogOptions options, bool save,
                       std::function<void(std::optional<std::vector<std::string>>)> done);
void show_message_dialog(void* parent, MessageDialogOptions options, std::function<void(bool)> done);
void clipboard_write_text(const std::string& text);
void clipboard_read_text(std::function<void(std::optional<std::string>)> done);

// Awaitable forms: the dialog runs on the window's thread while the caller's
// task waits without holding a worker. A handle without a host cancels.
runtime::Task<std::optional<std::string>> pick_file(AppHandle app, FileDialogOptions options);
runtime::Task<std::optional<std::string>> pick_save_path(AppHandle app, FileDialogOptions options);

}  // namespace mavo_agent_lib::platform
