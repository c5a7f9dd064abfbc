// MD5 digests as lower-case hexadecimal text.
#pragma once

#include <string>

namespace keldra {

// The 32 hexadecimal digits of the MD5 digest of `length` bytes at `data`.
std::string md5Hex(const void* data, int length);

}  // namespace keldra
