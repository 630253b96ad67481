// fendra-model-package: wraps model files in our model package format.
//   fendra-model-package onnx MODEL.onnx OUT.mlpackage

#include <cstdio>
#include <string_view>

#include "platform/coreml/package_writer.h"

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "onnx") {
        auto made = platform::coreml::make_onnx_package(argv[2], argv[3]);
        if (!made) {
            std::fprintf(stderr, "fendra-model-package: %s\n", made.error().c_str());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "usage: fendra-model-package onnx MODEL.onnx OUT.mlpackage\n");
    return 2;
}
