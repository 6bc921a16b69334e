#pragma once
// A process-wide object that is built on first use and never destroyed: threads that still use it
// while the process exits (an inference on the indexing worker) never meet a destroyed object.
#include <memory>
#include <new>
#include <utility>

namespace larkmoor {

template <class T>
class NeverDestroyed {
public:
    template <class... Args>
    explicit NeverDestroyed(Args&&... args) {
        std::construct_at(reinterpret_cast<T*>(storage_), std::forward<Args>(args)...);
    }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;

    T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace larkmoor
