// scripts/check-unity-batches keeps apart the units that a unity build must not batch together (a
// file-scope name defined in two units of a module, a using-directive or a macro left behind): the
// tree's units that do so are all listed in cmake/unity_skip.txt (or, for X11's, in
// cmake/unity_macro_units.txt), and a planted tree shows what the check finds and what it leaves
// alone.

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"

namespace platform {
namespace {

std::string const kUnityScript = std::string(FENDRA_SOURCE_DIR) + "/scripts/check-unity-batches";

TEST(UnityBatchCheck, EveryUnitThatCannotShareABatchIsListed) {
    auto out = process::run({"/usr/bin/python3", {kUnityScript, FENDRA_SOURCE_DIR}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0) << out->stdout_bytes << out->stderr_bytes;
    EXPECT_EQ(out->stdout_bytes, "");
}

TEST(UnityBatchCheck, PlantedClashesAreFoundUntilListed) {
    auto dir = fs::TempDir::create("unity-batches");
    ASSERT_TRUE(dir);
    auto const root = dir->path();
    auto put = [&](std::string const& relative, std::string const& text) {
        std::filesystem::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << text;
    };
    std::string const helper = "namespace {\nstd::string read_all(Path const& p) {\n    return {};\n}\n}  // namespace\n";
    put("src/mod/a.cpp", helper);
    put("src/mod/b.cpp", "namespace {\nstd::string read_all(std::string const& p);\nstruct Fixture {};\n}\n");
    put("src/mod/c.cpp", "namespace fendra {\nusing namespace platform::json;\nusing namespace std::chrono_literals;\n}\n");
    put("src/mod/d.cpp", "#define ROW(x) x\n#define DONE 1\n#undef DONE\nint f() { return ROW(1); }\n");
    put("src/mod/e_test.cpp", helper + "struct Fixture {};\n");          // a test: batched with the tests only
    put("src/other/f.cpp", helper);                                       // another module
    put("src/mod/g.cpp", "void Owner::read_all(int) {}\nvoid use() {\n    read_all(1);\n}\n");  // a member, a call
    put("src/mod/h_test.cpp", "struct Fixture : ::testing::Test {};\n");
    put("src/mod/i.cpp", "namespace fs = std::filesystem;\nusing Json = nlohmann::json;\n");
    put("src/mod/j.cpp", "namespace platform {\nvoid g(fs::TempDir const& d);\n}\n");  // platform::fs, found after i.cpp's
    put("src/mod/k.cpp", "namespace fs = std::filesystem;\nusing Json = platform::json::Json;\n");
    put("src/mod/peer.h", "#pragma once\n#include <X11/Xlib.h>\n");
    put("src/mod/l.cpp", "#include \"src/mod/peer.h\"\n");                    // X11's macros, through a header
    // Two more X11 units, each defining the same helper: once listed as X11 units they share a
    // batch of their own, so their names are checked against each other.
    std::string const x11_helper = "#include \"src/mod/peer.h\"\nnamespace {\nint xdotool() {\n    return 0;\n}\n}\n";
    put("src/mod/m_test.cpp", x11_helper);
    put("src/mod/n_test.cpp", x11_helper);
    // Namespaces: a helper in a sibling namespace never meets another's; one in an enclosing
    // namespace does. Braces inside a raw string are text, not scopes.
    std::string const one = "namespace fendra::one {\nnamespace {\nint helper(int x) {\n    return x;\n}\n}  // namespace\n}\n";
    put("src/ns/a.cpp", one);
    put("src/ns/b.cpp", "namespace fendra::two {\nnamespace {\nint helper(int x) {\n    return -x;\n}\n}\n}\n");
    put("src/ns/c.cpp", "namespace fendra {\nnamespace {\nconstexpr int kLimit = 1;\n}\n}\n");
    put("src/ns/d.cpp", "namespace fendra::one {\nconstexpr int kLimit = 2;\n}\n");
    put("src/ns/j.cpp", "namespace fendra::one {\nchar const* text = R\"({ \"x\": { )\";\nint helper(int x);\n}\n");
    // One type under two spellings (an alias of a header, an alias of the unit) is one alias.
    put("src/ns/types.h", "#pragma once\nnamespace fendra {\nusing Json = nlohmann::ordered_json;\n}\n");
    put("src/ns/g.cpp", "using Json = nlohmann::ordered_json;\n");
    put("src/ns/h.cpp", "#include \"src/ns/types.h\"\nusing fendra::Json;\nvoid f(Json::value_t);\n");
    put("src/ns/i.cpp", "#include \"src/ns/types.h\"\nnamespace fendra {\nvoid g(Json::value_t);\n}\n");
    // GoogleTest's printer, overloaded per unit for a type of its own; a using-directive that
    // every unit of the group has already.
    put("src/ns/e_test.cpp", "namespace {\nusing namespace fendra::one;\nstruct ACase {};\nvoid PrintTo(ACase const& c, std::ostream* os) {}\n}\n");
    put("src/ns/f_test.cpp", "namespace {\nusing namespace fendra::one;\nstruct BCase {};\nvoid PrintTo(BCase const& c, std::ostream* os) {}\n}\n");

    auto out = process::run({"/usr/bin/python3", {kUnityScript, root.string()}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 1) << out->stderr_bytes;
    EXPECT_EQ(out->stdout_bytes,
              "src/mod/b.cpp: `read_all` is also defined in src/mod/a.cpp\n"
              "src/mod/c.cpp: using namespace platform::json at file scope (line 2)\n"
              "src/mod/d.cpp: #define ROW is not undone (line 1)\n"
              "src/mod/j.cpp: `fs::` is an alias in src/mod/i.cpp\n"
              "src/mod/k.cpp: alias `Json` names platform::json::Json, in src/mod/i.cpp nlohmann::json\n"
              "src/mod/l.cpp: includes X11 or Oniguruma headers, whose macros (Status, None, UChar) reach the next unit\n"
              "src/mod/h_test.cpp: `Fixture` is also defined in src/mod/e_test.cpp\n"
              "src/mod/m_test.cpp: includes X11 or Oniguruma headers, whose macros (Status, None, UChar) reach the next unit\n"
              "src/mod/n_test.cpp: includes X11 or Oniguruma headers, whose macros (Status, None, UChar) reach the next unit\n"
              "src/ns/d.cpp: `kLimit` is also defined in src/ns/c.cpp\n"
              "src/ns/j.cpp: `helper` is also defined in src/ns/a.cpp\n");

    // Units listed to be compiled on their own, or as X11 units among themselves: what is left is
    // the helper that two X11 units share.
    put("cmake/unity_skip.txt", "# comment\nsrc/mod/b.cpp\nsrc/mod/c.cpp\nsrc/mod/d.cpp\nsrc/mod/h_test.cpp\nsrc/mod/j.cpp\nsrc/mod/k.cpp\nsrc/mod/l.cpp\n"
        "src/ns/d.cpp\nsrc/ns/j.cpp\n");
    put("cmake/unity_macro_units.txt", "# comment\nsrc/mod/m_test.cpp\nsrc/mod/n_test.cpp\n");
    out = process::run({"/usr/bin/python3", {kUnityScript, root.string()}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 1) << out->stderr_bytes;
    EXPECT_EQ(out->stdout_bytes, "src/mod/n_test.cpp: `xdotool` is also defined in src/mod/m_test.cpp\n");

    // With that one compiled on its own, nothing is left to find.
    put("cmake/unity_skip.txt", "# comment\nsrc/mod/b.cpp\nsrc/mod/c.cpp\nsrc/mod/d.cpp\nsrc/mod/h_test.cpp\nsrc/mod/j.cpp\nsrc/mod/k.cpp\nsrc/mod/l.cpp\n"
        "src/mod/n_test.cpp\nsrc/ns/d.cpp\nsrc/ns/j.cpp\n");
    out = process::run({"/usr/bin/python3", {kUnityScript, root.string()}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 0) << out->stdout_bytes << out->stderr_bytes;
    EXPECT_EQ(out->stdout_bytes, "");
}

}  // namespace
}  // namespace platform
