// The key decoder on arbitrary terminal bytes: every key is a one-character text or an extended key
// (code 0 and a scan character), and how the bytes are split into reads does not change the keys.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console/key_decoder.h"

namespace {

std::vector<std::string> decode(std::string_view bytes, std::size_t chunk) {
    tongen::KeyDecoder decoder;
    std::vector<std::string> keys;
    const std::int64_t start = 1000000;
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
        decoder.feed(bytes.substr(at, chunk), start, keys);
    decoder.idle(start + 10 * tongen::escapeSilenceMicroseconds, keys);
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses how the rest is split into reads.
    std::size_t chunk = data[0] % 8 + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> whole = decode(bytes, bytes.size() + 1);
    for (const std::string& key : whole) {
        bool ordinary = key.size() == 1;
        bool extended = key.size() == 2 && key[0] == '\0';
        if (!ordinary && !extended) std::abort();
    }
    if (decode(bytes, chunk) != whole) std::abort();
    return 0;
}
