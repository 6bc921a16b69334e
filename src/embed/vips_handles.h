/*
 * Ties GObject references and GLib memory to unique_ptr, so each handle gives back what it owns
 * when it goes out of scope. Unref drops one reference; the object lives on while others hold it.
 */
#pragma once
// Owning handles for libvips (GObject) values.
#include <vips/vips.h>

#include <memory>

namespace larkmoor::image_codecs {

struct GObjectUnref {
    void operator()(gpointer object) const noexcept {
        if (object != nullptr) g_object_unref(object);
    }
};
struct GFree {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};
using ImagePtr = std::unique_ptr<VipsImage, GObjectUnref>;
using SourcePtr = std::unique_ptr<VipsSource, GObjectUnref>;
using RegionPtr = std::unique_ptr<VipsRegion, GObjectUnref>;
using GMemoryPtr = std::unique_ptr<void, GFree>;

}  // namespace larkmoor::image_codecs
