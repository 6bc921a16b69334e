#include "web/server.h"

#include "core/logging.h"
#include "core/os_error.h"
#include "core/text.h"
#include "web/envelope.h"
#include "web/http_error.h"

#include <httplib.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace larkmoor::web {
namespace {

// The library compresses answers for clients that accept it, and brotli at its default (and
// slowest) quality costs milliseconds for one search answer, more than sending it. Brotli is
// taken out of what the client offers; gzip stays.
void offer_fast_encodings_only(httplib::Request& raw) {
    auto accepted = raw.get_header_value("Accept-Encoding");
    if (accepted.find("br") == std::string::npos) return;
    std::string kept;
    std::size_t start = 0;
    while (start <= accepted.size()) {
        auto end = accepted.find(',', start);
        if (end == std::string::npos) end = accepted.size();
        const std::string item = text::trim(std::string_view(accepted).substr(start, end - start));
        if (!item.empty() && item != "br" && item.rfind("br;", 0) != 0) kept += (kept.empty() ? "" : ", ") + item;
        start = end + 1;
    }
    raw.headers.erase("Accept-Encoding");
    if (!kept.empty()) raw.headers.emplace("Accept-Encoding", kept);
}


// Bodies an endpoint left unread are drained up to this size to keep the connection usable;
// beyond it the connection is closed instead.
constexpr std::size_t kDrainLimit = 1 << 20;

// One Content-Length of decimal digits only; the library would read "abc" as 0 and "-5" as a
// huge number.
bool content_length_is_valid(const httplib::Request& raw) {
    const auto count = raw.get_header_value_count("Content-Length");
    if (count == 0) return true;
    if (count > 1) return false;
    const std::string value = raw.get_header_value("Content-Length");
    return !value.empty() && value.size() <= 19 && value.find_first_not_of("0123456789") == std::string::npos;
}

// Headers the HTTP library adds to the request for its own bookkeeping.
bool is_library_header(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

class FileHandle {
public:
    explicit FileHandle(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw_os_error(errno, path.string());
    }
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

Request to_request(const httplib::Request& raw) {
    Request r;
    r.method = raw.method;
    r.path = raw.path;
    for (const auto& [k, v] : raw.headers) {
        if (!is_library_header(k)) r.headers.emplace(k, v);
    }
    for (const auto& [k, v] : raw.params) r.query.emplace(k, v);
    r.remote_addr = raw.remote_addr;
    return r;
}

void write_response(const Response& ours, httplib::Response& res) {
    res.status = ours.status;
    for (const auto& [k, v] : ours.headers) res.set_header(k, v);
    if (ours.file && ours.file->length > 0) {
        auto handle = std::make_shared<FileHandle>(ours.file->path);
        const std::uint64_t base = ours.file->offset;
        res.set_content_provider(
            static_cast<std::size_t>(ours.file->length), ours.content_type,
            [handle, base](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                char buffer[64 * 1024];
                std::size_t want = std::min(length, sizeof buffer);
                ssize_t got = ::pread(handle->fd(), buffer, want, static_cast<off_t>(base + offset));
                if (got <= 0) return false;  // the file shrank or vanished: end the answer
                return sink.write(buffer, static_cast<std::size_t>(got));
            });
        return;
    }
    if (!ours.content_type.empty()) {
        res.set_content(ours.body, ours.content_type.c_str());
    } else if (!ours.body.empty()) {
        res.body = ours.body;
    }
}

}  // namespace

bool is_loopback_host(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

HttpServer::HttpServer(const App& app, int threads, bool access_log)
    : app_(app), server_(std::make_unique<httplib::Server>()) {
    if (access_log) {
        server_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
            static auto logger = logging::get("app_core");
            logger->info("{} {} {} {}", req.remote_addr, req.method, req.path, res.status);
        });
    }
    // The library owns the queue it is handed.
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    server_->set_payload_max_length(static_cast<std::size_t>(app.settings().max_content_length));
    // Address reuse only: the library's default also sets SO_REUSEPORT, which would let a second
    // server take a port that is already in use.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Answers go out at once: with Nagle's algorithm a kept-alive connection waits for the
    // client's delayed acknowledgement (about 40 ms) before each small answer.
    server_->set_tcp_nodelay(true);
    server_->set_read_timeout(60, 0);
    server_->set_write_timeout(60, 0);

    auto run = [this](const httplib::Request& raw, httplib::Response& res, const httplib::ContentReader* reader) {
        // Ranges are answered by the file responses themselves.
        const_cast<httplib::Request&>(raw).ranges.clear();
        offer_fast_encodings_only(const_cast<httplib::Request&>(raw));
        Request request = to_request(raw);
        request.max_body_bytes = app_.settings().max_content_length;
        if (reader) {
            request.body_reader = [reader, &res](const std::function<bool(const char*, std::size_t)>& on_data) {
                bool ok = (*reader)([&](const char* data, std::size_t n) { return on_data(data, n); });
                if (!ok && res.status == 413) throw HttpError(413);
                return ok;
            };
            request.multipart_reader = [reader, &res](const std::function<bool(const PartHeader&)>& on_part,
                                                      const std::function<bool(const char*, std::size_t)>& on_data) {
                bool ok = (*reader)(
                    [&](const httplib::MultipartFormData& file) {
                        return on_part(PartHeader{file.name, file.filename, file.content_type});
                    },
                    [&](const char* data, std::size_t n) { return on_data(data, n); });
                if (!ok && res.status == 413) throw HttpError(413);
                return ok;
            };
        }
        Response ours = app_.handle(request);
        res.status = -1;
        if (!request.body_complete()) const_cast<httplib::Request&>(raw).set_header("Connection", "close");
        if (request.has_body() && !request.body_consumed()) {
            auto length = request.header("Content-Length");
            bool small = length && length->size() < 10 && std::stoull(*length) <= kDrainLimit;
            bool drained = false;
            if (small && reader) {
                try {
                    request.read_body([](const char*, std::size_t) { return true; });
                    drained = true;
                } catch (const std::exception&) {
                }
            }
            if (!drained) const_cast<httplib::Request&>(raw).set_header("Connection", "close");
        }
        write_response(ours, res);
    };

    server_->set_pre_routing_handler([run](const httplib::Request& raw, httplib::Response& res) {
        if (!content_length_is_valid(raw)) {
            // Where this body ends is unknown, so the connection cannot carry another request.
            Response env = envelope_err(reason_phrase(400), 400);
            res.status = 400;
            res.set_header("Connection", "close");
            res.set_content(env.body, env.content_type.c_str());
            return httplib::Server::HandlerResponse::Handled;
        }
        if (raw.method == "POST" || raw.method == "PUT" || raw.method == "PATCH" || raw.method == "DELETE") {
            return httplib::Server::HandlerResponse::Unhandled;  // answered with a body reader below
        }
        run(raw, res, nullptr);
        return httplib::Server::HandlerResponse::Handled;
    });
    auto with_body = [run](const httplib::Request& raw, httplib::Response& res, const httplib::ContentReader& reader) {
        run(raw, res, &reader);
    };
    server_->Post(".*", with_body);
    server_->Put(".*", with_body);
    server_->Patch(".*", with_body);
    server_->Delete(".*", with_body);

    // Failures the library answers on its own (a malformed request line, an oversized body,
    // a bad Range header) get the envelope too.
    server_->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty() || res.is_chunked_content_provider_ || res.content_length_ > 0) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        Response env = envelope_err(res.status == 404   ? "Not found"
                                    : res.status == 405 ? "Method not allowed"
                                                        : reason_phrase(res.status),
                                    res.status);
        res.set_content(env.body, env.content_type.c_str());
        return httplib::Server::HandlerResponse::Handled;
    }));
}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::bind(const std::string& host, int port) {
    if (port == 0) {
        port_ = server_->bind_to_any_port(host.c_str());
        if (port_ < 0) throw OsError(errno ? errno : EADDRNOTAVAIL, "Cannot listen on " + host);
        return;
    }
    errno = 0;
    if (!server_->bind_to_port(host.c_str(), port)) {
        int err = errno ? errno : EADDRINUSE;
        throw OsError(err, os_error_text(err) + ": cannot listen on " + host + ":" + std::to_string(port));
    }
    port_ = port;
}

void HttpServer::serve() {
    server_->listen_after_bind();
}

void HttpServer::stop() {
    if (server_ && server_->is_running()) server_->stop();
}

bool HttpServer::is_running() const {
    return server_->is_running();
}

}  // namespace larkmoor::web
