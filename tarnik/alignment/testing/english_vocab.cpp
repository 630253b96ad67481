#include "tarnik/alignment/testing/english_vocab.h"

#include "platform/fs/fs.h"

namespace tarnik::alignment::testing {

std::string english_ctc_vocab_json() {
    return R"({"<pad>": 0, "<s>": 1, "</s>": 2, "<unk>": 3, "|": 4, "E": 5, "T": 6, "A": 7, "O": 8, "N": 9,)"
           R"( "I": 10, "H": 11, "S": 12, "R": 13, "D": 14, "L": 15, "U": 16, "M": 17, "W": 18, "C": 19, "F": 20,)"
           R"( "G": 21, "Y": 22, "P": 23, "B": 24, "V": 25, "K": 26, "'": 27, "X": 28, "J": 29, "Q": 30, "Z": 31})";
}

platform::Result<void> write_english_ctc_vocab(std::filesystem::path const& dir) {
    return platform::fs::write_file_atomic(dir / "vocab.json", english_ctc_vocab_json());
}

}  // namespace tarnik::alignment::testing
