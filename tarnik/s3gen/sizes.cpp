#include "tarnik/s3gen/sizes.h"

namespace tarnik::s3gen {

S3GenSizes const& S3GenSizes::shipped() {
    static S3GenSizes const sizes{};
    return sizes;
}

S3GenSizes S3GenSizes::tiny() {
    S3GenSizes s;
    s.encoder.input_size = 32;
    s.encoder.output_size = 32;
    s.encoder.attention_heads = 2;
    s.encoder.linear_units = 48;
    s.estimator.channels = 32;
    s.estimator.attention_head_dim = 16;
    s.estimator.num_heads = 2;
    s.hift.base_channels = 32;
    s.hift.f0_channels = 24;
    s.campplus.growth_rate = 8;
    s.campplus.bn_size = 2;
    s.campplus.init_channels = 16;
    s.campplus.fcm_channels = 8;
    return s;
}

}  // namespace tarnik::s3gen
