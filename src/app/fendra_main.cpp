#include <string>
#include <vector>

#include "src/app/startup.h"

int main(int argc, char** argv) { fendra_lib::run(std::vector<std::string>(argv, argv + argc)); }
