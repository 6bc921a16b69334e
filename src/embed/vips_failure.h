#pragma once
// What went wrong in libvips, in words a person can follow. libvips' own error text is often only
// "libpng read error" or nothing at all; the decoder's actual complaint ("IDAT: CRC error", "not
// enough data") reaches us as a warning on the thread that decoded. Both are kept together here.
#include <string>
#include <string_view>

namespace larkmoor::image_codecs {

// Remembers a libvips warning for the decode running on this thread. Called by the log handler.
void note_vips_warning(std::string_view message);

// Forgets what earlier work left behind: the warnings noted on this thread, and libvips' error
// text, which an operation that recovered may have left (a HEIF read seeks past the end and goes
// on). Called as a decode starts.
void forget_vips_complaints();

// Takes (and clears) libvips' error text and the warnings noted on this thread; "" when neither
// says anything.
std::string take_vips_complaints();

// The failure of decoding a file of `format` ("PNG", "JPEG", ...): what it means, then libvips'
// and the decoder's own words when there are any. Takes them as take_vips_complaints does.
std::string vips_decode_failure(std::string_view format);

}  // namespace larkmoor::image_codecs
