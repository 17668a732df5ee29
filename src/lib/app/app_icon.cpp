#include "lib/app/app_config.hpp"

namespace qm::shell {

namespace {
// The application icon: a 32 x 32 PNG, a green disc.
constexpr unsigned char kIconPng[] = {137,80,78,71,13,10,26,10,0,0,0,13,73,72,68,82,0,0,0,32,0,0,0,32,8,6,0,0,0,115,122,122,244,0,0,0,103,73,68,65,84,120,218,237,215,203,13,0,16,16,69,81,21,105,71,81,138,166,0,33,152,223,19,111,18,235,123,118,102,82,122,105,114,45,109,231,133,68,77,48,210,184,8,161,21,191,66,104,199,143,16,86,241,45,132,117,124,137,240,138,79,17,127,3,188,227,3,130,0,2,8,32,32,28,192,191,0,2,16,190,144,64,172,100,16,75,41,196,90,14,113,152,64,156,102,16,199,169,245,116,182,105,243,168,176,214,174,26,0,0,0,0,73,69,78,68,174,66,96,130};
}  // namespace

framework::Icon application_icon() {
    framework::Icon icon;
    icon.bytes.assign(reinterpret_cast<const char*>(kIconPng), sizeof(kIconPng));
    icon.width = 32;
    icon.height = 32;
    return icon;
}

}  // namespace qm::shell
