#include "morvel/commands/morvel_transcribe.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return morvel::commands::run_morvel_transcribe(args);
}
