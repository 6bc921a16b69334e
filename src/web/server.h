#pragma once
// Serves an App over HTTP/1.1. Each request runs on a thread of a pool large enough that a
// request waiting on slow work (an embedding, a native dialog) does not stall the others; a
// connection takes a thread only once its request has arrived, and one peer only a share of them
// (see connection_gate.h).
#include "web/app.h"
#include "web/connection_gate.h"

#include <memory>
#include <string>

namespace larkmoor::web {

class GatedServer;

class HttpServer {
public:
    // `access_log` logs one line per request.
    explicit HttpServer(const App& app, int threads = 48, bool access_log = false, ConnectionLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds the listening socket; throws OsError when the address cannot be used.
    // Port 0 picks a free port; bound_port() tells which.
    void bind(const std::string& host, int port);
    int bound_port() const { return port_; }
    // Serves until stop(); returns then.
    void serve();
    void stop();
    bool is_running() const;

private:
    const App& app_;
    std::unique_ptr<GatedServer> server_;
    std::unique_ptr<ConnectionGate> gate_;
    int port_ = 0;
};

// True for the names of the loopback interface ("127.0.0.1", "localhost", "::1").
bool is_loopback_host(const std::string& host);

}  // namespace larkmoor::web
