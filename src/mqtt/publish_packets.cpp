/*
 * Encodes QoS 0 PUBLISH packets back to back and tracks where each one ends. A caller asks fits,
 * then calls add, which relies on that check and repeats none of it; whole_within later turns a
 * written byte count into a message count. Bytes and end offsets must be cleared together, since
 * the offsets are positions in the buffer.
 */
#include "mqtt/publish_packets.h"

#include <algorithm>
#include <cstring>

#include <mosquitto.h>

namespace tarn {

namespace {
constexpr unsigned char publish_type = 0x30;
constexpr unsigned char retain_bit = 0x01;
constexpr size_t max_topic = 65535;

// Each length byte carries seven bits: 127 takes one byte, 128 takes two.
size_t length_bytes(size_t remaining) {
    size_t n = 1;
    while (remaining >= 128) {
        remaining /= 128;
        ++n;
    }
    return n;
}

// The 2 is the topic's length prefix, the 1 the empty property list; QoS 0 has no packet
// identifier.
size_t remaining_length(size_t topic_length, size_t payload_length, bool v5) {
    return 2 + topic_length + (v5 ? 1 : 0) + payload_length;
}
}  // namespace

size_t publish_packet_size(size_t topic_length, size_t payload_length, bool v5) {
    const size_t remaining = remaining_length(topic_length, payload_length, v5);
    return 1 + length_bytes(remaining) + remaining;
}

bool PublishPackets::fits(const std::string& topic, size_t length) const {
    if (topic.empty() || topic.size() > max_topic) return false;
    if (publish_packet_size(topic.size(), length, v5) > direct_chunk) return false;
    // The library takes a topic as a C string: one with a NUL byte is not sent whole there.
    if (std::memchr(topic.data(), '\0', topic.size()) != nullptr) return false;
    return mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) == MOSQ_ERR_SUCCESS &&
           mosquitto_pub_topic_check2(topic.data(), topic.size()) == MOSQ_ERR_SUCCESS;
}

void PublishPackets::add(const std::string& topic, const char* payload, size_t length, bool retain) {
    size_t remaining = remaining_length(topic.size(), length, v5);
    const size_t start = bytes.size();
    bytes.resize(start + 1 + length_bytes(remaining) + remaining);
    // Taken after the resize, which may move the buffer.
    char* out = &bytes[start];
    *out++ = static_cast<char>(publish_type | (retain ? retain_bit : 0));
    // Low seven bits first, the top bit meaning more follow: 200 becomes 0xC8, 0x01.
    do {
        unsigned char digit = remaining % 128;
        remaining /= 128;
        if (remaining > 0) digit |= 0x80;
        *out++ = static_cast<char>(digit);
    } while (remaining > 0);
    *out++ = static_cast<char>(topic.size() >> 8);
    *out++ = static_cast<char>(topic.size() & 0xFF);
    std::memcpy(out, topic.data(), topic.size());
    out += topic.size();
    if (v5) *out++ = 0;  // no properties
    if (length > 0) std::memcpy(out, payload, length);
    ends.push_back(bytes.size());
}

// The offsets only grow, so a binary search works: with ends 12 and 24, 20 written bytes give 1
// and 24 give 2.
size_t PublishPackets::whole_within(size_t written) const {
    return static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), written) - ends.begin());
}

void PublishPackets::clear() {
    bytes.clear();
    ends.clear();
}

}  // namespace tarn
