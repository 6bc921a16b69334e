#include "web/server.h"

#include "core/logging.h"
#include "core/os_error.h"
#include "core/text.h"
#include "web/connection_gate.h"
#include "web/envelope.h"
#include "web/http_error.h"
#include "web/request_arrival.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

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

// Every answer carries these, the library's own error answers and the gate's included: no other
// site may embed what we send (a page elsewhere showing the user's photos), and no browser may
// guess another type.
const httplib::Headers& every_answer_headers() {
    static const httplib::Headers headers = {{"Cross-Origin-Resource-Policy", "same-origin"},
                                             {"X-Content-Type-Options", "nosniff"}};
    return headers;
}

// The gate's answer to a body that fell behind its pace before it reached a request thread.
std::string stalled_body_answer() {
    const Response env = envelope_err(reason_phrase(408), 408);
    std::string answer = "HTTP/1.1 408 " + std::string(reason_phrase(408)) + "\r\nConnection: close\r\nContent-Type: " +
                         env.content_type + "\r\nContent-Length: " + std::to_string(env.body.size()) + "\r\n";
    for (const auto& [name, value] : every_answer_headers()) answer += name + ": " + value + "\r\n";
    return answer + "\r\n" + env.body;
}

// One Content-Length of decimal digits only; the library would read "abc" as 0 and "-5" as a
// huge number.
bool content_length_is_valid(const httplib::Request& raw) {
    const auto count = raw.get_header_value_count("Content-Length");
    if (count == 0) return true;
    return count == 1 && is_valid_content_length(raw.get_header_value("Content-Length"));
}

// Headers the HTTP library adds to the request for its own bookkeeping.
bool is_library_header(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

int milliseconds_for(BodyPace::Duration d) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
}

// The connection served on this thread: its body reader asks it whether a failed read was a
// stalled body, and the request tells it when it must close.
thread_local ReadyConnection* t_serving = nullptr;

// Where this request's body ends is unknown or not reached: the connection ends with the answer.
void close_after_answer(const httplib::Request& raw) {
    const_cast<httplib::Request&>(raw).set_header("Connection", "close");
    if (t_serving) t_serving->close_after_answer = true;
}

// A connection's socket as the HTTP library reads and writes it: first the bytes the gate has
// already read (the request header, perhaps the body's beginning), then the socket itself. What
// is read is never more than the library asks for, so bytes of a following request stay in the
// connection's buffer. The gate has the whole header, so what comes from the socket is body, and
// it must keep the body's pace: a read waits only as long as that allows.
class GateStream final : public httplib::Stream {
public:
    GateStream(ReadyConnection& connection, time_t write_timeout_sec)
        : connection_(connection), write_timeout_ms_(static_cast<int>(write_timeout_sec * 1000)) {}
    ~GateStream() override { connection_.buffered.erase(0, consumed_); }

    bool is_readable() const override {
        return consumed_ < connection_.buffered.size() ||
               sockets::wait(connection_.socket, sockets::Direction::read, milliseconds_for(connection_.pace.patience()));
    }
    bool is_writable() const override { return sockets::wait(connection_.socket, sockets::Direction::write, write_timeout_ms_); }

