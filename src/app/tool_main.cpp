// larkmoor-tool: runs the application's own tokenizer, image preprocessing and CLIP models from the
// command line, finding the models exactly as the application does. Results go to standard output
// (JSON, or a file for `preprocess`); log lines and errors go to standard error.
#include "app/api_client.h"
#include "core/config.h"
#include "embed/embedding_service.h"
#include "embed/model_probe.h"
#include "embed/tokenizer.h"
#include "models/model_download.h"
#include "models/model_import.h"
#include "core/os_error.h"
#include "platform/paths.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace larkmoor;
namespace fs = std::filesystem;
namespace es = larkmoor::embedding_service;

// Goes to standard output for --help and to standard error after a usage error. It repeats facts
// fixed elsewhere in the code, such as the port 6010 in call_api() and the exit statuses in
// main(), so a change there has to be made here too.
constexpr const char* kUsage =
    "usage: larkmoor-tool COMMAND ARGUMENTS...\n"
    "\n"
    "Runs the application's text tokenizer, image preprocessing and CLIP models.\n"
    "\n"
    "commands:\n"
    "  tokenize TEXT          print {\"ids\": [...], \"attention_mask\": [...]}, 77 values each,\n"
    "                         from the text model's tokenizer\n"
    "  preprocess IMAGE OUT   write IMAGE's [1,3,224,224] float32 model input to OUT\n"
    "                         (raw little-endian, channels R, G, B, then rows, then columns)\n"
    "  embed-image IMAGE...   print a JSON list with one 512-number embedding per image\n"
    "  embed-text TEXT...     print a JSON list with one 512-number embedding per text\n"
    "  download-models        fetch both models from the model hub (HF_ENDPOINT) into\n"
    "                         ~/.larkmoor/fastembed_cache, resuming what an earlier run left;\n"
    "                         progress goes to standard error, the final state as JSON to\n"
    "                         standard output\n"
    "  install-models FOLDER  take the models from FOLDER (a hub cache, a model's folder, or\n"
    "                         folders holding model.onnx, with tokenizer.json for the text model)\n"
    "  probe-model vision MODEL | text MODEL TOKENIZER\n"
    "                         load the model file as the application does and run one input\n"
    "                         through it under a memory limit; prints \"probe passed\" when its\n"
    "                         output is finite and of the embedding's shape\n"
    "  api [--port N] METHOD PATH [JSON-BODY]\n"
    "                         call the running program's API on 127.0.0.1 (port: PORT, else\n"
    "                         6010) with the access token from ~/.larkmoor/access_token and print\n"
    "                         the answer's body; exit status 1 when the status is not 2xx\n"
    "  --help                 print this help\n"
    "\n"
    "Models are looked up as the application looks them up: in fastembed_cache under ~/.larkmoor,\n"
    "~/.quorvane and the program's resource directory (HOME decides the home directory).\n"
    "EMBED_THREADS sets the threads of one inference (default 2, 0 lets the runtime choose).\n"
    "Exit status: 0 on success, 1 on failure, 2 on a usage error.\n";

