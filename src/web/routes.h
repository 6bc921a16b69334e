#pragma once
// The endpoint groups, registered in this order: media, library, search, files, settings, models.
namespace larkmoor::web {

class App;

void register_media_routes(App& app);     // /api/media
void register_library_routes(App& app);   // /api/library
void register_search_routes(App& app);    // /api/search
void register_files_routes(App& app);     // /api/files
void register_settings_routes(App& app);  // /api/settings
void register_models_routes(App& app);    // /api/models

}  // namespace larkmoor::web
