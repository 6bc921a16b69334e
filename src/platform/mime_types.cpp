/*
 * Looks up the lower-cased extension in a fixed table, so the answer rests on the name alone and
 * the file is never opened.
 */
#include "platform/mime_types.h"
#include "platform/paths.h"

#include <algorithm>
#include <map>

namespace larkmoor {

std::string guess_mime_type(const std::filesystem::path& path) {
    // Keys need the leading dot and lower case, or the lookup below cannot match them. The table
    // is built on the first call and only read afterwards, so concurrent callers need no lock.
    static const std::map<std::string, std::string> kTypes = {
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
        {".map", "application/json"},          {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},             {".png", "image/png"},
        {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},                 {".webp", "image/webp"},
        {".bmp", "image/bmp"},                 {".ico", "image/vnd.microsoft.icon"},
        {".heic", "image/heic"},               {".heif", "image/heif"},
        {".tif", "image/tiff"},                {".tiff", "image/tiff"},
        {".woff", "font/woff"},                {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},                  {".otf", "font/otf"},
        {".wasm", "application/wasm"},         {".mp4", "video/mp4"},
        {".m4v", "video/x-m4v"},               {".mov", "video/quicktime"},
        {".webm", "video/webm"},               {".mkv", "video/x-matroska"},
        {".avi", "video/x-msvideo"},           {".mp3", "audio/mpeg"},
        {".wav", "audio/x-wav"},               {".pdf", "application/pdf"},
    };
    // Only the last extension counts, dot included: "photo.old.PNG" gives ".PNG", then ".png". A
    // name such as ".png" has no extension at all and gets the default type.
    std::string ext = paths::text(path.extension());
    // Taken as unsigned char because std::tolower is undefined for negative values, which bytes
    // beyond ASCII can be.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = kTypes.find(ext);
    return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace larkmoor
