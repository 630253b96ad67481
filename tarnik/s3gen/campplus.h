#pragma once

// CAMPPlus, the speaker encoder of the flow: a 2-D convolutional front end over the filter bank, a
// time-delay layer, three densely connected time-delay blocks with context-aware masking, transition
// layers, statistics pooling and a dense layer to the 192-value speaker vector. Channels-last inside.

#include "platform/tensor/module.h"
#include "tarnik/s3gen/sizes.h"

namespace tarnik::s3gen {

namespace pt = platform::tensor;

// Mean and sqrt(population variance + 1e-5) over `axis`, joined on the last axis (mean first).
pt::Tensor statisticsPooling(pt::Tensor const& x, int axis);

class S3GenXvectorCAMPPlus : public pt::Module {
public:
    explicit S3GenXvectorCAMPPlus(S3GenCAMPPlusSizes const& sizes);

    // Features [B, T, 80] (mean-normalised filter bank) -> [B, 192].
    pt::Tensor forward(pt::Tensor const& features) const override;

    // Checkpoint keys (relative to this module) in this module's names and layouts.
    pt::ParameterMap sanitize(pt::ParameterMap const& weights) const;

    S3GenCAMPPlusSizes const& sizes() const { return m_sizes; }

private:
    S3GenCAMPPlusSizes m_sizes;
};

}  // namespace tarnik::s3gen
