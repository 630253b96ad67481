// The unwinder finds a frame's unwind entry by bisecting the binary's lookup table (the
// PT_GNU_EH_FRAME segment). An entry that covers no code but starts where a real one starts can be
// the one the search lands on, and an exception thrown in the real one's code then finds no handler
// and ends the process. GCC leaves such empty entries behind for empty "cold" function parts, and
// lld (unlike the GNU linker) keeps them in the table, so the build compiles every unit without the
// split (-fno-reorder-blocks-and-partition, CMakeLists.txt). This checks the binaries the build
// makes, and that the check finds an empty entry planted in a small program.

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/temp_dir.h"
#include "platform/process/process.h"

namespace platform {
namespace {

// Pointer encodings of the unwind data (the low four bits the format, the next three what the value
// is relative to).
constexpr unsigned char DW_EH_PE_absptr = 0x00, DW_EH_PE_udata4 = 0x03, DW_EH_PE_udata8 = 0x04,
                        DW_EH_PE_sdata4 = 0x0b, DW_EH_PE_sdata8 = 0x0c, DW_EH_PE_pcrel = 0x10,
                        DW_EH_PE_datarel = 0x30;

// A binary mapped read-only: only the pages the check reads are loaded (the test binaries are
// hundreds of MB).
struct Elf {
    std::span<unsigned char const> bytes;
    std::vector<Elf64_Phdr> segments;
    Elf() = default;
    Elf(Elf&& o) noexcept : bytes(std::exchange(o.bytes, {})), segments(std::move(o.segments)) {}
    ~Elf() {
        if (!bytes.empty()) ::munmap(const_cast<unsigned char*>(bytes.data()), bytes.size());
    }

    // The file offset of a loaded address, or nothing when no loaded segment holds it.
    std::optional<std::size_t> offset_of(std::uint64_t address, std::size_t size) const {
        for (auto const& s : segments)
            if (s.p_type == PT_LOAD && address >= s.p_vaddr && address + size <= s.p_vaddr + s.p_filesz)
                return static_cast<std::size_t>(address - s.p_vaddr + s.p_offset);
        return std::nullopt;
    }
};

std::optional<Elf> read_elf(std::filesystem::path const& path, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) {
        if (fd >= 0) ::close(fd);
        error = "cannot open " + path.string();
        return std::nullopt;
    }
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) {
        error = "cannot map " + path.string();
        return std::nullopt;
    }
    std::optional<Elf> made{std::in_place};
    Elf& elf = *made;
    elf.bytes = {static_cast<unsigned char const*>(mapped), static_cast<std::size_t>(st.st_size)};
    Elf64_Ehdr header;
    if (elf.bytes.size() < sizeof header || std::memcmp(elf.bytes.data(), ELFMAG, SELFMAG) != 0 ||
        elf.bytes[EI_CLASS] != ELFCLASS64 || elf.bytes[EI_DATA] != ELFDATA2LSB) {
        error = path.string() + " is not a 64-bit little-endian ELF file";
        return std::nullopt;
    }
    std::memcpy(&header, elf.bytes.data(), sizeof header);
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        std::size_t at = header.e_phoff + std::size_t{i} * header.e_phentsize;
        if (at + sizeof(Elf64_Phdr) > elf.bytes.size()) {
            error = path.string() + ": program headers past the end of the file";
            return std::nullopt;
        }
        Elf64_Phdr segment;
        std::memcpy(&segment, elf.bytes.data() + at, sizeof segment);
        elf.segments.push_back(segment);
    }
    return made;
}

// Reads the binary's lookup table and answers the start address of every entry whose code range is
// empty, or an error when the table is not in the shape the toolchain writes.
struct TableReader {
    Elf const& elf;
    std::string error;

    template <class T>
    std::optional<T> at(std::size_t offset) {
        if (offset + sizeof(T) > elf.bytes.size()) {
            error = "read past the end of the file";
            return std::nullopt;
        }
        T value;
        std::memcpy(&value, elf.bytes.data() + offset, sizeof value);
        return value;
    }
    std::uint64_t uleb(std::size_t& offset) {
        std::uint64_t value = 0;
        for (unsigned shift = 0; offset < elf.bytes.size() && shift < 64; shift += 7) {
            unsigned char b = elf.bytes[offset++];
            value |= std::uint64_t{b & 0x7fu} << shift;
            if (b < 0x80) break;
        }
        return value;
    }

    // The pointer encoding of the entries that name this common record (its 'R' augmentation).
    std::optional<unsigned char> entry_encoding(std::size_t cie) {
        std::size_t p = cie + 8;  // length and id
        auto version = at<unsigned char>(p++);
        if (!version) return std::nullopt;
        std::string augmentation;
        while (p < elf.bytes.size() && elf.bytes[p] != 0) augmentation += static_cast<char>(elf.bytes[p++]);
        ++p;
        uleb(p);  // code alignment
        uleb(p);  // data alignment (the same bytes as a signed one)
        if (*version == 1) ++p; else uleb(p);
        if (augmentation.empty() || augmentation[0] != 'z') return DW_EH_PE_absptr;
        uleb(p);
        for (char c : augmentation.substr(1)) {
            auto encoding = at<unsigned char>(p++);
            if (!encoding) return std::nullopt;
            if (c == 'R') return *encoding;
            if (c == 'P') p += (*encoding & 0x0f) == 0x0c || (*encoding & 0x0f) == 0x04 || (*encoding & 0x0f) == 0 ? 8 : 4;
            else if (c != 'L') {
                error = "unknown augmentation " + augmentation;
                return std::nullopt;
            }
        }
        return DW_EH_PE_absptr;
    }

