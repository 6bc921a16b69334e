#pragma once
// The libvips loaders this process may use: those of the formats we index, no other. libvips
// otherwise picks a loader by what a file looks like, and some of its loaders (PDF, SVG,
// OpenSlide, ImageMagick for anything) are not meant for files from strangers.
namespace larkmoor::image_codecs {

// Blocks every loader libvips marks untrusted, then every loader but JPEG, PNG, GIF, WebP, HEIF,
// TIFF (decoded for the tooling's parity, never imported), and ImageMagick's buffer loader (BMP only, which libvips cannot read; image_sniff.h makes sure
// it gets nothing else). Once, after libvips has started.
void allow_only_our_loaders();

}  // namespace larkmoor::image_codecs
