#include "platform/tensor/npz.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

namespace platform::tensor {
namespace {

uint16_t rd16(uint8_t const* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t rd32(uint8_t const* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t rd64(uint8_t const* p) { return uint64_t(rd32(p)) | uint64_t(rd32(p + 4)) << 32; }

// The value of 'key': ... in a .npy header dict (a Python literal), as raw text.
std::optional<std::string> dict_value(std::string const& h, std::string const& key) {
    std::string k1 = "'" + key + "'";
    size_t p = h.find(k1);
    if (p == std::string::npos) return std::nullopt;
    p = h.find(':', p + k1.size());
    if (p == std::string::npos) return std::nullopt;
    ++p;
    while (p < h.size() && h[p] == ' ') ++p;
    if (p >= h.size()) return std::nullopt;
    size_t e;
    if (h[p] == '\'') {
        e = h.find('\'', p + 1);
        if (e == std::string::npos) return std::nullopt;
        return h.substr(p + 1, e - p - 1);
    }
    if (h[p] == '(') {
        e = h.find(')', p);
        if (e == std::string::npos) return std::nullopt;
        return h.substr(p + 1, e - p - 1);
    }
    e = h.find_first_of(",}", p);
    if (e == std::string::npos) return std::nullopt;
    return h.substr(p, e - p);
}

struct NpyType {
    Dtype dtype;
    size_t size;
    bool f64;
};

std::optional<NpyType> npy_type(std::string const& d) {
    if (d == "<f4") return NpyType{Dtype::f32, 4, false};
    if (d == "<f2") return NpyType{Dtype::f16, 2, false};
    if (d == "<f8") return NpyType{Dtype::f32, 8, true};
    if (d == "<i4") return NpyType{Dtype::i32, 4, false};
    if (d == "<i8") return NpyType{Dtype::i64, 8, false};
    if (d == "<u4") return NpyType{Dtype::u32, 4, false};
    if (d == "|u1") return NpyType{Dtype::u8, 1, false};
    if (d == "|b1") return NpyType{Dtype::boolean, 1, false};
    if (d == "<c8") return NpyType{Dtype::c64, 8, false};
    return std::nullopt;
}

}  // namespace

Result<Tensor> parse_npy(std::span<uint8_t const> b, std::string const& label) {
    if (b.size() < 10 || std::memcmp(b.data(), "\x93NUMPY", 6) != 0)
        return fail("Invalid npy data {}: missing the NUMPY magic", label);
    int major = b[6];
    size_t hlen, hstart;
    if (major == 1) {
        hlen = rd16(b.data() + 8);
        hstart = 10;
    } else if (major == 2 || major == 3) {
        if (b.size() < 12) return fail("Invalid npy data {}: truncated header", label);
        hlen = rd32(b.data() + 8);
        hstart = 12;
    } else {
        return fail("Invalid npy data {}: unsupported version {}", label, major);
    }
    if (hlen > b.size() - hstart) return fail("Invalid npy data {}: header runs past the end", label);
    std::string h(reinterpret_cast<char const*>(b.data() + hstart), hlen);
    auto descr = dict_value(h, "descr");
    auto fortran = dict_value(h, "fortran_order");
    auto shape_text = dict_value(h, "shape");
    if (!descr || !fortran || !shape_text) return fail("Invalid npy data {}: header lacks descr, fortran_order or shape", label);
    auto type = npy_type(*descr);
    if (!type) return fail("Invalid npy data {}: unsupported dtype '{}'", label, *descr);
    if (*fortran != "False" && *fortran != "True") return fail("Invalid npy data {}: bad fortran_order", label);
    Shape shape;
    uint64_t count = 1;
    size_t p = 0;
    std::string const& s = *shape_text;
    while (p < s.size()) {
        while (p < s.size() && (s[p] == ' ' || s[p] == ',')) ++p;
        if (p >= s.size()) break;
        size_t e = p;
        uint64_t v = 0;
        while (e < s.size() && s[e] >= '0' && s[e] <= '9') {
            v = v * 10 + uint64_t(s[e] - '0');
            if (v > (uint64_t(1) << 40)) return fail("Invalid npy data {}: shape too large", label);
            ++e;
        }
        if (e == p) return fail("Invalid npy data {}: bad shape ({})", label, s);
        if (v != 0 && count > (uint64_t(1) << 50) / v) return fail("Invalid npy data {}: shape too large", label);
        count *= v;
        shape.push_back(int64_t(v));
        p = e;
    }
    size_t data_at = hstart + hlen;
    uint64_t need = count * type->size;
    if (need != b.size() - data_at)
        return fail("Invalid npy data {}: shape ({}) needs {} bytes, has {}", label, s, need, b.size() - data_at);
    bool is_fortran = *fortran == "True";
    Shape stored = shape;
    if (is_fortran) std::reverse(stored.begin(), stored.end());
    Tensor t;
    if (type->f64) {
        t = empty(stored, Dtype::f32);
        float* o = t.data<float>();
        for (uint64_t i = 0; i < count; ++i) {
            double v;
            std::memcpy(&v, b.data() + data_at + i * 8, 8);
            o[i] = float(v);
        }
    } else {
        t = from_bytes(b.data() + data_at, stored, type->dtype);
    }
    if (is_fortran) t = contiguous(transpose(t));
    return t;
}

Result<std::map<std::string, Tensor>> read_npz(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("Failed to open {}", path.string());
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string label = path.string();
    size_t n = file.size();
    if (n < 22) return fail("Invalid npz file {}: too short for a zip archive", label);
    // The end-of-central-directory record sits in the last 64 KiB + 22 bytes.
    size_t eocd = std::string::npos;
    for (size_t i = n - 22 + 1; i-- > (n > 65557 ? n - 65557 : 0);)
        if (rd32(&file[i]) == 0x06054b50) {
            eocd = i;
            break;
        }
    if (eocd == std::string::npos) return fail("Invalid npz file {}: no zip directory", label);
    uint64_t entries = rd16(&file[eocd + 10]);
    uint64_t cd_size = rd32(&file[eocd + 12]);
    uint64_t cd_off = rd32(&file[eocd + 16]);
    if ((cd_off == 0xffffffffu || entries == 0xffff) && eocd >= 20 && rd32(&file[eocd - 20]) == 0x07064b50) {
        uint64_t z64 = rd64(&file[eocd - 20 + 8]);
        if (z64 > n - 56 || rd32(&file[z64]) != 0x06064b50) return fail("Invalid npz file {}: bad zip64 directory", label);
        entries = rd64(&file[z64 + 32]);
        cd_size = rd64(&file[z64 + 40]);
        cd_off = rd64(&file[z64 + 48]);
    }
    if (cd_off > n || cd_size > n - cd_off) return fail("Invalid npz file {}: directory outside the file", label);
    std::map<std::string, Tensor> out;
    uint64_t p = cd_off, end = cd_off + cd_size;
    for (uint64_t e = 0; e < entries; ++e) {
        if (p + 46 > end || rd32(&file[p]) != 0x02014b50) return fail("Invalid npz file {}: bad directory entry", label);
        uint16_t method = rd16(&file[p + 10]);
        uint64_t csize = rd32(&file[p + 20]), usize = rd32(&file[p + 24]);
        uint16_t name_len = rd16(&file[p + 28]), extra_len = rd16(&file[p + 30]), comment_len = rd16(&file[p + 32]);
        uint64_t local = rd32(&file[p + 42]);
        if (p + 46 + name_len + extra_len + comment_len > end) return fail("Invalid npz file {}: bad directory entry", label);
        std::string name(reinterpret_cast<char const*>(&file[p + 46]), name_len);
        // Zip64 sizes and offset live in extra field 1, in this order, for the fields set to ~0.
        uint64_t x = p + 46 + name_len, xend = x + extra_len;
        while (x + 4 <= xend) {
            uint16_t id = rd16(&file[x]), len = rd16(&file[x + 2]);
            if (x + 4 + len > xend) break;
            if (id == 1) {
                uint64_t q = x + 4, qend = q + len;
                if (usize == 0xffffffffu && q + 8 <= qend) { usize = rd64(&file[q]); q += 8; }
                if (csize == 0xffffffffu && q + 8 <= qend) { csize = rd64(&file[q]); q += 8; }
                if (local == 0xffffffffu && q + 8 <= qend) { local = rd64(&file[q]); q += 8; }
            }
            x += 4 + len;
        }
        p += 46 + name_len + extra_len + comment_len;
        if (local > n - 30 || rd32(&file[local]) != 0x04034b50)
            return fail("Invalid npz file {}: member \"{}\" has a bad local header", label, name);
        uint64_t data = local + 30 + rd16(&file[local + 26]) + rd16(&file[local + 28]);
        if (data > n || csize > n - data)
            return fail("Invalid npz file {}: member \"{}\" runs past the end of the file", label, name);
        if (usize >= (uint64_t(1) << 32) || csize >= (uint64_t(1) << 32)) return fail("Invalid npz file {}: member \"{}\" is too large", label, name);
        std::vector<uint8_t> bytes;
        if (method == 0) {
            if (csize != usize) return fail("Invalid npz file {}: member \"{}\" sizes disagree", label, name);
            bytes.assign(file.begin() + ptrdiff_t(data), file.begin() + ptrdiff_t(data + csize));
        } else if (method == 8) {
            bytes.resize(size_t(usize));
            z_stream zs{};
            if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return fail("Failed to start zlib for {}", label);
            zs.next_in = &file[data];
            zs.avail_in = uInt(csize);
            zs.next_out = bytes.data();
            zs.avail_out = uInt(usize);
            int rc = inflate(&zs, Z_FINISH);
            uint64_t produced = zs.total_out;
            inflateEnd(&zs);
            if (rc != Z_STREAM_END || produced != usize)
                return fail("Invalid npz file {}: member \"{}\" does not inflate to {} bytes", label, name, usize);
        } else {
            return fail("Invalid npz file {}: member \"{}\" uses compression method {}", label, name, method);
        }
        std::string key = name;
        if (key.size() > 4 && key.ends_with(".npy")) key.resize(key.size() - 4);
        auto t = parse_npy(bytes, label + ":" + name);
        if (!t) return std::unexpected(t.error());
        out[key] = *t;
    }
    return out;
}

}  // namespace platform::tensor
