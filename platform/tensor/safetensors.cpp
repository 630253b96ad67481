#include "platform/tensor/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

namespace platform::tensor {
namespace {

// A header larger than this is not a weight file (real ones are a few MB at most).
constexpr uint64_t kMaxHeaderBytes = uint64_t(100) << 20;

struct FileDtype {
    Dtype dtype;
    size_t size;
    bool is_f64;
};

std::optional<FileDtype> parse_dtype(std::string const& s) {
    if (s == "F32") return FileDtype{Dtype::f32, 4, false};
    if (s == "F16") return FileDtype{Dtype::f16, 2, false};
    if (s == "BF16") return FileDtype{Dtype::bf16, 2, false};
    if (s == "I32") return FileDtype{Dtype::i32, 4, false};
    if (s == "I64") return FileDtype{Dtype::i64, 8, false};
    if (s == "U32") return FileDtype{Dtype::u32, 4, false};
    if (s == "U8") return FileDtype{Dtype::u8, 1, false};
    if (s == "BOOL") return FileDtype{Dtype::boolean, 1, false};
    if (s == "C64") return FileDtype{Dtype::c64, 8, false};
    if (s == "F64") return FileDtype{Dtype::f32, 8, true};
    return std::nullopt;
}

struct Mapping {
    void* addr = nullptr;
    size_t size = 0;
    ~Mapping() {
        if (addr && size) munmap(addr, size);
    }
};

// Parses and checks the header; calls make(name, dtype, shape, begin, end, is_f64) for each
// tensor with offsets relative to the data area, already checked against it.
template <class Make>
Result<SafetensorsContents> parse(uint8_t const* data, uint64_t size, std::string const& label, Make&& make) {
    if (size < 8) return fail("Invalid safetensors file {}: {} bytes is too short for a header", label, size);
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | data[i];
    if (n > size - 8 || n > kMaxHeaderBytes)
        return fail("Invalid safetensors file {}: header length {} exceeds the file size {}", label, n, size);
    uint64_t data_size = size - 8 - n;
    auto header = nlohmann::json::parse(data + 8, data + 8 + n, nullptr, false);
    if (header.is_discarded() || !header.is_object())
        return fail("Invalid safetensors file {}: the header is not a JSON object", label);
    SafetensorsContents out;
    for (auto const& [name, entry] : header.items()) {
        if (name == "__metadata__") {
            if (!entry.is_object()) return fail("Invalid safetensors file {}: __metadata__ is not an object", label);
            for (auto const& [k, v] : entry.items()) {
                if (!v.is_string())
                    return fail("Invalid safetensors file {}: metadata \"{}\" is not a string", label, k);
                out.metadata[k] = v.template get<std::string>();
            }
            continue;
        }
        if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") ||
            !entry.contains("data_offsets"))
            return fail("Invalid safetensors file {}: tensor \"{}\" lacks dtype, shape or data_offsets", label, name);
        auto const& jd = entry["dtype"];
        auto const& js = entry["shape"];
        auto const& jo = entry["data_offsets"];
        if (!jd.is_string()) return fail("Invalid safetensors file {}: tensor \"{}\" has a non-string dtype", label, name);
        std::string dtype_text = jd.template get<std::string>();
        auto fd = parse_dtype(dtype_text);
        if (!js.is_array()) return fail("Invalid safetensors file {}: tensor \"{}\" has a bad shape", label, name);
        Shape shape;
        uint64_t count = 1;
        bool overflow = false;
        for (auto const& d : js) {
            if (!d.is_number_unsigned())
                return fail("Invalid safetensors file {}: tensor \"{}\" has a bad shape", label, name);
            uint64_t v = d.template get<uint64_t>();
            if (v > (uint64_t(1) << 40) || (v != 0 && count > (uint64_t(1) << 60) / v)) overflow = true;
            else count *= v;
            shape.push_back(int64_t(v));
        }
        if (!jo.is_array() || jo.size() != 2 || !jo[0].is_number_unsigned() || !jo[1].is_number_unsigned())
            return fail("Invalid safetensors file {}: tensor \"{}\" has bad data_offsets", label, name);
        uint64_t begin = jo[0].template get<uint64_t>(), end = jo[1].template get<uint64_t>();
        if (begin > end || end > data_size)
            return fail("Invalid safetensors file {}: tensor \"{}\" data [{}, {}) lies outside the {} data bytes",
                        label, name, begin, end, data_size);
        out.entries[name] = SafetensorsEntry{dtype_text, shape, {data + 8 + n + begin, size_t(end - begin)}};
        // A dtype the library does not hold is only an error when that tensor is asked for.
        if (!fd) continue;
        if (overflow || count * fd->size != end - begin)
            return fail("Invalid safetensors file {}: tensor \"{}\" of shape {} and dtype {} needs {} bytes, has {}",
                        label, name, shape_string(shape), jd.template get<std::string>(),
                        overflow ? std::string("too many") : std::to_string(count * fd->size), end - begin);
        out.tensors[name] = make(fd->dtype, shape, 8 + n + begin, end - begin, fd->is_f64);
    }
    return out;
}

Tensor from_f64(uint8_t const* p, Shape const& shape) {
    Tensor t = empty(shape, Dtype::f32);
    float* o = t.data<float>();
    for (int64_t i = 0; i < t.size(); ++i) {
        double v;
        std::memcpy(&v, p + i * 8, 8);
        o[i] = float(v);
    }
    return t;
}

}  // namespace

