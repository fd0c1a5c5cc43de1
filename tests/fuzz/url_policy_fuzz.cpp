// The download URL policy and the URL helpers on arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "update/url_policy.hpp"

using namespace quorvan::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  (void)refuse_url(url);
  (void)url_extension(url, ".bin");
  return 0;
}