// Marks a mistake in the command line rather than a failure of the work: main() answers it with
// the usage text and status 2, any other std::exception with status 1.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Keeps the original standard output for results and sends everything else that is written to
// standard output (the log's console lines) to standard error, so results stay parseable.
class ResultOutput {
public:
    // The order matters. Text already buffered is flushed while descriptor 1 still leads to the
    // real output, a duplicate of that output is kept in fd_, and only then is descriptor 1
    // pointed at standard error. From here on printf or a console log line cannot reach the
    // results.
    ResultOutput() {
        std::fflush(stdout);
        fd_ = ::dup(STDOUT_FILENO);
        if (fd_ < 0) throw_os_error(errno, "standard output");
        if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            // The number is saved first because close() may overwrite errno. The descriptor is
            // closed by hand because the destructor does not run for an object whose constructor
            // throws.
            const int error = errno;
            ::close(fd_);
            throw_os_error(error, "standard output");
        }
    }
    // Closes only the duplicate; descriptor 1 keeps leading to standard error afterwards.
    ~ResultOutput() { ::close(fd_); }
    ResultOutput(const ResultOutput&) = delete;
    ResultOutput& operator=(const ResultOutput&) = delete;

    // A pipe may take only part of the text at once, so the loop drops what was written and goes
    // on with the rest. A call interrupted by a signal is repeated. Nothing is buffered here, so
    // no flush is needed before the program ends.
    void write(std::string_view text) const {
        while (!text.empty()) {
            const ssize_t n = ::write(fd_, text.data(), text.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw_os_error(errno, "standard output");
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
};

// Shortest text that reads back as the same float32; null for values JSON cannot hold.
void append_number(std::string& out, float value) {
    // NaN and the infinities have no JSON spelling; writing them as to_chars does would make the
    // whole list unparseable.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // 32 characters are ample for the shortest form of a float, such as -1.1754944e-38. to_chars
    // adds no terminating zero, hence the append up to result.ptr, and it ignores the locale, so
    // the decimal sign is a point.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Written by hand so that each number keeps its float32 form: 0.1f comes out as 0.1, where a JSON
// library holding doubles would print 0.10000000149011612. Two embeddings give "[[a, b], [c, d]]"
// and none gives "[]", each with a line end.
std::string embeddings_json(const std::vector<es::Embedding>& embeddings) {
    std::string out = "[";
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        out += i ? ", [" : "[";
        for (std::size_t k = 0; k < embeddings[i].size(); ++k) {
            if (k) out += ", ";
            append_number(out, embeddings[i][k]);
        }
        out += "]";
    }
    out += "]\n";
    return out;
}

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// Takes its own copy of the values because a big-endian machine swaps their bytes in place before
// writing. For a [1,3,224,224] input that is 150528 floats, or 602112 bytes, with no header.
void write_little_endian_floats(const fs::path& file, std::vector<float> values) {
    if constexpr (std::endian::native == std::endian::big) {
        for (float& v : values) v = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(v)));
    }
    std::unique_ptr<std::FILE, FileCloser> out(std::fopen(paths::text(file).c_str(), "wb"));
    if (!out) throw_os_error(errno, paths::text(file));
    if (std::fwrite(values.data(), sizeof(float), values.size(), out.get()) != values.size()) {
        // fwrite need not set errno when it falls short, so EIO stands in for a zero. The
        // unique_ptr closes the file while the exception leaves.
        throw_os_error(errno ? errno : EIO, paths::text(file));
    }
    // Buffered bytes may reach the disk only at the close, so a full disk can show up here first.
    // release() hands the file over, otherwise the deleter would close it a second time.
    if (std::fclose(out.release()) != 0) throw_os_error(errno, paths::text(file));
}

// args[0] must be the command itself: it is left out of the count and named in the message.
// "embed-text" alone gives "'embed-text' takes at least 1 argument". With at_least false, extra
// arguments are refused as well.
void expect_arguments(const std::vector<std::string>& args, std::size_t count, bool at_least) {
    const std::size_t given = args.size() - 1;
    if (at_least ? given < count : given != count) {
        throw UsageError("'" + args[0] + "' takes " + (at_least ? "at least " : "") + std::to_string(count) +
                         " argument" + (count == 1 ? "" : "s"));
    }
}

// An absent error code or message becomes an explicit null, so a reader of the JSON finds the same
// five keys after success and failure.
nlohmann::json download_status_json(const models::DownloadStatus& status) {
    return {{"state", status.state},
            {"bytes_done", status.bytes_done},
            {"bytes_total", status.bytes_total},
            {"error_code", status.error_code ? nlohmann::json(*status.error_code) : nlohmann::json(nullptr)},
            {"message", status.message ? nlohmann::json(*status.message) : nlohmann::json(nullptr)}};
}

// A line on standard error at each whole percent.
models::DownloadStatus download_models() {
    // Starts below zero so that 0% is reported too. The callback changes it by reference, which is
    // fine because it is used only while run_download() is running.
    int shown = -1;
    return models::run_download([&](const models::DownloadStatus& status) {
        // Estimated totals are passed over, since a percentage of them could jump when the real
        // total arrives; a total of zero would also divide by zero below.
        if (status.state != "running" || status.estimated || status.bytes_total <= 0) return;
        // Multiplying first keeps the integer division useful: 50 of 200 bytes gives 25, while 50
        // / 200 * 100 would give 0.
        const int percent = static_cast<int>(status.bytes_done * 100 / status.bytes_total);
        if (percent == shown) return;
        shown = percent;
        // Shifting by 20 bits divides by 1048576, so the sizes are whole mebibytes, rounded down.
        std::fprintf(stderr, "larkmoor-tool: downloading the models: %d%% (%lld of %lld MB)\n", percent,
                     static_cast<long long>(status.bytes_done >> 20), static_cast<long long>(status.bytes_total >> 20));
    });
}

