#include "platform/desktop_open.h"

#include "core/os_error.h"
#include "platform/process.h"

#include <memory>
#include <thread>

namespace larkmoor {

void open_with_desktop(const std::string& target) {
#if defined(_WIN32)
    (void)target;
    throw OsError(std::nullopt, "Opening with the desktop is not available in this build");
#else
#if defined(__APPLE__)
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    process::Options options;
    options.stdout_mode = process::Output::discard;
    options.stderr_mode = process::Output::discard;
    auto child = std::make_shared<process::Child>(process::Child::start({opener, target}, options));
    // The opener may stay until the program it started ends; nobody waits for that here.
    std::thread([child] {
        try {
            child->wait();
        } catch (...) {
            // nothing left to do for a child that cannot be waited for
        }
    }).detach();
#endif
}

}  // namespace larkmoor
