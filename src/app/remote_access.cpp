#include "app/remote_access.h"

#include "dao/settings_dao.h"
#include "platform/host_addresses.h"
#include "web/access_token.h"


namespace larkmoor::app_core {
namespace {

constexpr std::size_t kTokenDigits = 64;

std::string reachable_name() {
    if (auto address = host_addresses::first_outward_ipv4(); !address.empty()) return address;
    if (auto name = host_addresses::host_name(); !name.empty()) return name;
    return "localhost";
}

}  // namespace

std::string remote_access_token() {
    if (auto stored = dao::get_setting(dao::ACCESS_TOKEN_KEY); stored && stored->size() >= kTokenDigits) {
        return *stored;
    }
    std::string token = web::new_access_token();
    dao::set_setting(dao::ACCESS_TOKEN_KEY, token);
    return token;
}

std::string browser_address(const std::string& host, int port, const std::string& token) {
    std::string name = host;
    if (name.empty() || name == "0.0.0.0" || name == "::" || name == "[::]") name = reachable_name();
    if (name.find(':') != std::string::npos && name.front() != '[') name = "[" + name + "]";
    std::string address = "http://" + name + ":" + std::to_string(port) + "/";
    if (!token.empty()) address += "?token=" + token;
    return address;
}

}  // namespace larkmoor::app_core
