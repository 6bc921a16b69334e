/*
 * Lends SQLite connections from a bounded pool and holds the one engine the process currently
 * uses. Configuring creates a Pool and publishes it through an atomic pointer, so engine() needs
 * no lock; connections are opened only when borrowed. A PooledConnection gives its connection back
 * when destroyed, which wakes a waiting borrower. The engine's path also serves to recognise the
 * database's files by device and inode.
 */
#include "db/engine.h"

#include "core/config.h"
#include "db/damage.h"
#include "platform/opened_file.h"
#include "platform/user_dirs.h"
#include "platform/paths.h"

#include <sys/stat.h>

#include <atomic>

namespace larkmoor::db {
namespace {

std::atomic<Pool*> g_engine{nullptr};
std::mutex g_engines_mutex;
// Every engine ever configured stays alive: a caller elsewhere may still hold a borrow.
std::vector<std::unique_ptr<Pool>> g_engines;

}  // namespace

PooledConnection::~PooledConnection() {
    if (conn_ && pool_) pool_->give_back(std::move(conn_));
}

Pool::Pool(std::filesystem::path file, PoolOptions options) : file_(std::move(file)), options_(options) {}

Pool::~Pool() = default;

PooledConnection Pool::borrow() {
    std::unique_lock lock(mutex_);
    const std::size_t limit = options_.pool_size + options_.max_overflow;
    // With a pool size of 5 and an overflow of 10, the sixteenth borrower waits until one of the
    // 15 connections comes back or the timeout passes.
    bool ok = returned_.wait_for(lock, options_.timeout, [&] { return !idle_.empty() || in_use_ < limit; });
    if (!ok) {
        throw PoolTimeout("QueuePool limit of size " + std::to_string(options_.pool_size) + " overflow " +
                          std::to_string(options_.max_overflow) + " reached, connection timed out, timeout " +
                          std::to_string(options_.timeout.count() / 1000.0) + " seconds");
    }
    std::unique_ptr<Connection> conn;
    if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
    }
    // The place is taken before the lock is released, so the slow check or opening below holds up
    // nobody and the limit still holds.
    ++in_use_;
    lock.unlock();
    try {
        // A pooled connection that went bad is replaced by a fresh one.
        if (conn && !conn->is_alive()) conn.reset();
        if (!conn) conn = std::make_unique<Connection>(file_);
        // Damage may have been reported while this connection was neither idle nor lent out, so it
        // is checked here again.
        if (database_damaged()) keep_file_as_is(conn->raw());
    } catch (...) {
        std::lock_guard relock(mutex_);
        // The place is freed and a waiter woken, or each failed opening would shrink the pool for
        // good.
        --in_use_;
        returned_.notify_one();
        throw;
    }
    return PooledConnection(this, std::move(conn));
}

void Pool::keep_idle_file_as_is() {
    std::lock_guard lock(mutex_);
    // Covers only the idle connections; those lent out are marked in give_back.
    for (const auto& conn : idle_) keep_file_as_is(conn->raw());
}

void Pool::give_back(std::unique_ptr<Connection> conn) noexcept {
    // Marked before the connection can be closed: when pool_size connections are idle already,
    // this one is not kept, and closing it could otherwise write the log back.
    if (database_damaged()) keep_file_as_is(conn->raw());
    std::lock_guard lock(mutex_);
    --in_use_;
    if (idle_.size() < options_.pool_size) idle_.push_back(std::move(conn));
    returned_.notify_one();
}

std::filesystem::path sqlite_path_from_url(const std::string& url) {
    const std::string prefix = "sqlite:///";
    if (url.rfind(prefix, 0) != 0) {
        throw config::ConfigError("DATABASE_URL must be an SQLite URL (sqlite:///path), got '" + url + "'");
    }
    std::string rest = url.substr(prefix.size());
    if (rest.empty()) throw config::ConfigError("DATABASE_URL names no database file");
    return std::filesystem::path(rest);
}

void configure_engine() {
    // The database module names the same data directory on its own and makes sure it exists.
    auto dir = user_dirs::data_dir(config::APP_NAME);
    auto default_url = "sqlite:///" + paths::text(std::filesystem::absolute(dir / "data.db"));
    configure_engine_file(sqlite_path_from_url(config::env_or("DATABASE_URL", default_url)));
}

void configure_engine_file(const std::filesystem::path& file, PoolOptions options) {
    std::lock_guard lock(g_engines_mutex);
    g_engines.push_back(std::make_unique<Pool>(file, options));
    g_engine.store(g_engines.back().get());
    // From now on nothing in the process opens the database files but SQLite.
    set_untouchable_files(&is_database_identity);
}

bool is_database_file(const std::filesystem::path& path) {
    struct stat target {};
    // stat follows symbolic links, so a link to the database counts as the database. A path that
    // cannot be examined does not.
    if (::stat(paths::text(path).c_str(), &target) != 0) return false;
    return is_database_identity(static_cast<std::uint64_t>(target.st_dev), static_cast<std::uint64_t>(target.st_ino));
}

bool is_database_identity(std::uint64_t device, std::uint64_t inode) {
    Pool* pool = g_engine.load();
    if (!pool) return false;
    const std::string base = paths::text(pool->file());
    // Looked up afresh on each call, because SQLite creates and removes the companion files while
    // it works.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        struct stat companion {};
        if (::stat((base + suffix).c_str(), &companion) == 0 && static_cast<std::uint64_t>(companion.st_dev) == device &&
            static_cast<std::uint64_t>(companion.st_ino) == inode) {
            return true;
        }
    }
    return false;
}

Pool& engine() {
    Pool* pool = g_engine.load();
    // report_damage relies on this being a logic_error to go on without an engine.
    if (!pool) throw std::logic_error("database engine is not configured");
    return *pool;
}

}  // namespace larkmoor::db
