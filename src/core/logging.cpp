/*
 * Gives each module a named logger, with all of them writing through one shared distributing sink.
 * That sink starts with the console, and configure_logging() adds the file later, so loggers
 * handed out earlier reach the file too. The level is applied to existing loggers and remembered
 * for those created afterwards. Exceptions are turned into text by walking their nested causes.
 */
#include "core/logging.h"

#include "core/rotating_file_sink.h"
#include "core/never_destroyed.h"

#include <cxxabi.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <typeinfo>

namespace larkmoor::logging {
namespace {

// Level names as our log lines spell them.
class LevelNameFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = "INFO";
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO"; break;
            case spdlog::level::warn: name = "WARNING"; break;
            case spdlog::level::err: name = "ERROR"; break;
            case spdlog::level::critical: name = "CRITICAL"; break;
            default: break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // The pattern formatter copies its custom flags through this when it is cloned itself.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be added before the pattern is set, because setting the pattern compiles it
    // and looks up '*' at that moment.
    formatter->add_flag<LevelNameFlag>('*').set_pattern("[%Y-%m-%d %H:%M:%S] [%*] [%n] %v");
    return formatter;
}

namespace {

std::unique_ptr<spdlog::formatter> make_formatter() {
    return make_line_formatter();
}

struct State {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
    std::atomic<spdlog::level::level_enum> level{spdlog::level::info};

    State() : sinks(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
        auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        console->set_formatter(make_formatter());
        sinks->add_sink(console);
    }
};

State& state() {
    static State s;
    return s;
}

std::string demangle(const char* mangled) {
    int status = 0;
    // __cxa_demangle returns memory from malloc, so it is released with free, not delete. If it
    // fails, the mangled name is used.
    std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

void describe_into(const std::exception& e, std::string& out, int depth) {
    out += depth == 0 ? "Trace:\n  " : "\n  caused by: ";
    // typeid on the reference yields the thrown object's own type, not std::exception.
    out += demangle(typeid(e).name());
    out += ": ";
    out += e.what();
    try {
        // Does nothing when no exception is nested. Otherwise the inner one is caught below and
        // described one level deeper, which makes the outermost failure come first.
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        describe_into(inner, out, depth + 1);
    } catch (...) {
        out += "\n  caused by: unknown exception";
    }
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& module) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Looking up and registering happen under one lock: register_logger() throws on a name already
    // taken, which two threads asking for the same new module could otherwise cause.
    if (auto existing = spdlog::get(module)) return existing;
    auto logger = std::make_shared<spdlog::logger>(module, s.sinks);
    logger->set_level(s.level.load());
    // Trace is the lowest level, so each line is flushed at once and is not lost in a buffer if
    // the process dies.
    logger->flush_on(spdlog::level::trace);
    spdlog::register_logger(logger);
    return logger;
}

spdlog::level::level_enum parse_level(const std::string& level_name) {
    std::string upper = level_name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // NOTSET is treated as DEBUG, so a trace threshold cannot be chosen by name.
    if (upper == "DEBUG" || upper == "NOTSET") return spdlog::level::debug;
    if (upper == "WARNING" || upper == "WARN") return spdlog::level::warn;
    if (upper == "ERROR") return spdlog::level::err;
    if (upper == "CRITICAL" || upper == "FATAL") return spdlog::level::critical;
    return spdlog::level::info;
}

void configure_logging(const std::filesystem::path& log_file, const std::string& level_name) {
    State& s = state();
    // Opening the file may throw; done before the lock and any change, this leaves console logging
    // as it was. Each call adds another file sink, so a second call with the same file would write
    // lines twice.
    auto file_sink = std::make_shared<RotatingFileSink>(log_file, kLogRotateBytes, 2);
    file_sink->set_formatter(make_formatter());
    std::lock_guard lock(s.mutex);
    s.sinks->add_sink(file_sink);
    s.level = parse_level(level_name);
    spdlog::set_level(s.level.load());
}

std::string describe_exception(const std::exception& e) {
    std::string out;
    describe_into(e, out, 0);
    return out;
}

void log_failure(spdlog::logger& logger, spdlog::level::level_enum level, const std::string& message,
                 const std::exception& e) {
    // Spares the work of building the trace when the line would be dropped.
    if (!logger.should_log(level)) return;
    // The message is passed as an argument, so braces in it are not taken for format fields.
    logger.log(level, "{}\n{}", message, describe_exception(e));
}

void flush_all() {
    state().sinks->flush();
}

spdlog::logger& lasting(const std::string& module) {
    static NeverDestroyed<std::mutex> mutex;
    // The kept pointers are never released. Each logger also shares ownership of the sinks, so
    // these outlive the static State destroyed at exit.
    static NeverDestroyed<std::map<std::string, std::shared_ptr<spdlog::logger>>> kept;
    std::lock_guard lock(mutex.get());
    auto& slot = kept.get()[module];
    if (!slot) slot = get(module);
    return *slot;
}

}  // namespace larkmoor::logging
