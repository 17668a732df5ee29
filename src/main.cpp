#include "lib/logging/logger.hpp"

int main(int argc, char** argv) {
    qm::log::init_logger();
    qm::log::info("=== 青禾智语输入法启动 ===");
    return 0;
}
