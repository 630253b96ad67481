#include "tarnik/vocos/torch_checkpoint.h"

#include <cstring>
#include <optional>
#include <vector>

#include "platform/archive/archive.h"
#include "platform/tensor/ops.h"

namespace tarnik::vocos {

namespace tn = platform::tensor;
using platform::fail;
using platform::Result;

namespace {

// A checkpoint's archive holds the weights; far larger archives are not ones this runtime reads.
constexpr uint64_t kMaxArchiveBytes = uint64_t(4) << 30;
constexpr size_t kMaxStack = 1 << 20;

struct Value {
    enum class Kind { none, boolean, integer, floating, string, tuple, list, dict, global, storage, tensor, mark };
    Kind kind = Kind::none;
    int64_t integer = 0;
    double floating = 0;
    std::string text;  // string; global "module.name"; storage key
    std::vector<Value> items;  // tuple, list; dict as key, value pairs in order
    tn::Dtype dtype = tn::Dtype::f32;  // storage, tensor
    int storage_bytes = 4;             // element size as stored (8 for f64)
    int64_t numel = 0, offset = 0;
    tn::Shape shape;
    tn::Strides strides;
};

Value make(Value::Kind kind) {
    Value v;
    v.kind = kind;
    return v;
}

class Unpickler {
public:
    Unpickler(std::string_view bytes, std::string label) : m_bytes(bytes), m_label(std::move(label)) {}