Result<Tensor> SafetensorsContents::tensor(std::string const& name) const {
    if (auto it = tensors.find(name); it != tensors.end()) return it->second;
    if (auto it = entries.find(name); it != entries.end())
        return fail("Invalid safetensors file {}: tensor \"{}\" has unsupported dtype \"{}\"", label, name,
                    it->second.dtype);
    return fail("No tensor \"{}\" in {}", name, label);
}

Result<SafetensorsContents> parse_safetensors(std::span<uint8_t const> bytes, std::string const& label) {
    // The raw entries point into a copy owned by the contents, not into the caller's bytes.
    auto copy = std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.end());
    uint8_t const* base = copy->data();
    auto r = parse(base, copy->size(), label,
                 [&](Dtype d, Shape const& shape, uint64_t at, uint64_t, bool f64) {
                     if (f64) return from_f64(base + at, shape);
                     return from_bytes(base + at, shape, d);
                 });
    if (r) {
        r->keep_alive = copy;
        r->label = label;
    }
    return r;
}

Result<SafetensorsContents> read_safetensors(std::filesystem::path const& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("Failed to open {}: {}", path.string(), std::strerror(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("Failed to read {}: not a regular file", path.string());
    }
    auto map = std::make_shared<Mapping>();
    map->size = size_t(st.st_size);
    if (map->size > 0) {
        void* a = mmap(nullptr, map->size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
        if (a == MAP_FAILED) {
            int e = errno;
            ::close(fd);
            return fail("Failed to map {}: {}", path.string(), std::strerror(e));
        }
        map->addr = a;
    }
    ::close(fd);
    uint8_t* base = static_cast<uint8_t*>(map->addr);
    auto r = parse(base, map->size, path.string(),
                 [&](Dtype d, Shape const& shape, uint64_t at, uint64_t bytes, bool f64) {
                     if (f64) return from_f64(base + at, shape);
                     // Views need their first element aligned to the element size; odd offsets
                     // (legal in the format) get a copy instead.
                     if (reinterpret_cast<uintptr_t>(base + at) % dtype_size(d) != 0 || bytes == 0)
                         return from_bytes(base + at, shape, d);
                     auto storage = Storage::borrow(base + at, bytes, map);
                     return Tensor(storage, shape, contiguous_strides(shape), 0, d);
                 });
    if (r) {
        r->keep_alive = map;
        r->label = path.string();
    }
    return r;
}

std::string_view safetensors_dtype_name(Dtype d) {
    switch (d) {
    case Dtype::f32: return "F32";
    case Dtype::f16: return "F16";
    case Dtype::bf16: return "BF16";
    case Dtype::i32: return "I32";
    case Dtype::i64: return "I64";
    case Dtype::u32: return "U32";
    case Dtype::u8: return "U8";
    case Dtype::boolean: return "BOOL";
    case Dtype::c64: return "C64";
    }
    return "F32";
}

Result<void> write_safetensors(std::filesystem::path const& path, std::map<std::string, Tensor> const& tensors,
                               std::map<std::string, std::string> const& metadata) {
    nlohmann::json header = nlohmann::json::object();
    if (!metadata.empty()) header["__metadata__"] = metadata;
    uint64_t at = 0;
    std::vector<Tensor> ordered;
    for (auto const& [name, t] : tensors) {
        if (name == "__metadata__") return fail("Cannot write a tensor named __metadata__ to {}", path.string());
        Tensor c = contiguous(t);
        ordered.push_back(c);
        header[name] = {{"dtype", safetensors_dtype_name(c.dtype())},
                        {"shape", c.shape()},
                        {"data_offsets", {at, at + c.nbytes()}}};
        at += c.nbytes();
    }
    std::string text = header.dump();
    while ((text.size() + 8) % 8 != 0) text.push_back(' ');
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return fail("Failed to write {}: {}", tmp.string(), std::strerror(errno));
    uint8_t len[8];
    uint64_t n = text.size();
    for (int i = 0; i < 8; ++i) len[i] = uint8_t(n >> (8 * i));
    bool ok = std::fwrite(len, 1, 8, f) == 8 && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    for (auto const& t : ordered)
        if (ok && t.nbytes() > 0) ok = std::fwrite(t.raw_data(), 1, t.nbytes(), f) == t.nbytes();
    ok = std::fflush(f) == 0 && ok;
    ok = ::fsync(fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::remove(tmp.c_str());
        return fail("Failed to write {}: {}", tmp.string(), std::strerror(errno));
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::remove(tmp.c_str());
        return fail("Failed to write {}: {}", path.string(), ec.message());
    }
    return {};
}

}  // namespace platform::tensor