    std::optional<std::vector<std::uint64_t>> empty_entries() {
        Elf64_Phdr const* table = nullptr;
        for (auto const& s : elf.segments)
            if (s.p_type == PT_GNU_EH_FRAME) table = &s;
        if (!table) return std::vector<std::uint64_t>{};
        std::size_t hdr = table->p_offset;
        auto version = at<unsigned char>(hdr);
        auto table_encoding = at<unsigned char>(hdr + 3);
        auto count = at<std::uint32_t>(hdr + 8);
        if (!version || !table_encoding || !count) return std::nullopt;
        // The layout both linkers write: a 4-byte pointer to the frame data, a 4-byte count, and
        // pairs of 4-byte offsets from the table's start.
        if (*version != 1 || at<unsigned char>(hdr + 1) != (DW_EH_PE_pcrel | DW_EH_PE_sdata4) ||
            at<unsigned char>(hdr + 2) != DW_EH_PE_udata4 || *table_encoding != (DW_EH_PE_datarel | DW_EH_PE_sdata4)) {
            error = "unexpected lookup table encodings";
            return std::nullopt;
        }
        std::vector<std::uint64_t> empty;
        for (std::uint32_t i = 0; i < *count; ++i) {
            auto start = at<std::int32_t>(hdr + 12 + 8 * std::size_t{i});
            auto fde_rel = at<std::int32_t>(hdr + 16 + 8 * std::size_t{i});
            if (!start || !fde_rel) return std::nullopt;
            std::uint64_t fde_address = table->p_vaddr + static_cast<std::int64_t>(*fde_rel);
            auto fde = elf.offset_of(fde_address, 16);
            if (!fde) {
                error = "an entry points outside the loaded file";
                return std::nullopt;
            }
            auto length = at<std::uint32_t>(*fde);
            auto cie_rel = at<std::uint32_t>(*fde + 4);
            if (!length || !cie_rel || *length == 0xffffffffu) {
                error = "an entry in the 64-bit form";
                return std::nullopt;
            }
            auto encoding = entry_encoding(*fde + 4 - *cie_rel);
            if (!encoding) return std::nullopt;
            std::size_t range_at = *fde + 8 + ((*encoding & 0x0f) == DW_EH_PE_absptr || (*encoding & 0x07) == 0x04 ? 8 : 4);
            std::uint64_t range = 0;
            switch (*encoding & 0x0f) {
                case DW_EH_PE_sdata4:
                case DW_EH_PE_udata4: {
                    auto r = at<std::uint32_t>(range_at);
                    if (!r) return std::nullopt;
                    range = *r;
                    break;
                }
                case DW_EH_PE_absptr:
                case DW_EH_PE_sdata8:
                case DW_EH_PE_udata8: {
                    auto r = at<std::uint64_t>(range_at);
                    if (!r) return std::nullopt;
                    range = *r;
                    break;
                }
                default:
                    error = "unexpected entry encoding";
                    return std::nullopt;
            }
            if (range == 0) empty.push_back(table->p_vaddr + static_cast<std::int64_t>(*start));
        }
        return empty;
    }
};

std::string empty_entries_of(std::filesystem::path const& path) {
    std::string error;
    auto elf = read_elf(path, error);
    if (!elf) return error;
    TableReader reader{*elf, {}};
    auto empty = reader.empty_entries();
    if (!empty) return path.string() + ": " + reader.error;
    std::string text;
    for (auto address : *empty) {
        char hex[32];
        std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(address));
        text += path.filename().string() + ": empty unwind entry at " + hex + "\n";
    }
    return text;
}

TEST(UnwindTable, TheBuildsBinariesHaveNoEmptyEntry) {
    std::filesystem::path const build = FENDRA_BUILD_DIR;
    std::vector<std::filesystem::path> binaries{"/proc/self/exe"};
    for (char const* name : {"src_tests", "platform_tests", "morvel_tests", "tarnik_tests", "src/invoke/fendra-invoke",
                             "src/app/fendra"})
        if (std::filesystem::exists(build / name)) binaries.push_back(build / name);
    for (auto const& path : binaries)
        EXPECT_EQ(empty_entries_of(path), "")
            << path << ": `addr2line -f -C -e` of the address names the function; its unit was compiled "
            << "with hot/cold splitting (-fno-reorder-blocks-and-partition is missing from its flags)";
}

TEST(UnwindTable, AnEmptyEntryPlantedInAProgramIsFound) {
    // GNU ld leaves empty entries out of the table itself; lld, which links the build when it is
    // installed, keeps them.
    if (!std::filesystem::exists("/usr/bin/ld.lld")) GTEST_SKIP() << "no lld: the GNU linker drops empty entries";
    auto dir = fs::TempDir::create("unwind-table");
    ASSERT_TRUE(dir);
    auto source = dir->path() / "planted.s";
    auto program = dir->path() / "planted";
    // An empty function with an unwind entry, placed where the next one begins.
    std::ofstream(source) << ".text\n.globl main\n.type main,@function\n"
                             "empty:\n.cfi_startproc\n.cfi_endproc\n"
                             "main:\n.cfi_startproc\nxorl %eax, %eax\nret\n.cfi_endproc\n"
                             ".section .note.GNU-stack,\"\",@progbits\n";
    auto built = process::run({"/usr/bin/cc", {"-fuse-ld=lld", source.string(), "-o", program.string()}});
    ASSERT_TRUE(built) << built.error();
    ASSERT_EQ(built->exit_code, 0) << built->stderr_bytes;
    std::string found = empty_entries_of(program);
    EXPECT_NE(found.find("planted: empty unwind entry at 0x"), std::string::npos) << found;
    EXPECT_EQ(found.find('\n'), found.size() - 1) << found;
}

}  // namespace
}  // namespace platform
