#include "app/remote_access.h"

#include "dao/settings_dao.h"
#include "web/access_token.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>

namespace larkmoor::app_core {
namespace {

constexpr std::size_t kTokenDigits = 64;

std::string reachable_name() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        std::string found;
        for (ifaddrs* it = list; it && found.empty(); it = it->ifa_next) {
            if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
            if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127) continue;
            std::array<char, INET_ADDRSTRLEN> text{};
            if (::inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size())) found = text.data();
        }
        ::freeifaddrs(list);
        if (!found.empty()) return found;
    }
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) == 0 && name[0] != '\0') return name.data();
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
