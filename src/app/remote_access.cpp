/*
 * Keeps one access token in the settings and a copy of it in a file, and builds the address a
 * browser opens with it. access_token() reads or creates the token, then mirrors it. The stored
 * setting therefore wins whenever the two differ.
 */
#include "app/remote_access.h"

#include "core/config.h"
#include "dao/settings_dao.h"
#include "platform/host_addresses.h"
#include "platform/private_files.h"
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

std::filesystem::path access_token_file() { return config::get().data_dir / "access_token"; }

void mirror_access_token(const std::string& token) { private_files::write_private_file(access_token_file(), token + "\n"); }

std::string access_token() {
    std::string token;
    // A stored value shorter than 64 characters counts as none: a new token is made and saved over
    // it.
    if (auto stored = dao::get_setting(dao::ACCESS_TOKEN_KEY); stored && stored->size() >= kTokenDigits) {
        token = *stored;
    } else {
        token = web::new_access_token();
        dao::set_setting(dao::ACCESS_TOKEN_KEY, token);
    }
    // Rewritten at every start: a copy removed or edited meanwhile is right again.
    mirror_access_token(token);
    return token;
}

std::string browser_address(const std::string& host, int port, const std::string& token) {
    std::string name = host;
    if (name.empty() || name == "0.0.0.0" || name == "::" || name == "[::]") name = reachable_name();
    // Brackets keep the colons of an IPv6 host apart from the port's colon; a host that already
    // has them stays as it is.
    if (name.find(':') != std::string::npos && name.front() != '[') name = "[" + name + "]";
    std::string address = "http://" + name + ":" + std::to_string(port) + "/";
    if (!token.empty()) address += "?token=" + token;
    return address;
}

}  // namespace larkmoor::app_core
