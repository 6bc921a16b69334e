#pragma once
// Shared by the black-box tests of what the program refuses: raw HTTP for requests a client
// library would not send, this machine's own addresses, and a data directory planted with files
// that must never be served beside ones that may.
#include "blackbox/api_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

namespace larkmoor::test_support {

// Everything the server sends on `fd` until it closes the connection (or `limit` passes).
inline std::string read_until_closed(int fd, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    return answer;
}

// Sends `request` as it is to 127.0.0.1:port and returns everything the server answers until it
// closes the connection (or 10 seconds pass). Empty when nothing could be sent.
inline std::string raw_http(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        answer = read_until_closed(fd);
    }
    ::close(fd);
    return answer;
}

// The status of a raw answer ("HTTP/1.1 400 Bad Request" gives 400); 0 when there is none.
inline int raw_status(const std::string& answer) {
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

inline std::string file_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A data directory holding, beside the program's own files, files that may be served (in the
// folders derived from media) and files that never may: the database and the log (present once
// the program ran), the model cache, and links out of the derived folders.
struct PlantedDataDir {
    fs::path data;
    fs::path outside;
    std::set<std::string> servable;  // contents any served file must have

    PlantedDataDir(const fs::path& data_dir, const fs::path& outside_dir) : data(data_dir), outside(outside_dir) {
        auto plant = [&](const fs::path& file, const std::string& content, bool may_serve) {
            write_text(file, content);
            if (may_serve) servable.insert(content);
        };
        plant(data / "frames" / "5" / "000001.jpg", "FRAME-5-1", true);
        plant(data / "proxies" / "5.mp4", "PROXY-5", true);
        plant(data / "thumbs" / "5" / "t.jpg", "THUMB-5", true);
        plant(data / "fastembed_cache" / "a.jpg", "MODEL-CACHE", false);
        plant(data / "fastembed_cache" / "models--x" / "model.onnx", "MODEL-WEIGHTS", false);
        plant(data / "notes.jpg", "DATA-ROOT-FILE", false);
        plant(outside / "secret.jpg", "OUTSIDE-SECRET", false);
        fs::create_symlink(outside / "secret.jpg", data / "frames" / "5" / "out.jpg");
        fs::create_directory_symlink(outside, data / "frames" / "6");
        fs::create_symlink(data / "data.db", data / "proxies" / "7.mp4");
        fs::create_symlink(data / "larkmoor.log", data / "thumbs" / "5" / "log.jpg");
    }

    // Paths relative to the data directory that no file endpoint may serve.
    static std::vector<std::string> forbidden() {
        return {"data.db",          "data.db-wal",       "data.db-shm",   "larkmoor.log",
                "fastembed_cache/a.jpg", "fastembed_cache/models--x/model.onnx", "notes.jpg",
                "frames/5/out.jpg", "frames/6/secret.jpg", "proxies/7.mp4", "thumbs/5/log.jpg"};
    }
    // Directories inside the derived folders: not found, never a failure.
    static std::vector<std::string> directories() { return {"frames", "frames/5", "proxies", "thumbs/5"}; }
};

}  // namespace larkmoor::test_support
