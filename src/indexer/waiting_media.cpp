#include "indexer/waiting_media.h"

#include "core/never_destroyed.h"

namespace larkmoor::indexer {

WaitingMedia& media_waiting_for(WaitFor what) {
    // Never destroyed: the worker may still add to them while the process exits.
    static NeverDestroyed<WaitingMedia> space;
    static NeverDestroyed<WaitingMedia> models;
    return what == WaitFor::disk_space ? space.get() : models.get();
}

}  // namespace larkmoor::indexer