    Result<Value> run() {
        while (true) {
            uint8_t const op = TRY(byte());
            switch (op) {
            case 0x80: TRY(byte()); break;          // PROTO
            case 0x95: TRY(take(8)); break;         // FRAME
            case '.': {                             // STOP
                if (m_stack.empty()) return bad("an empty stack at STOP");
                return m_stack.back();
            }
            case '(': TRY_VOID(push(make(Value::Kind::mark))); break;
            case ')': TRY_VOID(push(make(Value::Kind::tuple))); break;
            case '}': TRY_VOID(push(make(Value::Kind::dict))); break;
            case ']': TRY_VOID(push(make(Value::Kind::list))); break;
            case 't': {
                Value t = make(Value::Kind::tuple);
                t.items = TRY(pop_mark());
                TRY_VOID(push(std::move(t)));
                break;
            }
            case 0x85: case 0x86: case 0x87: {  // TUPLE1-3
                size_t const n = op - 0x84;
                if (m_stack.size() < n) return bad("a short stack");
                Value t = make(Value::Kind::tuple);
                t.items.assign(m_stack.end() - long(n), m_stack.end());
                m_stack.resize(m_stack.size() - n);
                TRY_VOID(push(std::move(t)));
                break;
            }
            case 'c': {  // GLOBAL
                Value g = make(Value::Kind::global);
                std::string module = TRY(line());
                std::string name = TRY(line());
                g.text = module + "." + name;
                TRY_VOID(push(std::move(g)));
                break;
            }
            case 0x93: {  // STACK_GLOBAL
                Value name = TRY(pop());
                Value module = TRY(pop());
                Value g = make(Value::Kind::global);
                g.text = module.text + "." + name.text;
                TRY_VOID(push(std::move(g)));
                break;
            }
            case 'q': {
                uint8_t const i = TRY(byte());
                TRY_VOID(memo_put(i));
                break;
            }
            case 'r': {
                uint32_t const i = TRY(u32());
                TRY_VOID(memo_put(i));
                break;
            }
            case 0x94: TRY_VOID(memo_put(uint32_t(m_memo.size()))); break;
            case 'h': {
                uint8_t const i = TRY(byte());
                TRY_VOID(memo_get(i));
                break;
            }
            case 'j': {
                uint32_t const i = TRY(u32());
                TRY_VOID(memo_get(i));
                break;
            }
            case 'X': {
                uint32_t const n = TRY(u32());
                TRY_VOID(push_string(n));
                break;
            }
            case 0x8c: {
                uint8_t const n = TRY(byte());
                TRY_VOID(push_string(n));
                break;
            }
            case 'K': {
                uint8_t const i = TRY(byte());
                TRY_VOID(push_int(i));
                break;
            }
            case 'M': {
                std::string_view b = TRY(take(2));
                TRY_VOID(push_int(uint8_t(b[0]) | (uint8_t(b[1]) << 8)));
                break;
            }
            case 'J': {
                uint32_t const i = TRY(u32());
                TRY_VOID(push_int(int32_t(i)));
                break;
            }
            case 0x8a: {  // LONG1
                size_t const n = TRY(byte());
                std::string_view b = TRY(take(n));
                if (n > 8) return bad("an integer over 64 bits");
                uint64_t v = 0;
                for (size_t i = 0; i < n; ++i) v |= uint64_t(uint8_t(b[i])) << (8 * i);
                if (n > 0 && n < 8 && (uint8_t(b[n - 1]) & 0x80)) v |= ~uint64_t(0) << (8 * n);
                TRY_VOID(push_int(int64_t(v)));
                break;
            }
            case 'G': {  // BINFLOAT, big-endian
                std::string_view b = TRY(take(8));
                uint64_t bits = 0;
                for (int i = 0; i < 8; ++i) bits = (bits << 8) | uint8_t(b[size_t(i)]);
                Value f = make(Value::Kind::floating);
                std::memcpy(&f.floating, &bits, 8);
                TRY_VOID(push(std::move(f)));
                break;
            }
            case 'N': TRY_VOID(push(make(Value::Kind::none))); break;
            case 0x88: case 0x89: {
                Value b = make(Value::Kind::boolean);
                b.integer = op == 0x88;
                TRY_VOID(push(std::move(b)));
                break;
            }
            case 'Q': {
                Value pid = TRY(pop());
                Value s = TRY(storage(pid));
                TRY_VOID(push(std::move(s)));
                break;
            }
            case 'R': {
                Value args = TRY(pop());
                Value callable = TRY(pop());
                Value made = TRY(reduce(callable, args));
                TRY_VOID(push(std::move(made)));
                break;
            }
            case 'b': TRY(pop()); break;  // BUILD: an object's state (a state dict's _metadata) is not needed
            case 's': {
                Value v = TRY(pop());
                Value k = TRY(pop());
                if (m_stack.empty() || m_stack.back().kind != Value::Kind::dict) return bad("SETITEM outside a dict");
                m_stack.back().items.push_back(std::move(k));
                m_stack.back().items.push_back(std::move(v));
                break;
            }
            case 'u': {
                std::vector<Value> kv = TRY(pop_mark());
                if (kv.size() % 2 || m_stack.empty() || m_stack.back().kind != Value::Kind::dict)
                    return bad("SETITEMS outside a dict");
                for (Value& v : kv) m_stack.back().items.push_back(std::move(v));
                break;
            }
            case 'a': {
                Value v = TRY(pop());
                if (m_stack.empty() || m_stack.back().kind != Value::Kind::list) return bad("APPEND outside a list");
                m_stack.back().items.push_back(std::move(v));
                break;
            }
            case 'e': {
                std::vector<Value> vs = TRY(pop_mark());
                if (m_stack.empty() || m_stack.back().kind != Value::Kind::list) return bad("APPENDS outside a list");
                for (Value& v : vs) m_stack.back().items.push_back(std::move(v));
                break;
            }
            default:
                return fail("{}: pickle opcode 0x{:02x} is not one a state dict of tensors uses", m_label, op);
            }
        }
    }

private:
    std::unexpected<std::string> bad(std::string_view what) const {
        return fail("{}: malformed pickle ({})", m_label, what);
    }
    Result<std::string_view> take(size_t n) {
        if (m_bytes.size() - m_pos < n) return bad("it ends early");
        std::string_view out = m_bytes.substr(m_pos, n);
        m_pos += n;
        return out;
    }
    Result<uint8_t> byte() { return uint8_t(TRY(take(1))[0]); }
    Result<uint32_t> u32() {
        std::string_view b = TRY(take(4));
        return uint32_t(uint8_t(b[0])) | uint32_t(uint8_t(b[1])) << 8 | uint32_t(uint8_t(b[2])) << 16 |
               uint32_t(uint8_t(b[3])) << 24;
    }
    Result<std::string> line() {
        size_t end = m_bytes.find('\n', m_pos);
        if (end == std::string_view::npos) return bad("an unterminated name");
        std::string out(m_bytes.substr(m_pos, end - m_pos));
        m_pos = end + 1;
        return out;
    }
    Result<void> push(Value v) {
        if (m_stack.size() >= kMaxStack) return bad("a stack too deep");
        m_stack.push_back(std::move(v));
        return {};
    }
    Result<Value> pop() {
        if (m_stack.empty()) return bad("a pop from an empty stack");
        Value v = std::move(m_stack.back());
        m_stack.pop_back();
        return v;
    }
    Result<std::vector<Value>> pop_mark() {
        for (size_t i = m_stack.size(); i-- > 0;) {
            if (m_stack[i].kind == Value::Kind::mark) {
                std::vector<Value> out(std::make_move_iterator(m_stack.begin() + long(i) + 1),
                                       std::make_move_iterator(m_stack.end()));
                m_stack.resize(i);
                return out;
            }
        }
        return bad("no mark");
    }
    Result<void> push_string(size_t n) {
        Value s = make(Value::Kind::string);
        s.text = std::string(TRY(take(n)));
        return push(std::move(s));
    }
    Result<void> push_int(int64_t i) {
        Value v = make(Value::Kind::integer);
        v.integer = i;
        return push(std::move(v));
    }
    Result<void> memo_put(uint32_t index) {
        if (m_stack.empty()) return bad("a memo of nothing");
        if (index > kMaxStack) return bad("a memo index out of range");
        if (m_memo.size() <= index) m_memo.resize(size_t(index) + 1);
        m_memo[index] = m_stack.back();
        return {};
    }
    Result<void> memo_get(uint32_t index) {
        if (index >= m_memo.size()) return bad("a memo index never set");
        return push(m_memo[index]);
    }
    Result<Value> storage(Value const& pid) {
        // ('storage', <torch.XStorage>, key, location, numel)
        if (pid.kind != Value::Kind::tuple || pid.items.size() < 5 || pid.items[0].text != "storage" ||
            pid.items[1].kind != Value::Kind::global || pid.items[2].kind != Value::Kind::string ||
            pid.items[4].kind != Value::Kind::integer || pid.items[4].integer < 0)
            return bad("a persistent id that is no storage");
        Value s = make(Value::Kind::storage);
        std::string const& type = pid.items[1].text;
        if (type == "torch.FloatStorage") s.dtype = tn::Dtype::f32;
        else if (type == "torch.HalfStorage") s.dtype = tn::Dtype::f16, s.storage_bytes = 2;
        else if (type == "torch.BFloat16Storage") s.dtype = tn::Dtype::bf16, s.storage_bytes = 2;
        else if (type == "torch.DoubleStorage") s.dtype = tn::Dtype::f32, s.storage_bytes = 8;
        else return fail("{}: storage type {} is not a floating type this runtime reads", m_label, type);
        s.text = pid.items[2].text;
        s.numel = pid.items[4].integer;
        return s;
    }
    Result<Value> reduce(Value const& callable, Value const& args) {
        if (callable.kind != Value::Kind::global || args.kind != Value::Kind::tuple) return bad("a call of a non-name");
        if (callable.text == "collections.OrderedDict") return make(Value::Kind::dict);
        if (callable.text == "torch._utils._rebuild_parameter" && !args.items.empty() &&
            args.items[0].kind == Value::Kind::tensor)
            return args.items[0];
        if (callable.text != "torch._utils._rebuild_tensor_v2")
            return fail("{}: the pickle calls {}, which a state dict of tensors never does", m_label, callable.text);
        if (args.items.size() < 4 || args.items[0].kind != Value::Kind::storage ||
            args.items[1].kind != Value::Kind::integer || args.items[2].kind != Value::Kind::tuple ||
            args.items[3].kind != Value::Kind::tuple || args.items[2].items.size() != args.items[3].items.size())
            return bad("a tensor without storage, offset, size and stride");
        Value t = args.items[0];
        t.kind = Value::Kind::tensor;
        t.offset = args.items[1].integer;
        for (size_t i = 0; i < args.items[2].items.size(); ++i) {
            Value const& n = args.items[2].items[i];
            Value const& st = args.items[3].items[i];
            if (n.kind != Value::Kind::integer || st.kind != Value::Kind::integer || n.integer < 0 || st.integer < 0)
                return bad("a size or stride that is no count");
            t.shape.push_back(n.integer);
            t.strides.push_back(st.integer);
        }
        return t;
    }

