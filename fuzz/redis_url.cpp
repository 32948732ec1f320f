// The Redis and Sentinel URL parsers and the password masking used on every URL that reaches
// a message. The text is read as a Redis URL and as a Sentinel URL; each Sentinel URL that
// comes out is read again as a Redis URL.

#include "fuzz_input.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/metadata/redis_error.hpp"
#include "kestrum/metadata/redis_url.hpp"
#include "kestrum/metadata/sentinel_url.hpp"

using namespace kestrum::metadata;
using kestrum::fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);

    // Masking may hide more on a second pass (a "://" it hid no longer bounds the user
    // information), never less, so only the pass itself is checked here.
    (void)redact_url(url);
    for (const auto& [key, value] : split_query(url)) {
        expect(key.find('&') == std::string_view::npos && value.find('&') == std::string_view::npos &&
                   key.find('=') == std::string_view::npos,
               "query pieces end at '&' and keys at the first '='");
    }

    try {
        const auto settings = parse_redis_url(url);
        (void)display_address(settings.address);
        expect(settings.redis.protocol == ProtocolVersion::Resp2, "only RESP2 is accepted");
    } catch (const RedisError& e) {
        expect(e.kind() == RedisErrorKind::InvalidClientConfig, "a bad URL is a configuration error");
    }

    try {
        const auto parsed = parse_sentinel_url(url);
        expect(!parsed.service_name.empty() && !parsed.sentinel_urls.empty(), "a Sentinel URL names a service and a node");
        for (const auto& node : parsed.sentinel_urls) {
            try {
                (void)parse_redis_url(node);
            } catch (const RedisError& e) {
                expect(e.kind() == RedisErrorKind::InvalidClientConfig, "a bad node URL is a configuration error");
            }
        }
    } catch (const kestrum::Error& e) {
        expect(!e.message().empty(), "a refusal says why");
    }
    return 0;
}
