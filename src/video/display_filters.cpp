#include "video/display_filters.h"

#include <string>

namespace larkmoor::transcode {

std::string display_filters(const DisplayFilterOptions& options) {
    // `sar` is 1 when the stream does not say; quotes keep the commas inside the expressions.
    const std::string fit = options.max_long_side > 0
                                ? "min(1,"  + std::to_string(options.max_long_side) + "/max(iw*sar,ih))"
                                : std::string("1");
    const std::string width = "iw*sar*" + fit;
    const std::string height = "ih*" + fit;
    const auto side = [&](const std::string& exact) {
        return options.even_sides ? "max(2,trunc(" + exact + "/2)*2)" : "max(1,round(" + exact + "))";
    };
    return "yadif=mode=send_frame:deint=interlaced,scale=w='" + side(width) + "':h='" + side(height) +
           "',setsar=1";
}

}  // namespace larkmoor::transcode