    ssize_t read(char* ptr, size_t size) override {
        const std::size_t held = connection_.buffered.size() - consumed_;
        if (held > 0) {
            const std::size_t n = std::min(held, size);
            std::memcpy(ptr, connection_.buffered.data() + consumed_, n);
            consumed_ += n;
            return static_cast<ssize_t>(n);
        }
        const auto patience = connection_.pace.patience();
        const auto started = std::chrono::steady_clock::now();
        const bool readable = patience > BodyPace::Duration::zero() &&
                              sockets::wait(connection_.socket, sockets::Direction::read, milliseconds_for(patience));
        const auto waited = std::chrono::steady_clock::now() - started;
        if (!readable) {
            connection_.pace.record(waited, 0);
            connection_.stalled = true;
            return -1;
        }
        const long got = sockets::receive(connection_.socket, ptr, size);
        connection_.pace.record(waited, got > 0 ? static_cast<std::uint64_t>(got) : 0);
        return got;
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!sockets::wait(connection_.socket, sockets::Direction::write, write_timeout_ms_)) return -1;
        return sockets::send(connection_.socket, ptr, size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { sockets::address_of(connection_.socket, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { sockets::address_of(connection_.socket, false, ip, port); }
    socket_t socket() const override { return static_cast<socket_t>(connection_.socket); }

private:
    ReadyConnection& connection_;
    std::size_t consumed_ = 0;
    int write_timeout_ms_;
};

// A body read that failed because the client fell behind its pace, or sent more than allowed.
void refuse_failed_read(bool ok, const httplib::Response& res) {
    if (ok) return;
    if (res.status == 413) throw HttpError(413);
    if (t_serving && t_serving->stalled) throw HttpError(408);
}

// The accept loop hands each socket straight to the gate, on its own thread.
class InlineQueue final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

}  // namespace

// The HTTP library's server with the gate between its accept loop and its request handling.
class GatedServer final : public httplib::Server {
public:
    void set_gate(ConnectionGate* gate) { gate_ = gate; }

    // The library listens with a backlog of 5: a burst of connections (a page's pictures, a
    // crowd of idle ones) would have the kernel drop connection requests, each costing its client
    // a second before it tries again. Listening again only widens the queue.
    void widen_backlog() { sockets::widen_backlog(static_cast<sockets::Handle>(svr_sock_)); }

    bool serve_one(ReadyConnection& connection, bool last) {
        GateStream stream(connection, write_timeout_sec_);
        t_serving = &connection;
        struct Done {
            ~Done() { t_serving = nullptr; }
        } done;
        bool closed = false;
        // The gate has already asked for the body where the client wanted to be asked.
        const bool answered =
            process_request(stream, last, closed, [](httplib::Request& raw) { raw.headers.erase("Expect"); });
        return answered && !closed && !connection.stalled && !connection.close_after_answer;
    }

private:
    bool process_and_close_socket(socket_t sock) override {
        gate_->admit(static_cast<sockets::Handle>(sock));
        return true;
    }

    ConnectionGate* gate_ = nullptr;
};

namespace {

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
        // The bytes come from the descriptor the answer was sized and checked on, never from the
        // name again.
        std::shared_ptr<const OpenedFile> source = ours.file->source;
        const std::uint64_t base = ours.file->offset;
        res.set_content_provider(
            static_cast<std::size_t>(ours.file->length), ours.content_type,
            [source, base](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                char buffer[64 * 1024];
                std::size_t got = 0;
                try {
                    got = source->read_at(base + offset, buffer, std::min(length, sizeof buffer));
                } catch (const std::exception&) {
                    return false;
                }
                if (got == 0) return false;  // the file shrank: end the answer
                return sink.write(buffer, got);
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

HttpServer::HttpServer(const App& app, int threads, bool access_log, ConnectionLimits limits)
    : app_(app), server_(std::make_unique<GatedServer>()) {
    gate_ = std::make_unique<ConnectionGate>(
        [server = server_.get()](ReadyConnection& connection, bool last) { return server->serve_one(connection, last); },
        static_cast<std::size_t>(threads), limits, stalled_body_answer());
    server_->set_gate(gate_.get());
    if (access_log) {
        server_->set_logger([](const httplib::Request& req, const httplib::Response& res) {
            static auto logger = logging::get("app_core");
            logger->info("{} {} {} {}", req.remote_addr, req.method, req.path, res.status);
        });
    }
    // Requests run on the gate's threads once their header is in; the library owns the queue.
    server_->new_task_queue = [] { return new InlineQueue(); };
    server_->set_payload_max_length(static_cast<std::size_t>(app.settings().max_content_length));
    // Not the library's default, which also sets SO_REUSEPORT: that would let a second server take
    // a port that is already in use.
    server_->set_socket_options([](socket_t sock) { sockets::set_reuse_address(static_cast<sockets::Handle>(sock)); });
    server_->set_default_headers(every_answer_headers());
    // Reads follow the body's pace instead (see connection_gate.h).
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
                refuse_failed_read(ok, res);
                return ok;
            };
            request.multipart_reader = [reader, &res](const std::function<bool(const PartHeader&)>& on_part,
                                                      const std::function<bool(const char*, std::size_t)>& on_data) {
                bool ok = (*reader)(
                    [&](const httplib::MultipartFormData& file) {
                        return on_part(PartHeader{file.name, file.filename, file.content_type});
                    },
                    [&](const char* data, std::size_t n) { return on_data(data, n); });
                refuse_failed_read(ok, res);
                return ok;
            };
        }
        Response ours = app_.handle(request);
        res.status = -1;
        if (!request.body_complete() || (t_serving && t_serving->stalled)) close_after_answer(raw);
        if (request.has_body() && !request.body_consumed()) {
            auto length = request.header("Content-Length");
            bool small = length && length->size() < 10 && std::stoull(*length) <= kDrainLimit;
            // The body of a client that was refused is not worth reading: a peer without the token
            // would otherwise have us read a megabyte for every request it sends.
            const bool refused = ours.status == 401 || ours.status == 403;
            bool drained = false;
            if (small && reader && !refused) {
                try {
                    request.read_body([](const char*, std::size_t) { return true; });
                    drained = true;
                } catch (const std::exception&) {
                }
            }
            if (!drained) close_after_answer(raw);
        }
        write_response(ours, res);
    };

    server_->set_pre_routing_handler([run](const httplib::Request& raw, httplib::Response& res) {
        if (!content_length_is_valid(raw)) {
            // Where this body ends is unknown, so the connection cannot carry another request.
            Response env = envelope_err(reason_phrase(400), 400);
            res.status = 400;
            close_after_answer(raw);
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
        server_->widen_backlog();
        return;
    }
    errno = 0;
    if (!server_->bind_to_port(host.c_str(), port)) {
        int err = errno ? errno : EADDRINUSE;
        throw OsError(err, os_error_text(err) + ": cannot listen on " + host + ":" + std::to_string(port));
    }
    port_ = port;
    server_->widen_backlog();
}

void HttpServer::serve() {
    server_->listen_after_bind();
}

void HttpServer::stop() {
    if (server_ && server_->is_running()) server_->stop();
    if (gate_) gate_->stop();
}

bool HttpServer::is_running() const {
    return server_->is_running();
}

}  // namespace larkmoor::web
