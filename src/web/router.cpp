/*
 * Each pattern is compiled to a regular expression once, when its route is added. A lookup then
 * tries the routes in the order they were added, and the first to match both path and method wins.
 */
#include "web/router.h"

namespace larkmoor::web {

std::string route_pattern_to_regex(const std::string& pattern) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '<') {
            auto close = pattern.find('>', i);
            std::string kind = pattern.substr(i + 1, close - i - 1);
            if (kind == "int") out += "([0-9]+)";
            else if (kind == "path") out += "(.+)";
            else out += "([^/]+)";
            i = close;
            continue;
        }
        // Escaped so literal text matches only itself: "/a.b" becomes "/a\.b", where a bare dot
        // would match any character.
        if (std::string("\\^$.|?*+()[]{}").find(pattern[i]) != std::string::npos) out += '\\';
        out += pattern[i];
    }
    return out;
}

void Router::add(const std::string& method, const std::string& pattern, Handler handler) {
    routes_.push_back(Route{method, std::regex(route_pattern_to_regex(pattern)), std::move(handler)});
}

Router::Match Router::find(const std::string& method, const std::string& path) const {
    Match match;
    const std::string& wanted = method == "HEAD" ? std::string("GET") : method;
    for (const auto& route : routes_) {
        std::smatch m;
        if (!std::regex_match(path, m, route.pattern)) continue;
        match.path_matched = true;
        // Keeps looking, since a later route may serve this path with the wanted method;
        // path_matched stays set either way.
        if (route.method != wanted) continue;
        match.handler = &route.handler;
        for (std::size_t i = 1; i < m.size(); ++i) match.captures.push_back(m[i].str());
        return match;
    }
    return match;
}

}  // namespace larkmoor::web
