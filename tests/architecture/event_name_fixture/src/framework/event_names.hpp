#pragma once
// A table of two events and two windows, for the layer check's own test; its names are allowed here.
#include <string_view>

namespace qm {

namespace event {
inline constexpr std::string_view kPanelState = "panel:state";
inline constexpr std::string_view kModelProgress = "model-progress";
}  // namespace event

namespace window {
inline constexpr std::string_view kMain = "main";
inline constexpr std::string_view kPanel = "panel";
}  // namespace window

}  // namespace qm
