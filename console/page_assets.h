// The page, its script and its style, built into the program from page/.
#pragma once

#include <string_view>

namespace console {

extern const std::string_view kPageHtml;
extern const std::string_view kPageScript;
extern const std::string_view kPageStyle;

}  // namespace console
