#pragma once
// The script bridge the page's scripts reach as window.larkmoor: the window title and the native
// folder and file dialogs.
#include "desktop/toolkit.h"

namespace larkmoor::desktop {

// The file dialog's filter offered to the page's scripts.
inline constexpr const char* BRIDGE_FILES_FILTER =
    "Media Files (*.mp4;*.mov;*.avi;*.mkv;*.webm;*.m4v;*.wmv;*.flv;*.jpg;*.jpeg;*.png;*.gif;*.bmp;*.webp;*.tiff;*.tif)";

class Api : public ScriptBridge {
public:
    // The window the methods act on; set once, before the loop starts. Without it, set_title does
    // nothing and the dialogs answer as if cancelled.
    void attach(Window* window) { window_ = window; }

    // set_title(text) -> null; open_folder_dialog() -> path or null; open_file_dialog() -> [paths].
    // An unknown method answers null.
    void call(const std::string& method, const nlohmann::json& args, ScriptReply reply) override;

private:
    Window* window_ = nullptr;
};

}  // namespace larkmoor::desktop
