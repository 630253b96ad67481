#include "tarnik/vocos/checkpoint.h"

#include "platform/tensor/dtype.h"
#include "platform/tensor/ops.h"

namespace tarnik::vocos {

namespace tn = platform::tensor;
using platform::fail;
using platform::Result;

Result<Checkpoint> Checkpoint::open(std::filesystem::path const& file, std::string what,
                                    std::filesystem::path folder) {
    Checkpoint c;
    auto contents = tn::read_safetensors(file);
    if (!contents) return fail("{} folder {}: {}", what, folder.string(), contents.error());
    c.m_contents = std::move(*contents);
    c.m_what = std::move(what);
    c.m_folder = std::move(folder);
    c.m_file = file;
    return c;
}

Checkpoint Checkpoint::from_tensors(std::map<std::string, tn::Tensor> tensors, std::string what,
                                    std::filesystem::path folder, std::string const& file) {
    Checkpoint c;
    for (auto const& [name, t] : tensors)
        c.m_contents.entries[name] = {std::string(tn::safetensors_dtype_name(t.dtype())), t.shape(), {}};
    c.m_contents.tensors = std::move(tensors);
    c.m_what = std::move(what);
    c.m_file = folder / file;
    c.m_folder = std::move(folder);
    return c;
}

Result<tn::Tensor> Checkpoint::tensor(std::string const& key, tn::Shape const& shape) const {
    auto entry = m_contents.entries.find(key);
    if (entry == m_contents.entries.end())
        return fail("{} folder {}: tensor \"{}\" is missing from {}", m_what, m_folder.string(), key,
                    m_file.filename().string());
    auto found = m_contents.tensors.find(key);
    if (found == m_contents.tensors.end() || !tn::is_floating(found->second.dtype()))
        return fail("{} folder {}: tensor \"{}\" in {} is {}, not a floating-point type", m_what, m_folder.string(),
                    key, m_file.filename().string(), entry->second.dtype);
    if (found->second.shape() != shape)
        return fail("{} folder {}: tensor \"{}\" in {} has shape {}, expected {}", m_what, m_folder.string(), key,
                    m_file.filename().string(), tn::shape_string(found->second.shape()), tn::shape_string(shape));
    return tn::contiguous(tn::astype(found->second, tn::Dtype::f32));
}

Result<tn::Tensor> Checkpoint::conv1d_weight(std::string const& key, int64_t out, int64_t in, int64_t kernel,
                                             ConvOrder order) const {
    if (order == ConvOrder::out_k_in) return tensor(key, {out, kernel, in});
    tn::Tensor w = TRY(tensor(key, {out, in, kernel}));
    return tn::contiguous(tn::swapaxes(w, 1, 2));
}

}  // namespace tarnik::vocos
