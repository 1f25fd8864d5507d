#pragma once

// The ShadowsocksR protocols (the layer between the payload and the cipher), each a
// Transform in both roles; Transforms.cpp names them.

#include "Transform.h"

namespace tarnfly::tunnel {

std::unique_ptr<Transform> makeAuthSha1V4(TransformContext &context);
std::unique_ptr<Transform> makeAuthAes128Md5(TransformContext &context);
std::unique_ptr<Transform> makeAuthAes128Sha1(TransformContext &context);
std::unique_ptr<Transform> makeAuthChainA(TransformContext &context);
std::unique_ptr<Transform> makeAuthChainB(TransformContext &context);

} // namespace tarnfly::tunnel
