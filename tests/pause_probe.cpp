// Runs only the closing pause, so the tests can drive it on a terminal, a
// pipe, /dev/null or a closed stdin without a whole benchmark run.

#include "platform/platform.h"

int main() {
    bucketbench::platform::pause_for_key();
    return 0;
}
