#pragma once
// The shared database engine: a small pool of SQLite connections in autocommit mode.
// Every table-access call borrows a connection for its statements and gives it back at once.
#include "db/connection.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace larkmoor::db {

// All connections stayed busy for the whole wait.
class PoolTimeout : public DatabaseError {
public:
    explicit PoolTimeout(const std::string& message) : DatabaseError(SQLITE_BUSY, message) {}
};

class Pool;

// A borrowed connection; goes back to the pool when it leaves scope, also on failure.
class PooledConnection {
public:
    PooledConnection(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    PooledConnection(PooledConnection&&) noexcept = default;
    PooledConnection& operator=(PooledConnection&&) = delete;
    ~PooledConnection();

    Connection* operator->() const { return conn_.get(); }
    Connection& operator*() const { return *conn_; }

private:
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
};

struct PoolOptions {
    std::size_t pool_size = 3;     // kept open for reuse
    std::size_t max_overflow = 5;  // opened on demand beyond that
    std::chrono::milliseconds timeout{30000};
};

class Pool {
public:
    Pool(std::filesystem::path file, PoolOptions options = {});
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    PooledConnection borrow();
    const std::filesystem::path& file() const { return file_; }
    // Makes the connections waiting in the pool leave a damaged file alone (see damage.h).
    void keep_idle_file_as_is();

private:
    friend class PooledConnection;
    void give_back(std::unique_ptr<Connection> conn) noexcept;

    std::filesystem::path file_;
    PoolOptions options_;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t in_use_ = 0;
};

// Sets up the engine from DATABASE_URL (default: data.db in the data directory). Opens nothing.
void configure_engine();
// Replaces the engine with one on `file`; for tests and tools.
void configure_engine_file(const std::filesystem::path& file, PoolOptions options = {});

// The shared engine; configure_engine must have run.
Pool& engine();

// Borrows a connection from the shared engine.
inline PooledConnection connect() { return engine().borrow(); }

// Whether `path` names the engine's database file or one of the companions SQLite keeps beside
// it (-wal, -shm, -journal), under any name: the same file on the same device, links followed.
// Nothing but SQLite may open these: a second descriptor closed in this process drops SQLite's
// locks on the file. Asks only stat(), never opens anything.
bool is_database_file(const std::filesystem::path& path);
// The same question for a file already located by its device and inode.
bool is_database_identity(std::uint64_t device, std::uint64_t inode);

// The SQLite file named by a database URL ("sqlite:///relative", "sqlite:////absolute").
std::filesystem::path sqlite_path_from_url(const std::string& url);

}  // namespace larkmoor::db