// api [--port N] METHOD PATH [JSON-BODY]
int call_api(const std::vector<std::string>& args, const ResultOutput& result) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    std::string port_text = config::env_or("PORT", "6010");
    // The option is recognised only directly after the command and overrides PORT. Both words are
    // removed, so METHOD and PATH are at 0 and 1 in either case.
    if (!rest.empty() && rest[0] == "--port") {
        if (rest.size() < 2) throw UsageError("'--port' needs a number");
        port_text = rest[1];
        rest.erase(rest.begin(), rest.begin() + 2);
    }
    if (rest.size() < 2 || rest.size() > 3) throw UsageError("'api' takes METHOD PATH [JSON-BODY]");
    int port = 0;
    // The whole text has to be a number: "6010x" stops before its end, an empty text and "+6010"
    // do not parse, and 70000 parses but lies outside the range. A bad PORT variable is refused in
    // the same way as a bad option.
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc() || end != port_text.data() + port_text.size() || port <= 0 || port > 65535) {
        throw UsageError("the port must be a whole number from 1 to 65535, not '" + port_text + "'");
    }
    // Without a third argument no body is passed at all, which differs from passing an empty one.
    const auto answer = api_client::call(port, rest[0], rest[1],
                                         rest.size() == 3 ? std::optional<std::string>(rest[2]) : std::nullopt);
    // The body is printed before the status is judged, so an error answer can be read on standard
    // output too. An empty body stays empty, and a line end is added only where one is missing.
    result.write(answer.body.empty() || answer.body.back() == '\n' ? answer.body : answer.body + "\n");
    if (answer.status >= 200 && answer.status < 300) return 0;
    std::fprintf(stderr, "larkmoor-tool: the program answered HTTP %d\n", answer.status);
    return 1;
}

int run(const std::vector<std::string>& args) {
    if (args.empty()) throw UsageError("no command given");
    const std::string& command = args[0];
    // Help is answered before ResultOutput exists; after that, text sent to stdout would land on
    // standard error.
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Created before any command runs, because finding and loading models may log.
    const ResultOutput result;
    if (command == "tokenize") {
        // The count is checked before any model is looked up, and args[1] below relies on it.
        expect_arguments(args, 1, false);
        const fs::path snapshot = es::_find_snapshot_dir(es::TEXT_MODEL_SLUG);
        const tokenizer::Encoding encoding = es::_load_tokenizer(snapshot / "tokenizer.json").encode(args[1]);
        const nlohmann::json json = {{"ids", encoding.ids}, {"attention_mask", encoding.attention_mask}};
        result.write(json.dump() + "\n");
    } else if (command == "preprocess") {
        expect_arguments(args, 2, false);
        // The result goes to the file, so standard output stays empty; the redirection still sends
        // log lines to standard error.
        write_little_endian_floats(args[2], es::_preprocess_image(args[1]));
    } else if (command == "embed-image") {
        expect_arguments(args, 1, true);
        const std::vector<fs::path> paths(args.begin() + 1, args.end());
        result.write(embeddings_json(es::embed_image_batch(paths)));
    } else if (command == "embed-text") {
        expect_arguments(args, 1, true);
        // The texts are embedded one after the other and printed together at the end, in the order
        // given. If one of them throws, no partial list is written.
        std::vector<es::Embedding> embeddings;
        for (auto it = args.begin() + 1; it != args.end(); ++it) embeddings.push_back(es::embed_text_query(*it));
        result.write(embeddings_json(embeddings));
    } else if (command == "download-models") {
        expect_arguments(args, 0, false);
        const auto status = download_models();
        // The state is printed after a failed download as well; only the exit status tells the two
        // apart.
        result.write(download_status_json(status).dump() + "\n");
        return status.state == "done" ? 0 : 1;
    } else if (command == "install-models") {
        expect_arguments(args, 1, false);
        const auto outcome = models::import_models(args[1]);
        result.write(nlohmann::json({{"vision", outcome.vision}, {"text", outcome.text}}).dump() + "\n");
    } else if (command == "probe-model") {
        // Two is only the lower bound: "vision MODEL" has two arguments and "text MODEL TOKENIZER"
        // three. Telling the forms apart is left to run_probe_command().
        expect_arguments(args, 2, true);
        result.write(es::run_probe_command(std::vector<std::string>(args.begin() + 1, args.end())));
    } else if (command == "api") {
        return call_api(args, result);
    } else {
        throw UsageError("unknown command '" + command + "'");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The UsageError handler has to come first, since the std::exception handler would also match
    // it and return 1 without the usage text.
    try {
        return run(args);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "larkmoor-tool: %s\n\n%s", e.what(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "larkmoor-tool: error: %s\n", e.what());
        return 1;
    }
}
