#include "lib/app/run.hpp"

int main() { qm::shell::run(); }
