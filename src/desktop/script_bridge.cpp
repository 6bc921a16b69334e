/*
 * Turns the page's script calls into window actions by method name: a title change is answered at
 * once, while a dialog takes the reply along and answers when it closes.
 */
#include "desktop/script_bridge.h"

#include "platform/chosen_folders.h"

namespace larkmoor::desktop {

void Api::call(const std::string& method, const nlohmann::json& args, ScriptReply reply) {
    if (method == "set_title") {
        if (window_ && args.is_array() && !args.empty()) {
            // A value that is not a string is shown as its JSON text, so the number 5 gives the
            // title "5".
            window_->set_title(args[0].is_string() ? args[0].get<std::string>() : args[0].dump());
        }
        reply(nullptr);
    } else if (method == "open_folder_dialog") {
        if (!window_) return reply(nullptr);
        window_->choose_folder_async([reply](std::optional<std::string> path) {
            // Remembered before the reply, so the page cannot act on the path first.
            if (path) chosen_folders::remember(*path);
            reply(path ? nlohmann::json(*path) : nlohmann::json(nullptr));
        });
    } else if (method == "open_file_dialog") {
        if (!window_) return reply(nlohmann::json::array());
        window_->choose_files_async(BRIDGE_FILES_FILTER,
                                    [reply](std::vector<std::string> paths) { reply(nlohmann::json(paths)); });
    } else {
        reply(nullptr);
    }
}

}  // namespace larkmoor::desktop
