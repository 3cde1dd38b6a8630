/*
 * Picks a port's reader from its read_mode; anything other than batch or subscribe gets the single
 * reader.
 */
#include "opc/reader.h"

#include "opc/read_session.h"

namespace tarn {

std::unique_ptr<Reader> make_reader(ReadSession& client) {
    switch (client.port().read_mode) {
        case ReadMode::batch: return make_batch_reader(client);
        case ReadMode::subscribe: return make_subscription_reader(client);
        default: return make_single_reader(client);
    }
}

}  // namespace tarn
