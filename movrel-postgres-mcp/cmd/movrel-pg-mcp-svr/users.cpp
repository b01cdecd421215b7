// The user commands.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "auth/user_store.hpp"
#include "commands.hpp"
#include "textfmt/textfmt.hpp"

namespace movrel::cmd {
namespace {

// Carries out the account commands on a user file: add, update, delete, list, and enable or
// disable. Values left out of the arguments are asked for at the terminal, so a command runs with
// or without prompts. Existing files are loaded before the first question, which reports an
// unreadable file before the user types anything. Changes then go through auth::UpdateUserFile,
// whose callback receives the store to edit, so the early load serves as a check and its store is
// dropped. Failures come back as results with the code "USER", and the success text is printed
// after the update has returned without error.
tellan::Result<void> ask_name(std::string& name, const std::string& question) {
    if (name.empty()) name = Terminal::Ask(question).value_or("");
    if (name.empty()) return tellan::fail("USER", "username is required");
    return {};
}

// Loads the file to report its errors, then changes the file as it is now.
tellan::Result<void> change(const std::string& path, const std::function<tellan::Result<void>(auth::UserStore&)>& fn) {
    // The loaded store is discarded; the edit below works on the one that UpdateUserFile hands to
    // the callback.
    if (auto loaded = auth::LoadUserStore(path); !loaded) {
        return tellan::fail("USER", "failed to load user file: " + loaded.error().message);
    }
    // Starts as success and carries the error of fn out of the callback. If the update fails
    // before the callback runs, it stays a success and the check of saved reports the problem.
    tellan::Result<void> outcome;
    auto saved = auth::UpdateUserFile(path, [&](auth::UserStore& store) -> tellan::Result<bool> {
        outcome = fn(store);
        // A failed fn becomes a plain false instead of an error, so its message is not mixed up
        // with load or save errors.
        return outcome.has_value();
    });
    // Checked before saved, so that the reason given by fn reaches the caller without the "failed
    // to save" prefix.
    if (!outcome) return outcome;
    if (!saved) return tellan::fail("USER", "failed to save user file: " + saved.error().message);
    return {};
}

}  // namespace

// Unlike the other commands, this one accepts a path that does not exist yet. The name, password
// and note are settled before the update starts, so a mistyped confirmation ends the command
// without touching the file.
tellan::Result<void> addUserCommand(const std::string& path, std::string name, std::string password,
                                    std::string annotation) {
    if (!std::filesystem::exists(path)) {
        textfmt::WriteStderr(fmt::format("Creating new user file: {}\n", path));
    } else if (auto loaded = auth::LoadUserStore(path); !loaded) {
        return tellan::fail("USER", "failed to load user file: " + loaded.error().message);
    }
    if (auto r = ask_name(name, "Enter username: "); !r) return r;
    // A password given as an argument is taken as it is; the confirmation applies to typed input,
    // where a slip would go unseen.
    if (password.empty()) {
        auto p = Terminal::ReadPassword("Enter password: ");
        if (!p) return tellan::fail("USER", "failed to read password: " + p.error().message);
        if (p->empty()) return tellan::fail("USER", "password is required");
        auto again = Terminal::ReadPassword("Confirm password: ");
        if (!again) return tellan::fail("USER", "failed to read password confirmation: " + again.error().message);
        if (*again != *p) return tellan::fail("USER", "passwords do not match");
        password = *p;
    }
    // Asked whenever the note is empty, even if name and password came as arguments. No answer
    // counts as an empty note.
    if (annotation.empty()) annotation = Terminal::Ask("Enter annotation/note for this user (optional): ").value_or("");
    auto saved = auth::UpdateUserFile(path, [&](auth::UserStore& store) -> tellan::Result<bool> {
        if (auto r = store.AddUser(name, password, annotation); !r) {
            return tellan::fail("USER", "failed to add user: " + r.error().message);
        }
        return true;
    });
    if (!saved) {
        // Tells a rejected user from a failed save by the start of the message. The text must stay
        // equal to the one built in the callback, or a rejected user would be reported as a save
        // failure.
        if (saved.error().message.starts_with("failed to add user")) return std::unexpected(saved.error());
        return tellan::fail("USER", "failed to save user file: " + saved.error().message);
    }
    std::string text = "\n" + Rule('=', 70) + "\nUser created successfully!\n" + Rule('=', 70) + "\n\n";
    text += "Username: " + name + "\n";
    if (!annotation.empty()) text += "Note:     " + annotation + "\n";
    text += "Status:   Enabled\n" + Rule('=', 70) + "\n\n";
    Print(text);
    return {};
}

// Arguments decide the mode: with a password or an annotation given, just those are applied, and
// with neither the user is asked what to change.
tellan::Result<void> updateUserCommand(const std::string& path, std::string name, std::string password,
                                       std::string annotation) {
    if (auto loaded = auth::LoadUserStore(path); !loaded) {
        return tellan::fail("USER", "failed to load user file: " + loaded.error().message);
    }
    if (auto r = ask_name(name, "Enter username: "); !r) return r;
    // Unset means that no new annotation was given, while an empty string is a new, empty one. An
    // empty argument stays unset, so clearing a note takes the interactive path.
    std::optional<std::string> new_annotation;
    if (!annotation.empty()) new_annotation = annotation;
    if (password.empty() && annotation.empty()) {
        Print("What would you like to update?\n");
        if (Terminal::AskYes("Update password? (y/N): ")) {
            auto p = Terminal::ReadPassword("Enter new password: ");
            if (!p) return tellan::fail("USER", "failed to read password: " + p.error().message);
            // Pressing Enter here leaves password empty, which counts as no password change, and
            // the confirmation is skipped.
            if (!p->empty()) {
                auto again = Terminal::ReadPassword("Confirm new password: ");
                if (!again) return tellan::fail("USER", "failed to read password confirmation: " + again.error().message);
                if (*again != *p) return tellan::fail("USER", "passwords do not match");
                password = *p;
            }
        }
        if (Terminal::AskYes("Update annotation? (y/N): ")) {
            // An empty answer is stored as a value and clears the note; a missing answer leaves
            // new_annotation unset.
            if (auto a = Terminal::Ask("Enter new annotation (leave empty to clear): ")) new_annotation = *a;
        }
        // Reached, for example, by answering y to the password question, pressing Enter at the
        // prompt and then declining the annotation.
        if (password.empty() && !new_annotation) return tellan::fail("USER", "no updates specified");
    }
    auto r = change(path, [&](auth::UserStore& store) -> tellan::Result<void> {
        if (auto u = store.UpdateUser(name, password, new_annotation); !u) {
            return tellan::fail("USER", "failed to update user: " + u.error().message);
        }
        return {};
    });
    if (!r) return r;
    Print(fmt::format("User '{}' updated successfully\n", name));
    return {};
}

tellan::Result<void> deleteUserCommand(const std::string& path, std::string name) {
    if (auto loaded = auth::LoadUserStore(path); !loaded) {
        return tellan::fail("USER", "failed to load user file: " + loaded.error().message);
    }
    if (auto r = ask_name(name, "Enter username to delete: "); !r) return r;
    // The question comes even when the name was an argument. Whether the user exists is first
    // found out by RemoveUser, after the answer.
    if (!Terminal::AskYes(fmt::format("Are you sure you want to delete user '{}'? (y/N): ", name))) {
        Print("Deletion canceled\n");
        // Declining is a normal end, so the caller gets success and the file is not updated.
        return {};
    }
    auto r = change(path, [&](auth::UserStore& store) -> tellan::Result<void> {
        if (auto u = store.RemoveUser(name); !u) return tellan::fail("USER", "failed to delete user: " + u.error().message);
        return {};
    });
    if (!r) return r;
    Print(fmt::format("User '{}' deleted successfully\n", name));
    return {};
}

tellan::Result<void> listUsersCommand(const std::string& path) {
    auto store = auth::LoadUserStore(path);
    if (!store) return tellan::fail("USER", "failed to load user file: " + store.error().message);
    auto users = (*store)->ListUsers();
    if (users.empty()) {
        Print("No users found.\n");
        return {};
    }
    // The widths are minimums: a longer value is not cut but pushes the rest of its row to the
    // right. The annotation comes last and needs no width. Heading and data rows share this
    // function to stay aligned.
    auto row = [](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                  const std::string& e) { return fmt::format("{:<20} {:<25} {:<20} {:<10} {}\n", a, b, c, d, e); };
    std::string text = "\nUsers:\n" + Rule('=', 90) + "\n" + row("Username", "Created", "Last Login", "Status", "Annotation");
    text += Rule('-', 90) + "\n";
    for (const auto& u : users) {
        auto note = Cut(u.Annotation, 20, 17);
        text += row(u.Username, auth::FormatMinute(u.CreatedAt), u.LastLogin ? auth::FormatMinute(*u.LastLogin) : "Never",
                    u.Enabled ? "Enabled" : "DISABLED", note);
    }
    text += Rule('=', 90) + "\n\n";
    Print(text);
    return {};
}

// Serves both directions; enable picks the prompt, the store call and the messages, which have to
// agree.
tellan::Result<void> enableUserCommand(const std::string& path, std::string name, bool enable) {
    if (auto loaded = auth::LoadUserStore(path); !loaded) {
        return tellan::fail("USER", "failed to load user file: " + loaded.error().message);
    }
    if (auto r = ask_name(name, enable ? "Enter username to enable: " : "Enter username to disable: "); !r) return r;
    auto r = change(path, [&](auth::UserStore& store) -> tellan::Result<void> {
        auto u = enable ? store.EnableUser(name) : store.DisableUser(name);
        if (!u) return tellan::fail("USER", (enable ? "failed to enable user: " : "failed to disable user: ") + u.error().message);
        return {};
    });
    if (!r) return r;
    Print(fmt::format("User '{}' {} successfully\n", name, enable ? "enabled" : "disabled"));
    return {};
}

}  // namespace movrel::cmd