    std::string_view m_bytes;
    size_t m_pos = 0;
    std::string m_label;
    std::vector<Value> m_stack;
    std::vector<Value> m_memo;
};

Result<tn::Tensor> materialize(Value const& t, std::string const& bytes, std::string const& name,
                               std::string const& label) {
    if (t.numel > int64_t(bytes.size()) / t.storage_bytes)
        return fail("{}: the storage of \"{}\" holds {} bytes, fewer than its {} elements", label, name, bytes.size(),
                    t.numel);
    // A saved tensor never holds more elements than its storage (broadcast views are not saved).
    int64_t elements = 1;
    for (int64_t n : t.shape) {
        if (n != 0 && elements > t.numel / n) return fail("{}: tensor \"{}\" reaches past its storage", label, name);
        elements *= n;
    }
    int64_t last = t.offset;
    for (size_t i = 0; i < t.shape.size(); ++i) {
        if (t.shape[i] == 0) return tn::zeros(t.shape, t.dtype);
        if (t.strides[i] > 0 && t.shape[i] - 1 > (t.numel + 1) / t.strides[i])
            return fail("{}: tensor \"{}\" reaches past its storage", label, name);
        last += (t.shape[i] - 1) * t.strides[i];
    }
    if (t.offset < 0 || last >= t.numel) return fail("{}: tensor \"{}\" reaches past its storage", label, name);
    tn::Tensor whole;
    if (t.storage_bytes == 8) {
        std::vector<float> f(size_t(t.numel));
        for (size_t i = 0; i < f.size(); ++i) {
            double d = 0;
            std::memcpy(&d, bytes.data() + i * 8, 8);
            f[i] = float(d);
        }
        whole = tn::from_vector(f);
    } else {
        whole = tn::from_bytes(bytes.data(), {t.numel}, t.dtype);
    }
    return tn::contiguous(tn::copy(tn::as_strided(whole, t.shape, t.strides, t.offset)));
}

}  // namespace

Result<std::map<std::string, tn::Tensor>> read_torch_state_dict(std::filesystem::path const& path) {
    std::string const label = path.string();
    auto reader = platform::archive::Reader::open(path, platform::archive::Format::Zip);
    if (!reader) return fail("{} is not a PyTorch zip checkpoint: {}", label, reader.error());
    std::map<std::string, std::string> files;
    uint64_t total = 0;
    while (true) {
        auto entry = TRY((*reader)->next());
        if (!entry) break;
        if (entry->kind != platform::archive::EntryKind::File) continue;
        std::string data;
        TRY_VOID((*reader)->read_data([&](std::string_view block) -> Result<void> {
            total += block.size();
            if (total > kMaxArchiveBytes) return fail("{} is larger than a checkpoint this runtime reads", label);
            data.append(block);
            return {};
        }));
        files[entry->pathname] = std::move(data);
    }
    std::string prefix;
    auto pickle = files.end();
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (it->first.ends_with("data.pkl") && (it->first == "data.pkl" || it->first.ends_with("/data.pkl"))) {
            prefix = it->first.substr(0, it->first.size() - 8);
            pickle = it;
            break;
        }
    }
    if (pickle == files.end()) return fail("{} has no data.pkl: not a PyTorch zip checkpoint", label);
    Value root = TRY(Unpickler(pickle->second, label).run());
    if (root.kind != Value::Kind::dict) return fail("{}: the pickle holds no state dict", label);
    std::map<std::string, tn::Tensor> out;
    for (size_t i = 0; i + 1 < root.items.size(); i += 2) {
        Value const& k = root.items[i];
        Value const& v = root.items[i + 1];
        if (k.kind != Value::Kind::string || v.kind != Value::Kind::tensor) continue;
        auto data = files.find(prefix + "data/" + v.text);
        if (data == files.end()) return fail("{}: the storage of \"{}\" is missing", label, k.text);
        out[k.text] = TRY(materialize(v, data->second, k.text, label));
    }
    return out;
}

}  // namespace tarnik::vocos
