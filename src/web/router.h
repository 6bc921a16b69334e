#pragma once
// Routes by method and path pattern. Patterns use "<int>" for a run of decimal digits,
// "<str>" for one path segment and "<path>" for the rest of the path; captures are handed
// to the handler in order.
#include "web/request.h"
#include "web/response.h"

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace larkmoor::web {

using Handler = std::function<Response(Request&)>;

class Router {
public:
    void add(const std::string& method, const std::string& pattern, Handler handler);

    struct Match {
        const Handler* handler = nullptr;  // set when path and method matched
        bool path_matched = false;         // some route has this path, maybe with another method
        std::vector<std::string> captures;
    };
    // HEAD is served by GET routes.
    Match find(const std::string& method, const std::string& path) const;

private:
    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
    };
    std::vector<Route> routes_;
};

std::string route_pattern_to_regex(const std::string& pattern);

}  // namespace larkmoor::web
