// MQTT PUBLISH packets of QoS 0 encoded back to back into one buffer, so that a whole run of
// values leaves the process in one system call (per up to direct_chunk bytes) instead of the
// two per message the MQTT library makes. The bytes are those the library itself writes for
// such a message: the fixed header (type 3, the retain bit), the remaining length, the
// topic with its length, an empty property list on MQTT 5, and the payload.
//
// The buffer remembers where each message's packet ends, so the writer can tell which
// messages left whole when a write stops half-way.
//
// Thread contract: a plain value, used by one thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarn {

// How many bytes one direct write hands to the socket at the most.
constexpr size_t direct_chunk = 64 * 1024;

class PublishPackets {
public:
    explicit PublishPackets(bool v5 = false) : v5(v5) {}

    // True when a QoS 0 message with `topic` and a payload of `length` bytes can be encoded
    // here as the library would send it: a topic the library takes (not empty, valid UTF-8,
    // no wildcard, at most 65,535 bytes) and a packet of at most direct_chunk bytes. Any
    // other message goes the library's way, which refuses or sends it as always.
    bool fits(const std::string& topic, size_t length) const;
    // Appends the packet of one message. REQUIRES: fits(topic, length).
    void add(const std::string& topic, const char* payload, size_t length, bool retain);

    const char* data() const { return bytes.data(); }
    size_t size() const { return bytes.size(); }
    size_t count() const { return ends.size(); }
    bool empty() const { return ends.empty(); }
    // How many messages lie wholly within the first `written` bytes.
    size_t whole_within(size_t written) const;
    // Empties the buffer, keeping its memory for the next run.
    void clear();

private:
    bool v5;
    std::string bytes;
    std::vector<size_t> ends;  // the offset after each message's packet
};

// The size of a QoS 0 PUBLISH packet of `topic_length` and `payload_length` bytes.
size_t publish_packet_size(size_t topic_length, size_t payload_length, bool v5);

}  // namespace tarn
