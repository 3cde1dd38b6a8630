/*
 * Turns a port's payload key into a new format object, and asks a short-lived one whether a
 * buffered port's messages can be replayed.
 */
#include "opc/payload_format.h"

namespace tarn {

std::unique_ptr<PayloadFormat> make_payload_format(Payload payload) {
    switch (payload) {
        case Payload::json:
            return make_json_format();
        case Payload::sparkplug:
            return make_sparkplug_format();
        case Payload::text:
            break;
    }
    return make_text_format();
}

bool buffers_values(const Delivery& delivery) {
    return delivery.buffered && make_payload_format(delivery.payload)->replayable();
}

}  // namespace tarn
